// TileIndexWriter and the index builder: what the writer writes reads back through
// TileIndexReader, the R-tree holds each row's extent, the GeoPackage metadata is in place, and
// nothing reaches the index path before commit. The builder over the shared lone-star tiles.
#include "index/writer.hpp"

#include <sqlite3.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gpkg_fixture.hpp"
#include "index/builder.hpp"
#include "index/gpkg_blob.hpp"
#include "index/reader.hpp"
#include "las/reader.hpp"

namespace quarrix_core::index::writer {
namespace {

namespace fs = std::filesystem;
using geometry::BoundingBox;
using geometry::Rect;
using testing::TempDir;

// Infinite bounds on both axes, with no z limits, so the box passes every tile, including the
// point at 0,0 and the negative extent.
constexpr double kInf = std::numeric_limits<double>::infinity();
const BoundingBox kEverything{-kInf, kInf, -kInf, kInf, std::nullopt, std::nullopt};

// Every row gets the same srs, counts, version, size and time, so rows differ only by location and
// extent. The metadata test reads these values back from fid 1.
TileRow row(const std::string& location, Rect extent) {
  TileRow r;
  r.location = location;
  r.extent = extent;
  r.srs = "EPSG:26917";
  r.point_count = 10;
  r.point_format = 1;
  r.las_version = "1.2";
  r.file_size = 1234;
  r.mtime_ns = 1'700'000'000'123'456'789;
  return r;
}

// Rows are not sorted by location (b, a, c), so a reader that sorted by path would fail the
// in-order test. The rows cover negative fractional bounds, coordinates of UTM size that a
// single-precision float cannot hold exactly, and a zero-extent point.
const std::vector<TileRow> kRows = {
    row("b/tile 1.laz", Rect{-10.5, -20.25, -0.125, 3.0}),
    row("a/tile-2.las", Rect{515368.60225, 4918341.0385, 515392.99975, 4918364.99975}),
    row("c/\xC3\xA9t\xC3\xA9.laz", Rect{0.0, 0.0, 0.0, 0.0}),  // one point, UTF-8 name
};

// srs_id 26917 is what gpkg_contents, gpkg_geometry_columns and the extra gpkg_spatial_ref_sys row
// are expected to carry below.
const SpatialRef kUtm17{26917, "NAD83 / UTM zone 17N", "EPSG", 26917, "undefined"};

// Rows of a query, each as strings, through a plain connection.
std::vector<std::vector<std::string>> query(const std::string& path, const std::string& sql) {
  // Opened read-only, so a check cannot change the index or create a file at a wrong path.
  sqlite3* raw = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, &sqlite3_close);
  sqlite3_stmt* stmt = nullptr;
  // On a failed prepare, stmt stays null: the loop below then yields no rows and
  // sqlite3_finalize(nullptr) does nothing, so the caller's comparison fails instead of crashing.
  EXPECT_EQ(sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &stmt, nullptr), SQLITE_OK)
      << sqlite3_errmsg(db.get()) << "\n"
      << sql;
  std::vector<std::vector<std::string>> rows;
  while (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
    std::vector<std::string> values;
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      // Every value is read through SQLite's text conversion: an integer mtime shows all its
      // digits, a REAL -5 shows as "-5.0", and SQL NULL becomes the string "NULL".
      const auto* text = sqlite3_column_text(stmt, i);
      values.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "NULL");
    }
    rows.push_back(std::move(values));
  }
  sqlite3_finalize(stmt);
  return rows;
}

// The query has no filter other than kEverything, so it returns every row in the reader's order.
// On failure it returns an empty vector, so callers' size checks fail rather than dereference an
// error.
std::vector<tile::TileInfo> read_back(const std::string& path) {
  auto reader = reader::TileIndexReader::open(path);
  EXPECT_TRUE(reader) << reader.error().message();
  auto tiles = reader->read_tiles(std::nullopt, kEverything);
  EXPECT_TRUE(tiles) << tiles.error().message();
  return tiles ? *tiles : std::vector<tile::TileInfo>{};
}

