#!/usr/bin/env python3
"""Real-data extraction benchmark: quarrix against laspy + lazrs (its parallel backend).

Setup (once, cached in --dir, default /tmp/quarrix-real-bench): the shared real tiles
lone-star.laz (518 862 points) and autzen_trim.laz (110 000 points, repeated 10 times side by
side into one tile of 1.1 M points) are copied onto one grid in a 4 x 5 layout of 20 tiles and
12.7 M points, each set written by laspy + lazrs as

    laz1/  LAZ, point format 1 (point-wise chunks)
    laz6/  LAS 1.4 LAZ, point format 6 (layered chunks)
    las/   LAS 1.2, point format 1

with a GeoPackage index per set (one polygon per tile: its header extent; `location` the
absolute path), written by GDAL through pyogrio. The cases named `...-chunks` use instead an
index of the same set built by `quarrix index --chunks` (made on first use), which also stores
the box of every chunk, so that chunks the box misses are not decoded; laspy reads whole tiles
either way.

Each case runs the same job both ways in child processes, interleaved run by run: select the
tiles the box meets, keep the points inside the box, write one file. The time is the job's own
(measured inside the child, interpreter start-up and imports excluded); peak memory is the
child's maximum resident set size (/usr/bin/time -v, so the interpreter and imports included).

    python3 bench/real_data.py [--runs 5] [--dir /tmp/quarrix-real-bench] [--cases a,b]

The quarrix module is imported from the environment (PYTHONPATH may point at a build).
"""
from __future__ import annotations

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time
from pathlib import Path

TESTDATA = Path(__file__).resolve().parent.parent.parent / "shared" / "testdata"
STAMP = "real-bench-v1"

# One grid for every tile: the scale of lone-star.laz, a round offset.
SCALE = 0.00025
OFFSET = (500000.0, 4900000.0, 0.0)
CELL = (12000.0, 700.0)  # tile cells: 4 columns, 5 rows
COLUMNS, ROWS = 4, 5
AUTZEN_REPEATS = 10
AUTZEN_STEP = 1180.0  # width of one autzen copy inside its tile

SETS = {
    "laz1": ("laz", 1),
    "laz6": ("laz", 6),
    "las": ("las", 1),
}


# ------------------------------------------------------------------------------------------ setup


def cell_origin(index: int) -> tuple[float, float]:
    col, row = index % COLUMNS, index // COLUMNS
    return OFFSET[0] + col * CELL[0], OFFSET[1] + row * CELL[1]


def to_grid(value: float, axis: int) -> int:
    return int(round((value - OFFSET[axis]) / SCALE))


def lone_star_arrays(repeats: int = 1, step: float = 0.0):
    """X, Y, Z on the common grid (starting at cell 0's origin) and a field getter of lone-star.laz,
    `repeats` copies side by side `step` world units apart."""
    return _repeated_arrays(TESTDATA / "lone-star.laz", repeats, step, shift_z=True)


def _repeated_arrays(path: Path, repeats: int, step: float, shift_z: bool):
    import laspy
    import numpy as np

    src = laspy.read(path)
    factor = int(round(src.header.scales[0] / SCALE))
    x1 = (np.asarray(src.X, dtype=np.int64) - int(src.X.min())) * factor
    y1 = (np.asarray(src.Y, dtype=np.int64) - int(src.Y.min())) * factor
    z1 = np.asarray(src.Z, dtype=np.int64) * factor
    if shift_z:
        z1 = z1 + int(round(src.header.offsets[2] / SCALE))
    grid_step = int(round(step / SCALE))
    x = np.concatenate([x1 + k * grid_step for k in range(repeats)])
    y = np.tile(y1, repeats)
    z = np.tile(z1, repeats)

    def field(name):
        return np.tile(np.asarray(src[name]), repeats)

    return x, y, z, field


def tile_arrays(index: int, repeats: int = AUTZEN_REPEATS):
    """X, Y, Z (on the common grid), intensity, return bits, classification..., gps time of tile
    `index`: in each block of 20 tiles (5 rows), tiles 16..19 (the last row) are autzen repeated
    `repeats` times side by side, the others lone-star copies."""
    ox, oy = cell_origin(index)
    if index % (COLUMNS * ROWS) < 16:
        x, y, z, field = lone_star_arrays()
    else:
        x, y, z, field = _repeated_arrays(TESTDATA / "autzen_trim.laz", repeats, AUTZEN_STEP,
                                          shift_z=False)
    return x + to_grid(ox, 0), y + to_grid(oy, 1), z, field


def write_arrays(path: Path, set_kind: str, fmt: int, arrays) -> None:
    """One tile of format `fmt` from tile_arrays()-like arrays, LAZ (lazrs, with a chunk table) or
    LAS."""
    import laspy
    import numpy as np

    x, y, z, field = arrays
    version = "1.4" if fmt >= 6 else "1.2"
    header = laspy.LasHeader(point_format=fmt, version=version)
    header.scales = np.array([SCALE] * 3)
    header.offsets = np.array(OFFSET)
    las = laspy.LasData(header)
    las.X = x.astype(np.int32)
    las.Y = y.astype(np.int32)
    las.Z = z.astype(np.int32)
    las.intensity = field("intensity")
    las.return_number = np.minimum(field("return_number"), 7 if fmt < 6 else 15)
    las.number_of_returns = np.minimum(field("number_of_returns"), 7 if fmt < 6 else 15)
    las.classification = np.minimum(field("classification"), 31)
    las.gps_time = field("gps_time")
    las.point_source_id = field("point_source_id")
    las.update_header()
    las.write(str(path), laz_backend=laspy.LazBackend.LazrsParallel if set_kind == "laz" else None)


