// Chunk bounds in the tile index: what the writer stores reads back through the reader, tiles
// without rows and indexes without the tables answer "none", rows that make no sense leave their
// tile without bounds (the others keep theirs), and a tile's identity comes from stat and header.
#include "index/chunks.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gpkg_fixture.hpp"
#include "index/reader.hpp"
#include "index/writer.hpp"

namespace quarrix_core::index::chunks {
namespace {

using testing::TempDir;

// Rows differ only in location and in a 10 by 10 extent shifted by x; each tile reports 7 points,
// matching its chunk bounds below.
writer::TileRow row(const std::string& location, double x) {
  writer::TileRow r;
  r.location = location;
  r.extent = geometry::Rect{x, 0.0, x + 10.0, 10.0};
  r.point_count = 7;
  r.las_version = "1.2";
  return r;
}

// Builds a tile's identity from the given file size, a negative time value and 7 points, plus two
// parts numbered 0 and 1 covering points 0 to 4 and 5 to 6, so the part counts 5 + 2 equal the
// tile's 7.
TileChunks tile_chunks(std::int64_t fid, std::uint64_t first_size) {
  TileChunks t;
  t.fid = fid;
  t.identity = TileIdentity{first_size, -1'234'567'890'123, 7, {}};
  // GUID bytes 0, 17, 34 … 255 are all distinct, so every byte position is checked on read-back.
  for (std::uint8_t i = 0; i < 16; ++i) t.identity.guid[i] = static_cast<std::uint8_t>(i * 17);
  t.chunks = {ChunkBounds{0, 0, 5, 227, 100, -1.5, 2.25, -0.125, 3.0, 4.5, 6.0},
              ChunkBounds{1, 5, 2, 327, 40, 1e6, 2e6, 3.0, 1e6 + 0.5, 2e6 + 0.25, 3.0}};
  return t;
}

// An index with three tiles (fids 1, 2, 3); `stored` are written as their chunk bounds.
void write_index(const std::string& path, const std::vector<TileChunks>& stored) {
  // Creates a new index with the single feature table "tiles"; the tests rely on the three rows
  // receiving fids 1, 2 and 3 in insertion order.
  auto writer = writer::TileIndexWriter::create(path, writer::SpatialRef{}, "tiles", false);
  ASSERT_TRUE(writer) << writer.error().message();
  for (int i = 1; i <= 3; ++i) {
    auto fid = writer->add(row("tile" + std::to_string(i) + ".las", 10.0 * i));
    ASSERT_TRUE(fid) << fid.error().message();
    EXPECT_EQ(*fid, i);
  }
  // Chunk bounds are written only after all three tiles exist, and everything is committed at
  // once.
  for (const TileChunks& t : stored) {
    auto done = writer->write_chunks(t);
    ASSERT_TRUE(done) << done.error().message();
  }
  auto done = writer->commit();
  ASSERT_TRUE(done) << done.error().message();
}

// Opens a fresh reader for each call and returns an empty lookup when read_chunks fails, so the
// caller's own expectations then fail.
ChunkLookup lookup(const std::string& path, const std::vector<std::int64_t>& fids) {
  auto reader = reader::TileIndexReader::open(path);
  EXPECT_TRUE(reader) << reader.error().message();
  auto found = reader->read_chunks(fids);
  EXPECT_TRUE(found) << found.error().message();
  return found ? *found : ChunkLookup{};
}

// Runs raw SQL on the file, outside the writer, to alter or add tables; the handle closes when db
// leaves scope, and SQLite's message is printed on failure.
void run_sql(const std::string& path, const std::string& sql) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, &sqlite3_close);
  char* message = nullptr;
  ASSERT_EQ(sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, &message), SQLITE_OK)
      << (message != nullptr ? message : "") << "\n"
      << sql;
}