// A failed ASSERT here only leaves this helper, and the calling test goes on to its own checks,
// which then fail as well.
void write(const std::string& path, const std::vector<TileRow>& rows, bool replace = false) {
  auto writer = TileIndexWriter::create(path, kUtm17, kDefaultTable, replace);
  ASSERT_TRUE(writer) << writer.error().message();
  for (const auto& r : rows) ASSERT_TRUE(writer->add(r)) << r.location;
  auto done = writer->commit();
  ASSERT_TRUE(done) << done.error().message();
}

TEST(GpkgBlob, PolygonCarriesItsExtentInTheEnvelope) {
  for (const auto& r : kRows) {
    // Every extent, the single point included, encodes to a blob of the same size, and read_extent
    // must return the exact double extent, with no float rounding.
    const auto blob = gpkg_blob::encode_polygon(r.extent, 26917);
    EXPECT_EQ(blob.size(), 133u);
    EXPECT_EQ(blob[3], 0x03);
    EXPECT_FALSE(gpkg_blob::is_empty(blob));
    const auto extent = gpkg_blob::read_extent(blob);
    ASSERT_TRUE(extent);
    EXPECT_EQ(*extent, r.extent);
  }
}

// Rows come back in write order: b, a, c, the order of kRows, not sorted by location.
TEST(TileIndexWriter, ReaderReadsBackEveryRowInOrder) {
  TempDir dir;
  const std::string path = dir.file("tiles.gpkg");
  write(path, kRows);
  const auto tiles = read_back(path);
  ASSERT_EQ(tiles.size(), kRows.size());
  for (std::size_t i = 0; i < kRows.size(); ++i) {
    EXPECT_EQ(tiles[i].path, kRows[i].location);
    EXPECT_EQ(tiles[i].bounds, kRows[i].extent);
  }
  // Only the index is left in the folder: no temporary file, no journal.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(TileIndexWriter, GeoPackageMetadata) {
  TempDir dir;
  const std::string path = dir.file("tiles.gpkg");
  write(path, kRows);
  EXPECT_EQ(query(path, "PRAGMA application_id")[0][0], "1196444487");
  EXPECT_EQ(query(path, "PRAGMA user_version")[0][0], "10300");
  // The writer's own srs_id 26917 comes in addition to the three rows -1, 0 and 4326, sorted by
  // srs_id.
  EXPECT_EQ(query(path, "SELECT srs_id, organization FROM gpkg_spatial_ref_sys ORDER BY srs_id"),
            (std::vector<std::vector<std::string>>{
                {"-1", "NONE"}, {"0", "NONE"}, {"4326", "EPSG"}, {"26917", "EPSG"}}));
  // The contents extent is the union of all rows. min_x -10.5 and min_y -20.25 come from row 0,
  // and the maxima from row 1. The point at 0,0 lies inside and changes nothing.
  EXPECT_EQ(query(path,
                  "SELECT table_name, data_type, min_x, min_y, max_x, max_y, srs_id "
                  "FROM gpkg_contents"),
            (std::vector<std::vector<std::string>>{{"tiles", "features", "-10.5", "-20.25",
                                                    "515392.99975", "4918364.99975", "26917"}}));
  EXPECT_EQ(query(path,
                  "SELECT column_name, geometry_type_name, srs_id, z, m "
                  "FROM gpkg_geometry_columns WHERE table_name = 'tiles'"),
            (std::vector<std::vector<std::string>>{{"geom", "POLYGON", "26917", "0", "0"}}));
  EXPECT_EQ(
      query(path,
            "SELECT table_name, column_name, extension_name, scope "
            "FROM gpkg_extensions"),
      (std::vector<std::vector<std::string>>{{"tiles", "geom", "gpkg_rtree_index", "write-only"}}));
  // Six triggers named after the R-tree table keep it in step with the tiles table when the table
  // changes.
  EXPECT_EQ(query(path,
                  "SELECT count(*) FROM sqlite_master WHERE type = 'trigger' AND "
                  "name LIKE 'rtree_tiles_geom_%'")[0][0],
            "6");
  // The mtime keeps all 19 digits, 1700000000123456789, so it is stored as an integer and does not
  // pass through a double.
  EXPECT_EQ(query(path,
                  "SELECT location, srs, point_count, point_format, las_version, "
                  "file_size, mtime FROM tiles WHERE fid = 1"),
            (std::vector<std::vector<std::string>>{
                {"b/tile 1.laz", "EPSG:26917", "10", "1", "1.2", "1234", "1700000000123456789"}}));
}