def write_tile(path: Path, set_kind: str, fmt: int, index: int,
               repeats: int = AUTZEN_REPEATS) -> None:
    write_arrays(path, set_kind, fmt, tile_arrays(index, repeats))


def write_index(path: Path, tiles: list[Path]) -> None:
    import laspy
    import numpy as np
    import pyogrio.raw
    import struct
    import warnings

    geometry, locations = [], []
    for tile in tiles:
        with laspy.open(str(tile)) as reader:
            h = reader.header
            x0, y0, x1, y1 = h.mins[0], h.mins[1], h.maxs[0], h.maxs[1]
        ring = [(x0, y0), (x1, y0), (x1, y1), (x0, y1), (x0, y0)]
        geometry.append(struct.pack("<BIII", 1, 3, 1, len(ring)) +
                        b"".join(struct.pack("<2d", *p) for p in ring))
        locations.append(str(tile))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        pyogrio.raw.write(str(path), np.array(geometry, dtype=object),
                          [np.array(locations, dtype=object)], ["location"], layer="tiles",
                          driver="GPKG", geometry_type="Polygon", crs=None)


def build_set(root: Path, name: str, kind: str, fmt: int, tiles: int) -> Path:
    """`tiles` tiles (4 per row, each block of 20 as above) in root/name/ with their index
    root/name.gpkg; returns the index."""
    folder = root / name
    folder.mkdir(parents=True, exist_ok=True)
    paths = []
    for index in range(tiles):
        tile = folder / f"tile_{index:02d}.{kind}"
        write_tile(tile, kind, fmt, index)
        paths.append(tile)
    write_index(root / f"{name}.gpkg", paths)
    print(f"  {name}: {len(paths)} tiles", flush=True)
    return root / f"{name}.gpkg"


def chunk_index(root: Path, set_name: str) -> Path:
    """The index of set `set_name` with the box of every chunk, built by `quarrix index --chunks`
    on first use."""
    index = root / f"{set_name}-chunks.gpkg"
    if not index.exists():
        command = shutil.which("quarrix")
        if command is None:
            raise SystemExit("the quarrix command is not on PATH (pip install . puts it there)")
        made = root / f"{set_name}-chunks.part.gpkg"
        subprocess.run([command, "index", str(root / set_name), "-o", str(made), "--chunks",
                        "--overwrite", "--quiet"], check=True)
        made.rename(index)
    return index


def setup(root: Path) -> None:
    if (root / STAMP).exists():
        return
    print(f"building the benchmark set in {root} ...", flush=True)
    root.mkdir(parents=True, exist_ok=True)
    for name, (kind, fmt) in SETS.items():
        build_set(root, name, kind, fmt, COLUMNS * ROWS)
    (root / STAMP).write_text("complete\n")


# ------------------------------------------------------------------------------------------ jobs

QUARRIX_JOB = """
import json, resource, sys, time, quarrix
index, output, box = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
def cpu():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime
start, start_cpu = time.perf_counter(), cpu()
stats = quarrix.extract(index, output, quarrix.BoundingBox.new_2d(*box))
print(json.dumps({"seconds": time.perf_counter() - start, "cpu_seconds": cpu() - start_cpu,
                  "read": stats.points_read, "written": stats.points_written}))
"""

LASPY_JOB = """
import json, sqlite3, struct, sys, time
import numpy as np, laspy
index, output, box = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
x0, x1, y0, y1 = box
start = time.perf_counter()
db = sqlite3.connect(index)
rows = db.execute("SELECT location, geom FROM tiles ORDER BY fid").fetchall()
selected = []
for location, blob in rows:
    flags = blob[3]
    envelope = (flags >> 1) & 7
    header = 8
    if envelope:
        a, b, c, d = struct.unpack_from("<4d", blob, header)   # minx, maxx, miny, maxy
    if a <= x1 and b >= x0 and c <= y1 and d >= y0:
        selected.append(location)
backend = laspy.LazBackend.LazrsParallel
read = written = 0
writer = None
for location in selected:
    las = laspy.read(location, laz_backend=backend)
    read += len(las.points)
    x, y = las.x, las.y
    keep = (x >= x0) & (x <= x1) & (y >= y0) & (y <= y1)
    if writer is None:
        writer = laspy.open(output, mode="w", header=las.header, laz_backend=backend,
                            do_compress=output.endswith(".laz"))
    points = las.points[keep]
    written += len(points)
    writer.write_points(points)
if writer is not None:
    writer.close()
print(json.dumps({"seconds": time.perf_counter() - start, "read": read, "written": written}))
"""


