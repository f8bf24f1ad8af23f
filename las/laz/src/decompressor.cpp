// Decompressor: a loop over the tile's chunks. Chunks listed by the chunk table are read one at
// a time; the rest are walked: each decoded chunk tells where the next one starts. Walked chunks
// are read through a window of the file that starts at the chunk being decoded and grows only
// while a chunk does not fit in it, so memory follows the chunk size, not the tile size. A
// point-wise chunk larger than the window (compressor 1's one stream of all points, a chunk
// size of 0, one huge tabled chunk) is read through the window as it decodes: the window moves
// on between batches of records, so memory stays that of the window whatever the tile's size.
// A layered chunk larger than the window is read the same way through a window per layer.
#include "laz/decompressor.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "laz/chunk.hpp"

namespace laz {
namespace {

constexpr const char* kShortRead = "failed to fill whole buffer";

// Bytes of compressed data a batch of streamed records may read, per record: far more than a
// valid stream takes (a few bytes per coded field, every field at most one record long). A
// batch that reads more anyway (damaged data) is decoded again over the whole chunk, so the
// result never depends on the window.
constexpr uint64_t stream_bytes_per_record(uint16_t record_length) {
  return 16 * uint64_t{record_length} + 256;
}

// The same for one layer of a layered chunk (a layer codes one field or a few, a handful of
// coder steps of at most three bytes each per record), and the least window a layer gets.
constexpr uint64_t kLayerBytesPerRecord = 256;
constexpr uint64_t kLeastLayerWindow = 4 * kLayerBytesPerRecord;

}  // namespace

struct Decompressor::State {
  State(Input& in, uint16_t length, uint64_t points, ChunkDecoder d, ChunkLayout l,
        uint64_t window_bytes)
      : input(&in),
        record_length(length),
        point_count(points),
        decoder(std::move(d)),
        layout(std::move(l)),
        walk_window(std::max<uint64_t>(window_bytes, 2)) {
    // A streamed chunk's window holds a few batches of at least one record each.
    const uint64_t per_record = stream_bytes_per_record(record_length);
    stream_window = std::max(walk_window, 4 * per_record);
    stream_batch = static_cast<size_t>(stream_window / 2 / per_record);
    // One walked chunk of every point (point-wise compressor 1, chunk size 0, a layered tile
    // without its table) streams.
    stream_walked = layout.walk_points >= point_count;
  }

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

  // Walked chunks: where the current one starts and its points.
  bool walk_started = false;
  uint64_t walk_pos = 0;
  uint64_t walk_chunk_points = 0;
  bool walking = false;
  uint64_t walk_window = 0;  // bytes of the window at first

  // The window of the file that walked and streamed chunks are read through: the bytes from
  // window_start on, none at or past region_end (the end of the bytes the chunk may use).
  std::vector<uint8_t> window;
  uint64_t window_start = 0;
  uint64_t region_end = 0;
  std::vector<uint8_t> replay;  // records decoded again after the window grew

  // A streamed chunk: where it starts, its points and those delivered so far.
  bool stream_walked = false;  // the walked chunk (of every point) is streamed
  bool streaming = false;
  uint64_t stream_start = 0;
  uint64_t stream_points = 0;
  uint64_t stream_done = 0;
  uint64_t stream_window = 0;  // bytes of the window of a streamed chunk
  size_t stream_batch = 0;     // records decoded between two moves of the window

  // A streamed layered chunk: its head, and per layer where it starts in the file, its size and
  // the window it is read through (the file's bytes from its window start on).
  bool layer_streaming = false;
  std::vector<uint8_t> head;
  std::vector<uint64_t> layer_start;
  std::vector<uint32_t> layer_size;
  std::vector<std::vector<uint8_t>> layer_windows;
  std::vector<uint64_t> layer_window_start;
  uint64_t layer_chunk_end = 0;  // where the chunk's last layer ends
  uint64_t layer_window = 0;     // bytes a layer's window holds at most
  size_t layer_batch = 0;        // records decoded between two checks of the windows

