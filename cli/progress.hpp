// The progress line of a running extraction or index build on a terminal: tiles done of total,
// points read (and kept), the read rate and the time left, redrawn in place at most ten times a
// second.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <variant>

#include "index/builder.hpp"
#include "pipeline/executor.hpp"

namespace quarrix_cli {

// The text of the progress line for `progress` after `elapsed`: pure, for tests and the display.
[[nodiscard]] std::string progress_text(const quarrix_core::pipeline::executor::Progress& progress,
                                        std::chrono::steady_clock::duration elapsed);
// The same for an index build, `elapsed` since its stage started.
[[nodiscard]] std::string progress_text(const quarrix_core::index::builder::BuildProgress& progress,
                                        std::chrono::steady_clock::duration elapsed);

// Whether to show a progress line on stderr: for people watching a terminal, never for logs and
// pipes, and not with --quiet.
[[nodiscard]] bool progress_wanted(bool quiet);

// Draws on `stream` (a terminal) when enabled; does nothing at all otherwise. One thread.
class ProgressDisplay {
 public:
  ProgressDisplay(std::FILE* stream, bool enabled);
  ~ProgressDisplay();
  ProgressDisplay(const ProgressDisplay&) = delete;
  ProgressDisplay& operator=(const ProgressDisplay&) = delete;

  // Takes a new snapshot; redraws when the last drawing is 100 ms old or more.
  void update(const quarrix_core::pipeline::executor::Progress& progress);
  void update(const quarrix_core::index::builder::BuildProgress& progress);
  // Prints one whole line (a warning) above the progress line, which is drawn again below it.
  void print_line(std::string_view line);
  // Clears the progress line so that what follows starts on a clean line.
  void finish();

 private:
  void redraw_due();
  void draw();
  void clear();

  std::FILE* stream_;
  bool enabled_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point start_;  // of the work, or of the build's stage
  std::chrono::steady_clock::time_point last_draw_;
  std::variant<std::monostate, quarrix_core::pipeline::executor::Progress,
               quarrix_core::index::builder::BuildProgress>
      last_;
};

}  // namespace quarrix_cli
