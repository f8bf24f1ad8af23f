"""The count fields and the creation date of the output header, on real tiles of every point
format, extracted through quarrix and checked by an independent reading of the header bytes
(struct.unpack at the offsets of the LAS standard) and by laspy with its LASzip backend.

- Return numbers 6 and 7 are valid in point formats 0 to 5 of every version (3 bits); the five
  legacy per-return slots count returns 1 to 5 only.
- LAS 1.4 with point formats 6 to 10: the legacy point count and the five legacy per-return counts
  are 0, the 64-bit fields carry the counts. Formats 0 to 5 fill the legacy fields.
- The creation day of year and year are the first tile's stored numbers, also when they form no
  date (day 0 of 2017).
"""

from __future__ import annotations

import struct
from dataclasses import dataclass
from pathlib import Path

import numpy as np
import pytest

import quarrix

from extract_checks import read_las
from extract_support import Rect, write_index_gdal

# Point formats whose compressed output is not written with a wave packet item.
WAVE_PACKET_FORMATS = {4, 5, 9, 10}

# Real tiles (shared test data) covering every point format, LAS 1.0 to 1.4.
EVERY_FORMAT = [f"pasture/10_points_format_{n}.las" for n in range(11)] + [
    "liblas/1.0_1.las",
    "simple1_1.las",
    "simple.las",
    "vegetation_1_3.las",
    "simple1_3.las",
    "MixedConifer.laz",
    "dbh.laz",
    "point-time-1.4.las.laz",
    "test1_4.las",
    "5points_14.las",
    "simple.copc.laz",
    "autzen-bmx-2010.las",
    "append-bug.laz",
    "fullwave.laz",
]


@dataclass
class StoredHeader:
    """The header fields read from the bytes by the layout of the LAS standard."""
    version: tuple[int, int]
    point_format: int
    day_of_year: int
    year: int
    legacy_points: int
    legacy_by_return: tuple[int, ...]
    points_64: int | None
    by_return_64: tuple[int, ...] | None


def stored_header(path: Path) -> StoredHeader:
    data = path.read_bytes()[:375]
    assert data[:4] == b"LASF"
    version = (data[24], data[25])
    day_of_year, year = struct.unpack_from("<HH", data, 90)
    legacy_points = struct.unpack_from("<I", data, 107)[0]
    legacy_by_return = struct.unpack_from("<5I", data, 111)
    points_64 = by_return_64 = None
    if version == (1, 4):
        points_64 = struct.unpack_from("<Q", data, 247)[0]
        by_return_64 = struct.unpack_from("<15Q", data, 255)
    return StoredHeader(version, data[104] & 0x3F, day_of_year, year, legacy_points,
                        legacy_by_return, points_64, by_return_64)


def return_counts(las) -> tuple[int, ...]:
    """Points per return number 1 to 15 (return number 0 is not counted)."""
    counts = np.bincount(np.asarray(las.return_number, dtype=np.int64), minlength=16)
    return tuple(int(n) for n in counts[1:16])


def extract_whole_tile(tile: Path, output: Path) -> quarrix.ExtractionStats:
    """Extracts every point of `tile` through a GDAL-written index of that one tile, whose extent
    is taken from the points (some headers hold wrong bounds)."""
    las = read_las(tile)
    x, y = np.asarray(las.x), np.asarray(las.y)
    rect = Rect(float(x.min()), float(y.min()), float(x.max()), float(y.max()))
    index = write_index_gdal(output.with_suffix(".gpkg"), [(str(tile), rect)])
    box = quarrix.BoundingBox(rect.min_x - 1, rect.max_x + 1, rect.min_y - 1, rect.max_y + 1)
    return quarrix.extract(str(index), str(output), box)


