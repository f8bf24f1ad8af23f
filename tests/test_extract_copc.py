"""A COPC tile is cut by its own hierarchy: only the nodes whose cube meets the geometry are read.
The output and the statistics are those of a full read of the same file: compared with its twin,
the same bytes with the COPC info record renamed (so nothing tells it is COPC and it is read
whole), for random boxes, cylinders and frusta, the tile indexed alone and among other tiles."""

from __future__ import annotations

import numpy as np
import pytest

import quarrix
from extract_support import header_rect, write_index_gdal
from test_extract_chunks import random_geometries

COPC = "simple.copc.laz"
# The info record is the file's first VLR: its user id at bytes 377 to 392.
USER_ID = slice(377, 381)


@pytest.fixture(scope="module")
def copc(testdata, tmp_path_factory):
    """The COPC file, its twin, and its extent with heights."""
    import laspy

    folder = tmp_path_factory.mktemp("copc")
    data = (testdata / COPC).read_bytes()
    assert data[USER_ID] == b"copc"
    tile = folder / COPC
    tile.write_bytes(data)
    twin = folder / "twin.laz"
    twin.write_bytes(data[:USER_ID.start] + b"cop_" + data[USER_ID.stop:])
    las = laspy.read(str(tile))
    extent = (float(las.x.min()), float(las.y.min()), float(las.z.min()),
              float(las.x.max()), float(las.y.max()), float(las.z.max()))
    return tile, twin, extent


def run(index, output, geometry):
    """The statistics (without the time) and the output's bytes, or the error's text."""
    if output.exists():
        output.unlink()
    try:
        stats = quarrix.extract(str(index), str(output), geometry)
    except ValueError as error:
        return ("error", str(error)), None
    data = output.read_bytes() if output.exists() else None
    return (stats.tiles_processed, stats.points_read, stats.points_written), data


def records(las):
    """(user id, record id, data) of every VLR and EVLR."""
    return [(v.user_id, v.record_id, bytes(v.record_data_bytes()))
            for v in list(las.header.vlrs) + list(las.evlrs or [])]


def assert_same_cut(got: bytes, expected: bytes):
    """The same points and header as the twin's output, except that the twin's renamed info
    record was copied, while a COPC tile's records, which describe its own octree, are not."""
    import io

    import laspy

    g = laspy.read(io.BytesIO(got))
    e = laspy.read(io.BytesIO(expected))
    assert all(user_id != "copc" for user_id, _, _ in records(g))
    assert records(g) == [r for r in records(e) if r[0] != "cop_"]
    assert np.array_equal(g.points.array, e.points.array)
    for field in ("version", "point_format", "scales", "offsets", "mins", "maxs", "point_count",
                  "number_of_points_by_return", "system_identifier", "generating_software",
                  "creation_date", "uuid"):
        assert np.all(getattr(g.header, field) == getattr(e.header, field)), field


def test_alone_the_same_as_a_full_read(copc, tmp_path):
    tile, twin, extent = copc
    by_nodes = write_index_gdal(tmp_path / "copc.gpkg", [(str(tile), header_rect(tile))])
    whole = write_index_gdal(tmp_path / "twin.gpkg", [(str(twin), header_rect(twin))])
    kinds = set()
    for number, (kind, geometry) in enumerate(random_geometries(extent, 3, 10)):
        suffix = ".laz" if number % 2 else ".las"
        got = run(by_nodes, tmp_path / f"n{suffix}", geometry)
        expected = run(whole, tmp_path / f"w{suffix}", geometry)
        assert got[0] == expected[0], (kind, geometry)
        if expected[1] is None:
            assert got[1] is None
            continue
        assert_same_cut(got[1], expected[1])
        kinds.add(kind)
    assert kinds == {"box", "box-3d", "cylinder", "frustum"}


