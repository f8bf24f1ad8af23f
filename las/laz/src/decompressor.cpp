// Decompressor: a loop over the tile's chunks. Chunks listed by the chunk table are read one at
// a time; the rest are walked: their region is read whole and each decoded chunk tells where
// the next one starts.
#include "laz/decompressor.hpp"

#include <algorithm>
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
  State(Input& in, uint16_t length, uint64_t points, ChunkDecoder d, ChunkLayout l)
      : input(&in),
        record_length(length),
        point_count(points),
        decoder(std::move(d)),
        layout(std::move(l)) {}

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

  // Walked chunks: their region, read whole when the first one starts.
  bool region_loaded = false;
  std::vector<uint8_t> region;
  size_t region_pos = 0;
  bool walking = false;

  Result<void> start_chunk();
  Result<void> start_tabled(uint64_t left);
  Result<void> start_walked(uint64_t left);
};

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
  if (!region_loaded) {
    region_loaded = true;
    if (layout.walk_end < layout.walk_begin) return io_error(kShortRead);
    region.resize(static_cast<size_t>(layout.walk_end - layout.walk_begin));
    if (auto r = input->read_at(layout.walk_begin, region); !r) return r;
    region_pos = 0;
  }
  if (region_pos >= region.size()) return io_error(kShortRead);
  const uint64_t points = std::min(layout.walk_points, left);
  const std::span<const uint8_t> rest(region.data() + region_pos, region.size() - region_pos);
  if (auto r = decoder.begin(rest, points); !r) return r;
  walking = true;
  chunk_remaining = points;
  started_points += points;
  return {};
}

Result<void> Decompressor::State::start_chunk() {
  if (walking) {
    // The next walked chunk starts where the previous one ended.
    region_pos += decoder.chunk_bytes();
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
                                        uint64_t point_count, uint16_t record_length) {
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
  return Decompressor(std::make_unique<State>(input, record_length, point_count,
                                              std::move(*decoder), std::move(*layout)));
}

Result<void> Decompressor::decompress(uint8_t* out, size_t count) {
  State& s = *state_;
  if (count > s.point_count - s.delivered) return io_error(kShortRead);
  while (count > 0) {
    if (s.chunk_remaining == 0) {
      if (auto r = s.start_chunk(); !r) return r;
    }
    const size_t n = static_cast<size_t>(std::min<uint64_t>(count, s.chunk_remaining));
    if (auto r = s.decoder.decode(out, n); !r) return r;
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