def check_counts(output: Path, tile_las) -> None:
    """The count fields of the output: the legacy rule, checked on the bytes, against the points
    laspy (LASzip backend) reads back."""
    stored = stored_header(output)
    out = read_las(output)
    assert len(out.points) == len(tile_las.points)
    np.testing.assert_array_equal(np.asarray(out.return_number), np.asarray(tile_las.return_number))
    returns = return_counts(out)
    if stored.point_format >= 6:
        assert stored.version == (1, 4)
        assert stored.legacy_points == 0
        assert stored.legacy_by_return == (0, 0, 0, 0, 0)
    else:
        assert stored.legacy_points == len(out.points)
        assert stored.legacy_by_return == returns[:5]
    if stored.version == (1, 4):
        assert stored.points_64 == len(out.points)
        assert stored.by_return_64 == returns
    assert out.header.point_count == len(out.points)


def output_names(point_format: int) -> list[str]:
    return ["out.las"] if point_format in WAVE_PACKET_FORMATS else ["out.las", "out.laz"]


@pytest.mark.parametrize("name", EVERY_FORMAT)
def test_count_fields_and_creation_date_of_every_point_format(testdata, tmp_path, name):
    tile = testdata / name
    tile_las = read_las(tile)
    tile_header = stored_header(tile)
    for output_name in output_names(tile_header.point_format):
        output = tmp_path / output_name
        stats = extract_whole_tile(tile, output)
        assert stats.points_written == len(tile_las.points)
        stored = stored_header(output)
        assert (stored.version, stored.point_format) == (tile_header.version,
                                                         tile_header.point_format)
        assert (stored.day_of_year, stored.year) == (tile_header.day_of_year, tile_header.year)
        check_counts(output, tile_las)


@pytest.mark.parametrize("name, date", [
    ("MixedConifer.laz", (0, 2017)),  # day 0: no date, the year must survive
    ("Megaplot.laz", (0, 0)),
    ("test1_4.las", (344, 2014)),
    ("autzen-bmx-2010.las", (339, 2025)),
])
def test_creation_date_as_stored(testdata, tmp_path, name, date):
    assert (stored_header(testdata / name).day_of_year, stored_header(testdata / name).year) == date
    for output_name in ["out.las", "out.laz"]:
        output = tmp_path / output_name
        extract_whole_tile(testdata / name, output)
        stored = stored_header(output)
        assert (stored.day_of_year, stored.year) == date
        read_las(output)  # laspy reads it


# Flags byte of formats 0 to 5: return number in bits 0-2, number of returns in bits 3-5.
def with_high_returns(source: Path, target: Path) -> list[tuple[int, int]]:
    """A copy of an uncompressed LAS 1.2 format 1 tile in which a few records get return numbers
    6 and 7 (one point of return 6 and twelve of 6 returns, as in a real airborne tile, plus one
    point of return 7); returns the (index, flags) changes."""
    data = bytearray(source.read_bytes())
    assert (data[24], data[25], data[104]) == (1, 2, 1)
    offset = struct.unpack_from("<I", data, 96)[0]
    length = struct.unpack_from("<H", data, 105)[0]
    changes = [(100, 6 | 6 << 3), (101, 7 | 7 << 3)]
    changes += [(200 + k, (1 + k % 5) | 6 << 3) for k in range(11)]
    for index, flags in changes:
        at = offset + index * length + 14
        data[at] = (data[at] & 0xC0) | flags
    target.write_bytes(bytes(data))
    return changes


def test_return_numbers_six_and_seven_in_las_1_2(testdata, tmp_path):
    tile = tmp_path / "tile.las"
    changes = with_high_returns(testdata / "Megaplot.las", tile)
    tile_las = read_las(tile)
    assert list(np.asarray(tile_las.return_number)[[100, 101]]) == [6, 7]
    for output_name in ["out.las", "out.laz"]:
        output = tmp_path / output_name
        stats = extract_whole_tile(tile, output)
        assert stats.points_written == len(tile_las.points)
        stored = stored_header(output)
        assert stored.version == (1, 2)
        assert stored.legacy_points == len(tile_las.points)
        check_counts(output, tile_las)
        out = read_las(output)
        for index, flags in changes:
            assert out.return_number[index] == flags & 7
            assert out.number_of_returns[index] == flags >> 3
        # The records are the tile's, byte for byte.
        assert out.points.array.tobytes() == tile_las.points.array.tobytes()
