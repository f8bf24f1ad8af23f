// The subcommands of the `quarrix` program. Each add_*_command registers its subcommand on the
// program's CLI11 App; the subcommand runs from its callback during App::parse.
//
// How a subcommand ends: by returning (exit status 0), by throwing CLI::RuntimeError(status) for
// a failure it has already reported on stderr, or by throwing UsageError for bad arguments found
// after parsing (main prints the message with the subcommand's usage and exits with 2, as for
// CLI11's own parse errors).
#pragma once

#include <string>
#include <utility>

#include <CLI/CLI.hpp>

namespace quarrix_cli {

// Exit statuses shared by every subcommand.
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitInterrupted = 130;  // 128 + SIGINT, as shells report it

class UsageError : public CLI::ParseError {
 public:
  explicit UsageError(std::string message)
      : CLI::ParseError("UsageError", std::move(message), kExitUsage) {}
};

// Makes `run` the subcommand's action: it returns the exit status, and a non-zero one ends the
// program with that status (what went wrong is reported by `run` itself).
template <class Run>
void on_run(CLI::App& command, Run run) {
  command.callback([run = std::move(run)] {
    if (const int status = run(); status != 0) throw CLI::RuntimeError(status);
  });
}

void add_extract_command(CLI::App& app);
void add_info_command(CLI::App& app);
void add_index_command(CLI::App& app);

}  // namespace quarrix_cli
