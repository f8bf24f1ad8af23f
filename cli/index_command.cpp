// `quarrix index TILE_OR_FOLDER... -o INDEX`: builds (or updates) the GeoPackage tile index of a
// set of LAS/LAZ tiles. The work is the core's index builder; this file parses and prints.
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "commands.hpp"
#include "index/builder.hpp"
#include "interrupt.hpp"
#include "progress.hpp"

namespace quarrix_cli {

namespace {

namespace builder = quarrix_core::index::builder;

// Filled by CLI11. run_index copies it into the builder's BuildOptions.
struct IndexArguments {
  std::vector<std::string> inputs;
  std::string output;
  std::string srs;
  // The writer's default table name, which --table shows in the help through capture_default_str.
  std::string table = quarrix_core::index::writer::kDefaultTable;
  bool exact = false;
  bool chunks = false;
  bool relative = false;
  bool overwrite = false;
  bool update = false;
  bool strict = false;
  bool quiet = false;
};

// For example, plural(1, "tile", "tiles") gives "1 tile", and 0 or 2 give "0 tiles" or "2 tiles".
std::string plural(std::size_t n, const char* one, const char* many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

void run_index(const IndexArguments& args) {
  builder::BuildOptions options;
  options.inputs = args.inputs;
  options.index_path = args.output;
  options.table = args.table;
  options.exact = args.exact;
  options.chunks = args.chunks;
  options.relative = args.relative;
  // --overwrite and --update cannot both be given (see excludes below). With neither, an existing
  // index is refused; the IndexExists hint below names both flags.
  options.existing = args.update      ? builder::ExistingIndex::Update
                     : args.overwrite ? builder::ExistingIndex::Overwrite
                                      : builder::ExistingIndex::Refuse;
  // An empty --srs leaves options.srs unset. A value that parse_srs rejects is a usage error,
  // which exits with 2.
  if (!args.srs.empty()) {
    auto crs = builder::parse_srs(args.srs);
    if (!crs) throw UsageError(fmt::format("--srs: {}", crs.error()));
    options.srs = std::move(*crs);
  }

  // Used on both the failure and the success path, so files left out are listed in either case.
  const auto warn = [](const std::vector<builder::SkippedFile>& skipped) {
    for (const auto& file : skipped) {
      std::cerr << "quarrix index: warning: left out " << file.path << ": " << file.reason << "\n";
    }
  };
  options.cancel = &g_interrupted;
  ProgressDisplay display(stderr, progress_wanted(args.quiet));
  options.observer = [&](const builder::BuildProgress& progress) { display.update(progress); };
  // An immediately invoked lambda, so the InterruptHandler lives only while build_index runs and
  // is gone before anything is printed.
  auto report = [&] {
    const InterruptHandler interrupt_handler;
    return builder::build_index(options);
  }();
  display.finish();
  // A cancelled build exits with 130 and prints only the message; the files skipped up to that
  // point are not listed.
  if (!report && report.error().kind == builder::BuildError::Kind::Cancelled) {
    std::cerr << "quarrix index: " << report.error().message << "\n";
    throw CLI::RuntimeError(kExitInterrupted);
  }
  if (!report) {
    warn(report.error().skipped);
    std::string hint;
    // Only these two kinds have a hint, which points at the flag that resolves the error. Any
    // other error prints its message alone.
    switch (report.error().kind) {
      case builder::BuildError::Kind::IndexExists:
        hint = " (--overwrite replaces it, --update refreshes it)";
        break;
      case builder::BuildError::Kind::MixedCrs:
        hint = " (--srs sets one for all)";
        break;
      default:
        break;
    }
    std::cerr << "quarrix index: error: " << report.error().message << hint << "\n";
    throw CLI::RuntimeError(kExitFailure);
  }
  warn(report->skipped);
  // A failed chunk computation is a warning and prints even under --quiet. A tile that merely has
  // no chunk bounds is a note, which --quiet hides.
  for (const auto& tile : report->unchunked) {
    if (tile.failed) {
      std::cerr << "quarrix index: warning: no chunk bounds for " << tile.path << ": "
                << tile.reason << "\n";
    } else if (!args.quiet) {
      std::cerr << "quarrix index: note: no chunk bounds for " << tile.path << ": " << tile.reason
                << "; it is read whole\n";
    }
  }
  if (!args.quiet) {
    // Removed rows are not counted, since they are no longer in the index. For example, 3 added, 2
    // updated and 5 unchanged give "Indexed 10 tiles".
    const std::size_t rows = report->added + report->updated + report->unchanged;
    std::string counts = fmt::format("{} added", report->added);
    // Without --update, only the added count is shown.
    if (args.update) {
      counts += fmt::format(", {} updated, {} unchanged, {} removed", report->updated,
                            report->unchanged, report->removed);
    }
    std::cerr << fmt::format("Indexed {} in {} ({}; CRS {})", plural(rows, "tile", "tiles"),
                             args.output, counts, report->srs.name);
    if (!report->skipped.empty()) {
      std::cerr << "; " << plural(report->skipped.size(), "file", "files") << " left out";
    }
    std::cerr << "\n";
    // The chunk summary appears only with --chunks, and only without --quiet.
    if (args.chunks) {
      std::string kept;
      if (report->chunks_kept > 0) {
        kept = fmt::format(", kept for {}",
                           plural(report->chunks_kept, "unchanged tile", "unchanged tiles"));
      }
      std::string without;
      if (!report->unchunked.empty()) {
        without = fmt::format("; {} without (read whole)",
                              plural(report->unchunked.size(), "tile", "tiles"));
      }
      std::cerr << fmt::format("Chunk bounds: computed for {} ({}){}{}\n",
                               plural(report->chunked_tiles, "tile", "tiles"),
                               plural(report->chunked_parts, "part", "parts"), kept, without);
    }
  }
  // Checked after everything is printed, so --strict changes only the exit status: it turns a
  // successful build that left files out into status 1.
  if (args.strict && !report->skipped.empty()) throw CLI::RuntimeError(kExitFailure);
}

}  // namespace

void add_index_command(CLI::App& app) {
  auto args = std::make_shared<IndexArguments>();
  CLI::App* command = app.add_subcommand(
      "index",
      "Build the GeoPackage tile index of LAS/LAZ tiles (files, or folders searched recursively).\n"
      "Only the headers are read (unless --exact or --chunks); one row per readable tile, in\n"
      "sorted path order.\n\n"
      "Examples:\n"
      "  quarrix index tiles/ -o tiles.gpkg\n"
      "  quarrix index tiles/ -o tiles.gpkg --chunks");
  command->add_option("TILE_OR_FOLDER", args->inputs, "LAS/LAZ tiles or folders of tiles")
      ->required();
  command->add_option("-o,--output", args->output, "The index to write (a GeoPackage)")->required();
  command->add_flag("--exact", args->exact,
                    "Take each extent from the decoded points instead of the header bounds");
  command->add_flag("--chunks", args->chunks,
                    "Also decode every tile and store the box of each of its chunks (LAZ) or "
                    "blocks of records (LAS), so that small windows read only what they meet");
  command->add_option("--srs", args->srs,
                      "The CRS of every tile, overriding the files: EPSG:<code> or a WKT file");
  command->add_flag("--relative", args->relative,
                    "Store the paths as given instead of absolute paths");
  auto* overwrite = command->add_flag("--overwrite", args->overwrite, "Replace an existing index");
  auto* update = command->add_flag(
      "--update", args->update,
      "Add new tiles to an existing index, refresh changed ones (size or modification time) and "
      "remove the rows of tiles whose file is gone");
  // CLI11 rejects giving both flags as a parse error, before run_index runs.
  overwrite->excludes(update);
  command->add_option("--table", args->table, "Name of the feature table")->capture_default_str();
  command->add_flag("--strict", args->strict, "Exit with status 1 when any file was left out");
  command->add_flag("-q,--quiet", args->quiet, "Print only warnings and errors");
  // Set as a plain callback rather than through on_run, because run_index throws its exit statuses
  // itself.
  command->callback([args] { run_index(*args); });
}

}  // namespace quarrix_cli
