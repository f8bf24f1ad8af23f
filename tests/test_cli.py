"""The `quarrix` command line, run as users run it (the installed program, in a subprocess):
`extract` writes the same bytes as quarrix.extract and says what happened with the right exit
status; `info` reports what laspy reads from the same headers; `--version` is the module's."""

from __future__ import annotations

import importlib.metadata
import json
import os
import signal
import struct
import shutil
import subprocess
import sysconfig
import time
from pathlib import Path

import numpy as np
import pytest

import quarrix
from extract_support import split_into_tiles, write_index_gdal


def _find_command() -> Path | None:
    beside = Path(sysconfig.get_path("scripts")) / "quarrix"
    if beside.is_file():
        return beside
    found = shutil.which("quarrix")
    return Path(found) if found else None


COMMAND = _find_command()


def run(*args, **kwargs) -> subprocess.CompletedProcess:
    assert COMMAND is not None, "the quarrix command is not installed beside the module"
    return subprocess.run([str(COMMAND), *map(str, args)], capture_output=True, text=True,
                          timeout=600, **kwargs)


@pytest.fixture(scope="session")
def negative_tiles(testdata, tmp_path_factory):
    """autzen_trim.las moved to negative x and y, cut
    into a 3 x 2 grid of LAS and LAZ tiles with a GDAL-written index. Returns the index path."""
    import laspy

    folder = tmp_path_factory.mktemp("negative-tiles")
    las = laspy.read(str(testdata / "autzen_trim.las"))
    las.x = np.asarray(las.x) - 637000.0
    las.y = np.asarray(las.y) - 849200.0
    moved = folder / "moved.las"
    las.write(str(moved))
    tiles = split_into_tiles(moved, folder, 3, 2, ["laz", "las"])
    moved.unlink()
    return write_index_gdal(folder / "tiles.gpkg", [(str(p), r) for p, r in tiles])


# The points lie in x -998 .. 179, y -264 .. 297, z 406 .. 520.
GEOMETRIES = [
    ("box-2d", ["--box", -400, -100.5, -200, 50], lambda: quarrix.BoundingBox(-400, -100.5, -200, 50)),
    ("box-3d", ["--box", -700, 100, -.5e3, 250, 420, 450.25],
     lambda: quarrix.BoundingBox(-700, 100, -500, 250, 420, 450.25)),
    ("circle", ["--circle", -300.25, 10, 120], lambda: quarrix.Cylinder(-300.25, 10, 120)),
    ("frustum-through-north", ["--frustum", -300, -100, 500, -30, -60, 40, -5, 0, 400],
     lambda: quarrix.Frustum(-300, -100, 500, -30, -60, 40, -5, 0, 400)),
    ("frustum-negative-angles", ["--frustum", -500, 0, 450, -170, -.5, -100, -45, 10, 1000],
     lambda: quarrix.Frustum(-500, 0, 450, -170, -0.5, -100, -45, 10, 1000)),
]


@pytest.mark.parametrize("suffix", ["las", "laz"])
@pytest.mark.parametrize("args, make", [g[1:] for g in GEOMETRIES], ids=[g[0] for g in GEOMETRIES])
def test_extract_writes_the_bytes_of_the_module(negative_tiles, tmp_path, suffix, args, make):
    by_module = tmp_path / f"module.{suffix}"
    by_command = tmp_path / f"command.{suffix}"
    stats = quarrix.extract(str(negative_tiles), str(by_module), make())
    assert stats.points_written > 0
    done = run("extract", negative_tiles, by_command, *args, "--json")
    assert done.returncode == 0, done.stderr
    assert by_command.read_bytes() == by_module.read_bytes()
    reported = json.loads(done.stdout)
    assert {k: reported[k] for k in ("tiles_processed", "points_read", "points_written")} == {
        "tiles_processed": stats.tiles_processed,
        "points_read": stats.points_read,
        "points_written": stats.points_written,
    }
    assert reported["output"] == str(by_command)
    assert reported["tiles_skipped"] == 0
    assert isinstance(reported["elapsed_time"], float) and reported["elapsed_time"] >= 0


