// The progress line, drawn with a carriage return and the erase-to-end-of-line sequence.
#include "progress.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace quarrix_cli {
namespace {

constexpr auto kRedrawInterval = std::chrono::milliseconds(100);

// 1234 -> "1234", 123456 -> "123.5k", 12345678 -> "12.3M".
std::string count_text(double value) {
  if (value < 1e4) return fmt::format("{:.0f}", value);
  if (value < 1e6) return fmt::format("{:.1f}k", value / 1e3);
  if (value < 1e9) return fmt::format("{:.1f}M", value / 1e6);
  return fmt::format("{:.2f}G", value / 1e9);
}

std::string duration_text(double seconds) {
  const auto whole = static_cast<std::uint64_t>(seconds + 0.5);
  if (whole >= 3600)
    return fmt::format("{}:{:02}:{:02}", whole / 3600, whole / 60 % 60, whole % 60);
  return fmt::format("{}:{:02}", whole / 60, whole % 60);
}

}  // namespace

std::string progress_text(const quarrix_core::pipeline::executor::Progress& progress,
                          std::chrono::steady_clock::duration elapsed) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  std::string text =
      fmt::format("tiles {}/{}  read {}  kept {}", progress.tiles_done, progress.tiles_total,
                  count_text(static_cast<double>(progress.points_read)),
                  count_text(static_cast<double>(progress.points_kept)));
  if (seconds > 0.0 && progress.points_read != 0) {
    text += fmt::format("  {} points/s",
                        count_text(static_cast<double>(progress.points_read) / seconds));
  }
  // Tiles are the only measure whose total is known up front.
  if (progress.tiles_done != 0 && progress.tiles_done < progress.tiles_total) {
    const double left = seconds * static_cast<double>(progress.tiles_total - progress.tiles_done) /
                        static_cast<double>(progress.tiles_done);
    text += fmt::format("  {} left", duration_text(left));
  }
  return text;
}

ProgressDisplay::ProgressDisplay(std::FILE* stream, bool enabled)
    : stream_(stream), enabled_(enabled), start_(std::chrono::steady_clock::now()) {}

ProgressDisplay::~ProgressDisplay() { finish(); }

void ProgressDisplay::update(const quarrix_core::pipeline::executor::Progress& progress) {
  if (!enabled_) return;
  last_ = progress;
  const auto now = std::chrono::steady_clock::now();
  if (drawn_ && now - last_draw_ < kRedrawInterval) return;
  last_draw_ = now;
  draw();
}

void ProgressDisplay::print_line(std::string_view line) {
  clear();
  fmt::print(stream_, "{}\n", line);
  if (enabled_ && last_.tiles_total != 0) draw();
  std::fflush(stream_);
}

void ProgressDisplay::finish() { clear(); }

void ProgressDisplay::draw() {
  fmt::print(stream_, "\r{}\x1b[K",
             progress_text(last_, std::chrono::steady_clock::now() - start_));
  std::fflush(stream_);
  drawn_ = true;
}

void ProgressDisplay::clear() {
  if (!drawn_) return;
  fmt::print(stream_, "\r\x1b[K");
  std::fflush(stream_);
  drawn_ = false;
}

}  // namespace quarrix_cli