def test_the_output_of_a_copc_tile_is_not_copc(copc, tmp_path):
    """Its points are in 50 000-point chunks, not the tile's octree: laspy's COPC reader refuses
    it, and its plain reader reads every kept point."""
    import laspy

    tile, _, extent = copc
    index = write_index_gdal(tmp_path / "copc.gpkg", [(str(tile), header_rect(tile))])
    x0, y0, _, x1, y1, _ = extent
    for suffix in (".laz", ".las"):
        output = tmp_path / f"out{suffix}"
        stats = quarrix.extract(str(index), str(output), quarrix.BoundingBox(x0, x1, y0, y1))
        las = laspy.read(str(output))
        assert len(las.points) == stats.points_written == stats.points_read
        assert all(user_id != "copc" for user_id, _, _ in records(las))
        with pytest.raises(Exception):
            laspy.CopcReader.open(str(output))


def test_among_other_tiles_the_same_as_a_full_read(copc, autzen_tiles, tmp_path):
    tile, twin, extent = copc
    _, others = autzen_tiles
    # The twin first in both, so the output header is the same; the COPC tile last.
    rows = [(str(twin), header_rect(twin))] + [(str(p), r) for p, r in others]
    by_nodes = write_index_gdal(tmp_path / "copc.gpkg", rows + [(str(tile), header_rect(tile))])
    whole = write_index_gdal(tmp_path / "twin.gpkg", rows + [(str(twin), header_rect(twin))])
    kept = 0
    for number, (kind, geometry) in enumerate(random_geometries(extent, 5, 6)):
        suffix = ".laz" if number % 2 else ".las"
        got = run(by_nodes, tmp_path / f"n{suffix}", geometry)
        expected = run(whole, tmp_path / f"w{suffix}", geometry)
        assert got == expected, (kind, geometry)
        if expected[1] is not None:
            kept += 1
    assert kept >= 12


def node_cubes(path):
    """(offset, byte size, cube) of every node with points, from laspy's reading of the
    hierarchy."""
    import laspy

    with laspy.CopcReader.open(str(path)) as reader:
        info = reader.copc_info
        entries = [e for e in reader.root_page.entries.values() if e.point_count > 0]
    cx, cy, cz = info.center
    h = info.halfsize
    out = []
    for e in entries:
        side = 2 * h / 2 ** e.key.level
        lo = (cx - h + side * e.key.x, cy - h + side * e.key.y, cz - h + side * e.key.z)
        out.append((e.offset, e.byte_size, lo + tuple(v + side for v in lo)))
    return out


def test_a_corrupt_node_the_window_does_not_meet_is_never_read(copc, tmp_path):
    """Read whole, a tile with a broken chunk is skipped; cut by its nodes, a chunk whose cube
    the window does not meet is never read, and the tile gives exactly the points the sound file
    gives."""
    pytest.importorskip("lazrs")  # laspy's COPC reader
    tile, _, extent = copc
    nodes = node_cubes(tile)
    # A small box around the file's first point, and a node whose cube is far from it.
    import laspy

    las = laspy.read(str(tile))
    px, py = float(las.x[0]), float(las.y[0])
    box = quarrix.BoundingBox(px - 2, px + 2, py - 2, py + 2)
    far = [n for n in nodes if n[2][0] > px + 5 or n[2][1] > py + 5 or n[2][3] < px - 5
           or n[2][4] < py - 5]
    assert far
    offset, size = far[0][0], far[0][1]

    index = write_index_gdal(tmp_path / "copc.gpkg", [(str(tile), header_rect(tile))])
    sound = run(index, tmp_path / "sound.las", box)
    assert sound[0][2] > 0
    # The chunk's bytes all 0xFF: its layers claim more bytes than the chunk holds.
    data = bytearray(tile.read_bytes())
    data[offset:offset + size] = b"\xff" * size
    broken = tmp_path / "broken.copc.laz"
    broken.write_bytes(bytes(data))
    broken_index = write_index_gdal(tmp_path / "broken.gpkg", [(str(broken), header_rect(tile))])
    got = run(broken_index, tmp_path / "broken.las", box)
    assert got[0] == sound[0]
    assert got[1] == sound[1]
    # A window over all of it reads the broken chunk: the tile is skipped.
    everything = quarrix.BoundingBox(extent[0] - 1, extent[3] + 1, extent[1] - 1, extent[4] + 1)
    skipped = run(broken_index, tmp_path / "all.las", everything)
    assert skipped[0][2] == 0 and skipped[1] is None
