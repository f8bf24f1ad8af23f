#!/usr/bin/env python3
"""Peak resident memory of the streaming engine: every point of a tile set extracted to LAZ.

The sets are those of bench/real_data.py (its setup builds and caches them in --dir), plus:

    laz1x2/        the LAZ format 1 set doubled: 40 tiles (10 rows), 25.4 M points
    big/           ONE LAZ format 1 tile of 25.4 M points: lone-star.laz repeated 49 times side
                   by side, written by laspy + lazrs (fixed chunks of 50 000 points, chunk table)
    big-no-table/  the same tile with its chunk-table offset zeroed: no usable table, so the tile
                   is read in one job, in order
    big-one-chunk/ the same points as ONE chunk of variable size (one arithmetic stream of every
                   point, a chunk table of one entry), written by lazrs
    big-stream/    the same stream as LASzip compressor 1 (point-wise, no chunk table); both are
                   read in order through the codec's window of compressed bytes
    big-1m-chunks/ the same points in variable-size chunks of 1 M points (about 5 MB each),
                   written by lazrs: each chunk is one job, decoded block by block
    big6/          the 25.4 M points as LAS 1.4 point format 6 (layered chunks of 50 000 points)
    big6-one-chunk/ those as ONE layered chunk of variable size, written by lazrs: read in order,
                   each layer through a window of its own

Each case runs the module's extract in a child process under /usr/bin/time -v (interpreter and
imports included) and reports the median time and the median and largest peak resident memory
of --runs runs. The index-* cases time `quarrix index --chunks` (the command on PATH) on a set's
folder the same way: the chunk bounds of every tile decoded on every core.

    python3 bench/memory_bench.py [--runs 3] [--dir /tmp/quarrix-real-bench] [--cases a,b]

The quarrix module is imported from the environment (PYTHONPATH may point at a build).
"""
from __future__ import annotations

import argparse
import json
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import real_data  # noqa: E402  (the shared tile sets, their setup and the job runner)

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tools"))
from one_stream import write_one_stream_copies, write_variable_chunks_copy  # noqa: E402

BIG_REPEATS = 49  # 49 x 518 862 = 25.4 M points
BIG_STEP = 34.0  # world units between the copies (lone-star.laz is 33 wide)
STAMP = "memory-bench-v1"
STREAM_STAMP = "memory-bench-stream-v1"


def big_arrays():
    """The points of the 25 M point tile: lone-star.laz repeated side by side in the first cell."""
    x, y, z, field = real_data.lone_star_arrays(BIG_REPEATS, BIG_STEP)
    origin = real_data.cell_origin(0)
    return x + real_data.to_grid(origin[0], 0), y + real_data.to_grid(origin[1], 1), z, field


def once(stamp: Path, what: str, make) -> None:
    """Runs make() unless `stamp` says an earlier run completed it, then writes the stamp."""
    if stamp.exists():
        return
    print(f"building {what} in {stamp.parent} ...", flush=True)
    stamp.parent.mkdir(parents=True, exist_ok=True)
    make()
    stamp.write_text("complete\n")


def tile_in(root: Path, folder: str) -> Path:
    """The one tile of a set folder under `root`, the folder made."""
    (root / folder).mkdir(parents=True, exist_ok=True)
    return root / folder / "tile.laz"


def big_tile(root: Path) -> Path:
    """The one-tile set and its copy without a usable chunk table; returns the first index."""
    def make():
        tile = tile_in(root, "big")
        real_data.write_arrays(tile, "laz", 1, big_arrays())
        real_data.write_index(root / "big.gpkg", [tile])

        # The same tile with the 8-byte chunk-table offset at the start of its point data zeroed.
        plain = tile_in(root, "big-no-table")
        shutil.copyfile(tile, plain)
        with open(plain, "r+b") as f:
            f.seek(96)
            offset_to_points = struct.unpack("<I", f.read(4))[0]
            f.seek(offset_to_points)
            f.write(bytes(8))
        real_data.write_index(root / "big-no-table.gpkg", [plain])

    once(root / "big" / STAMP, "the 25 M point tile", make)
    return root / "big.gpkg"


def one_stream_tiles(root: Path) -> Path:
    """The 25 M point tile as one stream: one variable-size chunk, and LASzip compressor 1."""
    big_tile(root)

    def make():
        one_chunk, stream = tile_in(root, "big-one-chunk"), tile_in(root, "big-stream")
        write_one_stream_copies(root / "big" / "tile.laz", one_chunk, stream)
        real_data.write_index(root / "big-one-chunk.gpkg", [one_chunk])
        real_data.write_index(root / "big-stream.gpkg", [stream])

    once(root / "big-one-chunk" / STREAM_STAMP, "the one-stream tiles", make)
    return root / "big-stream.gpkg"


