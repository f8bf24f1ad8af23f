// TileIndexReader on GeoPackage fixtures written with raw SQL: every failure with its whole
// message, the envelope flags, row order and table choice, and opening odd paths.
#include "index/reader.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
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
using testing::Blob;
using testing::gp_blob;
using testing::GpkgWriter;
using testing::Null;
using testing::TempDir;
using testing::xy_blob;
using tile::TileInfo;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Infinite x and y limits with both optional bounds unset, so any finite envelope intersects it; a
// tile is then dropped only for a NaN bound, and any failure comes from the index itself.
const BoundingBox kEverything{-kInf, kInf, -kInf, kInf, std::nullopt, std::nullopt};

// Opens and reads in one call: a failed open is passed on with its own kind, and read_tiles gets
// no table name, so the first feature table listed is the one read.
error::Result<std::vector<TileInfo>> read_all(const std::string& path,
                                              const BoundingBox& box = kEverything) {
  auto reader = TileIndexReader::open(path);
  if (!reader) return error::fail(std::move(reader.error()));
  return reader->read_tiles(std::nullopt, box);
}

// A feature table "tiles" with one sound tile and then one row with the given values.
std::function<void(GpkgWriter&)> bad_row(testing::Value location, testing::Value geometry) {
  // Sound rows on both sides of the bad one show that it fails the whole read rather than being
  // skipped, whether a good row comes before it or after it.
  return [location, geometry](GpkgWriter& w) {
    w.metadata().feature_table("tiles").tile("tiles", "a.laz", 0, 1, 0, 1);
    w.row("tiles", location, geometry);
    w.tile("tiles", "c.laz", 2, 3, 2, 3);
  };
}

// Keeps the location valid, so only the geometry blob can cause the failure.
std::function<void(GpkgWriter&)> bad_blob(Blob blob) { return bad_row(std::string("b.laz"), blob); }

