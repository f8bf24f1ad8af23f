#!/usr/bin/env python3
"""Speed of `quarrix index` over many small tiles, headers only, from the page cache.

Writes N small LAS and LAZ tiles (10 points each, written with laspy) into a temporary folder,
then times `quarrix index FOLDER -o INDEX --overwrite` several times after one warm-up run and
prints the median rate in tiles per second, with the CPU time the runs took (user + system): on a
busy machine the wall time says more about the neighbours than about the program.

    python3 bench/index_bench.py [--tiles 10000] [--runs 5] [--command quarrix]
"""

from __future__ import annotations

import argparse
import resource
import shutil
import statistics
import subprocess
import tempfile
import time
from pathlib import Path

import numpy as np


def write_tiles(folder: Path, count: int) -> None:
    import laspy

    side = int(np.ceil(np.sqrt(count)))
    templates = {}
    for ext, compressed in (("las", False), ("laz", True)):
        header = laspy.LasHeader(point_format=1, version="1.2")
        header.scales = np.array([0.01, 0.01, 0.01])
        header.offsets = np.array([0.0, 0.0, 0.0])
        las = laspy.LasData(header)
        rng = np.random.default_rng(7)
        las.x, las.y, las.z = (rng.uniform(0, 100, 10) for _ in range(3))
        path = folder / f"template.{ext}"
        las.write(str(path), do_compress=compressed)
        templates[ext] = path.read_bytes()
        path.unlink()
    for i in range(count):
        ext = "laz" if i % 2 else "las"
        (folder / f"r{i // side:04d}_c{i % side:04d}.{ext}").write_bytes(templates[ext])


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tiles", type=int, default=10000)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--command", default=shutil.which("quarrix") or "quarrix")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="quarrix-index-bench-") as tmp:
        folder = Path(tmp) / "tiles"
        folder.mkdir()
        write_tiles(folder, args.tiles)
        index = Path(tmp) / "tiles.gpkg"
        command = [args.command, "index", str(folder), "-o", str(index), "--overwrite", "-q"]
        subprocess.run(command, check=True)  # warm-up: the tiles are now in the page cache
        seconds, cpu = [], []
        for _ in range(args.runs):
            before = resource.getrusage(resource.RUSAGE_CHILDREN)
            start = time.perf_counter()
            subprocess.run(command, check=True)
            seconds.append(time.perf_counter() - start)
            after = resource.getrusage(resource.RUSAGE_CHILDREN)
            cpu.append(after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime)
        median = statistics.median(seconds)
        median_cpu = statistics.median(cpu)
        runs = ", ".join(f"{s:.3f}" for s in seconds)
        print(f"quarrix index: {args.tiles} tiles, runs {runs} s; median {median:.3f} s = "
              f"{args.tiles / median:.0f} tiles/s (wall)")
        print(f"CPU time: median {median_cpu:.3f} s = {args.tiles / median_cpu:.0f} tiles per "
              f"CPU second")


if __name__ == "__main__":
    main()