def million_point_chunks(root: Path) -> Path:
    """The 25 M point tile in variable-size chunks of 1 M points."""
    big_tile(root)

    def make():
        tile = tile_in(root, "big-1m-chunks")
        write_variable_chunks_copy(root / "big" / "tile.laz", tile, [1_000_000] * 25)
        real_data.write_index(root / "big-1m-chunks.gpkg", [tile])

    once(root / "big-1m-chunks" / STAMP, "the tile of 1 M point chunks", make)
    return root / "big-1m-chunks.gpkg"


def layered_one_chunk(root: Path) -> Path:
    """The 25 M points as point format 6, in one layered chunk."""
    def make():
        layered, tile = tile_in(root, "big6"), tile_in(root, "big6-one-chunk")
        real_data.write_arrays(layered, "laz", 6, big_arrays())
        write_variable_chunks_copy(layered, tile)
        real_data.write_index(root / "big6-one-chunk.gpkg", [tile])

    once(root / "big6-one-chunk" / STAMP, "the layered one-chunk tile", make)
    return root / "big6-one-chunk.gpkg"


def doubled_set(root: Path) -> Path:
    once(root / f"laz1x2.{STAMP}", "the doubled set",
         lambda: real_data.build_set(root, "laz1x2", "laz", 1,
                                     2 * real_data.COLUMNS * real_data.ROWS))
    return root / "laz1x2.gpkg"


def big_box() -> list[float]:
    ox, oy = real_data.cell_origin(0)
    return [ox - 1, ox + BIG_REPEATS * BIG_STEP + 1, oy - 1, oy + 50.0]


CASES = {
    # name: (index file under --dir, box, what builds it)
    "all-20-tiles": ("laz1.gpkg", real_data.all_box(), real_data.setup),
    "all-40-tiles": ("laz1x2.gpkg", real_data.all_box(2 * real_data.ROWS), doubled_set),
    "one-tile-25m": ("big.gpkg", big_box(), big_tile),
    "one-tile-25m-no-table": ("big-no-table.gpkg", big_box(), big_tile),
    "one-tile-25m-one-chunk": ("big-one-chunk.gpkg", big_box(), one_stream_tiles),
    "one-tile-25m-one-stream": ("big-stream.gpkg", big_box(), one_stream_tiles),
    "one-tile-25m-1m-chunks": ("big-1m-chunks.gpkg", big_box(), million_point_chunks),
    "one-tile-25m-laz6-one-chunk": ("big6-one-chunk.gpkg", big_box(), layered_one_chunk),
}

INDEX_CASES = {
    # name: (folder under --dir, what builds it)
    "index-chunks-25m": ("big", big_tile),
    "index-chunks-25m-one-chunk": ("big-one-chunk", one_stream_tiles),
    "index-chunks-25m-1m-chunks": ("big-1m-chunks", million_point_chunks),
    "index-chunks-25m-laz6-one-chunk": ("big6-one-chunk", layered_one_chunk),
}


def run_index(folder: Path, output: Path) -> dict:
    """`quarrix index --chunks` on the LAS/LAZ files of `folder` under /usr/bin/time -v."""
    command = shutil.which("quarrix")
    if command is None:
        raise SystemExit("the quarrix command is not on PATH (pip install . puts it there)")
    tiles = [str(t) for t in sorted(folder.iterdir()) if t.suffix in (".las", ".laz")]
    start = time.perf_counter()
    done = subprocess.run(["/usr/bin/time", "-v", command, "index", *tiles, "-o", str(output),
                           "--chunks", "--overwrite", "--quiet"], capture_output=True, text=True)
    result = {"seconds": time.perf_counter() - start, "peak_mb": float("nan")}
    if done.returncode != 0:
        raise SystemExit(f"quarrix index failed:\n{done.stderr}")
    for line in done.stderr.splitlines():
        if "Maximum resident set size" in line:
            result["peak_mb"] = int(line.split(":")[1]) / 1024.0
    return result


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--dir", default="/tmp/quarrix-real-bench")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--cases", default=",".join([*CASES, *INDEX_CASES]))
    args = parser.parse_args()
    root = Path(args.dir)
    out_dir = Path(tempfile.mkdtemp(prefix="quarrix-memory-bench-out-"))
    try:
        for name in args.cases.split(","):
            if name in INDEX_CASES:
                folder, build = INDEX_CASES[name]
                build(root)
                runs = [run_index(root / folder, out_dir / "index.gpkg") for _ in range(args.runs)]
            else:
                index_name, box, build = CASES[name]
                build(root)
                runs = [real_data.run_job("quarrix", root / index_name, out_dir / "out.laz", box)
                        for _ in range(args.runs)]
            peaks = [r["peak_mb"] for r in runs]
            figures = {"case": name}
            if "read" in runs[-1]:
                figures.update(points_read=runs[-1]["read"], points_written=runs[-1]["written"])
            figures.update(median_s=round(statistics.median(r["seconds"] for r in runs), 3),
                           peak_mb_median=round(statistics.median(peaks), 1),
                           peak_mb_max=round(max(peaks), 1), peaks_mb=[round(p, 1) for p in peaks])
            print(json.dumps(figures), flush=True)
    finally:
        shutil.rmtree(out_dir, ignore_errors=True)


if __name__ == "__main__":
    main()