// Each case builds a fresh index and must fail read_all with exactly this kind and message, so the
// messages show which step failed: listing tables, finding the geometry column, preparing,
// stepping or decoding one row.
TEST(TileIndexReader, ReadTilesFailures) {
  // A row-level failure stops everything, even when the bad row lies far from the geometry.
  const struct {
    // Label shown by SCOPED_TRACE when a case fails.
    const char* name;
    // Writes the index; the writer is destroyed before the reader opens the file.
    std::function<void(GpkgWriter&)> build;
    ErrorKind kind;
    // The whole expected text, compared with ==, so a change in wording or in the wrapped SQLite
    // message breaks the case.
    std::string message;
  } kCases[] = {
      {"empty database", [](GpkgWriter&) {}, ErrorKind::TileQuery,
       "Failed to query tiles: no such table: gpkg_contents"},
      {"no feature table", [](GpkgWriter& w) { w.metadata(); }, ErrorKind::TileQuery,
       "Failed to query tiles: No feature tables found"},
      {"only tiles, attributes and Features",
       [](GpkgWriter& w) {
         // Only data_type "features", with that exact case, makes a feature table, so "tiles",
         // "attributes" and "Features" are all passed over.
         w.metadata().contents("raster", "tiles").contents("attrs", "attributes");
         w.contents("caps", "Features");
       },
       ErrorKind::TileQuery, "Failed to query tiles: No feature tables found"},
      {"table_name not text",
       [](GpkgWriter& w) {
         // Untyped columns, so the integer is stored as an integer.
         w.exec("CREATE TABLE gpkg_contents (table_name, data_type)");
         // With no column type the integer stays an integer, and the reader refuses it as a table
         // name instead of converting it to text.
         w.insert("gpkg_contents", {"table_name", "data_type"},
                  {std::int64_t{7}, std::string("features")});
       },
       ErrorKind::TileQuery,
       "Failed to query tiles: Invalid column type Integer at index: 0, name: table_name"},
      {"table_name invalid utf-8",
       [](GpkgWriter& w) {
         // The literal is split so the hex escape does not swallow the "c"; the 0xff byte sits at
         // index 2, where the UTF-8 check reports it.
         w.metadata().contents(
             "ab\xff"
             "c");
       },
       ErrorKind::TileQuery,
       "Failed to query tiles: Conversion error from type Text at index: 0, invalid utf-8 "
       "sequence of 1 bytes from index 2"},
      {"step error while listing",
       [](GpkgWriter& w) {
         // The WHERE clause takes abs of the smallest 64-bit integer, which SQLite reports as
         // integer overflow only when the row is stepped, so the statement prepares and the error
         // comes from stepping.
         w.exec(
             "CREATE VIEW gpkg_contents AS SELECT 'tiles' AS table_name, 'features' AS "
             "data_type WHERE abs(-9223372036854775807 - 1) > 0");
       },
       ErrorKind::TileQuery, "Failed to query tiles: integer overflow"},
      {"no gpkg_geometry_columns table",
       [](GpkgWriter& w) {
         // A bare gpkg_contents without the other metadata tables, so listing succeeds and the
         // geometry column lookup is the first step to fail.
         w.exec("CREATE TABLE gpkg_contents (table_name TEXT, data_type TEXT)");
         w.contents("tiles");
       },
       ErrorKind::TileQuery, "Failed to query tiles: no such table: gpkg_geometry_columns"},
      {"missing gpkg_geometry_columns row",
       [](GpkgWriter& w) {
         // gpkg_contents names "tiles" and the data table exists, but gpkg_geometry_columns has no
         // row for it.
         w.metadata().contents("tiles");
         w.exec("CREATE TABLE tiles (location, geom)");
       },
       ErrorKind::TileQuery,
       "Failed to query tiles: No geometry column found for table 'tiles': Query returned no "
       "rows"},
      {"NULL column_name",
       [](GpkgWriter& w) {
         // Untyped columns let a NULL column_name be stored, which the reader refuses when it
         // reads the lookup result.
         w.exec(
             "CREATE TABLE gpkg_contents (table_name, data_type);"
             "CREATE TABLE gpkg_geometry_columns (table_name, column_name);"
             "INSERT INTO gpkg_contents VALUES ('tiles', 'features');"
             "INSERT INTO gpkg_geometry_columns VALUES ('tiles', NULL);");
       },
       ErrorKind::TileQuery,
       "Failed to query tiles: No geometry column found for table 'tiles': Invalid column type "
       "Null at index: 0, name: column_name"},
      {"step error finding the column",
       [](GpkgWriter& w) {
         // The same overflow view, now standing in for gpkg_geometry_columns, so stepping the
         // column lookup fails and the error is wrapped with the table name.
         w.exec(
             "CREATE TABLE gpkg_contents (table_name, data_type);"
             "INSERT INTO gpkg_contents VALUES ('tiles', 'features');"
             "CREATE VIEW gpkg_geometry_columns AS SELECT 'tiles' AS table_name, 'geom' AS "
             "column_name WHERE abs(-9223372036854775807 - 1) > 0");
       },
       ErrorKind::TileQuery,
       "Failed to query tiles: No geometry column found for table 'tiles': integer overflow"},
      {"feature table missing",
       [](GpkgWriter& w) { w.metadata().contents("tiles").geometry_column("tiles", "geom"); },
       ErrorKind::TileQuery,
       "Failed to query tiles: Failed to prepare query: no such table: tiles"},
      {"quoting broken by a name",
       [](GpkgWriter& w) {
         w.metadata().feature_table("tiles");
         // The stored column name holds a double quote, which ends the quoted identifier early in
         // the query text, so preparing fails with the syntax error below before any row is read.
         w.exec("UPDATE gpkg_geometry_columns SET column_name = 'ge\"om'");
       },
       ErrorKind::TileQuery,
       "Failed to query tiles: Failed to prepare query: near \"\" FROM \"\": syntax error"},
      {"a name that adds a parameter",
       [](GpkgWriter& w) {
         w.metadata().feature_table("tiles").tile("tiles", "a.laz", 0, 1, 0, 1);
         // This name closes the quoted identifier, adds the parameter ?1 and reopens the quote, so
         // the statement prepares but wants one parameter; none is bound, and the query fails with
         // the parameter count message.
         w.exec("UPDATE gpkg_geometry_columns SET column_name = 'geom\", ?1, \"geom'");
       },
       ErrorKind::TileQuery,
       "Failed to query tiles: Wrong number of parameters passed to query. Got 0, needed 1"},
      {"step error reading tiles",
       [](GpkgWriter& w) {
         w.metadata().contents("tiles").geometry_column("tiles", "geom");
         // The row itself would decode, but the overflow in the WHERE clause makes stepping the
         // tile query fail.
         w.exec(
             "CREATE VIEW tiles AS SELECT 'a.laz' AS location, x'47500003' AS geom WHERE "
             "abs(-9223372036854775807 - 1) > 0");
       },
       ErrorKind::TileQuery, "Failed to query tiles: integer overflow"},
      {"NULL location", bad_row(Null{}, xy_blob(100, 101, 100, 101)), ErrorKind::TileQuery,
       "Failed to query tiles: Invalid column type Null at index: 0, name: location"},
      {"integer location", bad_row(std::int64_t{12}, xy_blob(0, 1, 0, 1)), ErrorKind::TileQuery,
       "Failed to query tiles: Invalid column type Integer at index: 0, name: location"},
      {"real location", bad_row(1.5, xy_blob(0, 1, 0, 1)), ErrorKind::TileQuery,
       "Failed to query tiles: Invalid column type Real at index: 0, name: location"},
      {"blob location", bad_row(Blob{0x61}, xy_blob(0, 1, 0, 1)), ErrorKind::TileQuery,
       "Failed to query tiles: Invalid column type Blob at index: 0, name: location"},
      {"invalid utf-8 location", bad_row(std::string("ab\xc3"), xy_blob(0, 1, 0, 1)),
       ErrorKind::TileQuery,
       "Failed to query tiles: Conversion error from type Text at index: 0, incomplete utf-8 "
       "byte sequence from index 2"},
      {"NULL geometry", bad_row(std::string("b.laz"), Null{}), ErrorKind::TileQuery,
       "Failed to query tiles: Invalid column type Null at index: 1, name: geom"},
      {"text geometry", bad_row(std::string("b.laz"), std::string("GP")), ErrorKind::TileQuery,
       "Failed to query tiles: Invalid column type Text at index: 1, name: geom"},
      {"integer geometry", bad_row(std::string("b.laz"), std::int64_t{1}), ErrorKind::TileQuery,
       "Failed to query tiles: Invalid column type Integer at index: 1, name: geom"},
      {"blob of 0 bytes", bad_blob(Blob{}), ErrorKind::TileQuery,
       "Failed to query tiles: Invalid geometry in tile index: Geometry blob too short"},
      {"blob of 7 bytes", bad_blob(gp_blob(0x03, 0, 1, 0, 1, 7)), ErrorKind::TileQuery,
       "Failed to query tiles: Invalid geometry in tile index: Geometry blob too short"},
      {"blob of 8 bytes", bad_blob(gp_blob(0x03, 0, 1, 0, 1, 8)), ErrorKind::TileQuery,
       "Failed to query tiles: Invalid geometry in tile index: Geometry blob too short for "
       "envelope"},
      {"blob of 39 bytes", bad_blob(gp_blob(0x03, 0, 1, 0, 1, 39)), ErrorKind::TileQuery,
       "Failed to query tiles: Invalid geometry in tile index: Geometry blob too short for "
       "envelope"},
      {"bad magic", bad_blob(Blob{0x47, 0x51, 0, 3, 0, 0, 0, 0}), ErrorKind::TileQuery,
       "Failed to query tiles: Invalid geometry in tile index: Invalid GeoPackage geometry magic "
       "bytes"},
      {"E = 0", bad_blob(gp_blob(0x01, 0, 1, 0, 1)), ErrorKind::TileQuery,
       "Failed to query tiles: Invalid geometry in tile index: Geometry has no envelope - WKB "
       "parsing not yet implemented"},
      {"E = 5", bad_blob(gp_blob(0x0B, 0, 1, 0, 1)), ErrorKind::TileQuery,
       "Failed to query tiles: Invalid geometry in tile index: Unknown envelope type: 5"},
      {"E = 7", bad_blob(gp_blob(0x0E, 0, 1, 0, 1)), ErrorKind::TileQuery,
       "Failed to query tiles: Invalid geometry in tile index: Unknown envelope type: 7"},
      {"no tiles in the table", [](GpkgWriter& w) { w.metadata().feature_table("tiles"); },
       ErrorKind::NoTilesFound, "No tiles found intersecting the extraction geometry"},
  };
  // Each case gets its own TempDir, so no case sees another case's file.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("index.gpkg");
    {
      GpkgWriter writer(path);
      c.build(writer);
    }
    // Each expected kind is a read kind, not GeoPackageOpen, so opening succeeds in every case and
    // the failure comes from read_tiles.
    const auto tiles = read_all(path);
    ASSERT_FALSE(tiles.has_value());
    EXPECT_EQ(tiles.error().kind(), c.kind);
    EXPECT_EQ(tiles.error().message(), c.message);
  }
}

