"""Tiles whose points are one arithmetic stream: LASzip compressor 1 (point-wise, no chunk table)
and a chunk table of one variable-size chunk holding every point; and layered tiles of one chunk,
with and without their chunk table. They are read in order through the codec's window of
compressed bytes (a share of it per layer), or as one job, and cut exactly as the same points in
ordinary chunks: the same statistics and the same records, in LAS and LAZ output."""

from __future__ import annotations

import sys
from pathlib import Path

import numpy as np
import pytest

import quarrix
from test_index_command import build

lazrs = pytest.importorskip("lazrs")
laspy = pytest.importorskip("laspy")

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tools"))
from one_stream import (  # noqa: E402
    write_one_stream_copies,
    write_untabled_copy,
    write_variable_chunks_copy,
)


def one_stream_copies(source: Path, folder: Path) -> tuple[Path, Path]:
    one_chunk, stream = folder / "one-chunk.laz", folder / "stream.laz"
    write_one_stream_copies(source, one_chunk, stream)
    return one_chunk, stream


def records_of(path: Path) -> np.ndarray:
    return laspy.read(str(path)).points.array


def assert_cut_like_original(folder: Path, box, suffix: str, tiles) -> None:
    """Indexes each (name, tile, index options) alone, cuts `box` out of it, and checks that every
    tile gives the statistics and records of the first, "original", which keeps some but not all
    of lone-star.laz's points."""
    results = {}
    for name, tile, extra in tiles:
        index = folder / f"{name}.gpkg"
        build(index, tile, extra=extra)
        output = folder / f"{name}{suffix}"
        stats = quarrix.extract(str(index), str(output), box)
        results[name] = ((stats.tiles_processed, stats.points_read, stats.points_written),
                         records_of(output))
    expected_stats, expected_records = results.pop("original")
    assert expected_stats[1] == 518_862 and 0 < expected_stats[2] < expected_stats[1]
    for name, (stats, records) in results.items():
        assert stats == expected_stats, name
        assert np.array_equal(records, expected_records), name


@pytest.mark.parametrize("suffix", [".las", ".laz"])
def test_one_stream_tiles_cut_like_their_chunked_original(testdata, tmp_path, suffix):
    # 518 862 points: more than a job decodes at once, so the one chunk's job decodes it block by
    # block; the compressor-1 copy, without a chunk table, is read in order.
    source = testdata / "lone-star.laz"
    one_chunk, stream = one_stream_copies(source, tmp_path)
    with laspy.open(str(source)) as reader:
        mins, maxs = reader.header.mins, reader.header.maxs
    # A box that keeps about half of the points, across the whole stream.
    box = quarrix.BoundingBox(mins[0], (mins[0] + maxs[0]) / 2, mins[1], maxs[1])
    assert_cut_like_original(tmp_path, box, suffix, [("original", source, ["--chunks"]),
                                                     ("one chunk", one_chunk, ["--chunks"]),
                                                     ("one chunk, no bounds", one_chunk, []),
                                                     ("compressor 1", stream, [])])


@pytest.mark.parametrize("suffix", [".las", ".laz"])
def test_layered_one_chunk_tiles_cut_like_their_chunked_original(testdata, tmp_path, suffix):
    # lone-star.laz as LAS 1.4 point format 6 (layered chunks of 50 000 points, by lazrs), then
    # as one layered chunk: with its table it is one job decoded block by block; without it the
    # chunk is walked and read in order, each layer through a window that moves on as it decodes
    # (its coordinate layers are larger than their share of the window).
    source = tmp_path / "layered.laz"
    las = laspy.convert(laspy.read(str(testdata / "lone-star.laz")), point_format_id=6,
                        file_version="1.4")
    las.write(str(source), laz_backend=laspy.LazBackend.Lazrs)
    one_chunk, untabled = tmp_path / "tile-one-chunk.laz", tmp_path / "tile-untabled.laz"
    write_variable_chunks_copy(source, one_chunk)
    write_untabled_copy(one_chunk, untabled)
    mins, maxs = las.header.mins, las.header.maxs
    box = quarrix.BoundingBox(mins[0], (mins[0] + maxs[0]) / 2, mins[1], maxs[1])
    assert_cut_like_original(tmp_path, box, suffix, [("original", source, []),
                                                     ("one chunk", one_chunk, []),
                                                     ("untabled", untabled, [])])
