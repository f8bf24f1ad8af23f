"""`quarrix index --chunks`: the bounds stored for every part of every tile are the minimum and
maximum of the points' coordinates that laspy reads from the same records, the parts are the
tile's LAZ chunks or blocks of 50 000 records, the identity is the file's size, modification time,
point count and GUID; GDAL lists both tables; --update keeps the rows consistent; tiles that
cannot be cut into parts or decoded keep their row without bounds; `quarrix info` describes an
index and tells current bounds from stale ones."""

from __future__ import annotations

import json
import os
import shutil
import sqlite3
import subprocess
from pathlib import Path

import numpy as np
import pytest

from test_index_command import quarrix_command

BLOCK_POINTS = 50_000


def run(*args, cwd=None) -> subprocess.CompletedProcess:
    return subprocess.run([quarrix_command(), *map(str, args)], cwd=cwd, capture_output=True,
                          text=True, timeout=300)


def index_chunks(output: Path, *inputs, extra=()) -> subprocess.CompletedProcess:
    result = run("index", *inputs, "-o", output, "--chunks", *extra)
    assert result.returncode == 0, result.stderr
    return result


def query(index: Path, sql: str, *args) -> list[tuple]:
    with sqlite3.connect(f"file:{index}?mode=ro", uri=True) as db:
        return db.execute(sql, args).fetchall()


def stored_tiles(index: Path) -> dict[str, dict]:
    """location -> identity and parts, from the index's own tables."""
    out = {}
    rows = query(index, "SELECT t.fid, t.location, c.file_size, c.mtime_ns, c.point_count, c.guid, "
                        "c.chunk_count FROM tiles t JOIN quarrix_chunk_tiles c "
                        "ON c.tile_fid = t.fid ORDER BY t.fid")
    for fid, location, size, mtime, count, guid, chunk_count in rows:
        parts = query(index, "SELECT chunk, first_point, point_count, byte_offset, byte_count, "
                             "min_x, min_y, min_z, max_x, max_y, max_z FROM quarrix_chunks "
                             "WHERE tile_fid = ? ORDER BY chunk", fid)
        out[location] = dict(fid=fid, file_size=size, mtime_ns=mtime, point_count=count,
                             guid=guid, chunk_count=chunk_count, parts=parts)
    return out


# Real tiles of several kinds: LAZ point-wise chunked (4 quadrants, several chunks each), LAZ and
# LAS of autzen, layered LAZ 1.4 format 6, LAS 1.4 format 6, LAS format 1 of two blocks.
TILES = [
    "lone-star-split/split-1.laz", "lone-star-split/split-2.laz", "lone-star-split/split-3.laz",
    "lone-star-split/split-4.laz", "autzen_trim.laz", "autzen_trim.las", "1_4_w_evlr.laz",
    "test1_4.las", "Megaplot.las",
]


@pytest.fixture(scope="module")
def chunk_index(testdata, tmp_path_factory):
    tiles = [testdata / name for name in TILES]
    for tile in tiles:
        if not tile.is_file():
            pytest.skip(f"{tile} is missing")
    index = tmp_path_factory.mktemp("chunks") / "tiles.gpkg"
    # Tiles of different CRSs in one index: imposed.
    index_chunks(index, *tiles, extra=["--srs", "EPSG:26917"])
    return index, tiles


@pytest.mark.parametrize("name", TILES)
def test_bounds_are_the_points_extremes_per_part(chunk_index, name):
    import laspy

    index, _ = chunk_index
    path = Path(chunk_index[1][TILES.index(name)])
    stored = stored_tiles(index)[os.path.abspath(path)]
    las = laspy.read(str(path))
    count = las.header.point_count
    assert stored["point_count"] == count
    parts = stored["parts"]
    assert stored["chunk_count"] == len(parts) > 0
    # Parts in order, contiguous, covering every point.
    assert [p[0] for p in parts] == list(range(len(parts)))
    assert [p[1] for p in parts] == list(np.cumsum([0] + [p[2] for p in parts[:-1]]))
    assert sum(p[2] for p in parts) == count
    if not las.header.are_points_compressed:
        assert [p[2] for p in parts] == [min(BLOCK_POINTS, count - first)
                                         for first in range(0, count, BLOCK_POINTS)]
        record = las.header.point_format.size
        assert [p[3] for p in parts] == [las.header.offset_to_point_data + p[1] * record
                                         for p in parts]
        assert [p[4] for p in parts] == [p[2] * record for p in parts]
    else:
        # Chunks lie one after another in the file, after the chunk table pointer.
        assert parts[0][3] == las.header.offset_to_point_data + 8
        for a, b in zip(parts, parts[1:]):
            assert b[3] == a[3] + a[4]
    x, y, z = (np.asarray(las.x), np.asarray(las.y), np.asarray(las.z))
    for chunk, first, n, _, _, *box in parts:
        window = slice(first, first + n)
        expected = [x[window].min(), y[window].min(), z[window].min(),
                    x[window].max(), y[window].max(), z[window].max()]
        assert box == [float(v) for v in expected], f"part {chunk}"


