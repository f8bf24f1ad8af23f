// Decompressor: a loop over the tile's chunks. Chunks listed by the chunk table are read one at
// a time; the rest are walked: each decoded chunk tells where the next one starts. Walked chunks
// are read through a window of the file that starts at the chunk being decoded and grows only
// while a chunk does not fit in it, so memory follows the chunk size, not the tile size.
#include "laz/decompressor.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "laz/chunk.hpp"

namespace laz {
namespace {

constexpr const char* kShortRead = "failed to fill whole buffer";

}  // namespace

struct Decompressor::State {
  State(Input& in, uint16_t length, uint64_t points, ChunkDecoder d, ChunkLayout l,
        uint64_t window_bytes)
      : input(&in),
        record_length(length),
        point_count(points),
        decoder(std::move(d)),
        layout(std::move(l)),
        walk_window(std::max<uint64_t>(window_bytes, 2)) {}

  Input* input = nullptr;
  uint16_t record_length = 0;
  uint64_t point_count = 0;
  uint64_t delivered = 0;
  ChunkDecoder decoder;
  ChunkLayout layout;

  uint64_t started_points = 0;  // points of the chunks started so far
  uint64_t chunk_remaining = 0;

  // Chunks from the table: the next one to start, and the size the current one must have.
  size_t next_tabled = 0;
  std::optional<uint64_t> tabled_bytes;
  std::vector<uint8_t> chunk;

  // Walked chunks: where the current one starts, its points, and the window of the file that
  // holds it (bytes from window_start on).
  bool walk_started = false;
  uint64_t walk_pos = 0;
  uint64_t walk_chunk_points = 0;
  bool walking = false;
  uint64_t walk_window = 0;  // bytes of the window at first
  std::vector<uint8_t> window;
  uint64_t window_start = 0;
  std::vector<uint8_t> replay;  // records decoded again after the window grew

  Result<void> start_chunk();
  Result<void> start_tabled(uint64_t left);
  Result<void> start_walked(uint64_t left);

  // Reads the window at the current walked chunk: `bytes` of the file, fewer at the region's end.
  Result<void> load_window(uint64_t bytes);
  // Whether the window can grow: it ends before the walked region does.
  bool window_can_grow() const { return window_start + window.size() < layout.walk_end; }
  // Starts the current walked chunk over the window, growing it while the chunk's start does not
  // fit.
  Result<void> begin_walked();
  // After a failed decode of `count` records into `out` inside a walked chunk: while the window
  // can grow, grows it, decodes the chunk's records before `out` again, and retries.
  Result<void> retry_walked(Result<void> failed, uint8_t* out, size_t count);
};

Result<void> Decompressor::State::load_window(uint64_t bytes) {
  const auto n = static_cast<size_t>(std::min(bytes, layout.walk_end - walk_pos));
  // What the old window holds from the chunk on moves to the front; the rest is read.
  const uint64_t old_end = window_start + window.size();
  const size_t kept =
      walk_pos < old_end ? static_cast<size_t>(std::min<uint64_t>(old_end - walk_pos, n)) : 0;
  if (kept != 0) {
    std::memmove(window.data(), window.data() + (walk_pos - window_start), kept);
  }
  window.resize(n);
  if (window.capacity() / 2 > std::max<uint64_t>(n, walk_window)) window.shrink_to_fit();
  window_start = walk_pos;
  return input->read_at(walk_pos + kept, std::span<uint8_t>(window).subspan(kept));
}

Result<void> Decompressor::State::begin_walked() {
  for (;;) {
    const size_t at = static_cast<size_t>(walk_pos - window_start);
    const std::span<const uint8_t> rest(window.data() + at, window.size() - at);
    auto begun = decoder.begin(rest, walk_chunk_points);
    if (begun || !window_can_grow()) return begun;
    if (auto r = load_window(2 * rest.size()); !r) return r;
  }
}

Result<void> Decompressor::State::retry_walked(Result<void> failed, uint8_t* out, size_t count) {
  while (!failed && window_can_grow()) {
    const size_t at = static_cast<size_t>(walk_pos - window_start);
    if (auto r = load_window(2 * (window.size() - at)); !r) return r;
    if (auto r = begin_walked(); !r) return r;
    // The records of this chunk before `out`, decoded again and dropped.
    const uint64_t before = walk_chunk_points - chunk_remaining;
    replay.resize(static_cast<size_t>(std::min<uint64_t>(before, 4096)) * record_length);
    bool replayed = true;
    for (uint64_t done = 0; done < before && replayed;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(before - done, 4096));
      replayed = static_cast<bool>(decoder.decode(replay.data(), n));
      done += n;
    }
    if (!replayed) continue;
    failed = decoder.decode(out, count);
  }
  return failed;
}

