"""Tiles whose points are one arithmetic stream: LASzip compressor 1 (point-wise, no chunk table)
and a chunk table of one variable-size chunk holding every point. They are read in order through
the codec's window of compressed bytes, and cut exactly as the same points in ordinary chunks:
the same statistics and the same records, in LAS and LAZ output."""

from __future__ import annotations

import io
import struct
from pathlib import Path

import numpy as np
import pytest

import quarrix
from test_index_command import build

lazrs = pytest.importorskip("lazrs")
laspy = pytest.importorskip("laspy")

LASZIP_USER = b"laszip encoded"
LASZIP_RECORD = 22204


def laszip_record(header: bytes) -> tuple[int, int]:
    """Where the LASzip record's data starts among a file's header and VLR bytes, and its size."""
    header_size = struct.unpack_from("<H", header, 94)[0]
    count = struct.unpack_from("<I", header, 100)[0]
    pos = header_size
    for _ in range(count):
        user = header[pos + 2:pos + 18].rstrip(b"\0")
        record, length = struct.unpack_from("<HH", header, pos + 18)
        if user == LASZIP_USER and record == LASZIP_RECORD:
            return pos + 54, length
        pos += 54 + length
    raise ValueError("no LASzip record")


def one_stream_copies(source: Path, folder: Path) -> tuple[Path, Path]:
    """`source` (a point-wise LAZ without EVLRs) coded again by lazrs as one variable-size chunk,
    and that chunk alone as compressor 1 data."""
    data = source.read_bytes()
    offset = struct.unpack_from("<I", data, 96)[0]
    header = bytearray(data[:offset])
    at, length = laszip_record(header)
    old = bytes(header[at:at + length])
    vlr = lazrs.LazVlr.new_for_compression(header[104] & 0x3F, 0, True)
    new = bytes(vlr.record_data())
    assert len(new) == length
    header[at:at + length] = new
    points = struct.unpack_from("<I", header, 107)[0]
    record_length = struct.unpack_from("<H", header, 105)[0]
    records = bytearray(points * record_length)
    source_file = io.BytesIO(data)
    source_file.seek(offset)
    lazrs.LasZipDecompressor(source_file, old).decompress_many(records)

    one_chunk = folder / "one-chunk.laz"
    with open(one_chunk, "wb") as out:
        out.write(header)
        compressor = lazrs.LasZipCompressor(out, vlr)
        compressor.compress_many(records)
        compressor.done()
    written = one_chunk.read_bytes()
    table_at = struct.unpack_from("<q", written, offset)[0]
    plain = bytearray(header)
    struct.pack_into("<H", plain, at, 1)  # compressor 1: point-wise, no chunks
    struct.pack_into("<I", plain, at + 12, 0)
    stream = folder / "stream.laz"
    stream.write_bytes(bytes(plain) + written[offset + 8:table_at])
    return one_chunk, stream


def records_of(path: Path) -> np.ndarray:
    return laspy.read(str(path)).points.array


@pytest.mark.parametrize("suffix", [".las", ".laz"])
def test_one_stream_tiles_cut_like_their_chunked_original(testdata, tmp_path, suffix):
    # 518 862 points: more than a job decodes at once, so the one chunk is read in order.
    source = testdata / "lone-star.laz"
    one_chunk, stream = one_stream_copies(source, tmp_path)
    with laspy.open(str(source)) as reader:
        mins, maxs = reader.header.mins, reader.header.maxs
    # A box that keeps about half of the points, across the whole stream.
    box = quarrix.BoundingBox(mins[0], (mins[0] + maxs[0]) / 2, mins[1], maxs[1])
    results = {}
    for name, tile, extra in [("original", source, ["--chunks"]),
                              ("one chunk", one_chunk, ["--chunks"]),
                              ("one chunk, no bounds", one_chunk, []),
                              ("compressor 1", stream, [])]:
        index = tmp_path / f"{name}.gpkg"
        build(index, tile, extra=extra)
        output = tmp_path / f"{name}{suffix}"
        stats = quarrix.extract(str(index), str(output), box)
        results[name] = ((stats.tiles_processed, stats.points_read, stats.points_written),
                         records_of(output))
    expected_stats, expected_records = results.pop("original")
    assert expected_stats[1] == 518_862 and 0 < expected_stats[2] < expected_stats[1]
    for name, (stats, records) in results.items():
        assert stats == expected_stats, name
        assert np.array_equal(records, expected_records), name