  Result<void> start_chunk();
  Result<void> start_tabled(uint64_t left);
  Result<void> start_walked(uint64_t left);
  // Starts the chunk of `points` points at `start`, whose bytes may reach up to `end`, streamed
  // (a layered one layer by layer).
  Result<void> start_streamed(uint64_t start, uint64_t end, uint64_t points);
  // The same for a layered chunk.
  Result<void> start_streamed_layers(uint64_t start, uint64_t end, uint64_t points);
  // Makes layer k's window the file's bytes from `at` on, up to the layer's end.
  Result<void> load_layer_window(size_t k, uint64_t at);
  // Where layer k's window ends in the file, and whether the layer goes on past it.
  uint64_t layer_window_end(size_t k) const {
    return layer_window_start[k] + layer_windows[k].size();
  }
  bool layer_goes_on(size_t k) const {
    return layer_window_end(k) < layer_start[k] + layer_size[k];
  }
  // Whether a layer's window ends before the layer does.
  bool layers_can_grow() const;
  // Back to reading chunks whole or through the one window; the layer windows are freed.
  void end_layer_streaming() {
    layer_streaming = false;
    layer_windows.clear();
  }

  // Decodes `count` (<= chunk_remaining) records of the current chunk into `out`.
  Result<void> decode(uint8_t* out, size_t count);
  Result<void> decode_streamed(uint8_t* out, size_t count);
  // Moves the streamed chunk's window (or layer windows) on where the bytes ahead run short;
  // returns how many of `count` records to decode before the next move.
  Result<size_t> next_batch(size_t count);

  // Makes the window the file's bytes from `at` on: `bytes` of them, fewer at region_end.
  Result<void> load_window(uint64_t at, uint64_t bytes);
  // Whether the window can grow: it ends before the region does.
  bool window_can_grow() const { return window_start + window.size() < region_end; }
  // Starts the current walked chunk over the window, growing it while the chunk's start does not
  // fit.
  Result<void> begin_walked();
  // After a failed decode of `count` records into `out` inside a walked chunk: while the window
  // can grow, grows it, decodes the chunk's records before `out` again, and retries.
  Result<void> retry_walked(Result<void> failed, uint8_t* out, size_t count);
  // Decodes and drops the first `before` records of the chunk just begun; false when one fails.
  bool skip_records(uint64_t before);
};

Result<void> Decompressor::State::load_window(uint64_t at, uint64_t bytes) {
  const auto n = static_cast<size_t>(std::min(bytes, region_end - at));
  // What the old window holds from `at` on moves to the front; the rest is read.
  const uint64_t old_end = window_start + window.size();
  const size_t kept = at >= window_start && at < old_end
                          ? static_cast<size_t>(std::min<uint64_t>(old_end - at, n))
                          : 0;
  if (kept != 0) {
    std::memmove(window.data(), window.data() + (at - window_start), kept);
  }
  window.resize(n);
  if (window.capacity() / 2 > std::max<uint64_t>(n, walk_window)) window.shrink_to_fit();
  window_start = at;
  return input->read_at(at + kept, std::span<uint8_t>(window).subspan(kept));
}

Result<void> Decompressor::State::begin_walked() {
  for (;;) {
    const size_t at = static_cast<size_t>(walk_pos - window_start);
    const std::span<const uint8_t> rest(window.data() + at, window.size() - at);
    auto begun = decoder.begin(rest, walk_chunk_points);
    if (begun || !window_can_grow()) return begun;
    if (auto r = load_window(walk_pos, 2 * rest.size()); !r) return r;
  }
}

bool Decompressor::State::skip_records(uint64_t before) {
  replay.resize(static_cast<size_t>(std::min<uint64_t>(before, 4096)) * record_length);
  for (uint64_t done = 0; done < before;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(before - done, 4096));
    if (!decoder.decode(replay.data(), n)) return false;
    done += n;
  }
  return true;
}