// The R-tree stores 32-bit floats rounded outwards: each box holds the extent and lies within
// one float step of it.
void expect_rtree_holds(const std::string& path, const std::vector<TileRow>& rows) {
  // Boxes are matched to rows by position, so the R-tree ids must ascend in the same order the
  // rows were written.
  const auto boxes = query(path,
                           "SELECT id, minx, maxx, miny, maxy FROM rtree_tiles_geom "
                           "ORDER BY id");
  ASSERT_EQ(boxes.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Rect& e = rows[i].extent;
    const double minx = std::stod(boxes[i][1]), maxx = std::stod(boxes[i][2]);
    const double miny = std::stod(boxes[i][3]), maxy = std::stod(boxes[i][4]);
    // Containment: each stored box encloses the double extent, because the rounding goes outwards.
    EXPECT_LE(minx, e.min_x);
    EXPECT_GE(maxx, e.max_x);
    EXPECT_LE(miny, e.min_y);
    EXPECT_GE(maxy, e.max_y);
    // About one float step: 1.2e-7 of the magnitude, a little above 2^-23. For min_x 515368.60225
    // the allowance is about 0.062. The 1e-38 keeps the bound above zero for the coordinates at 0,
    // where the relative term is zero.
    EXPECT_LE(e.min_x - minx, std::fabs(e.min_x) * 1.2e-7 + 1e-38);
    EXPECT_LE(maxx - e.max_x, std::fabs(e.max_x) * 1.2e-7 + 1e-38);
    EXPECT_LE(e.min_y - miny, std::fabs(e.min_y) * 1.2e-7 + 1e-38);
    EXPECT_LE(maxy - e.max_y, std::fabs(e.max_y) * 1.2e-7 + 1e-38);
  }
}

TEST(TileIndexWriter, RtreeHoldsEachExtent) {
  TempDir dir;
  const std::string path = dir.file("tiles.gpkg");
  write(path, kRows);
  expect_rtree_holds(path, kRows);
}

TEST(TileIndexWriter, ExistingFileRefusedUnlessReplaced) {
  TempDir dir;
  const std::string path = dir.file("tiles.gpkg");
  { std::ofstream(path) << "keep me"; }
  // With replace false, a file that already exists is refused at create, before anything is
  // written.
  auto refused = TileIndexWriter::create(path, kUtm17, kDefaultTable, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), error::ErrorKind::OutputError);
  EXPECT_EQ(refused.error().message(), "Output file error: " + path + ": the file exists");
  {
    // Replaced only at commit: a writer dropped before leaves the old file and no other.
    auto writer = TileIndexWriter::create(path, kUtm17, kDefaultTable, true);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->add(kRows[0]));
  }
  // The old content survives, so replacing happens only at commit.
  std::ifstream in(path);
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "keep me");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  // With replace true and a commit, the text file becomes a readable index holding all three rows.
  write(path, kRows, true);
  EXPECT_EQ(read_back(path).size(), kRows.size());
}

TEST(TileIndexWriter, RefusedTableNames) {
  TempDir dir;
  // Refused names: empty, ones starting gpkg_, rtree_ in any case, or sqlite_, and one with a
  // double quote.
  for (const std::string table : {"", "gpkg_tiles", "RTREE_x", "sqlite_x", "a\"b"}) {
    auto writer = TileIndexWriter::create(dir.file("t.gpkg"), kUtm17, table, false);
    EXPECT_FALSE(writer) << table;
  }
  // A refused name creates no file at all.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 0);
}

