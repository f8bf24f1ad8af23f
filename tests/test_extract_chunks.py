"""Extraction with chunk bounds in the index (`quarrix index --chunks`): only the parts of a tile
whose box meets the geometry are read, and the result is byte for byte the result without the
bounds, statistics included, over real tiles (lone-star split in four, autzen LAZ and LAS, a LAS
1.4 format-6 LAZ) and seeded random boxes, cylinders and frusta. A tile changed after indexing is
read whole; the identity of the file, not the bounds, decides whether bounds are believed; a
corrupt part that the geometry does not meet is never read."""

from __future__ import annotations

import logging
import os
import sqlite3
from pathlib import Path

import numpy as np
import pytest

import quarrix
from test_index_command import build

pytest.importorskip("laspy")


# ---------------------------------------------------------------- tile sets and their indexes


def write_format6(source: Path, target: Path) -> Path:
    """The points of `source` as a LAS 1.4 point format 6 LAZ (layered chunks), written by laspy
    with lazrs."""
    import laspy

    src = laspy.read(str(source))
    header = laspy.LasHeader(point_format=6, version="1.4")
    header.scales = src.header.scales
    header.offsets = src.header.offsets
    las = laspy.LasData(header)
    las.X, las.Y, las.Z = src.X, src.Y, src.Z
    las.intensity = src.intensity
    las.return_number = src.return_number
    las.number_of_returns = src.number_of_returns
    las.classification = src.classification
    las.gps_time = src.gps_time
    las.point_source_id = src.point_source_id
    las.write(str(target), laz_backend=laspy.LazBackend.Lazrs)
    return target


class TileSet:
    """Tiles with two indexes built by `quarrix index`: without and with chunk bounds."""

    def __init__(self, name: str, folder: Path, tiles: list[Path]):
        self.name = name
        self.folder = folder
        self.tiles = tiles
        self.plain = folder / "plain.gpkg"
        self.chunked = folder / "chunked.gpkg"
        build(self.plain, *tiles)
        build(self.chunked, *tiles, extra=["--chunks"])

    def extent(self) -> tuple[float, float, float, float, float, float]:
        import laspy

        lo = np.full(3, np.inf)
        hi = np.full(3, -np.inf)
        for tile in self.tiles:
            with laspy.open(str(tile)) as reader:
                lo = np.minimum(lo, reader.header.mins)
                hi = np.maximum(hi, reader.header.maxs)
        return (*lo, *hi)


def make_set(testdata: Path, tmp_path_factory, name: str) -> TileSet:
    folder = tmp_path_factory.mktemp(f"chunks-{name}")
    if name == "lone-star":
        tiles = [testdata / "lone-star-split" / f"split-{k}.laz" for k in range(1, 5)]
    elif name == "autzen-laz":
        tiles = [testdata / "autzen_trim.laz"]
    elif name == "autzen-las":
        tiles = [testdata / "autzen_trim.las"]
    else:
        tiles = [write_format6(testdata / "autzen_trim.las", folder / "autzen-6.laz")]
    return TileSet(name, folder, tiles)


SET_NAMES = ["lone-star", "autzen-laz", "autzen-las", "format-6"]


@pytest.fixture(scope="module", params=SET_NAMES)
def tile_set(request, testdata, tmp_path_factory):
    return make_set(testdata, tmp_path_factory, request.param)


# ---------------------------------------------------------------- geometries


def random_geometries(extent, seed: int, count: int = 8):
    """Seeded boxes (2D and 3D), cylinders and frusta of sizes from a few units to most of the
    extent, placed over it and a little beyond."""
    rng = np.random.default_rng(seed)
    x0, y0, z0, x1, y1, z1 = extent
    w, h, d = x1 - x0, y1 - y0, z1 - z0
    geometries = []
    for _ in range(count):
        cx = x0 + rng.uniform(-0.1, 1.1) * w
        cy = y0 + rng.uniform(-0.1, 1.1) * h
        size = rng.uniform(0.02, 0.6)
        hw, hh = size * w / 2, size * h / 2
        geometries.append(("box", quarrix.BoundingBox(cx - hw, cx + hw, cy - hh, cy + hh)))
        cz = z0 + rng.uniform(0, 1) * d
        hd = rng.uniform(0.05, 0.5) * d
        geometries.append(("box-3d", quarrix.BoundingBox(cx - hw, cx + hw, cy - hh, cy + hh,
                                                         cz - hd, cz + hd)))
        geometries.append(("cylinder", quarrix.Cylinder(cx, cy, max(hw, hh))))
        phi = rng.uniform(-360, 360)
        geometries.append(("frustum", quarrix.Frustum(
            cx, cy, cz, phi, rng.uniform(-60, 10), phi + rng.uniform(5, 120), rng.uniform(-10, 60),
            rng.uniform(0, 0.1) * max(w, h), rng.uniform(0.1, 0.8) * max(w, h))))
    return geometries


def run(index: Path, output: Path, geometry, verbose=False):
    """The statistics (without the time) and the output's bytes, or the error's text."""
    if output.exists():
        output.unlink()
    try:
        stats = quarrix.extract(str(index), str(output), geometry, verbose=verbose)
    except ValueError as error:
        return ("error", str(error)), None
    data = output.read_bytes() if output.exists() else None
    return (stats.tiles_processed, stats.points_read, stats.points_written), data


# ---------------------------------------------------------------- the same result


def test_outputs_with_chunk_bounds_equal_outputs_without(tile_set, tmp_path):
    seed = SET_NAMES.index(tile_set.name)
    kinds_with_points = set()
    for number, (kind, geometry) in enumerate(random_geometries(tile_set.extent(), seed)):
        suffix = ".laz" if number % 2 else ".las"
        plain = run(tile_set.plain, tmp_path / f"plain{suffix}", geometry)
        chunked = run(tile_set.chunked, tmp_path / f"chunked{suffix}", geometry)
        assert chunked[0] == plain[0], (kind, geometry)
        assert chunked[1] == plain[1], (kind, geometry)
        if plain[1] is not None:
            kinds_with_points.add(kind)
    # The table is not vacuous: every kind of geometry kept points somewhere.
    assert kinds_with_points == {"box", "box-3d", "cylinder", "frustum"}


# ---------------------------------------------------------------- trust


def one_tile_set(testdata: Path, folder: Path, source: str = "autzen_trim.laz") -> TileSet:
    tile = folder / Path(source).name
    tile.write_bytes((testdata / source).read_bytes())
    return TileSet(source, folder, [tile])


def chunk_rows(index: Path):
    with sqlite3.connect(index) as db:
        return db.execute("SELECT chunk, first_point, point_count, min_x, min_y, max_x, max_y "
                          "FROM quarrix_chunks ORDER BY chunk").fetchall()


def window_in_chunk(index: Path, chunk: int, half: float = 20.0):
    """A 2D box around the middle of one part's box, and its bounds (x0, x1, y0, y1)."""
    _, _, _, x0, y0, x1, y1 = chunk_rows(index)[chunk]
    cx, cy = (x0 + x1) / 2, (y0 + y1) / 2
    bounds = (cx - half, cx + half, cy - half, cy + half)
    return quarrix.BoundingBox(*bounds), bounds


def test_a_tile_rewritten_after_indexing_is_read_whole(testdata, tmp_path, caplog):
    import laspy

    tiles = one_tile_set(testdata, tmp_path)
    tile = tiles.tiles[0]
    geometry, _ = window_in_chunk(tiles.chunked, 0)
    # Other points in the same file: the points in reverse order, so every part now holds other
    # points than its stored box says (same count, same GUID).
    las = laspy.read(str(tile))
    las.points = las.points[::-1].copy()
    las.write(str(tile))
    plain = run(tiles.plain, tmp_path / "plain.las", geometry)
    caplog.set_level(logging.INFO, logger="quarrix")
    chunked = run(tiles.chunked, tmp_path / "chunked.las", geometry, verbose=True)
    assert chunked == plain
    assert plain[0][2] > 0
    messages = [r.getMessage() for r in caplog.records if r.name == "quarrix"]
    assert f'Chunk bounds of "{tile}" are stale: the tile is read whole' in messages


def test_a_tile_without_chunk_rows_is_read_whole_with_a_note(testdata, tmp_path, caplog):
    tiles = one_tile_set(testdata, tmp_path)
    with sqlite3.connect(tiles.chunked) as db:
        db.execute("DELETE FROM quarrix_chunks")
        db.execute("DELETE FROM quarrix_chunk_tiles")
    geometry = quarrix.BoundingBox(636500, 636600, 849000, 849100)
    caplog.set_level(logging.INFO, logger="quarrix")
    assert run(tiles.chunked, tmp_path / "c.las", geometry, verbose=True) == \
        run(tiles.plain, tmp_path / "p.las", geometry)
    messages = [r.getMessage() for r in caplog.records if r.name == "quarrix"]
    assert f'No chunk bounds for "{tiles.tiles[0]}": the tile is read whole' in messages


def test_the_identity_not_the_bounds_decides_trust(testdata, tmp_path):
    """Stored bounds are believed as long as the file's identity (size, modification time, point
    count, GUID) is the one stored with them; they are not checked against the points. A row
    whose box was made too small while the file stayed the same therefore hides that part's
    points from a window that meets only the true box. Once the file's identity changes (here
    its modification time), the bounds are stale and the tile is read whole."""
    tiles = one_tile_set(testdata, tmp_path)
    tile = tiles.tiles[0]
    geometry, _ = window_in_chunk(tiles.chunked, 1)
    truth = run(tiles.plain, tmp_path / "p.las", geometry)
    assert truth[0][2] > 0
    assert run(tiles.chunked, tmp_path / "c.las", geometry) == truth

    # The box of part 1 shrunk to a corner far from the window; the file is untouched.
    with sqlite3.connect(tiles.chunked) as db:
        db.execute("UPDATE quarrix_chunks SET min_x = 0, max_x = 1, min_y = 0, max_y = 1 "
                   "WHERE chunk = 1")
    lied = run(tiles.chunked, tmp_path / "c.las", geometry)
    # Every point read (the header's count), the points of part 1 missed.
    assert lied[0][:2] == truth[0][:2]
    assert lied[0][2] < truth[0][2]

    # Touching the file changes its identity: the lie is no longer believed.
    stat = tile.stat()
    os.utime(tile, ns=(stat.st_atime_ns, stat.st_mtime_ns + 1_000_000_000))
    assert run(tiles.chunked, tmp_path / "c.las", geometry) == truth


def corrupt_part(tile: Path, index: Path, chunk: int) -> None:
    """Overwrites the middle of one part's bytes, keeping the file's size and modification time
    (so the stored identity still matches)."""
    with sqlite3.connect(index) as db:
        offset, count = db.execute("SELECT byte_offset, byte_count FROM quarrix_chunks "
                                   "WHERE chunk = ?", (chunk,)).fetchone()
    stat = tile.stat()
    data = bytearray(tile.read_bytes())
    start = offset + count // 4
    data[start:start + count // 2] = bytes(range(256)) * (count // 512) + bytes(count // 2 % 256)
    tile.write_bytes(bytes(data))
    os.utime(tile, ns=(stat.st_atime_ns, stat.st_mtime_ns))


def test_a_corrupt_part_the_window_does_not_meet_is_never_read(testdata, tmp_path):
    """Without bounds a tile with a corrupt part is skipped whole (a tile gives all its kept
    points or none). With trusted bounds only the parts that meet the window are read, so a
    corrupt part elsewhere is never seen: the tile gives the points of its sound parts, exactly
    those of the sound file. A window that meets the corrupt part skips the tile, as without
    bounds."""
    tiles = one_tile_set(testdata, tmp_path)
    tile = tiles.tiles[0]
    rows = chunk_rows(tiles.chunked)
    assert len(rows) == 3
    far, (fx0, fx1, fy0, fy1) = window_in_chunk(tiles.chunked, 0, half=5.0)
    near, _ = window_in_chunk(tiles.chunked, 2)
    sound_far = run(tiles.plain, tmp_path / "p.las", far)
    assert sound_far[0][2] > 0
    corrupt_part(tile, tiles.chunked, 2)

    # Part 2's box must not meet the window for this to hold.
    _, _, _, x0, y0, x1, y1 = rows[2]
    assert not (fx0 <= x1 and fx1 >= x0 and fy0 <= y1 and fy1 >= y0)
    assert run(tiles.chunked, tmp_path / "c.las", far) == sound_far
    # Without bounds the whole tile is read, fails and is skipped.
    skipped = run(tiles.plain, tmp_path / "p.las", far)
    assert skipped[0][1:] == (0, 0) and skipped[1] is None
    # A window that meets the corrupt part: skipped as well with bounds.
    assert run(tiles.chunked, tmp_path / "c.las", near) == run(tiles.plain, tmp_path / "p.las",
                                                                 near)
    assert run(tiles.chunked, tmp_path / "c.las", near)[0][1] == 0
