// TileIndexReader on GeoPackages written by GDAL (through pyogrio, which bundles it): what a real
// GIS library writes for 2D and 3D polygons, several layers, and points (which get no envelope).
#include "index/reader.hpp"

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gpkg_fixture.hpp"

namespace quarrix_core::index::reader {
namespace {

using error::ErrorKind;
using geometry::BoundingBox;
using geometry::Rect;
using geometry::cylinder::VerticalCylinder;
using tile::TileInfo;

// Infinite bounds on x and y make a box that selects every tile an index holds.
constexpr double kInf = std::numeric_limits<double>::infinity();
// The writer script exits with this code when numpy or pyogrio cannot be imported, so a missing
// GDAL is told apart from a failed write.
constexpr int kNoGdal = 77;

// Writes grid.gpkg, multi.gpkg and points.gpkg into the folder given as its argument.
constexpr const char* kWriterScript = R"PY(
import struct, sys, warnings
try:
    import numpy as np
    from pyogrio.raw import write
except ImportError:
    sys.exit(77)
warnings.simplefilter("ignore")
out = sys.argv[1]

def ring(x0, y0, x1, y1):
    return [(x0, y0), (x1, y0), (x1, y1), (x0, y1), (x0, y0)]

def polygon(x0, y0, x1, y1):
    pts = ring(x0, y0, x1, y1)
    return struct.pack("<BII", 1, 3, 1) + struct.pack("<I", len(pts)) + b"".join(
        struct.pack("<dd", *p) for p in pts)

def polygon_z(x0, y0, x1, y1, z):
    pts = ring(x0, y0, x1, y1)
    return struct.pack("<BII", 1, 1003, 1) + struct.pack("<I", len(pts)) + b"".join(
        struct.pack("<ddd", *p, z) for p in pts)

def layer(path, name, geoms, locations, geometry_type, append=False):
    write(path, np.array(geoms, dtype=object), [np.array(locations, dtype=object)],
          ["location"], layer=name, driver="GPKG", geometry_type=geometry_type,
          crs="EPSG:32615", append=append)

layer(out + "/grid.gpkg", "tiles",
      [polygon(100, 0, 200, 100), polygon(0, 0, 100, 100), polygon(0, 100, 100, 200),
       polygon(100, 100, 200, 200)],
      ["tiles/se.laz", "tiles/sw.laz", "tiles/nw.laz", "/abs/ne.laz"], "Polygon")
layer(out + "/multi.gpkg", "first", [polygon_z(0, 0, 10, 10, 5.0)], ["first.laz"], "Polygon Z")
layer(out + "/multi.gpkg", "second", [polygon(0, 0, 10, 10)], ["second.laz"], "Polygon")
layer(out + "/points.gpkg", "pts", [struct.pack("<BIdd", 1, 1, 5.0, 5.0)], ["p.laz"], "Point")
)PY";

// Each test runs the Python writer into its own temporary folder, so every test reads freshly
// written GeoPackages and none share files.
class GdalIndex : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string script = dir_.file("write_indexes.py");
    std::ofstream(script) << kWriterScript;
    const std::string command = "python3 '" + script + "' '" + dir_.path().string() + "'";
    const int status = std::system(command.c_str());
    // -1 means no shell could be started, a non-normal exit means a signal ended it, and 127 is
    // the shell's code for a command it cannot find; each of these skips rather than fails.
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) == 127) {
      GTEST_SKIP() << "python3 is not available to run GDAL";
    }
    if (WEXITSTATUS(status) == kNoGdal) GTEST_SKIP() << "pyogrio (GDAL) is not installed";
    // Any other non-zero code means GDAL was present but the script itself broke, which is a real
    // failure.
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the GDAL writer script failed";
  }

  // Templated so that boxes and cylinders share one open-and-read path; an open failure is handed
  // on as the result's error, so callers check a single result.
  template <class G>
  error::Result<std::vector<TileInfo>> read(const std::string& name, const G& geometry) {
    auto reader = TileIndexReader::open(dir_.file(name));
    if (!reader) return error::fail(std::move(reader.error()));
    return reader->read_tiles(std::nullopt, geometry);
  }

  // Shared by SetUp, which writes into it, and read, which opens files from it.
  testing::TempDir dir_;
};