def test_extract_prints_the_statistics(negative_tiles, tmp_path):
    output = tmp_path / "out.laz"
    done = run("extract", negative_tiles, output, "--circle", -300, 10, 50)
    assert done.returncode == 0, done.stderr
    stats = quarrix.extract(str(negative_tiles), str(tmp_path / "again.laz"),
                            quarrix.Cylinder(-300, 10, 50))
    assert done.stdout.startswith(
        f"Extracted {stats.points_written} of {stats.points_read} points from "
        f"{stats.tiles_processed} tiles in ")
    assert done.stdout.rstrip().endswith(f": {output}")
    assert done.stderr == ""  # not a terminal: no progress display
    quiet = run("extract", negative_tiles, tmp_path / "quiet.laz", "--circle", -300, 10, 50, "-q")
    assert (quiet.returncode, quiet.stdout, quiet.stderr) == (0, "", "")


BAD_ARGUMENTS = [
    ("no geometry", [], "a geometry is required: --box, --circle or --frustum"),
    ("two geometries", ["--box", 0, 1, 0, 1, "--circle", 0, 0, 1],
     "give only one geometry: --box, --circle or --frustum"),
    ("box of 3", ["--box", 0, 1, 0], "--box: At least 4 required but received 3"),
    ("box of 5", ["--box", 0, 1, 0, 1, 2],
     "--box takes 4 values (MIN_X MAX_X MIN_Y MAX_Y) or 6 (and MIN_Z MAX_Z), got 5"),
    ("box x", ["--box", -1, -1, 0, 1], "min_x must be less than max_x"),
    ("box x before y", ["--box", 1, 0, 5, 5], "min_x must be less than max_x"),
    ("box y", ["--box", -5, 1, -.5, -.5], "min_y must be less than max_y"),
    ("box z", ["--box", 0, 1, 0, 1, -2, -2], "min_z must be less than max_z"),
    ("radius zero", ["--circle", 0, 0, 0], "radius must be positive"),
    ("radius negative", ["--circle", -1, -2, -3], "radius must be positive"),
    ("frustum min", ["--frustum", 0, 0, 0, 0, 0, 90, 45, -1, 10], "min_distance must be non-negative"),
    ("frustum max", ["--frustum", 0, 0, 0, 0, 0, 90, 45, 5, 2], "max_distance must be >= min_distance"),
    ("frustum NaN max", ["--frustum", 0, 0, 0, 0, 0, 90, 45, 0, "nan"],
     "max_distance (NaN) must be >= min_distance (0)"),
    ("frustum NaN min", ["--frustum", 0, 0, 0, 0, 0, 90, 45, "-nan", 1],
     "min_distance must be non-negative, got NaN"),
    ("not a number", ["--circle", "a", 0, 1], "--circle"),
    ("unknown option", ["--circle", 0, 0, 1, "--fast"], "--fast"),
]


@pytest.mark.parametrize("args, message", [c[1:] for c in BAD_ARGUMENTS],
                         ids=[c[0] for c in BAD_ARGUMENTS])
def test_bad_arguments_exit_2_with_usage(negative_tiles, tmp_path, args, message):
    output = tmp_path / "out.las"
    done = run("extract", negative_tiles, output, *args)
    assert done.returncode == 2
    assert done.stdout == ""
    first, usage = done.stderr.splitlines()[:2]
    assert first.startswith("quarrix extract: error: ")
    assert message in first
    assert usage.startswith("Usage: quarrix extract")
    assert not output.exists()


def test_geometry_texts_are_the_python_classes(negative_tiles, tmp_path):
    """The command and the classes refuse with the same words."""
    cases = [
        (["--box", 3, 2, 0, 1], lambda: quarrix.BoundingBox(3, 2, 0, 1)),
        (["--box", 0, 1, 0, 1, 4, 3], lambda: quarrix.BoundingBox(0, 1, 0, 1, 4, 3)),
        (["--circle", 0, 0, -1], lambda: quarrix.Cylinder(0, 0, -1)),
        (["--frustum", 0, 0, 0, 0, 0, 0, 0, 3, 1], lambda: quarrix.Frustum(0, 0, 0, 0, 0, 0, 0, 3, 1)),
    ]
    for args, make in cases:
        with pytest.raises(ValueError) as raised:
            make()
        done = run("extract", negative_tiles, tmp_path / "x.las", *args)
        assert done.stderr.splitlines()[0] == f"quarrix extract: error: {raised.value}"


def test_missing_arguments_and_subcommand():
    for args in ([], ["extract"], ["extract", "only-index.gpkg"], ["nonsense"]):
        done = run(*args)
        assert done.returncode == 2, args
        assert "Usage: quarrix" in done.stderr


def module_failure(index, output, geometry) -> str:
    with pytest.raises(ValueError) as raised:
        quarrix.extract(str(index), str(output), geometry)
    return str(raised.value)