// Decodes blobs with no database, and the cases show a fixed order of checks: at least 8 bytes,
// then the two magic bytes, then the envelope type, then room for the envelope. For example "E = 7
// on 8 bytes" reports the unknown type, not a short envelope, because the type is checked first.
TEST(TileIndexReader, ExtractBoundsFromBlob) {
  const struct {
    const char* name;
    // gp_blob's last argument, where given, sets the total blob length, as in the 7, 8, 39, 40 and
    // 72 byte cases.
    Blob blob;
    std::optional<Rect> bounds;  // nullopt: fails with `message`
    std::string message;
  } kCases[] = {
      {"empty", Blob{}, std::nullopt, "Invalid geometry in tile index: Geometry blob too short"},
      {"7 bytes", Blob{0x47, 0x50, 0, 3, 0, 0, 0}, std::nullopt,
       "Invalid geometry in tile index: Geometry blob too short"},
      {"first magic byte", Blob{0x48, 0x50, 0, 3, 0, 0, 0, 0}, std::nullopt,
       "Invalid geometry in tile index: Invalid GeoPackage geometry magic bytes"},
      {"second magic byte", Blob{0x47, 0x00, 0, 3, 0, 0, 0, 0}, std::nullopt,
       "Invalid geometry in tile index: Invalid GeoPackage geometry magic bytes"},
      {"E = 0, flags 0x00", gp_blob(0x00, 0, 1, 0, 1), std::nullopt,
       "Invalid geometry in tile index: Geometry has no envelope - WKB parsing not yet "
       "implemented"},
      {"E = 0, flags 0x01", gp_blob(0x01, 0, 1, 0, 1), std::nullopt,
       "Invalid geometry in tile index: Geometry has no envelope - WKB parsing not yet "
       "implemented"},
      {"E = 0 on 8 bytes", gp_blob(0x01, 0, 1, 0, 1, 8), std::nullopt,
       "Invalid geometry in tile index: Geometry has no envelope - WKB parsing not yet "
       "implemented"},
      {"E = 5, flags 0x0A", gp_blob(0x0A, 0, 1, 0, 1), std::nullopt,
       "Invalid geometry in tile index: Unknown envelope type: 5"},
      {"E = 5, flags 0x0B", gp_blob(0x0B, 0, 1, 0, 1), std::nullopt,
       "Invalid geometry in tile index: Unknown envelope type: 5"},
      {"E = 6", gp_blob(0x0C, 0, 1, 0, 1), std::nullopt,
       "Invalid geometry in tile index: Unknown envelope type: 6"},
      {"E = 7, flags 0x0E", gp_blob(0x0E, 0, 1, 0, 1), std::nullopt,
       "Invalid geometry in tile index: Unknown envelope type: 7"},
      {"E = 7 on 8 bytes", gp_blob(0x0F, 0, 1, 0, 1, 8), std::nullopt,
       "Invalid geometry in tile index: Unknown envelope type: 7"},
      {"E = 1, 39 bytes", gp_blob(0x03, 0, 1, 0, 1, 39), std::nullopt,
       "Invalid geometry in tile index: Geometry blob too short for envelope"},
      {"E = 4, 39 bytes", gp_blob(0x09, 0, 1, 0, 1, 39), std::nullopt,
       "Invalid geometry in tile index: Geometry blob too short for envelope"},
      {"E = 1, 40 bytes", gp_blob(0x03, 1, 2, 3, 4, 40), Rect{1, 3, 2, 4}, ""},
      {"E = 1 big-endian bit clear, read little-endian anyway", gp_blob(0x02, 1, 2, 3, 4, 40),
       Rect{1, 3, 2, 4}, ""},
      {"E = 2, 40 bytes", gp_blob(0x05, -1, 2, -3, 4, 40), Rect{-1, -3, 2, 4}, ""},
      {"E = 3, 40 bytes", gp_blob(0x07, -1, 2, -3, 4, 40), Rect{-1, -3, 2, 4}, ""},
      {"E = 4, 40 bytes", gp_blob(0x09, 10, 20, 30, 40, 40), Rect{10, 30, 20, 40}, ""},
      {"E = 4, full xyzm envelope", gp_blob(0x09, 10, 20, 30, 40, 72), Rect{10, 30, 20, 40}, ""},
      {"empty-geometry and extended bits ignored", gp_blob(0x33, 1, 2, 3, 4), Rect{1, 3, 2, 4}, ""},
      {"swapped min/max", gp_blob(0x03, 10, 5, 0, 1), Rect{5, 0, 10, 1}, ""},
      {"swapped y", gp_blob(0x03, 0, 1, 9, -9), Rect{0, -9, 1, 9}, ""},
  };
  // The envelope type is (flags >> 1) & 7: 0x03 gives 1, 0x09 gives 4, 0x0B gives 5, and 0x33
  // gives 1 with bits 4 and 5 also set. Only four doubles are read, so 40 bytes (8 of header plus
  // 4 times 8) suffice for types 1 to 4, and 39 fail.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto bounds = TileIndexReader::extract_bounds_from_blob(c.blob);
    if (c.bounds) {
      ASSERT_TRUE(bounds.has_value()) << bounds.error().message();
      // gp_blob takes the x pair then the y pair, while Rect is min_x, min_y, max_x, max_y:
      // gp_blob(0x03, 1, 2, 3, 4) gives Rect{1, 3, 2, 4}, and a swapped pair such as (10, 5) comes
      // back as min 5, max 10.
      EXPECT_EQ(*bounds, *c.bounds);
    } else {
      ASSERT_FALSE(bounds.has_value());
      // Decoding failures have kind InvalidGeometry here; read_tiles reports the same text under
      // TileQuery with its "Failed to query tiles: " prefix, as the failure cases above show.
      EXPECT_EQ(bounds.error().kind(), ErrorKind::InvalidGeometry);
      EXPECT_EQ(bounds.error().message(), c.message);
    }
  }
}