TEST(TileIndexWriter, ChangedInPlaceWithItsRtree) {
  TempDir dir;
  const std::string path = dir.file("tiles.gpkg");
  write(path, kRows);
  auto writer = TileIndexWriter::open_existing(path);
  ASSERT_TRUE(writer) << writer.error().message();
  EXPECT_EQ(writer->spatial_ref().srs_id, 26917);
  // Stored tiles come back in write order, so index 1 is kRows[1], with its size and mtime intact.
  auto stored = writer->stored_tiles();
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 3u);
  EXPECT_EQ((*stored)[1].location, kRows[1].location);
  EXPECT_EQ((*stored)[1].file_size, 1234u);
  EXPECT_EQ((*stored)[1].mtime_ns, kRows[1].mtime_ns);

  // The expected list mirrors the edits: row 0 is replaced in place, row 2 is removed, and a new
  // row d is added at the end, read back last.
  std::vector<TileRow> expected = kRows;
  expected[0].extent = Rect{100, 200, 300, 400};
  expected[0].mtime_ns += 1;
  ASSERT_TRUE(writer->replace((*stored)[0].fid, expected[0]));
  ASSERT_TRUE(writer->remove((*stored)[2].fid));
  expected.pop_back();
  expected.push_back(row("d.laz", Rect{-5, -5, 5, 5}));
  ASSERT_TRUE(writer->add(expected.back()));
  ASSERT_TRUE(writer->commit());

  const auto tiles = read_back(path);
  ASSERT_EQ(tiles.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(tiles[i].bounds, expected[i].extent);
  // The tile query gives each row's fid, the one the writer reports.
  EXPECT_EQ(tiles[0].fid, (*stored)[0].fid);
  EXPECT_EQ(tiles[1].fid, (*stored)[1].fid);
  expect_rtree_holds(path, expected);
  // The contents extent is recomputed. min_x -5 now comes from d, since row 0 moved to 100..300
  // and the -10.5 row is gone. max_y 4918364.99975 is still row 1's.
  EXPECT_EQ(query(path, "SELECT min_x, max_y FROM gpkg_contents")[0],
            (std::vector<std::string>{"-5.0", "4918364.99975"}));
}

TEST(TileIndexWriter, UpdateRefusesForeignIndexes) {
  TempDir dir;
  const std::string path = dir.file("foreign.gpkg");
  // An index built by the test fixture, not by the writer, is refused for update.
  testing::GpkgWriter(path).metadata().feature_table("tiles").tile("tiles", "a.laz", 0, 1, 0, 1);
  auto writer = TileIndexWriter::open_existing(path);
  ASSERT_FALSE(writer);
  // A missing path fails as GeoPackageOpen and is not created as a side effect.
  auto missing = TileIndexWriter::open_existing(dir.file("missing.gpkg"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), error::ErrorKind::GeoPackageOpen);
  EXPECT_FALSE(fs::exists(dir.file("missing.gpkg")));
}

TEST(IndexBuilder, LoneStarTilesFromHeaders) {
  const std::string folder = std::string(QUARRIX_TESTDATA_DIR) + "/lone-star-split";
  // Skipped, not failed, where the shared data is absent.
  if (!fs::exists(folder)) GTEST_SKIP() << "shared test data not found at " << folder;
  TempDir dir;
  builder::BuildOptions options;
  options.inputs = {folder};
  options.index_path = dir.file("lone-star.gpkg");
  auto report = builder::build_index(options);
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(report->added, 4u);
  EXPECT_TRUE(report->skipped.empty());
  const auto tiles = read_back(options.index_path);
  ASSERT_EQ(tiles.size(), 4u);
  // Expected bounds in the order of split-1 to split-4, the order in which the builder adds them.
  const Rect expected[] = {{515393.0, 4918340.364, 515400.00175, 4918364.99975},
                           {515368.60225, 4918341.0385, 515392.99975, 4918364.99975},
                           {515393.0, 4918365.0, 515401.043, 4918379.74375},
                           {515378.12025, 4918365.0, 515392.99975, 4918381.12375}};
  for (std::size_t i = 0; i < 4; ++i) {
    // Paths are stored absolute and lexically normalised, not as they were given.
    EXPECT_EQ(
        tiles[i].path,
        (fs::absolute(folder) / fmt::format("split-{}.laz", i + 1)).lexically_normal().string());
    EXPECT_EQ(tiles[i].bounds, expected[i]);
  }
  // A second build without overwrite is refused and changes nothing.
  auto again = builder::build_index(options);
  // The first build's index blocks the second, which fails as IndexExists.
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, builder::BuildError::Kind::IndexExists);
}