def test_missing_index_fails_with_the_module_message(tmp_path):
    index = tmp_path / "no-such-index.gpkg"
    expected = module_failure(index, tmp_path / "m.las", quarrix.BoundingBox(0, 1, 0, 1))
    index.unlink(missing_ok=True)
    done = run("extract", index, tmp_path / "c.las", "--box", 0, 1, 0, 1)
    assert done.returncode == 1
    assert done.stdout == ""
    assert done.stderr == expected + "\n"
    assert expected.startswith("Extraction failed: ")
    assert not (tmp_path / "c.las").exists()


def test_no_tile_met_fails(negative_tiles, tmp_path):
    done = run("extract", negative_tiles, tmp_path / "c.laz", "--circle", 5000, 5000, 1)
    assert done.returncode == 1
    assert done.stderr == (
        "Extraction failed: No tiles found intersecting the extraction geometry\n")
    assert not (tmp_path / "c.laz").exists()


def test_nothing_kept_writes_no_file_and_says_so(negative_tiles, tmp_path):
    output = tmp_path / "c.laz"
    # Inside the tiles' extent in plan, above every point.
    args = ["--box", -500, -400, -100, 0, 1000, 1001]
    stats = quarrix.extract(str(negative_tiles), str(tmp_path / "m.laz"),
                            quarrix.BoundingBox(-500, -400, -100, 0, 1000, 1001))
    assert stats.points_written == 0
    done = run("extract", negative_tiles, output, *args)
    assert done.returncode == 0
    assert done.stdout == (f"No point lies inside the geometry ({stats.points_read} points read "
                           f"from {stats.tiles_processed} tiles): {output} was not written.\n")
    assert not output.exists()
    as_json = run("extract", negative_tiles, output, *args, "--json")
    assert as_json.returncode == 0
    assert json.loads(as_json.stdout)["output"] is None
    assert json.loads(as_json.stdout)["points_written"] == 0
    assert "was not written" in as_json.stderr
    assert not output.exists()


def test_skipped_tiles_are_reported_one_line_each(testdata, tmp_path):
    good = testdata / "autzen_trim.laz"
    import laspy

    with laspy.open(str(good)) as reader:
        h = reader.header
        extent = (h.mins[0], h.mins[1], h.maxs[0], h.maxs[1])
    from extract_support import Rect

    rect = Rect(*extent)
    corrupt = tmp_path / "corrupt.laz"
    corrupt.write_bytes(b"LASF" + b"\0" * 100)
    missing = tmp_path / "missing.las"
    index = write_index_gdal(tmp_path / "tiles.gpkg",
                             [(str(good), rect), (str(corrupt), rect), (str(missing), rect)])
    done = run("extract", index, tmp_path / "out.las", "--box", extent[0], extent[2],
               extent[1], extent[3], "--json")
    assert done.returncode == 0, done.stderr
    lines = done.stderr.splitlines()
    assert len(lines) == 2
    assert all(line.startswith("warning: skipped tile: ") for line in lines)
    assert str(corrupt) in lines[0] and str(missing) in lines[1]
    assert json.loads(done.stdout)["tiles_skipped"] == 2
    quiet = run("extract", index, tmp_path / "out2.las", "--box", extent[0], extent[2],
                extent[1], extent[3], "--quiet")
    assert (quiet.returncode, quiet.stdout, quiet.stderr) == (0, "", "")


def test_version_is_the_module_version():
    done = run("--version")
    assert done.returncode == 0
    assert done.stdout == f"quarrix {quarrix.__version__}\n"
    assert importlib.metadata.version("quarrix") == quarrix.__version__


def test_help_leads_with_examples():
    done = run("extract", "--help")
    assert done.returncode == 0
    assert "quarrix extract tiles.gpkg" in done.stdout
    for option in ("--box", "--circle", "--frustum", "--quiet", "--json"):
        assert option in done.stdout


# ---------------------------------------------------------------- info

INFO_FILES = [
    "autzen_trim.las", "autzen_trim.laz", "Megaplot.laz", "1_4_w_evlr.las", "1_4_w_evlr.laz",
    "extrabytes.laz", "no-points-1.3.laz", "point-time-1.4.las.laz", "point10-1.0.las",
    "simple-laszip-compressor-version-1.2r0.laz", "pasture/10_points_format_8.laz",
    "lots_of_vlr.las", "example.copc.laz",
]


def chunk_table_count(path: Path) -> int:
    """The chunk count in the header of a LAZ file's chunk table, read with struct."""
    data = path.read_bytes()
    (point_data,) = struct.unpack_from("<I", data, 96)
    (table,) = struct.unpack_from("<q", data, point_data)
    version, count = struct.unpack_from("<II", data, table)
    assert version == 0
    return count


