"""`quarrix index`: the GeoPackage it writes for real tile sets is read by quarrix (the same
extraction as with the GDAL-written lone-star index) and by GDAL through pyogrio (layer, feature
count, CRS, a bbox filter answered through the R-tree); the R-tree holds exactly the tiles'
extents; unreadable files are reported and left out; --update adds, refreshes and removes."""

from __future__ import annotations

import os
import shutil
import sqlite3
import subprocess
import sysconfig
from pathlib import Path

import numpy as np
import pytest

import quarrix
from extract_support import header_rect, read_index


def quarrix_command() -> str:
    """The command installed beside the module, else the one on PATH."""
    beside = Path(sysconfig.get_path("scripts")) / "quarrix"
    command = str(beside) if beside.is_file() else shutil.which("quarrix")
    assert command, "the quarrix command is not installed beside the module"
    return command


def run_index(*args, cwd=None) -> subprocess.CompletedProcess:
    return subprocess.run([quarrix_command(), "index", *map(str, args)], cwd=cwd,
                          capture_output=True, text=True, timeout=120)


def build(output: Path, *inputs, extra=(), cwd=None) -> subprocess.CompletedProcess:
    result = run_index(*inputs, "-o", output, *extra, cwd=cwd)
    assert result.returncode == 0, result.stderr
    return result


def records_sorted(path: Path) -> np.ndarray:
    import laspy

    array = laspy.read(str(path)).points.array
    return np.sort(array, order=list(array.dtype.names))


def rtree_boxes(index: Path) -> list[tuple]:
    with sqlite3.connect(f"file:{index}?mode=ro", uri=True) as db:
        return db.execute("SELECT id, minx, maxx, miny, maxy FROM rtree_tiles_geom "
                          "ORDER BY id").fetchall()


def assert_rtree_holds(index: Path, rows: list[tuple[int, object]]) -> None:
    """Each R-tree box holds its row's extent and lies within two 32-bit float steps of it (the
    R-tree stores floats rounded outwards); no other box is there."""
    boxes = rtree_boxes(index)
    assert [box[0] for box in boxes] == [fid for fid, _ in rows]
    for box, (_, e) in zip(boxes, rows):
        _, minx, maxx, miny, maxy = box
        assert minx <= e.min_x and maxx >= e.max_x and miny <= e.min_y and maxy >= e.max_y
        for stored, value in ((minx, e.min_x), (maxx, e.max_x), (miny, e.min_y), (maxy, e.max_y)):
            assert abs(stored - value) <= 2 * float(np.spacing(np.float32(value)))


# ---------------------------------------------------------------- lone-star against GDAL's index


@pytest.mark.parametrize("geometry", [
    pytest.param(lambda: quarrix.BoundingBox(515380.0, 515398.0, 4918350.0, 4918375.0), id="box"),
    pytest.param(lambda: quarrix.Cylinder(515393.0, 4918365.0, 9.5), id="cylinder"),
    pytest.param(lambda: quarrix.BoundingBox(515370.0, 515400.0, 4918345.0, 4918380.0, 0.0, 1e9),
                 id="box-3d"),
])
def test_lone_star_index_extracts_like_the_gdal_index(in_testdata, tmp_path, geometry):
    ours = tmp_path / "lone-star.gpkg"
    build(ours, in_testdata / "lone-star-split")
    from_ours = quarrix.extract(str(ours), str(tmp_path / "ours.las"), geometry())
    from_gdal = quarrix.extract("tindex/lone-star-split.gpkg", str(tmp_path / "gdal.las"),
                                geometry())
    assert from_ours.points_written > 0
    assert (from_ours.tiles_processed, from_ours.points_read, from_ours.points_written) == (
        from_gdal.tiles_processed, from_gdal.points_read, from_gdal.points_written)
    # The tiles come in another row order (sorted paths here), so the points do too.
    assert np.array_equal(records_sorted(tmp_path / "ours.las"),
                          records_sorted(tmp_path / "gdal.las"))


def test_lone_star_rows_are_the_gdal_rows_in_path_order(testdata, tmp_path):
    ours = tmp_path / "lone-star.gpkg"
    build(ours, testdata / "lone-star-split")
    theirs = {Path(r.location).name: r.bounds for r in read_index(testdata / "tindex" /
                                                                 "lone-star-split.gpkg")}
    rows = read_index(ours)
    assert [r.location for r in rows] == [
        os.path.abspath(testdata / "lone-star-split" / f"split-{i}.laz") for i in (1, 2, 3, 4)]
    assert [r.bounds for r in rows] == [theirs[Path(r.location).name] for r in rows]


# ---------------------------------------------------------------- GDAL reads it

TILE_SETS = {
    "lone-star": (["lone-star-split"], "EPSG:4326"),
    "wkt": (["1_4_w_evlr.las", "test1_4.las"], "EPSG:2903"),
    "geotiff-keys": (["Megaplot.las", "Megaplot.laz", "pasture/../Megaplot.laz"], "EPSG:26917"),
    "no-crs": (["simple.las", "extrabytes.las", "point10.las"], None),
}


