// The tile query through the feature table's GeoPackage R-tree: the same tiles in the same order
// as a scan of the whole table for random boxes, cylinders and frusta over an index the writer
// made, and which rows still fail the query (or no longer can) when the R-tree answers.
#include <sqlite3.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "geometry/frustum.hpp"
#include "gpkg_fixture.hpp"
#include "index/reader.hpp"
#include "index/writer.hpp"

namespace quarrix_core::index::reader {
namespace {

using error::ErrorKind;
using geometry::BoundingBox;
using geometry::Rect;
using geometry::cylinder::VerticalCylinder;
using geometry::frustum::Frustum;
using testing::GpkgWriter;
using testing::Null;
using testing::TempDir;
using testing::xy_blob;
using tile::TileInfo;

using Tiles = error::Result<std::vector<TileInfo>>;

template <class G>
Tiles query(const std::string& path, const G& geometry) {
  auto reader = TileIndexReader::open(path);
  if (!reader) return error::fail(std::move(reader.error()));
  return reader->read_tiles(std::nullopt, geometry);
}

// Both outcomes alike: the same tiles in the same order, or the same failure.
void expect_same(const Tiles& got, const Tiles& expected) {
  ASSERT_EQ(got.has_value(), expected.has_value())
      << (got ? std::string("tiles") : got.error().message()) << " vs "
      << (expected ? std::string("tiles") : expected.error().message());
  if (got) {
    EXPECT_EQ(*got, *expected);
  } else {
    EXPECT_EQ(got.error().kind(), expected.error().kind());
    EXPECT_EQ(got.error().message(), expected.error().message());
  }
}

void run_sql(const std::string& path, const std::string& sql) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, &sqlite3_close);
  char* message = nullptr;
  const int rc = sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, &message);
  EXPECT_EQ(rc, SQLITE_OK) << (message != nullptr ? message : "") << "\n" << sql;
  sqlite3_free(message);
}

// Leaves the index without its R-tree (and registration): the reader has to scan the table.
void drop_rtree(const std::string& path) {
  run_sql(path,
          "DELETE FROM gpkg_extensions WHERE extension_name = 'gpkg_rtree_index';"
          "DROP TABLE rtree_tiles_geom;");
}

// A blob as an SQL literal.
std::string hex(const testing::Blob& blob) {
  std::string out = "x'";
  for (const auto byte : blob) out += fmt::format("{:02x}", byte);
  return out + "'";
}

// The R-tree triggers call functions that only the writer defines; changes made behind the
// writer's back drop them first (as a tool without them would have to).
const char* const kDropTriggers =
    "DROP TRIGGER rtree_tiles_geom_insert; DROP TRIGGER rtree_tiles_geom_update1;"
    "DROP TRIGGER rtree_tiles_geom_update2; DROP TRIGGER rtree_tiles_geom_update3;"
    "DROP TRIGGER rtree_tiles_geom_update4; DROP TRIGGER rtree_tiles_geom_delete;";