Result<void> Decompressor::State::retry_walked(Result<void> failed, uint8_t* out, size_t count) {
  while (!failed && window_can_grow()) {
    const size_t at = static_cast<size_t>(walk_pos - window_start);
    if (auto r = load_window(walk_pos, 2 * (window.size() - at)); !r) return r;
    if (auto r = begin_walked(); !r) return r;
    // The records of this chunk before `out`, decoded again and dropped.
    if (!skip_records(walk_chunk_points - chunk_remaining)) continue;
    failed = decoder.decode(out, count);
  }
  return failed;
}

Result<void> Decompressor::State::start_streamed(uint64_t start, uint64_t end, uint64_t points) {
  if (!decoder.reads_in_order()) return start_streamed_layers(start, end, points);
  streaming = true;
  stream_start = start;
  stream_points = points;
  stream_done = 0;
  region_end = end;
  window.clear();
  window_start = start;
  if (auto r = load_window(start, stream_window); !r) return r;
  return decoder.begin(window, points);
}

Result<void> Decompressor::State::load_layer_window(size_t k, uint64_t at) {
  const uint64_t layer_end = layer_start[k] + layer_size[k];
  std::vector<uint8_t>& w = layer_windows[k];
  w.resize(static_cast<size_t>(std::min(layer_window, layer_end - at)));
  layer_window_start[k] = at;
  return input->read_at(at, w);
}

bool Decompressor::State::layers_can_grow() const {
  for (size_t k = 0; k < layer_size.size(); ++k) {
    if (layer_goes_on(k)) return true;
  }
  return false;
}

Result<void> Decompressor::State::start_streamed_layers(uint64_t start, uint64_t end,
                                                        uint64_t points) {
  streaming = true;
  layer_streaming = true;
  stream_start = start;
  stream_points = points;
  stream_done = 0;
  region_end = end;
  head.resize(decoder.layer_head_size());
  if (end - start < head.size()) return io_error(kShortRead);
  if (auto r = input->read_at(start, head); !r) return r;
  auto sizes = decoder.layer_sizes(head);
  if (!sizes) return tl::unexpected(sizes.error());
  const size_t layers = sizes->size();
  layer_size = std::move(*sizes);
  layer_start.resize(layers);
  layer_window_start.resize(layers);
  layer_windows.resize(layers);
  uint64_t at = start + head.size();
  for (size_t k = 0; k < layers; ++k) {
    layer_start[k] = at;
    at += layer_size[k];
  }
  if (at > end) return io_error(kShortRead);
  layer_chunk_end = at;
  layer_window = std::max(stream_window / std::max<size_t>(layers, 1), kLeastLayerWindow);
  layer_batch = static_cast<size_t>(layer_window / 2 / kLayerBytesPerRecord);
  std::vector<std::span<const uint8_t>> spans(layers);
  for (size_t k = 0; k < layers; ++k) {
    if (auto r = load_layer_window(k, layer_start[k]); !r) return r;
    spans[k] = layer_windows[k];
  }
  return decoder.begin_layers(head, spans, points, end - start);
}

Result<size_t> Decompressor::State::next_batch(size_t count) {
  if (layer_streaming) {
    // A layer's window moves on to the decoder's position in it when the bytes ahead run short.
    for (size_t k = 0; k < layer_size.size(); ++k) {
      const uint64_t at = layer_start[k] + decoder.layer_read(k);
      if (layer_goes_on(k) && layer_window_end(k) - at < layer_window / 2) {
        if (auto r = load_layer_window(k, at); !r) return tl::unexpected(r.error());
        decoder.continue_layer(k, layer_windows[k]);
      }
    }
    return std::min(count, layer_batch);
  }
  if (!streaming) return count;
  // The window moves on to the decoder's position when the bytes ahead of it run short (once
  // the chunk's first record, read from the chunk's start, is out).
  const uint64_t at = stream_start + decoder.chunk_bytes();
  const uint64_t window_end = window_start + window.size();
  if (stream_done > 0 && window_end < region_end && window_end - at < stream_window / 2) {
    if (auto r = load_window(at, stream_window); !r) return tl::unexpected(r.error());
    if (!decoder.continue_with(window)) return io_error(kShortRead);
  }
  return std::min(count, stream_done == 0 ? size_t{1} : stream_batch);
}

