// `quarrix extract INDEX OUTPUT --box|--circle|--frustum ...`: the extraction quarrix.extract
// runs, with a progress line and the skipped tiles on stderr, the statistics on stdout (or as
// JSON), and Ctrl-C as a clean cancellation.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "commands.hpp"
#include "geometry/bounding_box.hpp"
#include "geometry/cylinder.hpp"
#include "geometry/frustum.hpp"
#include "interrupt.hpp"
#include "las/log.hpp"
#include "pipeline/executor.hpp"
#include "progress.hpp"

namespace quarrix_cli {
namespace {

namespace executor = quarrix_core::pipeline::executor;
namespace geometry = quarrix_core::geometry;

using Geometry = std::variant<geometry::BoundingBox, geometry::cylinder::VerticalCylinder,
                              geometry::frustum::Frustum>;

// Filled by CLI11 during parsing. Only the vector of the geometry that was given has values; the
// other two stay empty, and geometry_of relies on that.
struct ExtractOptions {
  std::string index_path;
  std::string output_path;
  std::vector<double> box;
  std::vector<double> circle;
  std::vector<double> frustum;
  bool quiet = false;
  bool json = false;
};

// The pipeline's record for an extraction that kept nothing; the command says it in its own words.
constexpr std::string_view kNothingToWriteRecord = "No points to write!";

// The geometry the options describe, through the same checks as the Python classes.
Geometry geometry_of(const CLI::App& command, const ExtractOptions& options) {
  std::size_t given = 0;
  // Counts which geometry options appeared, not how often each did. So --box and --circle together
  // give 2 and fail here, while --box given twice still gives 1 and is caught by the size check
  // further down.
  for (const char* name : {"--box", "--circle", "--frustum"}) {
    if (command.count(name) != 0) ++given;
  }
  if (given != 1) {
    throw UsageError(given == 0 ? "a geometry is required: --box, --circle or --frustum"
                                : "give only one geometry: --box, --circle or --frustum");
  }
  // The make_* functions return a value or an error message. An error becomes a UsageError, so
  // main prints it with the usage text and exits with 2, the same as for a bad option.
  auto checked = [](auto made) {
    if (!made) throw UsageError(made.error());
    return Geometry(std::move(*made));
  };
  // Exactly one option was given, so the first non-empty vector names it. --frustum is the only
  // case left for the code after the two ifs.
  if (!options.box.empty()) {
    const auto& v = options.box;
    // CLI11 takes 4 to 6 values, and more when --box is repeated.
    if (v.size() != 4 && v.size() != 6) {
      throw UsageError(fmt::format(
          "--box takes 4 values (MIN_X MAX_X MIN_Y MAX_Y) or 6 (and MIN_Z MAX_Z), got {}",
          v.size()));
    }
    // With 4 values both stay empty, and make_box gets a box with no z bounds (the help calls it
    // 2D).
    std::optional<double> min_z;
    std::optional<double> max_z;
    if (v.size() == 6) {
      min_z = v[4];
      max_z = v[5];
    }
    return checked(geometry::make_box(v[0], v[1], v[2], v[3], min_z, max_z));
  }
  if (!options.circle.empty()) {
    const auto& v = options.circle;
    if (v.size() != 3) throw UsageError("--circle takes 3 values (X Y RADIUS) once");
    return checked(geometry::cylinder::make_cylinder(v[0], v[1], v[2]));
  }
  const auto& v = options.frustum;
  // Repeating --frustum gives 18 values and fails here, since CLI11 appends the values of each
  // occurrence.
  if (v.size() != 9) throw UsageError("--frustum takes 9 values once");
  return checked(
      geometry::frustum::make_frustum(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8]));
}

// Whole seconds plus the sub-second part. For example, 2 s and 500000000 ns give 2.5.
double seconds_of(const executor::ExtractionStats& stats) {
  // As the Python statistics give it.
  return static_cast<double>(stats.seconds()) + static_cast<double>(stats.subsec_nanos()) / 1e9;
}

void report(const ExtractOptions& options, const executor::ExtractionStats& stats,
            std::uint64_t tiles_skipped) {
  // Zero written points is the case the no-point message reports; the JSON "output" is then null.
  const bool written = stats.points_written != 0;
  if (options.json) {
    nlohmann::ordered_json out;
    out["tiles_processed"] = stats.tiles_processed;
    out["tiles_skipped"] = tiles_skipped;
    out["points_read"] = stats.points_read;
    out["points_written"] = stats.points_written;
    out["elapsed_time"] = seconds_of(stats);
    out["output"] = written ? nlohmann::ordered_json(options.output_path) : nullptr;
    // A path that is not UTF-8 is shown with U+FFFD in place of its stray bytes.
    fmt::print("{}\n", out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  }
  // --quiet silences only the human-readable lines; the JSON object above has already been
  // printed.
  if (options.quiet) return;
  // With --json, stdout carries nothing but the JSON, so any text goes to stderr. The success line
  // is left out there because the JSON already holds its numbers; the no-point line is not.
  std::FILE* stream = options.json ? stderr : stdout;
  if (written) {
    if (!options.json) {
      fmt::print(stream, "Extracted {} of {} points from {} tiles in {:.2f} s: {}\n",
                 stats.points_written, stats.points_read, stats.tiles_processed, seconds_of(stats),
                 options.output_path);
    }
  } else {
    fmt::print(stream,
               "No point lies inside the geometry ({} points read from {} tiles): {} was "
               "not written.\n",
               stats.points_read, stats.tiles_processed, options.output_path);
  }
}

int run_extract(const CLI::App& command, const ExtractOptions& options) {
  const Geometry geometry = geometry_of(command, options);
  ProgressDisplay display(stderr, progress_wanted(options.quiet));
  // Counted by the records callback and passed to report(), so a skipped tile shows in the
  // statistics even under --quiet.
  std::uint64_t tiles_skipped = 0;
  // The pipeline hands its records over on this thread, tile by tile in tile order.
  auto records = [&](las::log::Level level, std::string_view message) {
    // Only warnings count as skipped tiles. The nothing-to-write record is the exception, because
    // report() says that in its own words.
    if (level != las::log::Level::Warn || message == kNothingToWriteRecord) return;
    ++tiles_skipped;
    // Goes through the display, which also draws the progress line on stderr.
    if (!options.quiet) display.print_line(fmt::format("warning: skipped tile: {}", message));
  };
  const executor::ExtractionPipeline pipeline =
      executor::ExtractionPipeline::make(options.index_path, options.output_path, false, records);
  executor::RunControl control;
  control.observer = [&](const executor::Progress& progress) { display.update(progress); };
  // Cancellation uses the same flag that interrupt.hpp declares for Ctrl-C.
  control.cancel = &g_interrupted;

  // Constructed just before execution, and kept until run_extract returns.
  const InterruptHandler interrupt_handler;
  // std::visit calls the execute overload that matches the geometry alternative held in the
  // variant.
  auto stats = std::visit([&](const auto& g) { return pipeline.execute(g, control); }, geometry);
  // Called before any message below is printed.
  display.finish();
  if (!stats) {
    // Cancellation exits with 130, as shells report Ctrl-C; any other failure exits with 1. Both
    // print to stderr, and neither prints statistics.
    if (stats.error().kind() == quarrix_core::error::ErrorKind::Cancelled) {
      fmt::print(stderr, "{}: interrupted, no output written\n", stats.error().message());
      return kExitInterrupted;
    }
    fmt::print(stderr, "Extraction failed: {}\n", stats.error().message());
    return kExitFailure;
  }
  report(options, *stats, tiles_skipped);
  return 0;
}

}  // namespace

void add_extract_command(CLI::App& app) {
  // Shared so the option storage outlives this function: CLI11 writes into these fields during
  // parsing, and the callback reads them later.
  auto options = std::make_shared<ExtractOptions>();
  CLI::App* command = app.add_subcommand(
      "extract",
      "Write the points of the indexed tiles that lie inside a geometry to one LAS/LAZ file.\n\n"
      "Examples:\n"
      "  quarrix extract tiles.gpkg block.laz --box 515370 515400 4918345 4918375\n"
      "  quarrix extract tiles.gpkg plot.las --circle 515385 4918360 15\n"
      "  quarrix extract tiles.gpkg view.laz --frustum 515385 4918360 12 350 -10 20 30 2 40\n\n"
      "The output is LAZ when its name ends in .laz (any case), LAS otherwise. Angles are in\n"
      "degrees: azimuths clockwise from north, elevations above the horizon. Bounds are\n"
      "inclusive. Tiles that cannot be read are skipped with a warning.");
  command->add_option("INDEX", options->index_path, "GeoPackage tile index")->required();
  command->add_option("OUTPUT", options->output_path, "Output LAS/LAZ file")->required();
  command->add_option("--box", options->box, "Axis-aligned box, 2D or bounded in z")
      ->expected(4, 6)
      ->type_name("MIN_X MAX_X MIN_Y MAX_Y [MIN_Z MAX_Z]");
  command->add_option("--circle", options->circle, "Vertical cylinder of unlimited height")
      ->expected(3)
      ->type_name("X Y RADIUS");
  command
      ->add_option("--frustum", options->frustum,
                   "What an observer at X Y Z sees between two corners (azimuth, elevation) "
                   "and two distances")
      ->expected(9)
      ->type_name("X Y Z AZIMUTH1 ELEVATION1 AZIMUTH2 ELEVATION2 MIN_DISTANCE MAX_DISTANCE");
  command->add_flag("-q,--quiet", options->quiet, "Show only errors");
  command->add_flag("--json", options->json, "Print the statistics as one JSON object on stdout");
  // The callback also captures the subcommand, because geometry_of asks it which geometry options
  // were given.
  on_run(*command, [command, options] { return run_extract(*command, *options); });
}

}  // namespace quarrix_cli
