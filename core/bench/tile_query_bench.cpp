// The tile query of a small window over a national-size index: 200 000 tiles of 1 km in a
// 500 x 400 grid, written by TileIndexWriter (with its R-tree), and a copy without the R-tree.
// Each iteration opens the index and runs read_tiles, as an extraction does. The indexes are
// written once into $QUARRIX_BENCH_DIR (default /tmp/quarrix-tile-query-bench) and reused.
//   core_bench --benchmark_filter=BM_TileQuery --benchmark_repetitions=9
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "geometry/bounding_box.hpp"
#include "geometry/cylinder.hpp"
#include "index/reader.hpp"
#include "index/writer.hpp"

namespace {

namespace fs = std::filesystem;
using quarrix_core::geometry::BoundingBox;
using quarrix_core::geometry::Rect;
using quarrix_core::geometry::cylinder::VerticalCylinder;
using quarrix_core::index::TileIndexReader;
using quarrix_core::index::TileIndexWriter;

// 500 * 400 = 200 000 tiles of 1000 x 1000 units each.
constexpr int kColumns = 500;
constexpr int kRows = 400;
constexpr double kTile = 1000.0;
constexpr double kOriginX = 300000.0;
constexpr double kOriginY = 4000000.0;
constexpr const char* kStamp = "complete-v1";

fs::path bench_root() {
  const char* dir = std::getenv("QUARRIX_BENCH_DIR");
  return dir != nullptr ? fs::path(dir) : fs::temp_directory_path() / "quarrix-tile-query-bench";
}

void write_index(const fs::path& path) {
  auto writer = TileIndexWriter::create(path.string(), {}, "tiles", true);
  if (!writer) throw std::runtime_error(writer.error().message());
  quarrix_core::index::writer::TileRow row;
  // Every row shares this metadata; only location and extent change per tile.
  row.srs = "EPSG:25832";
  row.point_count = 12'000'000;
  row.point_format = 6;
  row.las_version = "1.4";
  row.file_size = 90'000'000;
  row.mtime_ns = 1'700'000'000'000'000'000;
  for (int column = 0; column < kColumns; ++column) {
    for (int r = 0; r < kRows; ++r) {
      const double x = kOriginX + column * kTile;
      const double y = kOriginY + r * kTile;
      // Named after the tile's lower-left corner in thousands of units: column 0, row 0 is
      // "/data/national/300_4000.laz".
      row.location = fmt::format("/data/national/{}_{}.laz", static_cast<int>(x / 1000),
                                 static_cast<int>(y / 1000));
      // Neighbouring tiles abut: each tile's maximum equals the next one's minimum.
      row.extent = Rect{x, y, x + kTile, y + kTile};
      if (auto added = writer->add(row); !added) {
        throw std::runtime_error(added.error().message());
      }
    }
  }
  if (auto done = writer->commit(); !done) throw std::runtime_error(done.error().message());
}

// Turns the copy into an index without the R-tree: the extension's registration row and its table
// (GeoPackage names it rtree_<table>_<column>, here table tiles and column geom) are removed, then
// VACUUM rewrites the file.
void drop_rtree(const fs::path& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.string().c_str(), &db) != SQLITE_OK) {
    // sqlite3_open can hand back a handle even when it fails, so it is closed before throwing.
    sqlite3_close(db);
    throw std::runtime_error("cannot open " + path.string());
  }
  char* message = nullptr;
  const int rc =
      sqlite3_exec(db,
                   "DELETE FROM gpkg_extensions WHERE extension_name = 'gpkg_rtree_index';"
                   "DROP TABLE rtree_tiles_geom; VACUUM;",
                   nullptr, nullptr, &message);
  // The message is copied before sqlite3_free releases it; no message gives empty text.
  const std::string text = message != nullptr ? message : "";
  sqlite3_free(message);
  sqlite3_close(db);
  if (rc != SQLITE_OK) throw std::runtime_error(text);
}

struct Indexes {
  std::string with_rtree;
  std::string without_rtree;
};

const Indexes& indexes() {
  // A function-local static: the paths, and the indexes when missing, are made once per process,
  // by the first benchmark that asks.
  static const Indexes paths = [] {
    const fs::path root = bench_root();
    const fs::path stamp = root / kStamp;
    Indexes p{(root / "rtree.gpkg").string(), (root / "scan.gpkg").string()};
    // The stamp is written last, so a run stopped midway leaves no stamp and the next run builds
    // both indexes again; overwrite_existing lets the copy replace a leftover scan.gpkg.
    if (!fs::exists(stamp)) {
      fs::create_directories(root);
      write_index(p.with_rtree);
      fs::copy_file(p.with_rtree, p.without_rtree, fs::copy_options::overwrite_existing);
      drop_rtree(p.without_rtree);
      std::ofstream(stamp) << "done\n";
    }
    return p;
  }();
  return paths;
}

// A 50 x 50 m window near the middle of the grid (four tiles meet there: one tile is selected
// on each side of each shared edge).
const BoundingBox kWindow{kOriginX + 250 * kTile - 25,
                          kOriginX + 250 * kTile + 25,
                          kOriginY + 200 * kTile - 25,
                          kOriginY + 200 * kTile + 25,
                          std::nullopt,
                          std::nullopt};

// G is the query geometry, a BoundingBox or a VerticalCylinder here, passed straight to
// read_tiles.
template <class G>
void run_query(benchmark::State& state, const std::string& path, const G& geometry) {
  std::size_t tiles = 0;
  for (auto _ : state) {
    // Opening the index inside the loop puts its cost in every timing, as in an extraction.
    auto reader = TileIndexReader::open(path);
    if (!reader) {
      state.SkipWithError(reader.error().message().c_str());
      return;
    }
    auto result = reader->read_tiles(std::nullopt, geometry);
    if (!result) {
      state.SkipWithError(result.error().message().c_str());
      return;
    }
    // Each iteration overwrites the count; the counter reports the last one.
    tiles = result->size();
    benchmark::DoNotOptimize(result);
  }
  state.counters["tiles"] = static_cast<double>(tiles);
}

void BM_TileQuery_Rtree_Box(benchmark::State& state) {
  run_query(state, indexes().with_rtree, kWindow);
}
void BM_TileQuery_Scan_Box(benchmark::State& state) {
  run_query(state, indexes().without_rtree, kWindow);
}
void BM_TileQuery_Rtree_Cylinder(benchmark::State& state) {
  // The centre lies 400 units from the left and 500 from the bottom of the tile at column 123, row
  // 321, so a 40-unit radius stays inside that one tile.
  run_query(state, indexes().with_rtree,
            VerticalCylinder{kOriginX + 123.4 * kTile, kOriginY + 321.5 * kTile, 40.0});
}

BENCHMARK(BM_TileQuery_Rtree_Box)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TileQuery_Scan_Box)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TileQuery_Rtree_Cylinder)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