Result<void> Decompressor::State::decode_streamed(uint8_t* out, size_t count) {
  while (count > 0) {
    auto n = next_batch(count);
    if (!n) return tl::unexpected(n.error());
    auto decoded = decoder.decode(out, *n);
    if (!decoded && (layer_streaming ? layers_can_grow() : streaming && window_can_grow())) {
      // More than a batch's worth of bytes (damaged data): the chunk is read whole from its
      // start, its records so far decoded again, and the batch retried, as over the whole chunk.
      const uint64_t end = layer_streaming ? layer_chunk_end : region_end;
      streaming = false;
      end_layer_streaming();
      if (auto r = load_window(stream_start, end - stream_start); !r) return r;
      if (auto r = decoder.begin(window, stream_points); !r) return r;
      decoded = skip_records(stream_done) ? decoder.decode(out, *n) : io_error(kShortRead);
    }
    if (!decoded) return decoded;
    stream_done += *n;
    out += *n * record_length;
    count -= *n;
  }
  return {};
}

Result<void> Decompressor::State::start_tabled(uint64_t left) {
  const ChunkEntry& entry = layout.tabled[next_tabled++];
  if (entry.points == 0) return io_error(kShortRead);
  const uint64_t points = std::min(entry.points, left);
  tabled_bytes = entry.bytes;
  chunk_remaining = points;
  started_points += points;
  if (entry.bytes > stream_window) {
    return start_streamed(entry.offset, entry.offset + entry.bytes, points);
  }
  chunk.resize(static_cast<size_t>(entry.bytes));
  if (auto r = input->read_at(entry.offset, chunk); !r) return r;
  return decoder.begin(chunk, points);
}

Result<void> Decompressor::State::start_walked(uint64_t left) {
  if (layout.walk_points == 0) return laszip_error("The chunk table could not be found");
  if (!walk_started) {
    walk_started = true;
    if (layout.walk_end < layout.walk_begin) return io_error(kShortRead);
    walk_pos = layout.walk_begin;
    window.clear();
    window_start = walk_pos;
    region_end = layout.walk_end;
  }
  if (walk_pos >= layout.walk_end) return io_error(kShortRead);
  walk_chunk_points = std::min(layout.walk_points, left);
  if (stream_walked) {
    if (auto r = start_streamed(walk_pos, layout.walk_end, walk_chunk_points); !r) return r;
  } else {
    // The window moves on when the chunk starts in its second half (or shrinks back after it
    // grew for a large chunk).
    const uint64_t window_end = window_start + window.size();
    const uint64_t ahead = walk_pos < window_end ? window_end - walk_pos : 0;
    if ((ahead < walk_window / 2 && window_end < layout.walk_end) ||
        window.size() / 2 > walk_window) {
      if (auto r = load_window(walk_pos, walk_window); !r) return r;
    }
    if (auto r = begin_walked(); !r) return r;
  }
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
  streaming = false;
  if (layer_streaming) end_layer_streaming();
  const uint64_t left = point_count - started_points;
  if (next_tabled < layout.tabled.size()) return start_tabled(left);
  return start_walked(left);
}

Result<void> Decompressor::State::decode(uint8_t* out, size_t count) {
  if (streaming) return decode_streamed(out, count);
  auto decoded = decoder.decode(out, count);
  // A walked chunk may just not fit in the window yet.
  if (!decoded && walking) return retry_walked(std::move(decoded), out, count);
  return decoded;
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
    if (auto r = s.decode(out, n); !r) return r;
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