// Results are positional: one entry per requested fid, in request order, with repeated fids
// answered again and unknown fids answered with no tile; an empty request still reports the tables
// as present.
TEST(ChunkTables, WhatIsWrittenReadsBackPerFidInTheOrderAsked) {
  TempDir dir;
  const std::string path = dir.file("index.gpkg");
  const TileChunks first = tile_chunks(1, 1000);
  const TileChunks third = tile_chunks(3, 3000);
  write_index(path, {first, third});
  const ChunkLookup found = lookup(path, {3, 2, 99, 1, 3});
  ASSERT_TRUE(found.present);
  ASSERT_EQ(found.tiles.size(), 5u);
  EXPECT_EQ(found.tiles[0].tile, third);
  // Tile 2 is in the index but was given no chunk rows: it has no bounds, and nothing is recorded
  // as unusable.
  EXPECT_FALSE(found.tiles[1].tile);  // a tile without rows
  EXPECT_TRUE(found.tiles[1].unusable.empty());
  EXPECT_FALSE(found.tiles[2].tile);  // a fid the index does not have
  EXPECT_EQ(found.tiles[3].tile, first);
  EXPECT_EQ(found.tiles[4].tile, third);
  EXPECT_TRUE(lookup(path, {}).present);
}

// Without the chunk tables, present is false, yet the lookup still holds one empty entry per
// requested fid.
TEST(ChunkTables, AnIndexWithoutThemAnswersNone) {
  TempDir dir;
  const std::string path = dir.file("index.gpkg");
  write_index(path, {});
  const ChunkLookup found = lookup(path, {1, 2});
  EXPECT_FALSE(found.present);
  ASSERT_EQ(found.tiles.size(), 2u);
  for (const StoredBounds& t : found.tiles) {
    EXPECT_FALSE(t.tile);
    EXPECT_TRUE(t.unusable.empty());
  }
}

// Reading must leave the file as it was: its bytes are compared before and after the lookup and
// the table listing.
TEST(ChunkTables, RegisteredAsAttributesAndReadOnlyForTheReader) {
  TempDir dir;
  const std::string path = dir.file("index.gpkg");
  write_index(path, {tile_chunks(2, 10)});
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  std::ifstream in(path, std::ios::binary);
  const std::string bytes_before((std::istreambuf_iterator<char>(in)), {});
  EXPECT_TRUE(lookup(path, {1, 2, 3}).tiles[1].tile);

  auto reader = reader::TileIndexReader::open(path);
  ASSERT_TRUE(reader);
  // The feature table is still the first and only one.
  auto tables = reader->list_tables();
  ASSERT_TRUE(tables);
  EXPECT_EQ(*tables, std::vector<std::string>{"tiles"});

  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, &sqlite3_close);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db.get(),
                               "SELECT table_name FROM gpkg_contents WHERE data_type = "
                               "'attributes' ORDER BY table_name",
                               -1, &stmt, nullptr),
            SQLITE_OK);
  std::vector<std::string> names;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
  }
  sqlite3_finalize(stmt);
  // Because of ORDER BY, this comparison also requires kTileTable's name to sort before
  // kChunkTable's.
  EXPECT_EQ(names, (std::vector<std::string>{kTileTable, kChunkTable}));

  std::ifstream again(path, std::ios::binary);
  const std::string bytes_after((std::istreambuf_iterator<char>(again)), {});
  EXPECT_EQ(bytes_after, bytes_before);
}

// Rewriting tile 1 replaces all its old rows (two parts become one), replacing tile 2's feature
// row drops its chunk rows, and removing tile 3 drops its rows too.
TEST(ChunkTables, RewrittenReplacedAndRemovedTilesLoseOrReplaceTheirRows) {
  TempDir dir;
  const std::string path = dir.file("index.gpkg");
  write_index(path, {tile_chunks(1, 1), tile_chunks(2, 2), tile_chunks(3, 3)});
  {
    auto writer = writer::TileIndexWriter::open_existing(path);
    ASSERT_TRUE(writer) << writer.error().message();
    EXPECT_TRUE(writer->has_chunk_tables());
    TileChunks fewer = tile_chunks(1, 11);
    fewer.chunks.pop_back();
    fewer.identity.point_count = 5;
    ASSERT_TRUE(writer->write_chunks(fewer));
    ASSERT_TRUE(writer->replace(2, row("tile2.las", 20.0)));  // the file changed
    ASSERT_TRUE(writer->remove(3));
    ASSERT_TRUE(writer->commit());
  }
  const ChunkLookup found = lookup(path, {1, 2, 3});
  ASSERT_TRUE(found.tiles[0].tile);
  EXPECT_EQ(found.tiles[0].tile->identity.file_size, 11u);
  EXPECT_EQ(found.tiles[0].tile->chunks.size(), 1u);
  EXPECT_FALSE(found.tiles[1].tile);
  EXPECT_FALSE(found.tiles[2].tile);
  EXPECT_TRUE(found.tiles[1].unusable.empty());
}