TEST(TileIndexReader, BigEndianFlagStillDecodesLittleEndian) {
  // Byte-order bit 0 = 0 says big-endian; the doubles are read little-endian regardless, so a
  // truly big-endian envelope gives meaningless bounds, not an error.
  Blob blob = gp_blob(0x02, 1.0, 2.0, 3.0, 4.0, 40);
  // The blob as written decodes to the given bounds, which fixes the baseline that the reversed
  // blob is compared against.
  const auto as_written = TileIndexReader::extract_bounds_from_blob(blob);
  ASSERT_TRUE(as_written.has_value());
  EXPECT_EQ(*as_written, (Rect{1, 3, 2, 4}));
  // Reverses the bytes of each double at offsets 8, 16, 24 and 32, turning the envelope big-endian
  // while the flag byte stays unchanged.
  for (std::size_t offset = 8; offset < 40; offset += 8) {
    std::reverse(blob.begin() + static_cast<long>(offset),
                 blob.begin() + static_cast<long>(offset + 8));
  }
  const auto reversed = TileIndexReader::extract_bounds_from_blob(blob);
  ASSERT_TRUE(reversed.has_value());
  // Only inequality is checked: the reversed bytes still decode to some values, and the call
  // succeeds instead of failing.
  EXPECT_NE(*reversed, (Rect{1, 3, 2, 4}));
}

