// A small box (50 x 50 world units) inside one LAS 1.4 LAZ tile of point format 6 (layered
// chunks) of 1.1 M points: the extraction that decodes each chunk's X, Y and Z first and its
// other fields only when a point is kept, against the one that decodes every field of every
// chunk. The tiles are those of bench/real_data.py (its laz6 set: run that script once to build
// them); their folder is $QUARRIX_REAL_BENCH_DIR, default /tmp/quarrix-real-bench. Run for
// medians with e.g. --benchmark_repetitions=9 --benchmark_report_aggregates_only=true.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "geometry/bounding_box.hpp"
#include "pipeline/executor.hpp"

namespace {

namespace fs = std::filesystem;
using quarrix_core::geometry::BoundingBox;
using quarrix_core::pipeline::executor::ExtractionPipeline;
using quarrix_core::pipeline::executor::RunControl;

fs::path real_bench_root() {
  const char* dir = std::getenv("QUARRIX_REAL_BENCH_DIR");
  return dir != nullptr ? fs::path(dir) : fs::path("/tmp/quarrix-real-bench");
}

// bench/real_data.py's small box: inside its tile 16 (column 0, row 4 of 700-unit rows from the
// grid offset 500000, 4900000), away from the tile's edges.
BoundingBox small_box() {
  const double x0 = 500000.0 + 3000.0;
  const double y0 = 4900000.0 + 4 * 700.0 + 250.0;
  return BoundingBox{x0, x0 + 50.0, y0, y0 + 50.0, {}, {}};
}

void run(benchmark::State& state, bool coordinates_first) {
  const fs::path index = real_bench_root() / "laz6.gpkg";
  if (!fs::exists(index)) {
    state.SkipWithError("the laz6 set of bench/real_data.py is missing: run that script once");
    return;
  }
  const fs::path output = fs::temp_directory_path() / "quarrix-layered-bench.las";
  const auto pipeline = ExtractionPipeline::make(index.string(), output.string(), false);
  RunControl control;
  control.coordinates_first = coordinates_first;
  std::uint64_t points_read = 0;
  std::uint64_t points_written = 0;
  for (auto _ : state) {
    auto stats = pipeline.execute(small_box(), control);
    if (!stats) {
      state.SkipWithError(stats.error().message().c_str());
      return;
    }
    points_read += stats->points_read;
    points_written = stats->points_written;
  }
  fs::remove(output);
  state.SetItemsProcessed(static_cast<std::int64_t>(points_read));
  state.counters["points_written"] = static_cast<double>(points_written);
}

void BM_SmallBoxFormat6_CoordinatesFirst(benchmark::State& state) { run(state, true); }
void BM_SmallBoxFormat6_AllFields(benchmark::State& state) { run(state, false); }

BENCHMARK(BM_SmallBoxFormat6_CoordinatesFirst)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);
BENCHMARK(BM_SmallBoxFormat6_AllFields)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace
