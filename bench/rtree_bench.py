#!/usr/bin/env python3
"""Tile query of a small window over a 200 000-tile index, with and without its R-tree.

Runs the BM_TileQuery benchmarks of core_bench (each iteration opens the index and runs the tile
query as an extraction does; the index is written once by TileIndexWriter, the copy without the
R-tree is the same index with its R-tree dropped) and prints the median wall and CPU time of each
over several repetitions, and their ratio. CPU time says more than wall time on a busy machine.

    python3 bench/rtree_bench.py [--bench build/core/core_bench] [--repetitions 9]
"""

from __future__ import annotations

import argparse
import json
import subprocess
from pathlib import Path


def main() -> None:
    root = Path(__file__).resolve().parent.parent
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bench", default=str(root / "build" / "core" / "core_bench"))
    parser.add_argument("--repetitions", type=int, default=9)
    args = parser.parse_args()

    out = subprocess.run(
        [
            args.bench,
            "--benchmark_filter=BM_TileQuery",
            f"--benchmark_repetitions={args.repetitions}",
            "--benchmark_report_aggregates_only=true",
            "--benchmark_format=json",
        ],
        check=True,
        capture_output=True,
        text=True,
    ).stdout
    medians = {}
    for run in json.loads(out)["benchmarks"]:
        if run.get("aggregate_name") != "median":
            continue
        name = run["run_name"].split("/")[0].removeprefix("BM_TileQuery_")
        scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[run["time_unit"]]
        medians[name] = (run["real_time"] * scale, run["cpu_time"] * scale, int(run["tiles"]))

    print(f"{'query':<18}{'wall ms':>10}{'cpu ms':>10}{'tiles':>7}")
    for name, (wall, cpu, tiles) in medians.items():
        print(f"{name:<18}{wall:>10.2f}{cpu:>10.2f}{tiles:>7}")
    if "Rtree_Box" in medians and "Scan_Box" in medians:
        wall_ratio = medians["Scan_Box"][0] / medians["Rtree_Box"][0]
        cpu_ratio = medians["Scan_Box"][1] / medians["Rtree_Box"][1]
        print(f"R-tree speed-up for the box: {wall_ratio:.1f}x wall, {cpu_ratio:.1f}x cpu")


if __name__ == "__main__":
    main()