// Rows come back in the order the script wrote them (se, sw, nw, ne), not sorted by path or
// position, and the last field counts 1 to 4 in that order.
TEST_F(GdalIndex, ReadsEveryTileInRowOrder) {
  const auto tiles =
      read("grid.gpkg", BoundingBox{-kInf, kInf, -kInf, kInf, std::nullopt, std::nullopt});
  ASSERT_TRUE(tiles.has_value()) << tiles.error().message();
  const std::vector<TileInfo> expected = {
      {"tiles/se.laz", Rect{100, 0, 200, 100}, 1},
      {"tiles/sw.laz", Rect{0, 0, 100, 100}, 2},
      {"tiles/nw.laz", Rect{0, 100, 100, 200}, 3},
      {"/abs/ne.laz", Rect{100, 100, 200, 200}, 4},
  };
  EXPECT_EQ(*tiles, expected);
}

// Boxes are given as x range then y range; tiles that only touch the box on an edge or corner are
// still selected, always in row order.
TEST_F(GdalIndex, SelectsByGeometry) {
  const struct {
    const char* name;
    BoundingBox box;
    std::vector<std::string> expected;
  } kCases[] = {
      {"inside one tile", {10, 20, 10, 20, std::nullopt, std::nullopt}, {"tiles/sw.laz"}},
      {"on the shared edge",
       {100, 100, 50, 60, std::nullopt, std::nullopt},
       {"tiles/se.laz", "tiles/sw.laz"}},
      {"on the shared corner",
       {100, 100, 100, 100, 0.0, 1.0},
       {"tiles/se.laz", "tiles/sw.laz", "tiles/nw.laz", "/abs/ne.laz"}},
      {"north half",
       {0, 200, 150, 160, std::nullopt, std::nullopt},
       {"tiles/nw.laz", "/abs/ne.laz"}},
  };
  // For example, "on the shared edge" has x exactly 100 and y 50 to 60: it touches se (x 100–200)
  // and sw (x 0–100) but neither northern tile.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto tiles = read("grid.gpkg", c.box);
    ASSERT_TRUE(tiles.has_value()) << tiles.error().message();
    std::vector<std::string> paths;
    for (const TileInfo& t : *tiles) paths.push_back(t.path);
    EXPECT_EQ(paths, c.expected);
  }
  // A small disc centred on the corner the four tiles share meets all of them.
  const auto disc = read("grid.gpkg", VerticalCylinder{100, 100, 1});
  ASSERT_TRUE(disc.has_value());
  EXPECT_EQ(disc->size(), 4u);
  // A disc far outside the 0–200 grid yields a NoTilesFound error rather than an empty list.
  const auto none = read("grid.gpkg", VerticalCylinder{500, 500, 10});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind(), ErrorKind::NoTilesFound);
}

// The Z polygon in the first layer is read as its 2D rectangle, and only that layer is read when
// no table is named, though list_tables reports both in write order.
TEST_F(GdalIndex, FirstLayerOfSeveralWithAnXyzEnvelope) {
  auto reader = TileIndexReader::open(dir_.file("multi.gpkg"));
  ASSERT_TRUE(reader.has_value());
  const auto tables = reader->list_tables();
  ASSERT_TRUE(tables.has_value());
  EXPECT_EQ(*tables, (std::vector<std::string>{"first", "second"}));
  const auto tiles = reader->read_tiles(
      std::nullopt, BoundingBox{-kInf, kInf, -kInf, kInf, std::nullopt, std::nullopt});
  ASSERT_TRUE(tiles.has_value()) << tiles.error().message();
  EXPECT_EQ(*tiles, (std::vector<TileInfo>{{"first.laz", Rect{0, 0, 10, 10}, 1}}));
}

// GDAL writes point geometries without an envelope, and the reader rejects such a row as a
// TileQuery error instead of skipping it.
TEST_F(GdalIndex, PointsCarryNoEnvelope) {
  const auto tiles =
      read("points.gpkg", BoundingBox{-kInf, kInf, -kInf, kInf, std::nullopt, std::nullopt});
  ASSERT_FALSE(tiles.has_value());
  EXPECT_EQ(tiles.error().kind(), ErrorKind::TileQuery);
  EXPECT_EQ(tiles.error().message(),
            "Failed to query tiles: Invalid geometry in tile index: Geometry has no envelope - WKB "
            "parsing not yet implemented");
}

}  // namespace
}  // namespace quarrix_core::index::reader