def tiles_of(testdata: Path, names: list[str]) -> list[Path]:
    files = []
    for name in names:
        path = testdata / name
        files += sorted(path.glob("*.la[sz]")) if path.is_dir() else [path]
    # pasture/../Megaplot.laz names Megaplot.laz again: one row.
    return sorted({Path(os.path.abspath(p)) for p in files})


@pytest.mark.parametrize("name", TILE_SETS)
def test_gdal_reads_the_index(testdata, tmp_path, name):
    import pyogrio
    import pyogrio.raw

    inputs, epsg = TILE_SETS[name]
    if name == "no-crs":
        # point10.las carries GeoTIFF keys: the set is only consistent with a CRS imposed.
        inputs = inputs[:2]
    index = tmp_path / f"{name}.gpkg"
    build(index, *(testdata / n for n in inputs))
    tiles = tiles_of(testdata, inputs)
    extents = [header_rect(t) for t in tiles]

    assert [list(layer) for layer in pyogrio.list_layers(index)] == [["tiles", "Polygon"]]
    info = pyogrio.read_info(index)
    assert info["features"] == len(tiles)
    assert info["geometry_name"] == "geom"
    assert info["fid_column"] == "fid"
    assert info["capabilities"]["fast_spatial_filter"]
    if epsg is None:
        assert "Undefined" in (info["crs"] or "Undefined")
    else:
        assert info["crs"] == epsg
    assert tuple(info["total_bounds"]) == (
        min(e.min_x for e in extents), min(e.min_y for e in extents),
        max(e.max_x for e in extents), max(e.max_y for e in extents))

    _, _, _, fields = pyogrio.raw.read(index, columns=["location", "point_count", "las_version"])
    assert list(fields[0]) == [str(t) for t in tiles]

    # A bbox around the first tile's centre: GDAL answers it from the R-tree.
    first = extents[0]
    cx, cy = (first.min_x + first.max_x) / 2, (first.min_y + first.max_y) / 2
    _, _, _, hit = pyogrio.raw.read(index, bbox=(cx - 1e-3, cy - 1e-3, cx + 1e-3, cy + 1e-3),
                                    columns=["location"])
    expected = [str(t) for t, e in zip(tiles, extents)
                if e.min_x <= cx + 1e-3 and e.max_x >= cx - 1e-3 and e.min_y <= cy + 1e-3
                and e.max_y >= cy - 1e-3]
    assert sorted(hit[0]) == expected
    far = pyogrio.raw.read(index, bbox=(first.max_x + 1e6, first.max_y + 1e6,
                                        first.max_x + 2e6, first.max_y + 2e6))
    assert len(far[2]) == 0

    # The R-tree holds each tile's extent, rounded outwards to 32-bit floats, nothing else.
    assert_rtree_holds(index, list(enumerate(extents, start=1)))


def test_mixed_crs_refused_then_imposed(testdata, tmp_path):
    index = tmp_path / "mixed.gpkg"
    result = run_index(testdata / "simple.las", testdata / "Megaplot.las", "-o", index)
    assert result.returncode == 1
    assert ("the tiles have different coordinate reference systems: "
            f"{os.path.abspath(testdata / 'Megaplot.las')} has EPSG:26917, "
            f"{os.path.abspath(testdata / 'simple.las')} has no CRS") in result.stderr
    assert not index.exists()
    build(index, testdata / "simple.las", testdata / "Megaplot.las", extra=["--srs", "EPSG:26917"])
    import pyogrio
    assert pyogrio.read_info(index)["crs"] == "EPSG:26917"

    wkt = tmp_path / "site.wkt"
    wkt.write_text('LOCAL_CS["site grid",UNIT["metre",1]]\n')
    build(tmp_path / "wkt.gpkg", testdata / "simple.las", extra=["--srs", wkt])
    with sqlite3.connect(tmp_path / "wkt.gpkg") as db:
        assert db.execute("SELECT srs FROM tiles").fetchone()[0] == \
            'LOCAL_CS["site grid",UNIT["metre",1]]'
    bad = run_index(testdata / "simple.las", "-o", tmp_path / "x.gpkg", "--srs", "EPSG:abc")
    assert bad.returncode == 2 and "--srs: 'EPSG:abc' is not an EPSG code" in bad.stderr


# ---------------------------------------------------------------- files left out, options


