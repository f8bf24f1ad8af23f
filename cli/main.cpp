// The `quarrix` program: subcommands to build a tile index, cut a region out of the indexed tiles
// and inspect LAS/LAZ files. Data goes to stdout; messages, warnings and progress to stderr.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "commands.hpp"
#include "version.hpp"

namespace {

// The deepest subcommand the parse reached: its usage is the one to show with an error.
const CLI::App* failing_command(const CLI::App& app) {
  const CLI::App* command = &app;
  for (bool deeper = true; deeper;) {
    deeper = false;
    for (const CLI::App* sub : command->get_subcommands()) {
      command = sub;
      deeper = true;
      break;
    }
  }
  return command;
}

std::string command_path(const CLI::App* command) {
  std::string path = command->get_name();
  for (const CLI::App* parent = command->get_parent(); parent != nullptr;
       parent = parent->get_parent()) {
    path = parent->get_name() + " " + path;
  }
  return path;
}

// CLI11 takes a value for an option only when it does not look like one; "-5" and "-1.5" pass,
// but "-.5", "-inf" and "-nan" would be read as short options. Each argument that is wholly a
// negative number not led by a digit is rewritten to a digit-led spelling of the same value
// ("-0.5", "-1e99999", "nan") so that negative coordinates and angles are always values.
std::vector<std::string> with_digit_led_numbers(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  for (std::string& arg : args) {
    if (arg == "--") break;
    if (arg.size() < 2 || arg[0] != '-' || (arg[1] >= '0' && arg[1] <= '9')) continue;
    char* end = nullptr;
    const double value = std::strtod(arg.c_str(), &end);
    if (end != arg.c_str() + arg.size()) continue;
    if (std::isnan(value)) {
      arg = "nan";
    } else if (std::isinf(value)) {
      arg = "-1e99999";
    } else if (arg[1] == '.') {
      arg.insert(1, "0");
    }
  }
  return args;
}

int run(int argc, char** argv) {
  CLI::App app{
      "Cut regions out of tiled LAS/LAZ point clouds indexed by a GeoPackage.\n\n"
      "Example:\n"
      "  quarrix extract tiles.gpkg plot.laz --circle 515385 4918360 15",
      "quarrix"};
  app.set_version_flag("--version", std::string("quarrix ") + quarrix_core::kVersion);
  app.require_subcommand(1);
  quarrix_cli::add_index_command(app);
  quarrix_cli::add_extract_command(app);
  quarrix_cli::add_info_command(app);
  try {
    std::vector<std::string> args = with_digit_led_numbers(argc, argv);
    // CLI11 takes the arguments in reverse order, without the program name.
    args.erase(args.begin());
    std::reverse(args.begin(), args.end());
    app.parse(args);
  } catch (const CLI::Success& e) {  // --help, --version
    return app.exit(e);
  } catch (const CLI::RuntimeError& e) {  // a failure the subcommand has reported
    return e.get_exit_code();
  } catch (const CLI::ParseError& e) {
    const CLI::App* command = failing_command(app);
    const std::string path = command_path(command);
    std::cerr << path << ": error: " << e.what() << "\n"
              << CLI::Formatter().make_usage(command, path) << "Run '" << path
              << " --help' for more information.\n";
    return quarrix_cli::kExitUsage;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    std::fputs("quarrix: out of memory\n", stderr);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quarrix: internal error: %s\n", e.what());
  }
  return quarrix_cli::kExitFailure;
}