def _laspy_record(vlr) -> dict:
    return {"user_id": vlr.user_id, "record_id": vlr.record_id, "description": vlr.description}


@pytest.mark.parametrize("name", INFO_FILES)
def test_info_json_is_what_laspy_reads(testdata, name):
    import laspy

    path = testdata / name
    done = run("info", "--json", path)
    assert done.returncode == 0, done.stderr
    (info,) = json.loads(done.stdout)
    with laspy.open(str(path)) as reader:  # the header and the EVLRs, no points
        h = reader.header
        evlrs = list(reader.evlrs or [])
    assert info["path"] == str(path)
    assert info["version"] == f"{h.version.major}.{h.version.minor}"
    assert info["point_format"] == h.point_format.id
    assert info["point_record_length"] == h.point_format.size
    assert info["extra_bytes"] == h.point_format.num_extra_bytes
    assert info["point_count"] == h.point_count
    # LAS up to 1.3 holds 5 per-return counts, 1.4 holds 15; laspy always gives 15.
    by_return = info["points_by_return"]
    assert len(by_return) == (15 if (h.version.major, h.version.minor) >= (1, 4) else 5)
    assert by_return + [0] * (15 - len(by_return)) == [int(n) for n in h.number_of_points_by_return]
    assert info["min"] == [float(v) for v in h.mins]
    assert info["max"] == [float(v) for v in h.maxs]
    assert info["scale"] == [float(v) for v in h.scales]
    assert info["offset"] == [float(v) for v in h.offsets]
    assert info["file_source_id"] == h.file_source_id
    assert info["system_identifier"] == h.system_identifier
    assert info["generating_software"] == h.generating_software
    assert info["guid"] == str(h.uuid)
    if h.creation_date is None:
        assert info["creation_date"] is None
    else:
        assert (info["creation_date"]["year"], info["creation_date"]["day_of_year"]) == (
            h.creation_date.year, h.creation_date.timetuple().tm_yday)
    assert info["gps_time_type"] == (
        "standard" if h.global_encoding.gps_time_type == laspy.header.GpsTimeType.STANDARD
        else "week")
    # laspy mostly keeps the LASzip record to itself; the others are listed in file order.
    vlrs = [r for r in info["vlrs"] if r["user_id"] != "laszip encoded"]
    assert [{k: r[k] for k in ("user_id", "record_id", "description")} for r in vlrs] == [
        _laspy_record(v) for v in h.vlrs if v.user_id != "laszip encoded"]
    assert [{k: r[k] for k in ("user_id", "record_id", "description")}
            for r in info["evlrs"]] == [_laspy_record(v) for v in evlrs]
    assert info["compressed"] == path.suffix.lower().endswith("laz")
    if info["compressed"]:
        compression = info["compression"]
        if compression["compressor"] == "point-wise":
            assert compression["chunk_count"] is None
        else:
            assert compression["chunk_count"] == chunk_table_count(path)


def test_info_crs_from_the_wkt_and_the_geotiff_keys(testdata):
    done = run("info", "--json", testdata / "Megaplot.laz", testdata / "1_4_w_evlr.las")
    assert done.returncode == 0, done.stderr
    megaplot, evlr = json.loads(done.stdout)
    assert megaplot["crs"] == {"source": "geotiff", "epsg": 26917, "wkt": None}
    assert evlr["crs"] is None or evlr["crs"]["source"] in ("wkt", "geotiff")


def test_info_text_and_unreadable_files(testdata, tmp_path):
    broken = tmp_path / "broken.las"
    broken.write_bytes(b"not a las file")
    done = run("info", testdata / "autzen_trim.laz", broken)
    assert done.returncode == 1
    assert done.stdout.startswith(f"{testdata / 'autzen_trim.laz'}\n")
    assert "  points               110000\n" in done.stdout
    assert "LASzip point-wise chunked, 3 chunks (50000 points each)" in done.stdout
    assert done.stderr.startswith(f"quarrix info: {broken}: ")


# ---------------------------------------------------------------- progress line and Ctrl-C


def start_on_terminal(args, cwd=None):
    """Starts the command with stderr on a pseudo-terminal (stdout a pipe); returns the process
    and the terminal's reading end."""
    import pty

    leader, follower = pty.openpty()
    process = subprocess.Popen([str(COMMAND), *map(str, args)], stdout=subprocess.PIPE,
                               stderr=follower, stdin=subprocess.DEVNULL, cwd=cwd)
    os.close(follower)
    return process, leader


