// The progress line, drawn with a carriage return and the erase-to-end-of-line sequence.
#include "progress.hpp"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <type_traits>

#include <fmt/format.h>

namespace quarrix_cli {
namespace {

// Updates closer together than this only store their snapshot, so the line is redrawn at most
// about ten times a second.
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);

// 1234 -> "1234", 123456 -> "123.5k", 12345678 -> "12.3M".
std::string count_text(double value) {
  // Each band switches at its lower bound: 9999 gives "9999", 10000 gives "10.0k", 2.5e9 gives
  // "2.50G".
  if (value < 1e4) return fmt::format("{:.0f}", value);
  if (value < 1e6) return fmt::format("{:.1f}k", value / 1e3);
  if (value < 1e9) return fmt::format("{:.1f}M", value / 1e6);
  return fmt::format("{:.2f}G", value / 1e9);
}

std::string duration_text(double seconds) {
  // Rounds to the nearest whole second first: 59.6 gives "1:00", 3725 gives "1:02:05".
  const auto whole = static_cast<std::uint64_t>(seconds + 0.5);
  if (whole >= 3600)
    return fmt::format("{}:{:02}:{:02}", whole / 3600, whole / 60 % 60, whole % 60);
  return fmt::format("{}:{:02}", whole / 60, whole % 60);
}

// The read rate and the time left, after the figures of a line.
std::string rate_text(std::uint64_t points_read, std::uint64_t tiles_done,
                      std::uint64_t tiles_total, double seconds) {
  std::string text;
  // With no time elapsed or nothing read there is no rate to divide out, so none is shown.
  if (seconds > 0.0 && points_read != 0) {
    text += fmt::format("  {} points/s", count_text(static_cast<double>(points_read) / seconds));
  }
  // Tiles are the only measure whose total is known up front.
  if (tiles_done != 0 && tiles_done < tiles_total) {
    // Extrapolates linearly from the tiles already done: 30 s for 3 of 12 tiles leaves 30 * 9 / 3
    // = 90 s, shown as "1:30".
    const double left =
        seconds * static_cast<double>(tiles_total - tiles_done) / static_cast<double>(tiles_done);
    text += fmt::format("  {} left", duration_text(left));
  }
  return text;
}

}  // namespace

std::string progress_text(const quarrix_core::pipeline::executor::Progress& progress,
                          std::chrono::steady_clock::duration elapsed) {
  return fmt::format("tiles {}/{}  read {}  kept {}", progress.tiles_done, progress.tiles_total,
                     count_text(static_cast<double>(progress.points_read)),
                     count_text(static_cast<double>(progress.points_kept))) +
         rate_text(progress.points_read, progress.tiles_done, progress.tiles_total,
                   std::chrono::duration<double>(elapsed).count());
}

std::string progress_text(const quarrix_core::index::builder::BuildProgress& progress,
                          std::chrono::steady_clock::duration elapsed) {
  using Stage = quarrix_core::index::builder::BuildProgress::Stage;
  std::string text =
      fmt::format("{} {}/{}", progress.stage == Stage::ChunkBounds ? "chunk bounds" : "tiles",
                  progress.tiles_done, progress.tiles_total);
  // Headers alone read no points: nothing to count.
  if (progress.points_read != 0) {
    text += fmt::format("  read {}", count_text(static_cast<double>(progress.points_read)));
  }
  return text + rate_text(progress.points_read, progress.tiles_done, progress.tiles_total,
                          std::chrono::duration<double>(elapsed).count());
}

bool progress_wanted(bool quiet) {
  // isatty returns 0 for files and pipes.
  if (quiet || isatty(STDERR_FILENO) == 0) return false;
  const char* term = std::getenv("TERM");
  // An unset TERM still counts as a terminal; only "dumb" turns the line off.
  return term == nullptr || std::string_view(term) != "dumb";
}

ProgressDisplay::ProgressDisplay(std::FILE* stream, bool enabled)
    : stream_(stream), enabled_(enabled), start_(std::chrono::steady_clock::now()) {}

ProgressDisplay::~ProgressDisplay() { finish(); }

void ProgressDisplay::update(const quarrix_core::pipeline::executor::Progress& progress) {
  if (!enabled_) return;
  // The snapshot is stored even when no redraw is due, so a later print_line draws the newest
  // figures.
  last_ = progress;
  redraw_due();
}

void ProgressDisplay::update(const quarrix_core::index::builder::BuildProgress& progress) {
  if (!enabled_) return;
  using BuildProgress = quarrix_core::index::builder::BuildProgress;
  const auto* previous = std::get_if<BuildProgress>(&last_);
  // The first build snapshot (after nothing or after an extraction snapshot) is not a new stage,
  // so start_ keeps its construction time then.
  const bool new_stage = previous != nullptr && previous->stage != progress.stage;
  last_ = progress;
  if (new_stage) {
    start_ = std::chrono::steady_clock::now();  // rates and times left are per stage
    last_draw_ = start_;
    draw();  // a new stage shows at once, however short
    return;
  }
  redraw_due();
}

void ProgressDisplay::redraw_due() {
  const auto now = std::chrono::steady_clock::now();
  // A first drawing, or one after clear, happens at once because drawn_ is false.
  if (drawn_ && now - last_draw_ < kRedrawInterval) return;
  last_draw_ = now;
  draw();
}

void ProgressDisplay::print_line(std::string_view line) {
  clear();
  fmt::print(stream_, "{}\n", line);
  // The line is printed even when the display is disabled; only the progress line below it needs
  // enabled_ and a stored snapshot.
  if (enabled_ && !std::holds_alternative<std::monostate>(last_)) draw();
  std::fflush(stream_);
}

void ProgressDisplay::finish() { clear(); }

void ProgressDisplay::draw() {
  const auto elapsed = std::chrono::steady_clock::now() - start_;
  const std::string text = std::visit(
      [&](const auto& progress) -> std::string {
        if constexpr (std::is_same_v<std::decay_t<decltype(progress)>, std::monostate>) {
          return {};
        } else {
          return progress_text(progress, elapsed);
        }
      },
      last_);
  // Only the empty monostate gives empty text; nothing is written and drawn_ is left as it was.
  if (text.empty()) return;
  // The erase after the text removes what a longer earlier line left to its right.
  fmt::print(stream_, "\r{}\x1b[K", text);
  std::fflush(stream_);
  drawn_ = true;
}

void ProgressDisplay::clear() {
  // Nothing was drawn, so no escape codes are written: a disabled display writes nothing at finish
  // or destruction.
  if (!drawn_) return;
  fmt::print(stream_, "\r\x1b[K");
  std::fflush(stream_);
  drawn_ = false;
}

}  // namespace quarrix_cli