def run_job(tool: str, index: Path, output: Path, box) -> dict:
    """One run in a child process under /usr/bin/time -v: the job's own seconds, its counts, and
    the child's peak resident memory in MB."""
    code = QUARRIX_JOB if tool == "quarrix" else LASPY_JOB
    if output.exists():
        output.unlink()
    done = subprocess.run(["/usr/bin/time", "-v", sys.executable, "-c", code, str(index),
                           str(output), json.dumps(box)], capture_output=True, text=True)
    if done.returncode != 0:
        raise SystemExit(f"{tool} failed:\n{done.stderr}")
    result = json.loads(done.stdout.strip().splitlines()[-1])
    result["peak_mb"] = float("nan")
    for line in done.stderr.splitlines():
        if "Maximum resident set size" in line:
            result["peak_mb"] = int(line.split(":")[1]) / 1024.0
    return result


# ------------------------------------------------------------------------------------------ cases


def tile_extent(index: int, kind: str) -> list[float]:
    ox, oy = cell_origin(index)
    width = 33.0 if kind == "lone-star" else AUTZEN_STEP * AUTZEN_REPEATS
    height = 41.0 if kind == "lone-star" else 570.0
    return [ox - 1, ox + width, oy - 1, oy + height]


def half_box() -> list[float]:
    # Columns 0 and 1, every row: 10 of the 20 tiles (8 lone-star copies, 2 autzen tiles); the
    # right edge cuts the column-1 tiles.
    x0 = OFFSET[0] - 1
    return [x0, OFFSET[0] + CELL[0] + 16.0, OFFSET[1] - 1, OFFSET[1] + ROWS * CELL[1]]


def all_box(rows: int = ROWS) -> list[float]:
    return [OFFSET[0] - 1, OFFSET[0] + COLUMNS * CELL[0], OFFSET[1] - 1,
            OFFSET[1] + rows * CELL[1]]


def small_box() -> list[float]:
    # 50 x 50 inside the first autzen tile (index 16), away from its edges.
    ox, oy = cell_origin(16)
    return [ox + 3000.0, ox + 3050.0, oy + 250.0, oy + 300.0]


CASES = {
    # name: (set, output suffix, box, peer?)
    "half-laz1": ("laz1", ".laz", half_box(), True),
    "half-laz6": ("laz6", ".laz", half_box(), True),
    "half-laz1-chunks": ("laz1-chunks", ".laz", half_box(), True),
    "half-laz6-chunks": ("laz6-chunks", ".laz", half_box(), True),
    "tile-laz-to-las": ("laz1", ".las", tile_extent(16, "autzen"), True),
    "all-laz1-to-laz": ("laz1", ".laz", all_box(), True),
    "all-las-to-las": ("las", ".las", all_box(), True),
    "small-box-laz6": ("laz6", ".las", small_box(), False),
    "tile-laz6-to-las": ("laz6", ".las", tile_extent(16, "autzen"), False),
}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--dir", default="/tmp/quarrix-real-bench")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--cases", default=",".join(CASES))
    args = parser.parse_args()
    root = Path(args.dir)
    setup(root)
    out_dir = Path(tempfile.mkdtemp(prefix="quarrix-real-bench-out-"))
    report = {}
    for name in args.cases.split(","):
        set_name, suffix, box, with_peer = CASES[name]
        index = (chunk_index(root, set_name.removesuffix("-chunks"))
                 if set_name.endswith("-chunks") else root / f"{set_name}.gpkg")
        tools = ["quarrix", "laspy"] if with_peer else ["quarrix"]
        times = {tool: [] for tool in tools}
        peaks = {tool: [] for tool in tools}
        figures = {}
        for _ in range(args.runs):
            for tool in tools:  # interleaved: one run of each, in turn
                r = run_job(tool, index, out_dir / f"{tool}{suffix}", box)
                times[tool].append(r["seconds"])
                peaks[tool].append(r["peak_mb"])
                figures[tool] = r
        line = {"case": name}
        for tool in tools:
            median = statistics.median(times[tool])
            line[tool] = {
                "median_s": round(median, 3),
                "runs_s": [round(t, 3) for t in times[tool]],
                "points_read": figures[tool]["read"],
                "points_written": figures[tool]["written"],
                "read_mpts_per_s": round(figures[tool]["read"] / median / 1e6, 2),
                "peak_mb": round(max(peaks[tool]), 1),
            }
        if with_peer:
            line["speedup_vs_laspy"] = round(line["laspy"]["median_s"] / line["quarrix"]["median_s"],
                                             2)
        report[name] = line
        print(json.dumps(line), flush=True)
    if "small-box-laz6" in report and "tile-laz6-to-las" in report:
        ratio = (report["tile-laz6-to-las"]["quarrix"]["median_s"] /
                 report["small-box-laz6"]["quarrix"]["median_s"])
        print(json.dumps({"case": "small-box vs whole-tile decode (format 6)",
                          "ratio": round(ratio, 2)}))
    for f in out_dir.iterdir():
        f.unlink()
    out_dir.rmdir()


if __name__ == "__main__":
    main()