// The writer leaves scope without commit, so the chunk tables it would have created are not kept
// and the index still has none.
TEST(ChunkTables, NothingIsKeptWhenTheWriterIsNotCommitted) {
  TempDir dir;
  const std::string path = dir.file("index.gpkg");
  write_index(path, {});
  {
    auto writer = writer::TileIndexWriter::open_existing(path);
    ASSERT_TRUE(writer);
    EXPECT_FALSE(writer->has_chunk_tables());
    ASSERT_TRUE(writer->write_chunks(tile_chunks(1, 1)));
  }
  EXPECT_FALSE(lookup(path, {1}).present);
}

// Each change is first applied to both tiles; tile 2's rows are then deleted and written again, so
// only tile 1 carries the change. The reader must give tile 1 no bounds plus a reason in unusable,
// while still returning tile 2 intact.
TEST(ChunkTables, ImplausibleRowsLeaveOnlyTheirTileWithoutBounds) {
  const struct {
    const char* name;
    const char* sql;  // run on an index where tiles 1 and 2 have sound bounds
  } kCases[] = {
      {"negative point count", "UPDATE quarrix_chunks SET point_count = -5 WHERE chunk = 0"},
      {"negative file size", "UPDATE quarrix_chunk_tiles SET file_size = -1"},
      {"chunk numbers with a gap", "UPDATE quarrix_chunks SET chunk = 7 WHERE chunk = 1"},
      {"chunk numbers from 1",
       "UPDATE quarrix_chunks SET chunk = chunk + 10; UPDATE quarrix_chunks SET chunk = chunk - 9"},
      {"a missing part", "DELETE FROM quarrix_chunks WHERE chunk = 1"},
      {"part count disagrees", "UPDATE quarrix_chunk_tiles SET chunk_count = 3"},
      {"min above max", "UPDATE quarrix_chunks SET min_x = max_x + 1 WHERE chunk = 1"},
      {"infinite box", "UPDATE quarrix_chunks SET max_z = 9e999 WHERE chunk = 1"},
      {"text for a bound", "UPDATE quarrix_chunks SET min_y = 'low' WHERE chunk = 0"},
      {"real for a count", "UPDATE quarrix_chunks SET first_point = 0.5 WHERE chunk = 0"},
      {"parts overlap", "UPDATE quarrix_chunks SET first_point = 4 WHERE chunk = 1"},
      {"parts hold more points than the tile", "UPDATE quarrix_chunk_tiles SET point_count = 6"},
      {"parts hold fewer points than the tile", "UPDATE quarrix_chunk_tiles SET point_count = 8"},
      {"an empty part", "UPDATE quarrix_chunks SET point_count = 0 WHERE chunk = 1"},
      {"guid not hex", "UPDATE quarrix_chunk_tiles SET guid = 'zz' || substr(guid, 3)"},
      {"guid too short", "UPDATE quarrix_chunk_tiles SET guid = substr(guid, 2)"},
      {"guid as a blob", "UPDATE quarrix_chunk_tiles SET guid = x'00'"},
      {"no parts at all",
       "DELETE FROM quarrix_chunks; UPDATE quarrix_chunk_tiles SET "
       "chunk_count = 0"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("index.gpkg");
    const TileChunks sound = tile_chunks(2, 2);
    write_index(path, {tile_chunks(1, 1), sound});
    // The appended semicolon ends the last statement, since several cases run two statements.
    run_sql(path, std::string(c.sql) + ";");
    // Undo the change for tile 2 only, so that tile 1 alone carries it.
    run_sql(path,
            "DELETE FROM quarrix_chunks WHERE tile_fid = 2; "
            "DELETE FROM quarrix_chunk_tiles WHERE tile_fid = 2;");
    {
      auto writer = writer::TileIndexWriter::open_existing(path);
      ASSERT_TRUE(writer);
      ASSERT_TRUE(writer->write_chunks(sound));
      ASSERT_TRUE(writer->commit());
    }
    const ChunkLookup found = lookup(path, {1, 2});
    ASSERT_TRUE(found.present);
    EXPECT_FALSE(found.tiles[0].tile);
    EXPECT_FALSE(found.tiles[0].unusable.empty());
    EXPECT_EQ(found.tiles[1].tile, sound);
    EXPECT_TRUE(found.tiles[1].unusable.empty());
  }
}

// Tables with the expected names but without the expected columns make read_chunks fail with a
// TileQuery error that quotes SQLite's "no such column", instead of answering none.
TEST(ChunkTables, TablesThatCannotBeQueriedFailClearly) {
  TempDir dir;
  const std::string path = dir.file("index.gpkg");
  write_index(path, {});
  run_sql(path,
          "CREATE TABLE quarrix_chunk_tiles (id INTEGER PRIMARY KEY, tile_fid INTEGER);"
          "CREATE TABLE quarrix_chunks (id INTEGER PRIMARY KEY);");
  auto reader = reader::TileIndexReader::open(path);
  ASSERT_TRUE(reader);
  auto found = reader->read_chunks(std::vector<std::int64_t>{1});
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().kind(), error::ErrorKind::TileQuery);
  EXPECT_NE(found.error().message().find("Cannot read the chunk bounds: no such column"),
            std::string::npos)
      << found.error().message();
}