// Tiles whose extents stress the comparisons: a jittered grid with coordinates single precision
// cannot hold (the R-tree rounds them outwards), overlaps, points (zero extent) and slivers.
std::vector<writer::TileRow> random_rows(std::mt19937_64& rng, int count) {
  std::uniform_real_distribution<double> jitter(-30.0, 30.0);
  std::uniform_int_distribution<int> kind(0, 9);
  std::vector<writer::TileRow> rows;
  for (int i = 0; i < count; ++i) {
    const double x = 515368.60225 + (i % 20) * 250.0 + jitter(rng);
    const double y = 4918341.0385 + (i / 20) * 250.0 + jitter(rng);
    double w = 250.0 + jitter(rng);
    double h = 250.0 + jitter(rng);
    switch (kind(rng)) {
      case 0:
        w = h = 0.0;
        break;  // a single point
      case 1:
        w = 0.001;
        break;  // a sliver
      case 2:
        w *= 3;
        h *= 2;
        break;  // overlaps its neighbours
      default:
        break;
    }
    writer::TileRow row;
    row.location = fmt::format("tiles/t{:04d}.laz", i);
    row.extent = Rect{x, y, x + w, y + h};
    row.las_version = "1.2";
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string write_index(const std::string& path, const std::vector<writer::TileRow>& rows) {
  auto w = writer::TileIndexWriter::create(path, writer::SpatialRef{}, "tiles", false);
  EXPECT_TRUE(w) << w.error().message();
  for (const auto& row : rows) EXPECT_TRUE(w->add(row));
  EXPECT_TRUE(w->commit());
  return path;
}

TEST(TileIndexRtree, SameTilesAsTheScanForRandomGeometries) {
  TempDir dir;
  std::mt19937_64 rng(20261213);
  const auto rows = random_rows(rng, 400);
  const std::string scanned = write_index(dir.file("scanned.gpkg"), rows);
  drop_rtree(scanned);

  // The R-tree's index holds one more row, last, far from every window: its location is not
  // text, which fails any query that reads it. Every window below succeeding on it therefore
  // shows the R-tree answered (a scan reads every row).
  auto probe_rows = rows;
  writer::TileRow probe;
  probe.location = "probe";
  probe.extent = Rect{-9e6, -9e6, -8e6, -8e6};
  probe_rows.push_back(probe);
  const std::string indexed = write_index(dir.file("indexed.gpkg"), probe_rows);
  run_sql(indexed, std::string(kDropTriggers) +
                       "UPDATE tiles SET location = x'00' WHERE location = 'probe'");

  // Windows with edges on tile edges (bounds are inclusive), inside, across and beyond the set.
  std::vector<double> xs, ys;
  for (const auto& row : rows) {
    xs.insert(xs.end(), {row.extent.min_x, row.extent.max_x});
    ys.insert(ys.end(), {row.extent.min_y, row.extent.max_y});
  }
  std::uniform_int_distribution<std::size_t> pick(0, xs.size() - 1);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const auto coordinate = [&](const std::vector<double>& edges, double lo, double hi) {
    return unit(rng) < 0.5 ? edges[pick(rng)] : lo + unit(rng) * (hi - lo);
  };
  const double x0 = 515000, x1 = 521000, y0 = 4918000, y1 = 4924000;
  int selected = 0;
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    double ax = coordinate(xs, x0, x1), bx = coordinate(xs, x0, x1);
    double ay = coordinate(ys, y0, y1), by = coordinate(ys, y0, y1);
    if (ax > bx) std::swap(ax, bx);
    if (ay > by) std::swap(ay, by);
    const BoundingBox box{ax, bx, ay, by, std::nullopt, std::nullopt};
    const VerticalCylinder disc{coordinate(xs, x0, x1), coordinate(ys, y0, y1),
                                unit(rng) < 0.2 ? 0.0 : unit(rng) * 600.0};
    auto frustum =
        Frustum::make(coordinate(xs, x0, x1), coordinate(ys, y0, y1), 0.0, unit(rng) * 360.0,
                      unit(rng) * 180.0 - 90.0, unit(rng) * 360.0, unit(rng) * 180.0 - 90.0,
                      unit(rng) * 50.0, 50.0 + unit(rng) * 800.0);
    ASSERT_TRUE(frustum.has_value());
    const auto by_rtree = query(indexed, box);
    expect_same(by_rtree, query(scanned, box));
    expect_same(query(indexed, disc), query(scanned, disc));
    expect_same(query(indexed, *frustum), query(scanned, *frustum));
    if (by_rtree) selected += static_cast<int>(by_rtree->size());
  }
  EXPECT_GT(selected, 300);  // the windows do select tiles

  // A window that reaches the probe reads it: the query fails.
  const BoundingBox everything{-1e300, 1e300, -1e300, 1e300, std::nullopt, std::nullopt};
  const auto all = query(indexed, everything);
  ASSERT_FALSE(all.has_value());
  EXPECT_EQ(all.error().message(),
            "Failed to query tiles: Invalid column type Blob at index: 0, name: location");
}

// A raw index: table "tiles" (fid, geom, location), rows 1 to 4, each with its R-tree entry,
// registered. Row 1 (0..1) and row 3 (5..6) lie in the window 0..10; rows 2 (100..101) and 4
// (200..201) outside.
struct Fixture {
  std::string table_sql = "CREATE TABLE tiles (fid INTEGER PRIMARY KEY, geom, location)";
  bool registered = true;
  bool rtree = true;
  std::function<void(GpkgWriter&)> change = [](GpkgWriter&) {};
};

std::string build(const std::string& path, const Fixture& f) {
  GpkgWriter w(path);
  w.metadata();
  w.exec(f.table_sql);
  w.contents("tiles").geometry_column("tiles", "geom");
  w.exec(
      "CREATE TABLE gpkg_extensions (table_name TEXT, column_name TEXT, extension_name TEXT NOT "
      "NULL, definition TEXT NOT NULL, scope TEXT NOT NULL)");
  if (f.registered) {
    w.exec(
        "INSERT INTO gpkg_extensions VALUES ('tiles', 'geom', 'gpkg_rtree_index', "
        "'http://www.geopackage.org/spec120/#extension_rtree', 'write-only')");
  }
  if (f.rtree)
    w.exec("CREATE VIRTUAL TABLE rtree_tiles_geom USING rtree(id, minx, maxx, miny, maxy)");
  const double corners[4][2] = {{0, 1}, {100, 101}, {5, 6}, {200, 201}};
  for (int i = 0; i < 4; ++i) {
    const double lo = corners[i][0], hi = corners[i][1];
    w.insert("tiles", {"fid", "location", "geom"},
             {std::int64_t{i + 1}, fmt::format("r{}.laz", i + 1), xy_blob(lo, hi, lo, hi)});
    if (f.rtree) {
      w.exec(fmt::format("INSERT INTO rtree_tiles_geom VALUES ({}, {}, {}, {}, {})", i + 1, lo, hi,
                         lo, hi));
    }
  }
  f.change(w);
  w.close();
  return path;
}

const BoundingBox kWindow{0, 10, 0, 10, std::nullopt, std::nullopt};
const TileInfo kR1{"r1.laz", Rect{0, 0, 1, 1}, 1};
const TileInfo kR3{"r3.laz", Rect{5, 5, 6, 6}, 3};

TEST(TileIndexRtree, WhichRowsStillFailTheQuery) {
  const auto fails = [](std::string text) { return "Failed to query tiles: " + text; };
  const std::string null_location = fails("Invalid column type Null at index: 0, name: location");
  // An outcome: the tiles, or the failure's message.
  struct Outcome {
    std::vector<TileInfo> tiles;
    std::string failure;
  };
  const struct {
    const char* name;
    Fixture fixture;
    Outcome expected;
    bool as_scan;  // false: one of the differences the R-tree brings (see reader.cpp)
  } kCases[] = {
      {"sound", {}, {{kR1, kR3}, ""}, true},
      // Rows the R-tree does not list are found by the gap in its ids and the table is scanned.
      {"null geometry without entry, far away",
       {.change = [](GpkgWriter& w) { w.row("tiles", std::string("r5.laz"), Null{}); }},
       {{}, fails("Invalid column type Null at index: 1, name: geom")},
       true},
      {"empty blob without entry",
       {.change = [](GpkgWriter& w) { w.row("tiles", std::string("r5.laz"), testing::Blob{}); }},
       {{}, fails("Invalid geometry in tile index: Geometry blob too short")},
       true},
      {"sound row without entry, in the window",
       {.change = [](GpkgWriter& w) { w.exec("DELETE FROM rtree_tiles_geom WHERE id = 3"); }},
       {{kR1, kR3}, ""},
       true},
      {"first row without entry",
       {.change = [](GpkgWriter& w) { w.exec("DELETE FROM rtree_tiles_geom WHERE id = 1"); }},
       {{kR1, kR3}, ""},
       true},
      {"gap in the fids: scanned",
       {.change =
            [](GpkgWriter& w) {
              w.exec(
                  "DELETE FROM tiles WHERE fid = 2; DELETE FROM rtree_tiles_geom WHERE id = 2;"
                  "UPDATE tiles SET location = NULL WHERE fid = 4");
            }},
       {{}, null_location},
       true},
      // Candidates are read and checked in full.
      {"candidate without envelope",
       {.change =
            [](GpkgWriter& w) {
              w.exec("UPDATE tiles SET geom = x'4750000100000000' WHERE fid = 3");
            }},
       {{},
        fails("Invalid geometry in tile index: Geometry has no envelope - WKB parsing not yet "
              "implemented")},
       true},
      {"candidate with a null location",
       {.change = [](GpkgWriter& w) { w.exec("UPDATE tiles SET location = NULL WHERE fid = 3"); }},
       {{}, null_location},
       true},
      // A candidate's envelope outside its box: the R-tree is out of step, the table is scanned.
      {"stale box brings a tile that left the window",
       {.change =
            [](GpkgWriter& w) {
              w.exec(
                  "UPDATE rtree_tiles_geom SET minx = 5, maxx = 6, miny = 5, maxy = 6 "
                  "WHERE id = 2");
            }},
       {{kR1, kR3}, ""},
       true},
      {"stale box, and a bad row elsewhere",
       {.change =
            [](GpkgWriter& w) {
              w.exec(
                  "UPDATE rtree_tiles_geom SET minx = 5, maxx = 6, miny = 5, maxy = 6 "
                  "WHERE id = 2; UPDATE tiles SET location = NULL WHERE fid = 4");
            }},
       {{}, null_location},
       true},
      // What the R-tree cannot vouch for.
      {"bad location of a row outside the window",
       {.change = [](GpkgWriter& w) { w.exec("UPDATE tiles SET location = NULL WHERE fid = 4"); }},
       {{kR1, kR3}, ""},
       false},
      {"stale box hides a tile that entered the window",
       {.change =
            [](GpkgWriter& w) {
              w.exec("UPDATE tiles SET geom = " + hex(xy_blob(7, 8, 7, 8)) + " WHERE fid = 2");
            }},
       {{kR1, kR3}, ""},
       false},
      // Anything unusual: the table is scanned (the bad row outside the window shows it).
      {"not registered",
       {.registered = false,
        .change = [](GpkgWriter& w) { w.exec("UPDATE tiles SET location = NULL WHERE fid = 4"); }},
       {{}, null_location},
       true},
      {"registered, no R-tree table",
       {.rtree = false,
        .change = [](GpkgWriter& w) { w.exec("UPDATE tiles SET location = NULL WHERE fid = 4"); }},
       {{}, null_location},
       true},
      {"R-tree that is a plain table",
       {.rtree = false,
        .change =
            [](GpkgWriter& w) {
              w.exec(
                  "CREATE TABLE rtree_tiles_geom (id INTEGER PRIMARY KEY, x);"
                  "CREATE TABLE rtree_tiles_geom_rowid (rowid INTEGER PRIMARY KEY, nodeno);"
                  "INSERT INTO rtree_tiles_geom_rowid VALUES (1, 1), (2, 1), (3, 1), (4, 1);"
                  "UPDATE tiles SET location = NULL WHERE fid = 4");
            }},
       {{}, null_location},
       true},
      {"index covering both columns",
       {.change =
            [](GpkgWriter& w) {
              w.exec(
                  "CREATE INDEX both_columns ON tiles (location, geom);"
                  "UPDATE tiles SET location = NULL WHERE fid = 4");
            }},
       {{}, null_location},
       true},
      {"primary key that is not the rowid",
       {.table_sql = "CREATE TABLE tiles (fid INTEGER PRIMARY KEY DESC, geom, location)",
        .change = [](GpkgWriter& w) { w.exec("UPDATE tiles SET location = NULL WHERE fid = 4"); }},
       {{}, null_location},
       true},
      {"table without rowid",
       {.table_sql = "CREATE TABLE tiles (fid INTEGER PRIMARY KEY, geom, location) WITHOUT ROWID",
        .change = [](GpkgWriter& w) { w.exec("UPDATE tiles SET location = NULL WHERE fid = 4"); }},
       {{}, null_location},
       true},
      {"no primary key",
       {.table_sql = "CREATE TABLE tiles (fid INTEGER, geom, location)",
        .change = [](GpkgWriter& w) { w.exec("UPDATE tiles SET location = NULL WHERE fid = 4"); }},
       {{}, null_location},
       true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = build(dir.file("index.gpkg"), c.fixture);
    const auto got = query(path, kWindow);
    if (c.expected.failure.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().message();
      if (got) {
        EXPECT_EQ(*got, c.expected.tiles);
      }
    } else {
      EXPECT_FALSE(got.has_value());
      if (!got) {
        EXPECT_EQ(got.error().kind(), ErrorKind::TileQuery);
        EXPECT_EQ(got.error().message(), c.expected.failure);
      }
    }
    // The scan of the same rows, without the R-tree.
    Fixture plain = c.fixture;
    plain.registered = false;
    const auto scanned = query(build(dir.file("plain.gpkg"), plain), kWindow);
    if (c.as_scan) {
      expect_same(got, scanned);
    } else {
      EXPECT_FALSE(got.has_value() && scanned.has_value() && *got == *scanned);
    }
  }
}

}  // namespace
}  // namespace quarrix_core::index::reader