def read_terminal(leader, until=None, timeout=120.0) -> bytes:
    """What the terminal shows until `until` appears (when given) or the program closes it."""
    import select

    seen = b""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        ready, _, _ = select.select([leader], [], [], 0.5)
        if not ready:
            continue
        try:
            chunk = os.read(leader, 65536)
        except OSError:  # the program has closed the terminal
            break
        if not chunk:
            break
        seen += chunk
        if until is not None and until in seen:
            break
    return seen


def test_progress_line_on_a_terminal_only(negative_tiles, tmp_path):
    args = ["extract", negative_tiles, tmp_path / "t.laz", "--box", -900, 100, -250, 250]
    process, leader = start_on_terminal(args)
    shown = read_terminal(leader)
    stdout, _ = process.communicate(timeout=120)
    os.close(leader)
    assert process.returncode == 0
    assert b"\rtiles " in shown and b"/6  read " in shown
    assert b"kept " in shown
    assert shown.endswith(b"\r\x1b[K")  # the line is cleared at the end
    assert stdout.startswith(b"Extracted ")

    with open(tmp_path / "stderr.txt", "w") as stderr:
        done = subprocess.run([str(COMMAND), *map(str, args)], stdout=subprocess.PIPE,
                              stderr=stderr, timeout=120)
    assert done.returncode == 0
    assert (tmp_path / "stderr.txt").read_bytes() == b""

    quiet = start_on_terminal([*args, "--quiet"])
    shown_quiet = read_terminal(quiet[1])
    quiet[0].communicate(timeout=120)
    os.close(quiet[1])
    assert b"tiles " not in shown_quiet


@pytest.mark.parametrize("options, stages", [
    ((), [b"\rtiles 0/4"]),
    (("--chunks",), [b"\rtiles 0/4", b"\rchunk bounds 0/4"]),
    (("--exact", "--chunks"), [b"\rtiles 0/4", b"\rchunk bounds 0/4"]),
])
def test_index_progress_line_on_a_terminal_only(testdata, tmp_path, options, stages):
    folder = testdata / "lone-star-split"
    process, leader = start_on_terminal(["index", folder, "-o", tmp_path / "a.gpkg", *options])
    shown = read_terminal(leader)
    process.communicate(timeout=120)
    os.close(leader)
    assert process.returncode == 0, shown
    at = 0
    for stage in stages:  # each stage in turn, redrawn in place
        found = shown.find(stage, at)
        assert found >= 0, (stage, shown)
        at = found
    assert (b"chunk bounds" in shown) == ("--chunks" in options)
    summary = shown.index(b"Indexed 4 tiles")
    assert shown[:summary].endswith(b"\r\x1b[K")  # cleared before the summary

    with open(tmp_path / "stderr.txt", "w") as stderr:
        done = subprocess.run([str(COMMAND), "index", str(folder), "-o", str(tmp_path / "b.gpkg"),
                               *options], stdout=subprocess.PIPE, stderr=stderr, timeout=120)
    assert done.returncode == 0
    assert b"\r" not in (tmp_path / "stderr.txt").read_bytes()


def test_ctrl_c_cancels_cleanly(testdata, tmp_path):
    """Two hundred rows naming the same 110 000-point LAZ tile: long enough to be interrupted."""
    import laspy
    from extract_support import Rect

    tile = testdata / "autzen_trim.laz"
    with laspy.open(str(tile)) as reader:
        h = reader.header
        rect = Rect(h.mins[0], h.mins[1], h.maxs[0], h.maxs[1])
    index = write_index_gdal(tmp_path / "tiles.gpkg", [(str(tile), rect)] * 200)
    folder = tmp_path / "out"
    folder.mkdir()
    output = folder / "cut.laz"
    output.write_bytes(b"an older file")
    process, leader = start_on_terminal(
        ["extract", index, output, "--box", rect.min_x, rect.max_x, rect.min_y, rect.max_y])
    shown = read_terminal(leader, until=b"tiles ")
    assert b"tiles " in shown, shown
    process.send_signal(signal.SIGINT)
    shown += read_terminal(leader)
    stdout, _ = process.communicate(timeout=120)
    os.close(leader)
    assert process.returncode == 130, shown
    assert b"Extraction cancelled: interrupted, no output written" in shown
    assert stdout == b""
    assert output.read_bytes() == b"an older file"
    assert sorted(p.name for p in folder.iterdir()) == ["cut.laz"]  # nothing half-written left