// The text form is 32 lowercase hex digits, two per byte in order (bytes 0xF0, 0xE1 … 0x0F here).
// Parsing accepts uppercase and refuses empty, 31-digit, 33-digit or non-hex text.
TEST(ChunkIdentity, GuidTextRoundTrips) {
  std::array<std::uint8_t, 16> guid{};
  for (std::uint8_t i = 0; i < 16; ++i) guid[i] = static_cast<std::uint8_t>(0xF0 - i * 15);
  const std::string text = guid_text(guid);
  EXPECT_EQ(text, "f0e1d2c3b4a5968778695a4b3c2d1e0f");
  EXPECT_EQ(parse_guid(text), guid);
  EXPECT_EQ(parse_guid("F0E1D2C3B4A5968778695A4B3C2D1E0F"), guid);
  for (const char* bad :
       {"", "f0e1", "f0e1d2c3b4a5968778695a4b3c2d1e0", "g0e1d2c3b4a5968778695a4b3c2d1e0f",
        "f0e1d2c3b4a5968778695a4b3c2d1e0f0"}) {
    EXPECT_FALSE(parse_guid(bad)) << bad;
  }
}

// file_size and mtime_ns come from stat of the file, and point_count and guid come from the
// header.
TEST(ChunkIdentity, SizeAndTimeFromTheFileCountAndGuidFromTheHeader) {
  TempDir dir;
  const std::string path = dir.file("tile.las");
  std::ofstream(path, std::ios::binary) << std::string(1234, 'x');
  // utimensat takes the access time first and the modification time second; mtime_ns uses the
  // second, e.g. 1'700'000'000 s and 987'654'321 ns give 1'700'000'000'987'654'321.
  struct timespec times[2] = {{1'700'000'000, 123'456'789}, {1'700'000'000, 987'654'321}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  las::Header header;
  header.number_of_points = 42;
  header.guid[0] = 0xAB;
  header.guid[15] = 0x01;
  auto identity = identify(path, header);
  ASSERT_TRUE(identity) << identity.error().message();
  EXPECT_EQ(identity->file_size, 1234u);
  EXPECT_EQ(identity->mtime_ns, 1'700'000'000'987'654'321);
  EXPECT_EQ(identity->point_count, 42u);
  EXPECT_EQ(identity->guid, header.guid);

  // A missing file gives a PointCloudIO error whose message names the path.
  auto missing = identify(dir.file("gone.las"), header);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), error::ErrorKind::PointCloudIO);
  EXPECT_NE(missing.error().message().find("gone.las"), std::string::npos);
}

}  // namespace
}  // namespace quarrix_core::index::chunks
