"""Extraction through an index GDAL wrote with its R-tree: the same output bytes and statistics
as through the same index without an R-tree, for random boxes, cylinders and frusta; and the
R-tree does answer (a far row with a NULL location, which a scan of the table reads and refuses,
does not stop a window away from it)."""

from __future__ import annotations

import sqlite3
import warnings

import numpy as np
import pytest

import quarrix
from extract_support import Box, Cylinder, Frustum, Rect, polygon_wkb

pytest.importorskip("pyogrio")


def write_gdal(path, rows, spatial_index: bool):
    """rows: (location or None, Rect), in order."""
    import pyogrio.raw

    geometry = np.array([polygon_wkb(r) for _, r in rows], dtype=object)
    locations = np.array([loc for loc, _ in rows], dtype=object)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        pyogrio.raw.write(str(path), geometry, [locations], ["location"], layer="tiles",
                          driver="GPKG", geometry_type="Polygon", crs=None,
                          layer_options={"SPATIAL_INDEX": "YES" if spatial_index else "NO"})
    return path


@pytest.fixture(scope="module")
def indexes(autzen_tiles, tmp_path_factory):
    """The autzen tiles among 3000 tiles that do not exist, far east of them, in one GDAL index
    with its R-tree (plus, last, a far tile whose location is NULL) and one without."""
    _, tiles = autzen_tiles
    folder = tmp_path_factory.mktemp("rtree-index")
    rng = np.random.default_rng(11)
    far = [(f"/nowhere/{i}.laz", Rect(x, y, x + 500, y + 500))
           for i, (x, y) in enumerate(zip(rng.uniform(1e6, 2e6, 3000), rng.uniform(0, 1e6, 3000)))]
    rows = far[:1000] + [(str(p), r) for p, r in tiles[:3]] + far[1000:2000] + \
        [(str(p), r) for p, r in tiles[3:]] + far[2000:]
    with_rtree = write_gdal(folder / "rtree.gpkg", rows + [(None, Rect(5e6, 5e6, 5e6 + 1, 5e6 + 1))],
                            True)
    without = write_gdal(folder / "plain.gpkg", rows, False)
    db = sqlite3.connect(with_rtree)
    try:
        assert db.execute("SELECT count(*) FROM gpkg_extensions WHERE table_name = 'tiles' AND "
                          "extension_name = 'gpkg_rtree_index'").fetchone()[0] == 1
        assert db.execute("SELECT count(*) FROM rtree_tiles_geom").fetchone()[0] == len(rows) + 1
    finally:
        db.close()
    return with_rtree, without, [r for _, r in tiles]


def random_geometries(extents, count, seed):
    rng = np.random.default_rng(seed)
    x0 = min(r.min_x for r in extents)
    x1 = max(r.max_x for r in extents)
    y0 = min(r.min_y for r in extents)
    y1 = max(r.max_y for r in extents)
    edges_x = [v for r in extents for v in (r.min_x, r.max_x)]
    edges_y = [v for r in extents for v in (r.min_y, r.max_y)]

    def coordinate(edges, lo, hi):
        return float(rng.choice(edges)) if rng.random() < 0.4 else float(rng.uniform(lo, hi))

    out = []
    for _ in range(count):
        a, b = sorted((coordinate(edges_x, x0, x1), coordinate(edges_x, x0, x1)))
        c, d = sorted((coordinate(edges_y, y0, y1), coordinate(edges_y, y0, y1)))
        if a < b and c < d:
            out.append(Box(a, b, c, d))
        out.append(Cylinder(coordinate(edges_x, x0, x1), coordinate(edges_y, y0, y1),
                            float(rng.uniform(1, 400))))
        out.append(Frustum(coordinate(edges_x, x0, x1), coordinate(edges_y, y0, y1),
                           float(rng.uniform(300, 600)), float(rng.uniform(0, 360)),
                           float(rng.uniform(-90, 0)), float(rng.uniform(0, 360)),
                           float(rng.uniform(0, 90)), float(rng.uniform(0, 50)),
                           float(rng.uniform(60, 600))))
    return out


def extract(index, output, geometry):
    try:
        stats = quarrix.extract(str(index), str(output), geometry.quarrix(quarrix))
    except ValueError as error:
        return str(error), None
    data = output.read_bytes() if output.exists() else None
    return (stats.tiles_processed, stats.points_read, stats.points_written), data


def test_same_output_with_and_without_the_rtree(indexes, tmp_path):
    with_rtree, without, extents = indexes
    selected = 0
    for n, geometry in enumerate(random_geometries(extents, 8, 2026)):
        got = extract(with_rtree, tmp_path / f"r{n}.laz", geometry)
        expected = extract(without, tmp_path / f"s{n}.laz", geometry)
        assert got == expected, geometry
        if got[1] is not None:
            selected += 1
    assert selected >= 5  # most windows keep points


def test_a_window_reaching_the_bad_row_fails(indexes, tmp_path):
    with_rtree, _, _ = indexes
    with pytest.raises(ValueError) as error:
        quarrix.extract(str(with_rtree), str(tmp_path / "out.las"),
                        quarrix.BoundingBox(4.9e6, 5.1e6, 4.9e6, 5.1e6))
    assert str(error.value) == ("Extraction failed: Failed to query tiles: Invalid column type "
                                "Null at index: 0, name: location")
