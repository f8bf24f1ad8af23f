"""Copies of a LAZ tile in chunks of other sizes, written with lazrs:

- variable-size chunks of chosen numbers of points;
- one chunk of variable size holding every point (a chunk table of one entry);
- LASzip compressor 1 (point-wise tiles): that chunk's bytes alone, with no chunk table (the
  points are one arithmetic stream).

Used by the tests and the memory benchmark. The source must have no EVLRs; its points are
decoded and coded again a million at a time, so a tile of any size can be copied.
"""
from __future__ import annotations

import struct
from pathlib import Path

LASZIP_USER = b"laszip encoded"
LASZIP_RECORD = 22204
BATCH_POINTS = 1_000_000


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


def point_count(header: bytes) -> int:
    """The header's point count: the 64-bit one of LAS 1.4, else the legacy one."""
    if header[25] >= 4 and len(header) >= 255:
        return struct.unpack_from("<Q", header, 247)[0]
    return struct.unpack_from("<I", header, 107)[0]


def write_variable_chunks_copy(source: Path, target: Path, chunks: list[int] | None = None) -> None:
    """Writes the points of `source` to `target` in variable-size chunks of `chunks` points each,
    in order (the last chunk takes what is left); all of them in one chunk by default."""
    import lazrs

    with open(source, "rb") as f:
        offset = struct.unpack_from("<I", f.read(100), 96)[0]
        f.seek(0)
        header = bytearray(f.read(offset))
    at, length = laszip_record(header)
    old = bytes(header[at:at + length])
    vlr = lazrs.LazVlr.new_for_compression(header[104] & 0x3F, 0, True)
    new = bytes(vlr.record_data())
    if len(new) != length:
        raise ValueError("the variable-chunk LASzip record does not fit in place of the old one")
    header[at:at + length] = new
    points = point_count(header)
    record_length = struct.unpack_from("<H", header, 105)[0]
    sizes = list(chunks or [])
    if sum(sizes) < points:
        sizes.append(points - sum(sizes))

    with open(source, "rb") as src, open(target, "wb") as dst:
        src.seek(offset)
        decompressor = lazrs.LasZipDecompressor(src, old)
        dst.write(header)
        compressor = lazrs.LasZipCompressor(dst, vlr)
        left = points
        for k, size in enumerate(sizes):
            size = min(size, left)
            while size:
                n = min(size, BATCH_POINTS)
                records = bytearray(n * record_length)
                decompressor.decompress_many(records)
                compressor.compress_many(records)
                size -= n
                left -= n
            if k + 1 < len(sizes) and left:
                compressor.finish_current_chunk()
        compressor.done()


def copy_chunk_alone(one_chunk: Path, target: Path, patch, table_offset: bool) -> None:
    """Writes `one_chunk` (a copy by write_variable_chunks_copy with one chunk) to `target` without
    its chunk table: its header changed by patch(header, at of the LASzip record), then a zero
    chunk-table offset when `table_offset` (none otherwise), then the chunk's bytes."""
    with open(one_chunk, "rb") as f, open(target, "wb") as out:
        offset = struct.unpack_from("<I", f.read(100), 96)[0]
        f.seek(0)
        header = bytearray(f.read(offset))
        patch(header, laszip_record(header)[0])
        table_at = struct.unpack("<q", f.read(8))[0]
        out.write(header)
        if table_offset:
            out.write(bytes(8))
        left = table_at - offset - 8
        while left:
            piece = f.read(min(left, 1 << 24))
            out.write(piece)
            left -= len(piece)


def write_one_stream_copies(source: Path, one_chunk: Path, stream: Path) -> None:
    """Writes `source` as one variable-size chunk to `one_chunk`, and as compressor 1 data to
    `stream`."""
    write_variable_chunks_copy(source, one_chunk)

    # Compressor 1: the chunk's bytes alone, without the table offset before them and the table
    # after them.
    def point_wise(header: bytearray, at: int) -> None:
        struct.pack_into("<H", header, at, 1)  # compressor: point-wise
        struct.pack_into("<I", header, at + 12, 0)  # no chunks

    copy_chunk_alone(one_chunk, stream, point_wise, table_offset=False)


def write_untabled_copy(one_chunk: Path, target: Path) -> None:
    """`one_chunk` (a copy by write_variable_chunks_copy with one chunk) without its chunk table:
    a fixed chunk size of every point and a zero table offset, so that readers walk the one chunk."""

    def one_fixed_chunk(header: bytearray, at: int) -> None:
        struct.pack_into("<I", header, at + 12, point_count(header))  # fixed chunk size

    copy_chunk_alone(one_chunk, target, one_fixed_chunk, table_offset=True)