// The observer hears of every tile of each stage, on the calling thread only, with figures that
// never go down and end at the totals: the points are counted where they are decoded (the first
// stage with exact extents, the chunk stage otherwise; exact extents give the chunk bounds too).
TEST(IndexBuilder, ProgressOfEachStageOnTheCallingThread) {
  const std::string folder = std::string(QUARRIX_TESTDATA_DIR) + "/lone-star-split";
  if (!fs::exists(folder)) GTEST_SKIP() << "shared test data not found at " << folder;
  using Stage = builder::BuildProgress::Stage;
  // Total points from the headers of every file in the folder. This is the figure that a stage
  // decoding every point must reach.
  std::uint64_t points = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    auto header = las::Reader::read_header(entry.path().string());
    ASSERT_TRUE(header) << header.error().message();
    points += header->number_of_points;
  }
  struct Case {
    bool exact;
    bool chunks;
    std::vector<Stage> stages;
    std::vector<std::uint64_t> points_read;  // at the end of each stage
    // A largest part of 0 makes every chunk too large, which forces the in-order reading the last
    // two cases cover.
    std::uint64_t largest_part_bytes = las::kLargestPartBytes;
  };
  const Case cases[] = {
      {false, false, {Stage::Tiles}, {0}},
      {true, false, {Stage::Tiles}, {points}},
      {false, true, {Stage::Tiles, Stage::ChunkBounds}, {0, points}},
      {true, true, {Stage::Tiles, Stage::ChunkBounds}, {points, 0}},
      // Every tile's chunks read in order.
      {false, true, {Stage::Tiles, Stage::ChunkBounds}, {0, points}, 0},
      {true, true, {Stage::Tiles, Stage::ChunkBounds}, {points, 0}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(
        fmt::format("exact {} chunks {} largest part {}", c.exact, c.chunks, c.largest_part_bytes));
    TempDir dir;
    builder::BuildOptions options;
    options.inputs = {folder};
    options.index_path = dir.file("lone-star.gpkg");
    options.exact = c.exact;
    options.chunks = c.chunks;
    options.largest_part_bytes = c.largest_part_bytes;
    std::vector<builder::BuildProgress> calls;
    bool other_thread = false;
    const auto caller = std::this_thread::get_id();
    options.observer = [&](const builder::BuildProgress& progress) {
      // This latches true once any call comes from a thread other than the test's own.
      other_thread = other_thread || std::this_thread::get_id() != caller;
      calls.push_back(progress);
    };
    auto report = builder::build_index(options);
    ASSERT_TRUE(report) << report.error().message;
    EXPECT_FALSE(other_thread);
    ASSERT_FALSE(calls.empty());
    std::vector<Stage> stages;
    std::vector<std::uint64_t> ends;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      const builder::BuildProgress& now = calls[i];
      EXPECT_EQ(now.tiles_total, 4u);
      EXPECT_LE(now.tiles_done, now.tiles_total);
      // A stage change must start at zero tiles and zero points. Within a stage, both figures may
      // only grow.
      if (stages.empty() || stages.back() != now.stage) {
        EXPECT_EQ(now.tiles_done, 0u);  // a stage starts from nothing
        EXPECT_EQ(now.points_read, 0u);
        stages.push_back(now.stage);
        ends.push_back(0);
      } else {
        EXPECT_GE(now.tiles_done, calls[i - 1].tiles_done);
        EXPECT_GE(now.points_read, calls[i - 1].points_read);
      }
      // The last call of a stage must report every tile done, and its points_read is that stage's
      // end figure.
      const bool last_of_stage = i + 1 == calls.size() || calls[i + 1].stage != now.stage;
      if (last_of_stage) {
        EXPECT_EQ(now.tiles_done, now.tiles_total);
        ends.back() = now.points_read;
      }
    }
    EXPECT_EQ(stages, c.stages);
    EXPECT_EQ(ends, c.points_read);
  }
}

