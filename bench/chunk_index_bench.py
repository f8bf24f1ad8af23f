#!/usr/bin/env python3
"""Chunk-bounds benchmark: `quarrix index --chunks` over every tile of a set against one full
extraction of every tile (`quarrix extract` with a box covering all, LAZ out).

Uses the real-data set of bench/real_data.py (built there once and cached in --dir): 20 tiles,
12.7 M points, as LAZ format 1, LAZ format 6 and LAS format 1. Both commands run as users run
them, in child processes under /usr/bin/time -v, interleaved run by run; the time is the child's
wall time (process start included, the same for both), peak memory its maximum resident set.
The target: building the chunk bounds costs no more than one full extraction.

    python3 bench/chunk_index_bench.py [--runs 5] [--dir /tmp/quarrix-real-bench] [--sets laz1,las]

The `quarrix` command is taken from PATH (or --command).
"""

from __future__ import annotations

import argparse
import json
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import real_data  # noqa: E402  (the set, its layout and its setup)


def timed(command: list[str]) -> tuple[float, float, str]:
    """Wall seconds, peak resident MB and stderr of one run."""
    start = time.perf_counter()
    done = subprocess.run(["/usr/bin/time", "-v", *command], capture_output=True, text=True)
    seconds = time.perf_counter() - start
    if done.returncode != 0:
        raise SystemExit(f"{' '.join(command)} failed:\n{done.stderr}")
    peak = float("nan")
    for line in done.stderr.splitlines():
        if "Maximum resident set size" in line:
            peak = int(line.split(":")[1]) / 1024.0
    return seconds, peak, done.stderr


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--dir", default="/tmp/quarrix-real-bench")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--sets", default=",".join(real_data.SETS))
    parser.add_argument("--command", default=shutil.which("quarrix"))
    args = parser.parse_args()
    if not args.command:
        raise SystemExit("no quarrix command on PATH (--command names one)")
    root = Path(args.dir)
    real_data.setup(root)
    out = Path(tempfile.mkdtemp(prefix="quarrix-chunk-bench-"))
    box = [str(v) for v in real_data.all_box()]
    try:
        for set_name in args.sets.split(","):
            tiles = root / set_name
            index = out / "chunks.gpkg"
            jobs = {
                "index_chunks": [args.command, "index", str(tiles), "-o", str(index), "--chunks",
                                 "--overwrite", "-q"],
                "extract_all": [args.command, "extract", str(root / f"{set_name}.gpkg"),
                                str(out / "all.laz"), "--box", *box, "--quiet"],
            }
            times = {name: [] for name in jobs}
            peaks = {name: [] for name in jobs}
            for _ in range(args.runs):
                for name, command in jobs.items():  # interleaved: one run of each, in turn
                    seconds, peak, _ = timed(command)
                    times[name].append(seconds)
                    peaks[name].append(peak)
            line = {"set": set_name}
            for name in jobs:
                line[name] = {"median_s": round(statistics.median(times[name]), 3),
                              "runs_s": [round(t, 3) for t in times[name]],
                              "peak_mb": round(max(peaks[name]), 1)}
            line["index_over_extract"] = round(
                line["index_chunks"]["median_s"] / line["extract_all"]["median_s"], 2)
            print(json.dumps(line), flush=True)
    finally:
        shutil.rmtree(out, ignore_errors=True)


if __name__ == "__main__":
    main()