// With a NaN in a pair, the minimum takes the pair's second value and the maximum the first: (NaN,
// 5) gives min_x 5 and max_x NaN, while (2, NaN) gives min_y NaN and max_y 2.
TEST(TileIndexReader, NaNEnvelopeKeepsTheDocumentedOrder) {
  const auto a = TileIndexReader::extract_bounds_from_blob(gp_blob(0x03, kNaN, 5, 0, 1));
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->min_x, 5);  // the pair's second value
  EXPECT_TRUE(std::isnan(a->max_x));
  const auto b = TileIndexReader::extract_bounds_from_blob(gp_blob(0x03, 0, 1, 2, kNaN));
  ASSERT_TRUE(b.has_value());
  EXPECT_TRUE(std::isnan(b->min_y));
  EXPECT_EQ(b->max_y, 2);
}

// A tile with a NaN bound is left out by a box and by a cylinder, even by the infinite box; the
// other tile still comes back, and the NaN row raises no error.
TEST(TileIndexReader, NaNEnvelopeIsNotSelected) {
  TempDir dir;
  const std::string path = dir.file("nan.gpkg");
  {
    GpkgWriter w(path);
    w.metadata().feature_table("tiles");
    w.tile("tiles", "nan.laz", kNaN, 1, 0, 1);
    w.tile("tiles", "ok.laz", 0, 1, 0, 1);
  }
  auto reader = TileIndexReader::open(path);
  ASSERT_TRUE(reader.has_value());
  const auto box = reader->read_tiles(std::nullopt, kEverything);
  ASSERT_TRUE(box.has_value());
  ASSERT_EQ(box->size(), 1u);
  EXPECT_EQ((*box)[0].path, "ok.laz");
  // A disc centred at (0.5, 0.5) with radius 100 covers ok.laz, yet nan.laz is still dropped.
  const auto disc = reader->read_tiles(std::nullopt, VerticalCylinder{0.5, 0.5, 100});
  ASSERT_TRUE(disc.has_value());
  ASSERT_EQ(disc->size(), 1u);
  EXPECT_EQ((*disc)[0].path, "ok.laz");
}

// The result keeps table row order and only removes misses, and intersection includes edges: r4's
// corner at (10, 10) touches the box's corner and counts.
TEST(TileIndexReader, KeepsRowOrderAndFiltersInPlace) {
  TempDir dir;
  const std::string path = dir.file("order.gpkg");
  {
    GpkgWriter w(path);
    w.metadata().feature_table("tiles");
    w.tile("tiles", "r1.laz", 100, 110, 100, 110);  // outside
    w.tile("tiles", "r2.laz", 5, 6, 5, 6);          // inside
    w.tile("tiles", "r3.laz", 0, 1, 0, 1);          // inside
    w.tile("tiles", "r4.laz", 10, 20, 10, 20);      // touches the corner: inside
  }
  auto reader = TileIndexReader::open(path);
  ASSERT_TRUE(reader.has_value());
  const BoundingBox box{0, 10, 0, 10, std::nullopt, std::nullopt};
  const auto tiles = reader->read_tiles(std::nullopt, box);
  ASSERT_TRUE(tiles.has_value()) << tiles.error().message();
  // Each TileInfo holds the location, the envelope and the fid; the fids are rowids 2, 3 and 4,
  // since r1 took rowid 1.
  const std::vector<TileInfo> expected = {{"r2.laz", Rect{5, 5, 6, 6}, 2},
                                          {"r3.laz", Rect{0, 0, 1, 1}, 3},
                                          {"r4.laz", Rect{10, 10, 20, 20}, 4}};
  EXPECT_EQ(*tiles, expected);

  const BoundingBox nowhere{1000, 2000, 1000, 2000, std::nullopt, std::nullopt};
  const auto none = reader->read_tiles(std::nullopt, nowhere);
  // An empty selection is an error of kind NoTilesFound, not an empty vector.
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind(), ErrorKind::NoTilesFound);
  EXPECT_EQ(none.error().message(), "No tiles found intersecting the extraction geometry");
}

TEST(TileIndexReader, LocationIsTakenVerbatim) {
  TempDir dir;
  const std::string path = dir.file("paths.gpkg");
  // Blanks at both ends, "..", "." and upper case all survive, so the reader neither trims nor
  // normalises the location.
  const std::string odd = "  ../some dir/./tile.LAZ \t";
  {
    GpkgWriter w(path);
    w.metadata().feature_table("tiles");
    w.tile("tiles", odd, 0, 1, 0, 1);
    // An empty location is accepted as well.
    w.tile("tiles", "", 0, 1, 0, 1);
    // Valid multi-byte UTF-8 comes back byte for byte.
    w.tile("tiles", "d\xc3\xa9j\xc3\xa0.laz", 0, 1, 0, 1);
  }
  const auto tiles = read_all(path);
  ASSERT_TRUE(tiles.has_value()) << tiles.error().message();
  ASSERT_EQ(tiles->size(), 3u);
  EXPECT_EQ((*tiles)[0].path, odd);
  EXPECT_EQ((*tiles)[1].path, "");
  EXPECT_EQ((*tiles)[2].path, "d\xc3\xa9j\xc3\xa0.laz");
}

