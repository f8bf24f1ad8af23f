#!/usr/bin/env python3
"""What the `quarrix extract` command costs over the Python call it stands for.

On the real-data tile sets of bench/real_data.py (built once, cached in --dir), the same box
extraction runs, interleaved run by run:

    command   `quarrix extract INDEX OUT --box ... --json --quiet` in a child process; the time is
              the child's whole wall time (process start, argument parsing, extraction, exit)
    module    `quarrix.extract(...)` in a child Python process; the time is measured around the
              call inside the child (interpreter start-up and import excluded)

The extraction's own elapsed time (ExtractionStats.elapsed_time, the JSON's elapsed_time) is
reported for both too. Medians of --runs runs; the ratio is command / module.

    python3 bench/cli_bench.py [--runs 7] [--dir /tmp/quarrix-real-bench] [--sets laz6,las]
"""
from __future__ import annotations

import argparse
import json
import shutil
import statistics
import subprocess
import sys
import sysconfig
import tempfile
import textwrap
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import real_data  # noqa: E402  (the shared tile sets and boxes)

MODULE_JOB = textwrap.dedent("""
    import json, sys, time
    import quarrix
    index, output, *box = sys.argv[1:]
    start = time.perf_counter()
    stats = quarrix.extract(index, output, quarrix.BoundingBox(*map(float, box)))
    wall = time.perf_counter() - start
    print(json.dumps({"wall": wall, "elapsed": stats.elapsed_time,
                      "points_written": stats.points_written}))
""")


def find_command() -> str:
    beside = Path(sysconfig.get_path("scripts")) / "quarrix"
    if beside.is_file():
        return str(beside)
    found = shutil.which("quarrix")
    if not found:
        sys.exit("the quarrix command is not installed (pip install .)")
    return found


def run_command(command: str, index: Path, output: Path, box) -> dict:
    start = time.perf_counter()
    done = subprocess.run([command, "extract", str(index), str(output), "--box",
                           *map(repr, box), "--json", "--quiet"],
                          capture_output=True, text=True, check=True)
    wall = time.perf_counter() - start
    stats = json.loads(done.stdout)
    return {"wall": wall, "elapsed": stats["elapsed_time"],
            "points_written": stats["points_written"]}


def run_module(index: Path, output: Path, box) -> dict:
    done = subprocess.run([sys.executable, "-c", MODULE_JOB, str(index), str(output),
                           *map(repr, box)], capture_output=True, text=True, check=True)
    return json.loads(done.stdout)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--dir", type=Path, default=Path("/tmp/quarrix-real-bench"))
    parser.add_argument("--sets", default="laz6,las")
    args = parser.parse_args()

    real_data.setup(args.dir)
    command = find_command()
    boxes = {"half": real_data.half_box(), "small": real_data.small_box()}
    print(f"{'set':6} {'box':6} {'command s':>10} {'module s':>10} {'ratio':>6} "
          f"{'cmd extract s':>14} {'mod extract s':>14}")
    with tempfile.TemporaryDirectory() as scratch:
        for set_name in args.sets.split(","):
            index = args.dir / f"{set_name}.gpkg"
            for box_name, box in boxes.items():
                by = {"command": [], "module": []}
                for _ in range(args.runs):
                    out = Path(scratch) / f"out.{real_data.SETS[set_name][0]}"
                    by["command"].append(run_command(command, index, out, box))
                    by["module"].append(run_module(index, out, box))
                assert len({r["points_written"] for r in by["command"] + by["module"]}) == 1
                med = {tool: {key: statistics.median(r[key] for r in runs)
                              for key in ("wall", "elapsed")} for tool, runs in by.items()}
                print(f"{set_name:6} {box_name:6} {med['command']['wall']:10.3f} "
                      f"{med['module']['wall']:10.3f} "
                      f"{med['command']['wall'] / med['module']['wall']:6.3f} "
                      f"{med['command']['elapsed']:14.3f} {med['module']['elapsed']:14.3f}")


if __name__ == "__main__":
    main()
