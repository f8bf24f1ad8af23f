#!/usr/bin/env python3
"""Small windows out of big tiles, with and without chunk bounds in the index.

Setup (once, cached in --dir, default /tmp/quarrix-window-bench): autzen_trim.laz (110 000
points) repeated side by side into one tile of 5.06 M points, written by laspy + lazrs twice:

    big-laz1.laz  LAZ, point format 1 (point-wise chunks)
    big-laz6.laz  LAS 1.4 LAZ, point format 6 (layered chunks)

and for each an index without chunk bounds (`quarrix index`) and one with them
(`quarrix index --chunks`).

Cases: a 50 x 50 window inside the tile, and a box keeping most of its points, each extracted
to LAS with both indexes. Every run is a fresh child process (real_data's job); the time is that
of the whole `quarrix.extract` call as Python sees it (interpreter start-up and imports excluded,
the worker pool's start included), with the CPU time the call used on all its threads. Runs alternate between the two indexes; medians and ratios are printed.

    python3 bench/window_bench.py [--runs 7] [--dir /tmp/quarrix-window-bench] [--command quarrix]

The quarrix module is imported from the environment (PYTHONPATH may point at a build).
"""

from __future__ import annotations

import argparse
import json
import shutil
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import real_data  # noqa: E402  (the shared tile builders and the timed child job)

STAMP = "window-bench-v1"
REPEATS = 46  # 46 x 110 000 = 5.06 M points
TILE = 16     # real_data's first autzen cell
SETS = {"laz1": 1, "laz6": 6}


def setup(root: Path, command: str) -> None:
    if (root / STAMP).exists():
        return
    print(f"building the benchmark tiles in {root} ...", flush=True)
    root.mkdir(parents=True, exist_ok=True)
    for name, fmt in SETS.items():
        tile = root / f"big-{name}.laz"
        real_data.write_tile(tile, "laz", fmt, TILE, repeats=REPEATS)
        for index, extra in ((root / f"{name}.gpkg", []), (root / f"{name}-chunks.gpkg",
                                                           ["--chunks"])):
            subprocess.run([command, "index", str(tile), "-o", str(index), "--overwrite", *extra],
                           check=True)
        print(f"  {tile.name}: indexed", flush=True)
    (root / STAMP).write_text("complete\n")


def window_box() -> list[float]:
    # 50 x 50 inside the third autzen copy of the tile, away from its edges.
    ox, oy = real_data.cell_origin(TILE)
    x0 = ox + 2 * real_data.AUTZEN_STEP + 640.0
    return [x0, x0 + 50.0, oy + 250.0, oy + 300.0]


def most_box() -> list[float]:
    # Every copy but the first and the last, and the middle 80 % of the height: most points.
    ox, oy = real_data.cell_origin(TILE)
    return [ox + real_data.AUTZEN_STEP, ox + (REPEATS - 1) * real_data.AUTZEN_STEP,
            oy + 57.0, oy + 513.0]


CASES = {
    # name: (set, box)
    "window-laz1": ("laz1", window_box()),
    "window-laz6": ("laz6", window_box()),
    "most-laz1": ("laz1", most_box()),
    "most-laz6": ("laz6", most_box()),
}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--dir", default="/tmp/quarrix-window-bench")
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--cases", default=",".join(CASES))
    parser.add_argument("--command", default=shutil.which("quarrix") or "quarrix",
                        help="the quarrix command that builds the indexes")
    args = parser.parse_args()
    root = Path(args.dir)
    setup(root, args.command)
    out_dir = Path(tempfile.mkdtemp(prefix="quarrix-window-bench-out-"))
    for name in args.cases.split(","):
        set_name, box = CASES[name]
        indexes = {"without": root / f"{set_name}.gpkg", "with": root / f"{set_name}-chunks.gpkg"}
        times = {key: [] for key in indexes}
        cpu = {key: [] for key in indexes}
        figures = {}
        for _ in range(args.runs):
            for key, index in indexes.items():  # interleaved
                r = real_data.run_job("quarrix", index, out_dir / f"{key}.las", box)
                times[key].append(r["seconds"])
                cpu[key].append(r["cpu_seconds"])
                figures[key] = (r["read"], r["written"])
        if figures["with"] != figures["without"]:
            raise SystemExit(f"{name}: different results {figures}")
        line = {"case": name, "points_read": figures["with"][0],
                "points_written": figures["with"][1]}
        for key in indexes:
            line[f"{key}_ms"] = round(statistics.median(times[key]) * 1e3, 1)
            line[f"{key}_runs_ms"] = [round(t * 1e3, 1) for t in times[key]]
            # CPU time of the call (all threads): what the call costs whatever the neighbours do.
            line[f"{key}_cpu_ms"] = round(statistics.median(cpu[key]) * 1e3, 1)
        line["speedup"] = round(line["without_ms"] / line["with_ms"], 2)
        print(json.dumps(line), flush=True)
    for f in out_dir.iterdir():
        f.unlink()
    out_dir.rmdir()


if __name__ == "__main__":
    main()