Result<void> Decompressor::State::start_tabled(uint64_t left) {
  const ChunkEntry& entry = layout.tabled[next_tabled++];
  if (entry.points == 0) return io_error(kShortRead);
  const uint64_t points = std::min(entry.points, left);
  chunk.resize(static_cast<size_t>(entry.bytes));
  if (auto r = input->read_at(entry.offset, chunk); !r) return r;
  if (auto r = decoder.begin(chunk, points); !r) return r;
  tabled_bytes = entry.bytes;
  chunk_remaining = points;
  started_points += points;
  return {};
}

Result<void> Decompressor::State::start_walked(uint64_t left) {
  if (layout.walk_points == 0) return laszip_error("The chunk table could not be found");
  if (!walk_started) {
    walk_started = true;
    if (layout.walk_end < layout.walk_begin) return io_error(kShortRead);
    walk_pos = layout.walk_begin;
    window_start = walk_pos;
  }
  if (walk_pos >= layout.walk_end) return io_error(kShortRead);
  // The window moves on when the chunk starts in its second half (or shrinks back after it grew
  // for a large chunk).
  const uint64_t window_end = window_start + window.size();
  const uint64_t ahead = walk_pos < window_end ? window_end - walk_pos : 0;
  if ((ahead < walk_window / 2 && window_end < layout.walk_end) ||
      window.size() / 2 > walk_window) {
    if (auto r = load_window(walk_window); !r) return r;
  }
  walk_chunk_points = std::min(layout.walk_points, left);
  if (auto r = begin_walked(); !r) return r;
  walking = true;
  chunk_remaining = walk_chunk_points;
  started_points += walk_chunk_points;
  return {};
}

Result<void> Decompressor::State::start_chunk() {
  if (walking) {
    // The next walked chunk starts where the previous one ended.
    walk_pos += decoder.chunk_bytes();
    walking = false;
  }
  if (tabled_bytes) {
    // A tabled chunk followed by another one must end exactly where the table says.
    if (decoder.chunk_bytes() != *tabled_bytes) return io_error(kShortRead);
    tabled_bytes.reset();
  }
  const uint64_t left = point_count - started_points;
  if (next_tabled < layout.tabled.size()) return start_tabled(left);
  return start_walked(left);
}

Decompressor::Decompressor(std::unique_ptr<State> state) : state_(std::move(state)) {}
Decompressor::Decompressor(Decompressor&&) noexcept = default;
Decompressor& Decompressor::operator=(Decompressor&&) noexcept = default;
Decompressor::~Decompressor() = default;

Result<Decompressor> Decompressor::open(const LazVlr& vlr, Input& input, uint64_t point_data_offset,
                                        uint64_t point_count, uint16_t record_length,
                                        uint64_t walk_window) {
  if (auto r = check_compressor(vlr); !r) return tl::unexpected(r.error());
  // A chunk starts with its first record stored whole, so point data shorter than one record
  // holds no point. Refuse it before building the item codecs, whose models grow with the item
  // sizes (a 65535-byte BYTE item means tens of thousands of models).
  if (point_count > 0 && (point_data_offset > input.size() ||
                          input.size() - point_data_offset < vlr.items_record_length())) {
    return io_error(kShortRead);
  }
  auto decoder = ChunkDecoder::create(vlr);
  if (!decoder) return tl::unexpected(decoder.error());
  if (decoder->record_length() != record_length) {
    return laszip_error(fmt::format("IoError: the items add up to {} bytes, a record has {}",
                                    decoder->record_length(), record_length));
  }
  auto layout = ChunkLayout::locate(vlr, input, point_data_offset, point_count);
  if (!layout) return tl::unexpected(layout.error());
  // One chunk of every point (point-wise compressor 1, chunk size 0) is read whole at once:
  // growing a window over it would decode it again at every step.
  if (layout->walk_points >= point_count) walk_window = std::numeric_limits<uint64_t>::max();
  return Decompressor(std::make_unique<State>(
      input, record_length, point_count, std::move(*decoder), std::move(*layout), walk_window));
}

Result<void> Decompressor::decompress(uint8_t* out, size_t count) {
  State& s = *state_;
  if (count > s.point_count - s.delivered) return io_error(kShortRead);
  while (count > 0) {
    if (s.chunk_remaining == 0) {
      if (auto r = s.start_chunk(); !r) return r;
    }
    const size_t n = static_cast<size_t>(std::min<uint64_t>(count, s.chunk_remaining));
    if (auto r = s.decoder.decode(out, n); !r) {
      // A walked chunk may just not fit in the window yet.
      if (!s.walking) return r;
      if (auto retried = s.retry_walked(std::move(r), out, n); !retried) return retried;
    }
    out += n * s.record_length;
    count -= n;
    s.chunk_remaining -= n;
    s.delivered += n;
  }
  return {};
}

uint64_t Decompressor::points_read() const { return state_->delivered; }

const ChunkLayout& Decompressor::layout() const { return state_->layout; }

}  // namespace laz