TEST(TileIndexReader, OnlyTheFirstFeatureTableIsRead) {
  TempDir dir;
  const std::string path = dir.file("two.gpkg");
  {
    GpkgWriter w(path);
    w.metadata();
    // A raster entry that list_tables must leave out.
    w.contents("raster", "tiles");
    w.feature_table("zeta").tile("zeta", "z.laz", 100, 101, 100, 101);
    w.feature_table("alpha").tile("alpha", "a.laz", 0, 1, 0, 1);
  }
  auto reader = TileIndexReader::open(path);
  ASSERT_TRUE(reader.has_value());
  const auto tables = reader->list_tables();
  ASSERT_TRUE(tables.has_value());
  // Tables come in the order of their gpkg_contents rows, not in alphabetical order.
  EXPECT_EQ(*tables, (std::vector<std::string>{"zeta", "alpha"}));
  const auto column = reader->find_geometry_column("alpha");
  ASSERT_TRUE(column.has_value());
  EXPECT_EQ(*column, "geom");

  // "zeta" comes first; its only tile misses the box and "alpha" is never consulted.
  const BoundingBox box{0, 10, 0, 10, std::nullopt, std::nullopt};
  // There is no fallback: the miss in "zeta" gives NoTilesFound even though "alpha" has a tile in
  // the box.
  const auto tiles = reader->read_tiles(std::nullopt, box);
  ASSERT_FALSE(tiles.has_value());
  EXPECT_EQ(tiles.error().kind(), ErrorKind::NoTilesFound);

  // Naming the table reads that one.
  const auto named = reader->read_tiles(std::string("alpha"), box);
  ASSERT_TRUE(named.has_value()) << named.error().message();
  ASSERT_EQ(named->size(), 1u);
  EXPECT_EQ((*named)[0].path, "a.laz");
}

TEST(TileIndexReader, GeometryColumnNameIsReportedAsSqliteSeesIt) {
  TempDir dir;
  const std::string path = dir.file("column.gpkg");
  {
    GpkgWriter w(path);
    // A table name and a column name with spaces and capitals are quoted well enough for the query
    // to run.
    w.metadata().feature_table("my tiles", "The Shape");
    // The NULL geometry forces a row error; its message names the column as SQLite reports it,
    // with no added quotes.
    w.row("my tiles", std::string("a.laz"), Null{}, "The Shape");
  }
  const auto tiles = read_all(path);
  ASSERT_FALSE(tiles.has_value());
  EXPECT_EQ(tiles.error().message(),
            "Failed to query tiles: Invalid column type Null at index: 1, name: The Shape");
}

TEST(TileIndexReader, GeometryColumnMissingFromTheTable) {
  // Either outcome is acceptable, depending on how SQLite treats a double-quoted unknown name.
  TempDir dir;
  const std::string path = dir.file("nocolumn.gpkg");
  {
    GpkgWriter w(path);
    // The metadata names column "shape", which the data table below lacks.
    w.metadata().contents("tiles").geometry_column("tiles", "shape");
    w.exec("CREATE TABLE tiles (location, geom)");
    w.row("tiles", std::string("a.laz"), xy_blob(0, 1, 0, 1));
  }
  const auto tiles = read_all(path);
  ASSERT_FALSE(tiles.has_value());
  const std::string message = tiles.error().message();
  // In the first outcome SQLite rejects the unknown identifier when preparing; in the second it
  // reads "shape" as a string literal, so the geometry is that text and is refused as Text, named
  // by its quoted expression.
  EXPECT_TRUE(message == "Failed to query tiles: Failed to prepare query: no such column: shape" ||
              message ==
                  "Failed to query tiles: Invalid column type Text at index: 1, name: \"shape\"")
      << message;
}

TEST(TileIndexReader, FindGeometryColumnFailures) {
  TempDir dir;
  const std::string path = dir.file("meta.gpkg");
  {
    GpkgWriter w(path);
    w.metadata().feature_table("tiles");
  }
  auto reader = TileIndexReader::open(path);
  ASSERT_TRUE(reader.has_value());
  // A name absent from gpkg_geometry_columns fails with the wrapped "Query returned no rows".
  const auto missing = reader->find_geometry_column("other");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "Failed to query tiles: No geometry column found for table 'other': Query returned no "
            "rows");
  // A failed call leaves the reader usable.
  const auto found = reader->find_geometry_column("tiles");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, "geom");
  // A named table that is not a feature table gives the same message as find_geometry_column, so
  // the named path runs that lookup.
  const auto named_missing = reader->read_tiles(std::string("nope"), kEverything);
  ASSERT_FALSE(named_missing.has_value());
  EXPECT_EQ(named_missing.error().message(),
            "Failed to query tiles: No geometry column found for table 'nope': Query returned no "
            "rows");
}