def test_laz_parts_are_the_chunks_of_the_chunk_table(chunk_index):
    index, _ = chunk_index
    stored = stored_tiles(index)
    autzen = next(v for k, v in stored.items() if k.endswith("autzen_trim.laz"))
    assert [p[2] for p in autzen["parts"]] == [50000, 50000, 10000]
    quadrant = next(v for k, v in stored.items() if k.endswith("split-2.laz"))
    assert len(quadrant["parts"]) == -(-154561 // 50000)


@pytest.mark.parametrize("name", TILES)
def test_identity_is_the_file_and_its_header(chunk_index, name):
    index, tiles = chunk_index
    path = Path(tiles[TILES.index(name)])
    stored = stored_tiles(index)[os.path.abspath(path)]
    status = path.stat()
    assert stored["file_size"] == status.st_size
    assert stored["mtime_ns"] == status.st_mtime_ns
    assert stored["guid"] == path.read_bytes()[8:24].hex()


def gdal_table(index: Path, layer: str) -> dict[str, np.ndarray]:
    import pyogrio.raw

    meta, _, geometry, columns = pyogrio.raw.read(str(index), layer=layer)
    assert geometry is None
    return dict(zip(meta["fields"], columns))


def test_gdal_lists_and_reads_the_chunk_tables(chunk_index):
    import pyogrio

    index, tiles = chunk_index
    layers = {name: kind for name, kind in pyogrio.list_layers(str(index))}
    assert layers.keys() >= {"tiles", "quarrix_chunk_tiles", "quarrix_chunks"}
    assert layers["tiles"] == "Polygon"
    assert layers["quarrix_chunks"] is None and layers["quarrix_chunk_tiles"] is None
    chunks = gdal_table(index, "quarrix_chunks")
    assert set(chunks) >= {"tile_fid", "chunk", "first_point", "point_count", "byte_offset",
                           "byte_count", "min_x", "min_y", "min_z", "max_x", "max_y", "max_z"}
    ours = query(index, "SELECT tile_fid, chunk, min_x, max_z FROM quarrix_chunks "
                        "ORDER BY tile_fid, chunk")
    theirs = sorted(zip(chunks["tile_fid"].tolist(), chunks["chunk"].tolist(),
                        chunks["min_x"].tolist(), chunks["max_z"].tolist()))
    assert theirs == ours and len(ours) > len(tiles)
    per_tile = gdal_table(index, "quarrix_chunk_tiles")
    assert len(per_tile["tile_fid"]) == len(tiles)
    counts = dict(query(index, "SELECT tile_fid, count(*) FROM quarrix_chunks GROUP BY tile_fid"))
    assert {fid: n for fid, n in zip(per_tile["tile_fid"].tolist(),
                                     per_tile["chunk_count"].tolist())} == counts
    # The feature layer is still the first: GDAL and quarrix read the same tiles.
    assert pyogrio.list_layers(str(index))[0][0] == "tiles"


def test_summary_line_and_no_chunk_flag_means_no_tables(testdata, tmp_path):
    tile = testdata / "autzen_trim.laz"
    done = index_chunks(tmp_path / "a.gpkg", tile)
    assert "Chunk bounds: computed for 1 tile (3 parts)" in done.stderr
    plain = run("index", tile, "-o", tmp_path / "b.gpkg")
    assert plain.returncode == 0, plain.stderr
    assert "Chunk bounds" not in plain.stderr
    names = {r[0] for r in query(tmp_path / "b.gpkg", "SELECT name FROM sqlite_master")}
    assert "quarrix_chunks" not in names


def test_tiles_without_parts_keep_their_row_without_bounds(testdata, tmp_path):
    pointwise = testdata / "simple-laszip-compressor-version-1.2r0.laz"
    clipped = testdata / "1.2-with-color-clipped.las"
    sound = testdata / "simple.laz"
    index = tmp_path / "index.gpkg"
    done = index_chunks(index, pointwise, clipped, sound)
    assert (f"note: no chunk bounds for {os.path.abspath(pointwise)}: its points can only be "
            f"read in order (no usable chunk table); it is read whole") in done.stderr
    assert f"note: no chunk bounds for {os.path.abspath(clipped)}" in done.stderr
    assert "warning" not in done.stderr
    assert "computed for 1 tile (1 part); 2 tiles without (read whole)" in done.stderr
    assert query(index, "SELECT count(*) FROM tiles")[0][0] == 3
    assert list(stored_tiles(index)) == [os.path.abspath(sound)]
    quiet = run("index", pointwise, sound, "-o", tmp_path / "q.gpkg", "--chunks", "-q")
    assert quiet.returncode == 0 and quiet.stderr == ""


def corrupt_copy(source: Path, target: Path, offset: int, length: int) -> None:
    data = bytearray(source.read_bytes())
    rng = np.random.default_rng(7)
    data[offset:offset + length] = rng.integers(0, 256, length, dtype=np.uint8).tobytes()
    target.write_bytes(bytes(data))


def broken_autzen(testdata: Path, folder: Path) -> Path:
    """A copy of autzen_trim.laz whose first chunk no longer decodes to its own length (the
    middle of its bytes made noise)."""
    source = testdata / "autzen_trim.laz"
    probe = folder / "probe.gpkg"
    index_chunks(probe, source)
    (first_chunk,) = [p for p in stored_tiles(probe)[os.path.abspath(source)]["parts"]
                      if p[0] == 0]
    broken = folder / "broken.laz"
    corrupt_copy(source, broken, first_chunk[3] + first_chunk[4] // 2, 4096)
    return broken


def test_a_tile_that_fails_to_decode_keeps_its_row_with_a_warning(testdata, tmp_path):
    broken = broken_autzen(testdata, tmp_path)
    good = testdata / "autzen_trim.las"
    index = tmp_path / "index.gpkg"
    done = index_chunks(index, broken, good)
    assert f"warning: no chunk bounds for {os.path.abspath(broken)}: " in done.stderr
    assert query(index, "SELECT count(*) FROM tiles")[0][0] == 2
    assert list(stored_tiles(index)) == [os.path.abspath(good)]


def copy_tiles(testdata: Path, folder: Path, names: list[str]) -> list[Path]:
    folder.mkdir(exist_ok=True)
    copies = []
    for name in names:
        target = folder / Path(name).name
        shutil.copy2(testdata / name, target)
        copies.append(target)
    return copies


def test_update_with_chunks_refreshes_changed_new_and_unbounded_tiles(testdata, tmp_path):
    folder = tmp_path / "tiles"
    a, b, c = copy_tiles(testdata, folder, [f"lone-star-split/split-{i}.laz" for i in (1, 2, 3)])
    index = tmp_path / "index.gpkg"
    # a and b without bounds at first.
    done = run("index", a, b, "-o", index)
    assert done.returncode == 0, done.stderr
    done = run("index", folder, "-o", index, "--update", "--chunks")
    assert done.returncode == 0, done.stderr
    assert "computed for 3 tiles" in done.stderr  # c is new, a and b had none
    before = stored_tiles(index)
    assert set(before) == {str(a), str(b), str(c)}

    # b is rewritten with other points (d's), c is removed, d is added.
    shutil.copy(testdata / "lone-star-split/split-4.laz", b)
    c.unlink()
    d = folder / "d.laz"
    shutil.copy(testdata / "lone-star-split/split-4.laz", d)
    done = run("index", folder, "-o", index, "--update", "--chunks")
    assert done.returncode == 0, done.stderr
    assert "computed for 2 tiles" in done.stderr and "kept for 1 unchanged tile" in done.stderr
    after = stored_tiles(index)
    assert set(after) == {str(a), str(b), str(d)}
    assert after[str(a)] == before[str(a)]
    assert after[str(b)]["point_count"] == 108715
    assert after[str(b)]["file_size"] == b.stat().st_size
    # No row of a removed tile or of an old part is left behind.
    assert query(index, "SELECT count(*) FROM quarrix_chunk_tiles")[0][0] == 3
    assert query(index, "SELECT count(*) FROM quarrix_chunks")[0][0] == sum(
        len(t["parts"]) for t in after.values())
    assert query(index, "SELECT count(*) FROM quarrix_chunks WHERE tile_fid NOT IN "
                        "(SELECT fid FROM tiles)")[0][0] == 0


def test_update_with_chunks_replaces_rows_that_cannot_be_used(testdata, tmp_path):
    folder = tmp_path / "tiles"
    a, b, _ = copy_tiles(testdata, folder, [f"lone-star-split/split-{i}.laz" for i in (1, 2, 3)])
    index = tmp_path / "index.gpkg"
    index_chunks(index, folder)
    before = stored_tiles(index)
    with sqlite3.connect(index) as db:
        db.execute("UPDATE quarrix_chunks SET min_z = max_z + 1 WHERE tile_fid = ? AND chunk = 1",
                   (before[str(a)]["fid"],))
        db.execute("DELETE FROM quarrix_chunks WHERE tile_fid = ? AND chunk = 0",
                   (before[str(b)]["fid"],))
    done = run("index", folder, "-o", index, "--update", "--chunks")
    assert done.returncode == 0, done.stderr
    assert "computed for 2 tiles (7 parts), kept for 1 unchanged tile" in done.stderr
    assert stored_tiles(index) == before


def test_update_without_chunks_drops_the_rows_of_changed_and_removed_tiles(testdata, tmp_path):
    folder = tmp_path / "tiles"
    a, b, c = copy_tiles(testdata, folder, [f"lone-star-split/split-{i}.laz" for i in (1, 2, 3)])
    index = tmp_path / "index.gpkg"
    index_chunks(index, folder)
    before = stored_tiles(index)
    shutil.copy(testdata / "lone-star-split/split-4.laz", b)
    c.unlink()
    done = run("index", folder, "-o", index, "--update")
    assert done.returncode == 0, done.stderr
    after = stored_tiles(index)
    assert after == {str(a): before[str(a)]}
    assert query(index, "SELECT DISTINCT tile_fid FROM quarrix_chunks")[0][0] == before[str(a)][
        "fid"]


def interrupt_index(*args) -> subprocess.CompletedProcess:
    """Runs `quarrix index ARGS` and sends it Ctrl-C (SIGINT) after a second."""
    import signal
    import time

    process = subprocess.Popen([quarrix_command(), "index", *map(str, args)],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    time.sleep(1.0)
    process.send_signal(signal.SIGINT)
    stdout, stderr = process.communicate(timeout=120)
    return subprocess.CompletedProcess(process.args, process.returncode, stdout, stderr)


def test_ctrl_c_leaves_no_index_and_an_existing_one_unchanged(testdata, tmp_path):
    import signal

    folder = tmp_path / "tiles"
    folder.mkdir()
    for copy in range(100):  # 400 tiles: several seconds of decoding
        for i in (1, 2, 3, 4):
            (folder / f"t{copy:03d}-{i}.laz").symlink_to(
                testdata / "lone-star-split" / f"split-{i}.laz")
    out = tmp_path / "out"
    out.mkdir()
    index = out / "index.gpkg"
    done = interrupt_index(folder, "-o", index, "--chunks")
    assert done.returncode in (130, -signal.SIGINT), done.stderr
    if done.returncode == 130:
        assert done.stderr == "quarrix index: interrupted, the index is unchanged\n"
    assert list(out.iterdir()) == []  # no index, no temporary file

    build = run("index", testdata / "lone-star-split", "-o", index)
    assert build.returncode == 0, build.stderr
    before = index.read_bytes()
    done = interrupt_index(folder, "-o", index, "--update", "--chunks")
    assert done.returncode in (130, -signal.SIGINT), done.stderr
    assert index.read_bytes() == before
    assert sorted(p.name for p in out.iterdir()) == ["index.gpkg"]


# ---------------------------------------------------------------- info on an index


def info_json(index: Path) -> dict:
    done = run("info", "--json", index)
    assert done.returncode == 0, done.stderr
    (info,) = json.loads(done.stdout)
    return info


def test_info_describes_an_index_with_current_stale_and_missing_bounds(testdata, tmp_path):
    folder = tmp_path / "tiles"
    tiles = copy_tiles(testdata, folder, [f"lone-star-split/split-{i}.laz" for i in (1, 2, 3, 4)])
    index = tmp_path / "index.gpkg"
    done = run("index", folder, "-o", index)
    assert done.returncode == 0, done.stderr
    info = info_json(index)
    assert info["kind"] == "tile index"
    assert info["table"] == "tiles"
    assert info["tile_count"] == 4
    assert info["point_count"] == 518862
    assert info["crs"]["organization"] == "EPSG" and info["crs"]["code"] == info["crs"]["srs_id"]
    assert info["chunk_bounds"] is None
    text = run("info", index)
    assert text.returncode == 0, text.stderr
    assert "  tiles                4\n" in text.stdout
    assert "  points               518862\n" in text.stdout
    assert "chunk bounds         absent" in text.stdout

    done = run("index", *tiles[:3], "-o", index, "--update", "--chunks")
    assert done.returncode == 0, done.stderr
    info = info_json(index)
    assert info["chunk_bounds"] == {"tiles": 3, "parts": 3 + 4 + 3, "current": 3, "stale": 0,
                                    "missing": 0, "unusable": 0}
    # One tile touched (same bytes, new time), one gone.
    os.utime(tiles[0], ns=(tiles[0].stat().st_atime_ns, tiles[0].stat().st_mtime_ns + 1000))
    tiles[1].unlink()
    info = info_json(index)
    assert info["chunk_bounds"] == {"tiles": 3, "parts": 10, "current": 1, "stale": 1,
                                    "missing": 1, "unusable": 0}
    text = run("info", index).stdout
    assert ("chunk bounds         present for 3 of 4 tiles (10 parts): 1 current, 1 stale, "
            "1 missing files") in text


def test_info_counts_unusable_rows_and_mixes_indexes_with_files(testdata, tmp_path):
    index = tmp_path / "index.gpkg"
    index_chunks(index, testdata / "autzen_trim.laz")
    with sqlite3.connect(index) as db:
        db.execute("UPDATE quarrix_chunks SET min_x = max_x + 1 WHERE chunk = 1")
    done = run("info", "--json", index, testdata / "simple.las")
    assert done.returncode == 0, done.stderr
    info, las = json.loads(done.stdout)
    assert info["chunk_bounds"]["tiles"] == 0 and info["chunk_bounds"]["unusable"] == 1
    assert las["point_count"] == 1065
    assert "1 unusable" in run("info", index).stdout


def test_info_on_an_index_written_by_another_program(in_testdata):
    info = info_json(Path("tindex/lone-star-split.gpkg"))
    assert info["table"] == "split-1"
    assert info["tile_count"] == 4
    assert info["point_count"] is None  # no point_count column
    assert info["crs"]["srs_id"] == 100000
    assert info["chunk_bounds"] is None
    text = run("info", "tindex/lone-star-split.gpkg").stdout
    assert "  points               unknown (no point_count column)\n" in text
    assert "  CRS                  unnamed (srs_id 100000)\n" in text


def test_info_on_a_database_that_is_no_index_fails_clearly(tmp_path):
    other = tmp_path / "other.sqlite"
    with sqlite3.connect(other) as db:
        db.execute("CREATE TABLE t (x)")
    done = run("info", other)
    assert done.returncode == 1
    assert f"quarrix info: {other}: " in done.stderr
    assert "no such table: gpkg_contents" in done.stderr


def test_exact_with_chunks_gives_the_rows_of_exact_and_the_bounds_of_chunks(testdata, tmp_path):
    # Each tile is decoded once for both: its extent from the boxes of its parts where it has
    # parts, from a read in order where it has none; a tile that does not decode is skipped.
    broken = broken_autzen(testdata, tmp_path)
    tiles = [testdata / name for name in TILES] + [
        testdata / "simple-laszip-compressor-version-1.2r0.laz", testdata / "simple1_3.las",
        broken]
    outputs = {}
    for name, flags in [("both", ["--exact", "--chunks"]), ("exact", ["--exact"]),
                        ("chunks", ["--chunks"])]:
        index = tmp_path / f"{name}.gpkg"
        done = run("index", *tiles, "-o", index, "--srs", "EPSG:26917", *flags)
        assert done.returncode == 0, done.stderr
        outputs[name] = (index, done.stderr)
    both, exact, chunks = (outputs[n][0] for n in ("both", "exact", "chunks"))
    rows = "SELECT * FROM tiles ORDER BY fid"
    assert query(both, rows) == query(exact, rows)
    locations = {r[0] for r in query(both, "SELECT location FROM tiles")}
    assert os.path.abspath(broken) not in locations
    assert len(locations) == len(tiles) - 1

    def without_fid(index, keep):
        return {loc: {k: v for k, v in tile.items() if k != "fid"}
                for loc, tile in stored_tiles(index).items() if loc in keep}
    assert without_fid(both, locations) == without_fid(chunks, locations)
    # Every tile but the compressor 1 one (no parts) has bounds.
    assert len(stored_tiles(both)) == len(tiles) - 2
    # The broken tile is reported as --exact alone reports it.
    said = [line for line in outputs["both"][1].splitlines() if "broken.laz" in line]
    assert said and said == [line for line in outputs["exact"][1].splitlines()
                             if "broken.laz" in line]
