#!/usr/bin/env python3
"""Writes a small sample data set for quarrix: a grid of adjacent LAS and LAZ tiles of synthetic
terrain with trees, and a GeoPackage tile index over them (one row per tile, its path in
`location`, its extent in the geometry envelope).

    python3 tools/make_sample.py [FOLDER] [--columns 3] [--rows 2] [--points 40000]

The tiles are written with laspy (LAZ through its laszip backend); the index is written by the
`quarrix index` command (installed with the module). Tiles alternate between
LAS and LAZ in a checkerboard. The same arguments always give the same files.
"""

from __future__ import annotations

import argparse
import shutil
import subprocess
import sys
import sysconfig
from dataclasses import dataclass
from pathlib import Path

import numpy as np

try:
    import laspy
except ImportError:  # pragma: no cover - depends on the machine
    sys.exit("make_sample.py needs laspy and laszip: pip install laspy laszip")

TILE_SIZE = 100.0          # metres
GRID_ORIGIN = (500000.0, 4200000.0)
SCALE = 0.01


@dataclass
class Tile:
    path: Path
    min_x: float
    max_x: float
    min_y: float
    max_y: float
    points: int


def terrain_height(x: np.ndarray, y: np.ndarray) -> np.ndarray:
    """Gently rolling ground, continuous across tile borders."""
    return 120.0 + 6.0 * np.sin(x / 37.0) + 4.0 * np.cos(y / 23.0) + 0.02 * (x - GRID_ORIGIN[0])


def tile_points(column: int, row: int, count: int, rng: np.random.Generator) -> laspy.LasData:
    min_x = GRID_ORIGIN[0] + column * TILE_SIZE
    min_y = GRID_ORIGIN[1] + row * TILE_SIZE
    header = laspy.LasHeader(point_format=3, version="1.2")
    header.scales = np.array([SCALE, SCALE, SCALE])
    header.offsets = np.array([min_x, min_y, 0.0])
    header.system_identifier = "quarrix sample"
    header.generating_software = "quarrix tools/make_sample.py"

    # Stay a quantum inside the tile's square so neighbours' extents never overlap.
    eps = SCALE
    x = rng.uniform(min_x, min_x + TILE_SIZE - eps, count)
    y = rng.uniform(min_y, min_y + TILE_SIZE - eps, count)
    ground = terrain_height(x, y)
    # About a third of the points are vegetation: a few trees whose crowns are cones.
    trees = rng.uniform([min_x, min_y], [min_x + TILE_SIZE, min_y + TILE_SIZE], (25, 2))
    heights = rng.uniform(8.0, 25.0, len(trees))
    nearest = np.argmin((x[:, None] - trees[None, :, 0]) ** 2 + (y[:, None] - trees[None, :, 1]) ** 2,
                        axis=1)
    distance = np.hypot(x - trees[nearest, 0], y - trees[nearest, 1])
    crown = heights[nearest] * np.clip(1.0 - distance / 6.0, 0.0, 1.0)
    is_vegetation = (crown > 0.5) & (rng.random(count) < 0.8)
    z = ground + np.where(is_vegetation, crown * rng.uniform(0.6, 1.0, count), 0.0)

    las = laspy.LasData(header)
    las.x = x
    las.y = y
    las.z = z
    las.intensity = np.where(is_vegetation, rng.integers(200, 900, count),
                             rng.integers(900, 3000, count)).astype(np.uint16)
    las.return_number = np.where(is_vegetation, 1, rng.integers(1, 3, count)).astype(np.uint8)
    las.number_of_returns = np.where(is_vegetation, 1, 2).astype(np.uint8)
    las.return_number = np.minimum(las.return_number, las.number_of_returns)
    las.classification = np.where(is_vegetation, 5, 2).astype(np.uint8)
    las.scan_angle_rank = rng.integers(-20, 21, count).astype(np.int8)
    las.point_source_id = np.full(count, 100 + row * 10 + column, dtype=np.uint16)
    las.gps_time = np.sort(rng.uniform(0.0, 3600.0, count)) + 1000.0 * (row * 10 + column)
    las.red = np.where(is_vegetation, 9000, 30000).astype(np.uint16)
    las.green = np.where(is_vegetation, 40000, 26000).astype(np.uint16)
    las.blue = np.where(is_vegetation, 8000, 20000).astype(np.uint16)
    return las


def quarrix_command() -> str:
    """The `quarrix` command installed beside this Python, else the one on PATH."""
    beside = Path(sysconfig.get_path("scripts")) / "quarrix"
    if beside.is_file():
        return str(beside)
    found = shutil.which("quarrix")
    if not found:
        sys.exit("make_sample.py indexes the tiles with the quarrix command: pip install . first")
    return found


def write_index(index: Path, folder: Path, relative: bool) -> None:
    """Indexes FOLDER/tiles with `quarrix index`, paths relative to FOLDER or absolute."""
    command = [quarrix_command(), "index", "tiles", "-o", str(index.resolve()), "--overwrite",
               "--quiet"]
    if relative:
        command.append("--relative")
    subprocess.run(command, cwd=folder, check=True)


def build_sample(folder: Path, columns: int = 3, rows: int = 2, points: int = 40000,
                 seed: int = 20240611, relative: bool = False,
                 with_index: bool = True) -> tuple[Path, list[Tile]]:
    """Writes the tiles into FOLDER/tiles and (with `quarrix index`) the index FOLDER/tiles.gpkg;
    returns the index path and the tiles row by row from the south-west (the index lists them
    in path order)."""
    tile_folder = folder / "tiles"
    tile_folder.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(seed)
    tiles = []
    for row in range(rows):
        for column in range(columns):
            suffix = "laz" if (row + column) % 2 else "las"
            path = tile_folder / f"tile_{column}_{row}.{suffix}"
            las = tile_points(column, row, points, rng)
            las.write(str(path))
            # The index extent is the tile's header extent, as tile index builders record it.
            written = laspy.open(str(path)).header
            tiles.append(Tile(path, float(written.mins[0]), float(written.maxs[0]),
                              float(written.mins[1]), float(written.maxs[1]), points))
    index = folder / "tiles.gpkg"
    if with_index:
        write_index(index, folder, relative)
    return index, tiles


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("folder", nargs="?", default="sample-output", type=Path)
    parser.add_argument("--columns", type=int, default=3)
    parser.add_argument("--rows", type=int, default=2)
    parser.add_argument("--points", type=int, default=40000, help="points per tile")
    parser.add_argument("--seed", type=int, default=20240611)
    parser.add_argument("--relative", action="store_true",
                        help="store tile paths relative to FOLDER (extract from inside FOLDER)")
    parser.add_argument("--tiles-only", action="store_true",
                        help="write the tiles only; index them with `quarrix index` yourself")
    args = parser.parse_args()
    index, tiles = build_sample(args.folder, args.columns, args.rows, args.points, args.seed,
                                args.relative, not args.tiles_only)
    print(f"Wrote {len(tiles)} tiles ({sum(t.points for t in tiles)} points) to "
          f"{args.folder / 'tiles'}")
    for tile in tiles:
        print(f"  {tile.path.name}: x {tile.min_x:.2f}..{tile.max_x:.2f}, "
              f"y {tile.min_y:.2f}..{tile.max_y:.2f}, {tile.points} points")
    if not args.tiles_only:
        print(f"Wrote the tile index {index} (quarrix index)")


if __name__ == "__main__":
    main()