TEST(TileIndexReader, ListTablesMayBeEmpty) {
  TempDir dir;
  const std::string path = dir.file("empty.gpkg");
  {
    GpkgWriter w(path);
    // The table is named and typed "Features", which does not match "features", so no feature
    // table is listed; the empty list is a success, not an error.
    w.metadata().contents("Features", "Features");
  }
  auto reader = TileIndexReader::open(path);
  ASSERT_TRUE(reader.has_value());
  const auto tables = reader->list_tables();
  ASSERT_TRUE(tables.has_value());
  EXPECT_TRUE(tables->empty());
}

TEST(TileIndexReader, OpenFailures) {
  TempDir dir;
  // The folder is never created, so SQLite cannot open a file inside it.
  const std::string in_missing_dir = dir.file("missing/index.gpkg");
  // A missing file in an existing folder also fails, so the reader does not have SQLite create the
  // database.
  const std::string missing_file = dir.file("new.gpkg");
  const struct {
    const char* name;
    std::string path;
    std::string message;
  } kCases[] = {
      {"folder does not exist", in_missing_dir,
       "Failed to open GeoPackage: unable to open database file: " + in_missing_dir},
      {"file does not exist", missing_file,
       "Failed to open GeoPackage: unable to open database file: " + missing_file},
      {"file does not exist, as a URI", "file:" + missing_file,
       "Failed to open GeoPackage: unable to open database file: file:" + missing_file},
      {"URI asking for more than reading", "file:" + missing_file + "?mode=rwc",
       "Failed to open GeoPackage: access mode not allowed: rwc"},
      {"nul byte", std::string("abc\0def.gpkg", 12),
       "Failed to open GeoPackage: nul byte found in provided data at position: 3"},
      {"nul byte first", std::string("\0", 1),
       "Failed to open GeoPackage: nul byte found in provided data at position: 0"},
  };
  // A "file:" path is taken as a URI, and SQLite rejects mode=rwc because it asks for more than
  // the open flags allow, so the reader opens read-only with URI names enabled. A nul byte is
  // reported at its byte offset: 3 for "abc\0def.gpkg", 0 for a lone nul.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto reader = TileIndexReader::open(c.path);
    ASSERT_FALSE(reader.has_value());
    // Every open failure has kind GeoPackageOpen and carries the SQLite message followed by the
    // path as given.
    EXPECT_EQ(reader.error().kind(), ErrorKind::GeoPackageOpen);
    EXPECT_EQ(reader.error().message(), c.message);
  }
  // Nothing is ever created, not even an empty database or a journal.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(TileIndexReader, OpenFailureReplacesInvalidUtf8InThePath) {
  TempDir dir;
  // The literal is split so the escape does not swallow the "d"; the folder does not exist, so
  // opening fails.
  const std::string path = dir.file(
      "no\xff"
      "dir/index.gpkg");
  const auto reader = TileIndexReader::open(path);
  ASSERT_FALSE(reader.has_value());
  // In the message the 0xff byte becomes the three UTF-8 bytes of the Unicode replacement
  // character, and the rest of the path stays as given.
  EXPECT_EQ(reader.error().message(), "Failed to open GeoPackage: unable to open database file: " +
                                          dir.file("no\xef\xbf\xbd"
                                                   "dir/index.gpkg"));
}

TEST(TileIndexReader, TextFileIsNotADatabase) {
  TempDir dir;
  const std::string path = dir.file("index.txt");
  std::ofstream(path) << "location,geometry\nsome/tile.laz,POLYGON((0 0,1 0,1 1,0 0))\n"
                      << std::string(2000, 'x') << "\n";
  // Opening a text file succeeds; the "not a database" failure appears only at the first query,
  // with kind TileQuery.
  auto reader = TileIndexReader::open(path);
  ASSERT_TRUE(reader.has_value()) << reader.error().message();
  const auto tiles = reader->read_tiles(std::nullopt, kEverything);
  ASSERT_FALSE(tiles.has_value());
  EXPECT_EQ(tiles.error().kind(), ErrorKind::TileQuery);
  EXPECT_EQ(tiles.error().message(), "Failed to query tiles: file is not a database");
}

TEST(TileIndexReader, OpensUriPathsAndMoves) {
  TempDir dir;
  const std::string path = dir.file("uri.gpkg");
  {
    GpkgWriter w(path);
    w.metadata().feature_table("tiles").tile("tiles", "a.laz", 0, 1, 0, 1);
  }
  // A "file:" URI with mode=ro is accepted, since it asks for no more than reading.
  auto reader = TileIndexReader::open("file:" + path + "?mode=ro");
  ASSERT_TRUE(reader.has_value()) << reader.error().message();
  // The moved-to reader keeps a working connection and reads the same rows.
  TileIndexReader moved = std::move(*reader);
  const auto tiles = moved.read_tiles(std::nullopt, kEverything);
  ASSERT_TRUE(tiles.has_value()) << tiles.error().message();
  ASSERT_EQ(tiles->size(), 1u);
  EXPECT_EQ((*tiles)[0], (TileInfo{"a.laz", Rect{0, 0, 1, 1}, 1}));
}