// A tile whose chunks are too large to hold one at a time is decoded in order instead, block by
// block through a window of the file: the bounds stored are the same, whether they are computed
// with exact extents (while the tiles are scanned) or after (on every core), on a new index or
// an update of one.
TEST(IndexBuilder, ChunkBoundsOfTilesReadInOrderAreTheSame) {
  const std::string folder = std::string(QUARRIX_TESTDATA_DIR) + "/lone-star-split";
  const std::string whole = std::string(QUARRIX_TESTDATA_DIR) + "/lone-star.laz";
  if (!fs::exists(folder)) GTEST_SKIP() << "shared test data not found at " << folder;
  // This shadows the file's kRows. The rows are ordered by location and chunk, so two indexes
  // compare equal whatever fids they gave the tiles.
  const std::string kRows =
      "SELECT t.location, c.chunk, c.first_point, c.point_count, c.byte_offset, c.byte_count, "
      "c.min_x, c.min_y, c.min_z, c.max_x, c.max_y, c.max_z FROM quarrix_chunks c "
      "JOIN tiles t ON t.fid = c.tile_fid ORDER BY t.location, c.chunk";
  for (const bool exact : {false, true}) {
    for (const bool update : {false, true}) {
      SCOPED_TRACE(fmt::format("exact {}, update {}", exact, update));
      std::vector<std::vector<std::vector<std::string>>> rows;
      // The same inputs are built twice: once with normal chunk reading, once with 0, which forces
      // in-order decoding. The two row sets must match.
      for (const std::uint64_t largest : {las::kLargestPartBytes, std::uint64_t{0}}) {
        TempDir dir;
        builder::BuildOptions options;
        // The folder's four tiles plus the whole file make five tiles, hence chunked_tiles of 5.
        options.inputs = {folder, whole};
        options.index_path = dir.file("tiles.gpkg");
        options.exact = exact;
        options.chunks = true;
        options.largest_part_bytes = largest;
        if (update) {
          // Rows without chunk bounds first: the update computes them.
          options.chunks = false;
          ASSERT_TRUE(builder::build_index(options));
          options.chunks = true;
          options.existing = builder::ExistingIndex::Update;
        }
        auto report = builder::build_index(options);
        ASSERT_TRUE(report) << report.error().message;
        EXPECT_EQ(report->chunked_tiles, 5u);
        EXPECT_TRUE(report->unchunked.empty());
        rows.push_back(query(options.index_path, kRows));
      }
      // More than five chunk rows shows that at least one tile was split into several chunks.
      EXPECT_GT(rows[0].size(), 5u);
      EXPECT_EQ(rows[1], rows[0]);
    }
  }
}

TEST(IndexBuilder, SrsOption) {
  const auto epsg = builder::parse_srs("EPSG:26917");
  ASSERT_TRUE(epsg);
  // An EPSG code gives srs_id and organisation id both 26917, with the code text as the name.
  EXPECT_EQ(builder::spatial_ref(*epsg),
            (SpatialRef{26917, "EPSG:26917", "EPSG", 26917, "undefined"}));
  const auto wkt = builder::parse_srs("LOCAL_CS[\"site grid\",UNIT[\"metre\",1]]");
  ASSERT_TRUE(wkt);
  // A WKT definition gets srs_id 100000 and takes its name from the quoted LOCAL_CS name. No SRS
  // at all maps to -1.
  EXPECT_EQ(builder::spatial_ref(*wkt).srs_id, 100000);
  EXPECT_EQ(builder::spatial_ref(*wkt).name, "site grid");
  EXPECT_EQ(builder::spatial_ref(std::nullopt).srs_id, -1);
  // Refused: an empty code, a code that is not a number, code 0, and a name of a file that does
  // not exist.
  for (const char* bad : {"EPSG:", "EPSG:x1", "EPSG:0", "no-such-file.wkt"}) {
    EXPECT_FALSE(builder::parse_srs(bad)) << bad;
  }
}

}  // namespace
}  // namespace quarrix_core::index::writer