def test_unreadable_files_are_reported_and_left_out(testdata, tmp_path):
    folder = tmp_path / "tiles"
    folder.mkdir()
    for i in (1, 2):
        shutil.copy(testdata / "lone-star-split" / f"split-{i}.laz", folder)
    (folder / "corrupt.laz").write_bytes((testdata / "simple.las").read_bytes()[:150])
    (folder / "notes.txt").write_text("not a tile\n")
    os.mkfifo(folder / "pipe.laz")  # opening it would block: never opened
    (folder / "folder.laz").mkdir()  # a folder named like a tile is searched, not read
    shutil.copy(testdata / "lone-star-split" / "split-3.laz", folder / "folder.laz")

    index = tmp_path / "tiles.gpkg"
    result = build(index, folder)
    left_out = [line for line in result.stderr.splitlines() if "warning: left out" in line]
    assert [line.split("left out ")[1].split(":")[0] for line in left_out] == [
        str(folder / "corrupt.laz"), str(folder / "notes.txt"), str(folder / "pipe.laz")]
    assert "not a regular file" in left_out[2]
    assert "Indexed 3 tiles" in result.stderr and "3 files left out" in result.stderr
    assert [Path(r.location).name for r in read_index(index)] == [
        "split-3.laz", "split-1.laz", "split-2.laz"]  # sorted: folder.laz/split-3.laz first

    strict = run_index(folder, "-o", tmp_path / "strict.gpkg", "--strict")
    assert strict.returncode == 1

    missing = run_index(tmp_path / "no-such.laz", "-o", tmp_path / "none.gpkg")
    assert missing.returncode == 1
    assert "left out" in missing.stderr and "No such file or directory" in missing.stderr
    assert "no readable LAS/LAZ tile among the inputs" in missing.stderr
    assert not (tmp_path / "none.gpkg").exists()


def test_existing_index_refused_unless_overwritten(testdata, tmp_path):
    index = tmp_path / "tiles.gpkg"
    index.write_bytes(b"an older file")
    result = run_index(testdata / "simple.las", "-o", index)
    assert result.returncode == 1
    assert f"the index {index} exists already" in result.stderr
    assert index.read_bytes() == b"an older file"
    build(index, testdata / "simple.las", extra=["--overwrite"])
    assert len(read_index(index)) == 1
    both = run_index(testdata / "simple.las", "-o", index, "--overwrite", "--update")
    assert both.returncode == 2
    assert list(tmp_path.iterdir()) == [index]  # no temporary file left behind


def test_relative_paths_as_given(testdata, tmp_path):
    build(tmp_path / "rel.gpkg", "lone-star-split", extra=["--relative"], cwd=testdata)
    assert [r.location for r in read_index(tmp_path / "rel.gpkg")] == [
        f"lone-star-split/split-{i}.laz" for i in (1, 2, 3, 4)]


def test_exact_extent_from_the_points(testdata, tmp_path):
    import laspy

    # simple1_3.las stores its header bounds unscaled: only the points tell the extent.
    build(tmp_path / "exact.gpkg", testdata / "simple1_3.las", extra=["--exact"])
    las = laspy.read(str(testdata / "simple1_3.las"))
    bounds = read_index(tmp_path / "exact.gpkg")[0].bounds
    assert (bounds.min_x, bounds.min_y, bounds.max_x, bounds.max_y) == (
        float(np.min(las.x)), float(np.min(las.y)), float(np.max(las.x)), float(np.max(las.y)))


def test_update_adds_refreshes_and_removes(testdata, tmp_path):
    split = testdata / "lone-star-split"
    folder = tmp_path / "tiles"
    folder.mkdir()
    for i in (1, 2, 3):
        shutil.copy(split / f"split-{i}.laz", folder)
    index = tmp_path / "tiles.gpkg"
    build(index, folder)
    with sqlite3.connect(index) as db:
        before = dict(db.execute("SELECT location, fid FROM tiles"))

    shutil.copy(split / "split-4.laz", folder / "split-1.laz")  # changed: another tile's content
    shutil.copy(split / "split-4.laz", folder / "split-5.laz")  # added
    (folder / "split-3.laz").unlink()                           # gone
    result = build(index, folder, extra=["--update"])
    assert "1 added, 1 updated, 1 unchanged, 1 removed" in result.stderr

    rows = read_index(index)
    assert [Path(r.location).name for r in rows] == ["split-1.laz", "split-2.laz", "split-5.laz"]
    assert rows[0].bounds == header_rect(split / "split-4.laz")
    assert rows[1].bounds == header_rect(split / "split-2.laz")
    with sqlite3.connect(index) as db:
        after = dict(db.execute("SELECT location, fid FROM tiles"))
        assert db.execute("SELECT point_count FROM tiles WHERE location = ?",
                          (str(folder / "split-1.laz"),)).fetchone()[0] == 108715
    # Rows keep their fid when refreshed in place.
    assert after[str(folder / "split-1.laz")] == before[str(folder / "split-1.laz")]
    assert_rtree_holds(index, sorted((after[r.location], r.bounds) for r in rows))

    stats = quarrix.extract(str(index), str(tmp_path / "all.las"),
                            quarrix.BoundingBox(-1e9, 1e9, -1e9, 1e9))
    assert stats.points_written == 108715 + 154561 + 108715

    again = build(index, folder, extra=["--update"])
    assert "0 added, 0 updated, 3 unchanged, 0 removed" in again.stderr