// The fid is the row's integer primary key, whatever its values; a view or a table without rowid
// gives none and is still read.
TEST(TileIndexReader, FidIsTheRowId) {
  struct Case {
    const char* name;
    const char* table_sql;
    std::vector<std::optional<std::int64_t>> fids;
  };
  // The rows go in with keys 70 then -5 but come back with -5 first, so rows arrive in rowid order
  // and fid is the integer primary key whatever the column is called; a view and a WITHOUT ROWID
  // table give no rowid, so every fid is empty.
  const std::vector<Case> cases = {
      {"explicit ids", "CREATE TABLE tiles (fid INTEGER PRIMARY KEY, geom, location)", {-5, 70}},
      {"another name", "CREATE TABLE tiles (id INTEGER PRIMARY KEY, geom, location)", {-5, 70}},
      {"a view",
       "CREATE TABLE base (fid INTEGER PRIMARY KEY, geom, location);"
       "CREATE VIEW tiles AS SELECT * FROM base",
       {std::nullopt, std::nullopt}},
      {"without rowid",
       "CREATE TABLE tiles (fid INTEGER PRIMARY KEY, geom, location) WITHOUT ROWID",
       {std::nullopt, std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("fid.gpkg");
    {
      GpkgWriter w(path);
      w.metadata().exec(c.table_sql);
      w.contents("tiles").geometry_column("tiles", "geom");
      // For the view case the rows go into the base table, since the view itself takes no inserts.
      const std::string target = std::string(c.name) == "a view" ? "base" : "tiles";
      // The "another name" table keys on "id", which as INTEGER PRIMARY KEY is still the rowid.
      const std::string key = std::string(c.name) == "another name" ? "id" : "fid";
      w.insert(target, {key, "geom", "location"},
               {std::int64_t{70}, xy_blob(0, 1, 0, 1), std::string("b.laz")});
      w.insert(target, {key, "geom", "location"},
               {std::int64_t{-5}, xy_blob(0, 1, 0, 1), std::string("a.laz")});
    }
    const auto tiles = read_all(path);
    ASSERT_TRUE(tiles.has_value()) << tiles.error().message();
    ASSERT_EQ(tiles->size(), 2u);
    std::vector<std::optional<std::int64_t>> fids;
    for (const TileInfo& t : *tiles) fids.push_back(t.fid);
    EXPECT_EQ(fids, c.fids);
  }
}

TEST(TileIndexReader, NeverWritesTheIndex) {
  TempDir dir;
  const std::string path = dir.file("ro.gpkg");
  {
    GpkgWriter w(path);
    w.metadata().feature_table("tiles").tile("tiles", "a.laz", 0, 1, 0, 1);
  }
  // Records the write time and size before reading; afterwards both must be unchanged, and no
  // rollback journal may be left beside the file.
  const auto before = std::filesystem::last_write_time(path);
  const auto size = std::filesystem::file_size(path);
  {
    // The reader lives only in this scope, so its connection is closed before the file is checked.
    auto reader = TileIndexReader::open(path);
    ASSERT_TRUE(reader.has_value());
    ASSERT_TRUE(reader->read_tiles(std::nullopt, kEverything).has_value());
  }
  EXPECT_EQ(std::filesystem::last_write_time(path), before);
  EXPECT_EQ(std::filesystem::file_size(path), size);
  EXPECT_FALSE(std::filesystem::exists(path + "-journal"));
}

// Configuring SQLite for single-thread use is process-wide and only possible before SQLite
// initialises, so it runs in a freshly started copy of this test program.
void open_with_single_threaded_sqlite() {
  // This must be the first SQLite call in the process, since configuration fails once SQLite is
  // initialised; exit code 3 keeps this setup failure apart from the reader's outcomes.
  if (sqlite3_config(SQLITE_CONFIG_SINGLETHREAD) != SQLITE_OK) {
    std::fputs("could not configure single-thread mode\n", stderr);
    std::_Exit(3);
  }
  // The refusal comes before any file is touched, so the path never matters.
  const auto reader = TileIndexReader::open("/nonexistent-quarrix-folder/index.gpkg");
  // Exit code 1 means open wrongly succeeded, 2 a different message and 0 the expected refusal;
  // std::_Exit ends the process without running destructors or atexit handlers.
  if (reader.has_value()) std::_Exit(1);
  // The message goes to stderr so that EXPECT_EXIT can match it as well as the exit code.
  std::fputs(reader.error().message().c_str(), stderr);
  std::_Exit(reader.error().message() ==
                     "Failed to open GeoPackage: SQLite was compiled or configured for "
                     "single-threaded use only"
                 ? 0
                 : 2);
}

TEST(TileIndexReaderDeathTest, RefusesSingleThreadedSqlite) {
  // The threadsafe style starts the child by re-running the test binary, so the child's SQLite is
  // untouched by anything the parent process did.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(open_with_single_threaded_sqlite(), ::testing::ExitedWithCode(0),
              "SQLite was compiled or configured for single-threaded use only");
}

}  // namespace
}  // namespace quarrix_core::index::reader
