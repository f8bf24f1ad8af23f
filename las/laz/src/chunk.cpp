// The chunk table, the two ways of finding a tile's chunks (the table, or walking), and the
// chunk decoder and encoder over the point-wise and layered chunk codecs.
#include "laz/chunk.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "arithmetic_decoder.hpp"
#include "arithmetic_encoder.hpp"
#include "byte_streams.hpp"
#include "integer_compressor.hpp"
#include "layered.hpp"
#include "pointwise.hpp"

namespace laz {
namespace {

// Used for three failures: the point data offset lies past the end of the file, there are fewer
// than 8 bytes left for the table offset, or decode() is asked for more points than the chunk has
// left.
constexpr const char* kShortRead = "failed to fill whole buffer";

}  // namespace

// ------------------------------------------------------------------------------- chunk table

Result<std::optional<ChunkTable>> ChunkTable::read(Input& input, uint64_t chunks_start,
                                                   uint64_t table_offset, bool variable) {
  const uint64_t file_size = input.size();
  // An unusable table comes back as an empty optional, not an error. That lets locate() fall back
  // to walking fixed-size chunks. Only a failed read is reported as an error.
  if (table_offset < chunks_start || table_offset > file_size || file_size - table_offset < 8) {
    return std::optional<ChunkTable>();
  }
  uint8_t head[8];
  if (auto r = input.read_at(table_offset, head); !r) return tl::unexpected(r.error());
  const uint32_t version = detail::load_u32(head);
  const uint32_t count = detail::load_u32(head + 4);
  // Only version 0 is understood. Any other version counts as no table.
  if (version != 0) return std::optional<ChunkTable>();
  // Every chunk holds at least one byte: more chunks than bytes is a lie.
  if (count > table_offset - chunks_start) return std::optional<ChunkTable>();
  ChunkTable table;
  table.start = table_offset;
  // A table with no entries still records its start, which locate() uses as the end of the walk.
  if (count == 0) return std::optional<ChunkTable>(std::move(table));

  // An entry codes at most two 32-bit numbers: a few bytes each, whatever the data.
  const uint64_t available = file_size - table_offset - 8;
  // The read is capped by the file and by 24 bytes per entry plus 16 bytes of slack. For example,
  // 1000 entries read at most 24016 bytes. If the coded entries run short, the source yields zeros
  // and sets overrun, which the loop checks on every entry.
  const uint64_t wanted = std::min<uint64_t>(available, uint64_t{count} * 24 + 16);
  std::vector<uint8_t> bytes(static_cast<size_t>(wanted));
  if (auto r = input.read_at(table_offset + 8, bytes); !r) return tl::unexpected(r.error());

  detail::MemorySource src{bytes.data(), bytes.data() + bytes.size(), false};
  detail::ArithmeticDecoder<detail::MemorySource> dec(src);
  dec.init();
  // Each value is coded against the previous entry's value: context 0 for point counts and context
  // 1 for byte counts. The contexts and starting values must match serialize().
  detail::IntegerCompressor ic(32, 2);
  table.chunks.resize(count);
  uint32_t prev_points = 0;
  uint32_t prev_bytes = 0;
  // Offsets are not stored in the table; they add up from the first chunk. For example, with
  // chunks_start 1008 and sizes 500 and 300, the offsets are 1008 and 1508, and the next one would
  // be 1808.
  uint64_t offset = chunks_start;
  for (auto& chunk : table.chunks) {
    if (variable) {
      // Point counts are present only in variable tables. Fixed tables leave them for locate() to
      // fill in.
      prev_points = static_cast<uint32_t>(ic.decompress(dec, static_cast<int32_t>(prev_points), 0));
      chunk.points = prev_points;
    }
    prev_bytes = static_cast<uint32_t>(ic.decompress(dec, static_cast<int32_t>(prev_bytes), 1));
    chunk.offset = offset;
    chunk.bytes = prev_bytes;
    offset += prev_bytes;
    // The chunks lie between their start and the table.
    if (src.overrun || prev_bytes == 0 || offset > table_offset) return std::optional<ChunkTable>();
  }
  return std::optional<ChunkTable>(std::move(table));
}

// Writes the mirror image of read(): an 8-byte head (version 0, then the entry count), followed by
// the coded entries appended to the same vector. An empty list yields just the head.
std::vector<uint8_t> ChunkTable::serialize(std::span<const ChunkEntry> chunks, bool variable) {
  std::vector<uint8_t> table(8);
  detail::store_u32(table.data(), 0);  // version
  detail::store_u32(table.data() + 4, static_cast<uint32_t>(chunks.size()));
  if (chunks.empty()) return table;
  detail::VectorSink sink{&table};
  detail::ArithmeticEncoder<detail::VectorSink> enc(sink);
  detail::IntegerCompressor ic(32, 2);
  uint32_t prev_points = 0;
  uint32_t prev_bytes = 0;
  for (const ChunkEntry& chunk : chunks) {
    if (variable) {
      const auto points = static_cast<uint32_t>(chunk.points);
      ic.compress(enc, static_cast<int32_t>(prev_points), static_cast<int32_t>(points), 0);
      prev_points = points;
    }
    const auto bytes = static_cast<uint32_t>(chunk.bytes);
    ic.compress(enc, static_cast<int32_t>(prev_bytes), static_cast<int32_t>(bytes), 1);
    prev_bytes = bytes;
  }
  // Must follow the last compress() so that the coder's pending state reaches the vector. Without
  // it, the last entries could not be decoded.
  enc.done();
  return table;
}

// ------------------------------------------------------------------------------ chunk layout

Result<ChunkLayout> ChunkLayout::locate(const LazVlr& vlr, Input& input, uint64_t point_data_offset,
                                        uint64_t point_count) {
  // With zero points the layout stays empty: no tabled chunks and nothing to walk.
  ChunkLayout layout;
  const uint64_t file_size = input.size();
  if (point_data_offset > file_size) return io_error(kShortRead);
  if (point_count == 0) return layout;

  // Point-wise data is walked from the start of the point data to the end of the file, as a single
  // run of all points.
  if (static_cast<CompressorType>(vlr.compressor) == CompressorType::PointWise) {
    // One stream of all points, no chunk table and no offset to one.
    layout.walk_begin = point_data_offset;
    layout.walk_end = file_size;
    layout.walk_points = point_count;
    return layout;
  }

  const bool variable = vlr.chunk_size == kVariableChunkSize;
  if (file_size - point_data_offset < 8) return io_error(kShortRead);
  uint8_t raw_offset[8];
  if (auto r = input.read_at(point_data_offset, raw_offset); !r) return tl::unexpected(r.error());
  const uint64_t chunks_start = point_data_offset + 8;
  // Read as signed so that the value -1 can be recognised.
  int64_t table_offset = detail::load_i64(raw_offset);
  // If the file is too short to hold a trailing offset after the chunks, the offset stays at -1.
  // That is not positive, so no table is read.
  if (table_offset == -1 && file_size >= chunks_start + 8) {
    // Written to a stream that could not seek back: the offset follows the table at the end.
    uint8_t tail[8];
    if (auto r = input.read_at(file_size - 8, tail); !r) return tl::unexpected(r.error());
    table_offset = detail::load_i64(tail);
  }
  layout.walk_begin = chunks_start;
  if (vlr.chunk_size == 0) {
    // Chunk size 0 (some COPC writers): LASzip reads all points as one chunk and so do we; the
    // table, whatever its form, only tells where the chunk ends.
    const auto t = static_cast<uint64_t>(table_offset);
    // Only an offset between chunks_start and the end of the file counts. For example, an offset
    // of 0 or -1 lets the walk run to the end of the file.
    layout.walk_end = table_offset > 0 && t >= chunks_start && t <= file_size ? t : file_size;
    layout.walk_points = point_count;
    return layout;
  }
  std::optional<ChunkTable> table;
  // An offset of zero or less means there is no table. read() turns an unusable table into an
  // empty optional, so only input errors stop here.
  if (table_offset > 0) {
    auto read =
        ChunkTable::read(input, chunks_start, static_cast<uint64_t>(table_offset), variable);
    if (!read) return tl::unexpected(read.error());
    table = std::move(*read);
  }
  // Walked chunks each hold chunk_size points. Variable sizes give 0 here, but they reach the walk
  // only after a table was found, because without one they fail below.
  layout.walk_points = variable ? 0 : vlr.chunk_size;
  if (!table) {
    // No usable table (an interrupted writer, a zeroed or lying offset): with fixed chunk sizes
    // the chunks can still be found by walking them.
    if (variable) return laszip_error("The chunk table could not be found");
    layout.walk_end = file_size;
    return layout;
  }
  layout.tabled = std::move(table->chunks);
  if (!variable) {
    // Fixed tables store no point counts, so each entry gets the chunk size from the VLR.
    for (ChunkEntry& chunk : layout.tabled) chunk.points = vlr.chunk_size;
  }
  // Points the table does not cover are in chunks that follow its last one.
  if (!layout.tabled.empty()) {
    // For example, if the last tabled chunk sits at 5000 and holds 700 bytes, walking starts at
    // 5700 and stops at the table.
    layout.walk_begin = layout.tabled.back().offset + layout.tabled.back().bytes;
  }
  layout.walk_end = table->start;
  return layout;
}

// -------------------------------------------------------------------------------- description

Result<void> check_compressor(const LazVlr& vlr) {
  // Compressor values 0 to 3 are known. None is rejected among them, and only coder 0 is accepted
  // with any of them.
  if (vlr.compressor > 3) {
    return laszip_error(fmt::format("Compressor type {} is not valid", vlr.compressor));
  }
  if (static_cast<CompressorType>(vlr.compressor) == CompressorType::None) {
    return laszip_error("Compressor type None is not supported");
  }
  if (vlr.coder != 0) {
    return laszip_error(fmt::format("Compressor type {} with coder {} is not supported",
                                    vlr.compressor, vlr.coder));
  }
  return {};
}

namespace {

bool is_layered(const LazVlr& vlr) {
  return static_cast<CompressorType>(vlr.compressor) == CompressorType::LayeredChunked;
}

}  // namespace

// ------------------------------------------------------------------------------- chunk decoder

struct ChunkDecoder::State {
  std::variant<detail::PointwiseChunkDecoder, detail::LayeredChunkDecoder> codec;
  // Points of the current chunk still to be delivered. begin() and begin_layers() set it, and
  // decode() counts it down.
  uint64_t remaining = 0;
};

ChunkDecoder::ChunkDecoder(std::unique_ptr<State> state) : state_(std::move(state)) {}
ChunkDecoder::ChunkDecoder(ChunkDecoder&&) noexcept = default;
ChunkDecoder& ChunkDecoder::operator=(ChunkDecoder&&) noexcept = default;
ChunkDecoder::~ChunkDecoder() = default;

Result<ChunkDecoder> ChunkDecoder::create(const LazVlr& vlr) {
  if (auto r = check_compressor(vlr); !r) return tl::unexpected(r.error());
  if (is_layered(vlr)) {
    auto codec = detail::LayeredChunkDecoder::create(vlr.items);
    if (!codec) return tl::unexpected(codec.error());
    return ChunkDecoder(std::make_unique<State>(State{std::move(*codec), 0}));
  }
  auto codec = detail::PointwiseChunkDecoder::create(vlr.items);
  if (!codec) return tl::unexpected(codec.error());
  return ChunkDecoder(std::make_unique<State>(State{std::move(*codec), 0}));
}

uint16_t ChunkDecoder::record_length() const {
  return std::visit([](const auto& codec) { return codec.record_length(); }, state_->codec);
}

Result<void> ChunkDecoder::begin(std::span<const uint8_t> bytes, uint64_t points) {
  State& s = *state_;
  // Cleared first so that a failed begin leaves nothing to decode: any later decode() fails with
  // kShortRead.
  s.remaining = 0;
  if (auto* pointwise = std::get_if<detail::PointwiseChunkDecoder>(&s.codec)) {
    if (auto r = pointwise->begin_chunk(bytes, points); !r) return r;
  } else {
    // The count the chunk declares bounds what decode() delivers.
    auto declared = std::get<detail::LayeredChunkDecoder>(s.codec).begin_chunk(bytes);
    if (!declared) return tl::unexpected(declared.error());
  }
  // The caller's point count, not the count the layered chunk declares, is what decode() counts
  // down.
  s.remaining = points;
  return {};
}

uint64_t ChunkDecoder::remaining() const { return state_->remaining; }

Result<void> ChunkDecoder::decode(uint8_t* out, size_t count) {
  State& s = *state_;
  // A request larger than what is left fails before anything is decoded.
  if (count > s.remaining) return io_error(kShortRead);
  auto r = std::visit([&](auto& codec) { return codec.decode(out, count); }, s.codec);
  // The count goes down even when the codec reports an error.
  s.remaining -= count;
  return r;
}

bool ChunkDecoder::coordinates_first() const {
  return std::holds_alternative<detail::LayeredChunkDecoder>(state_->codec);
}

Result<ChunkCoordinates> ChunkDecoder::decode_coordinates(bool with_z) {
  State& s = *state_;
  auto* layered = std::get_if<detail::LayeredChunkDecoder>(&s.codec);
  if (layered == nullptr) {
    return laszip_error("IoError: point-wise chunks hold no coordinate layers");
  }
  // Decodes the coordinates of every remaining point at once. remaining is not reduced on success.
  // On failure it drops to 0, so later decode() calls fail.
  auto coordinates = layered->decode_coordinates(static_cast<size_t>(s.remaining), with_z);
  if (!coordinates) s.remaining = 0;
  return coordinates;
}

size_t ChunkDecoder::chunk_bytes() const {
  if (const auto* pointwise = std::get_if<detail::PointwiseChunkDecoder>(&state_->codec)) {
    // Point-wise: the bytes consumed so far. Layered: the chunk size taken from its head.
    return pointwise->consumed();
  }
  return std::get<detail::LayeredChunkDecoder>(state_->codec).chunk_size_in_bytes();
}

bool ChunkDecoder::reads_in_order() const {
  return std::holds_alternative<detail::PointwiseChunkDecoder>(state_->codec);
}

bool ChunkDecoder::continue_with(std::span<const uint8_t> rest) {
  auto* pointwise = std::get_if<detail::PointwiseChunkDecoder>(&state_->codec);
  // Returns false for layered decoders and while first_pending() holds, so the caller knows the
  // extra bytes were not taken.
  if (pointwise == nullptr || pointwise->first_pending()) return false;
  pointwise->continue_with(rest);
  return true;
}

size_t ChunkDecoder::layer_head_size() const {
  const auto* layered = std::get_if<detail::LayeredChunkDecoder>(&state_->codec);
  // Point-wise decoders report 0, which means no layer head to read.
  return layered != nullptr ? layered->head_size() : 0;
}

Result<std::vector<uint32_t>> ChunkDecoder::layer_sizes(std::span<const uint8_t> head) const {
  const auto* layered = std::get_if<detail::LayeredChunkDecoder>(&state_->codec);
  if (layered == nullptr) return laszip_error("IoError: point-wise chunks hold no layers");
  return layered->layer_sizes(head);
}

Result<void> ChunkDecoder::begin_layers(std::span<const uint8_t> head,
                                        std::span<const std::span<const uint8_t>> layers,
                                        uint64_t points, uint64_t chunk_limit) {
  State& s = *state_;
  s.remaining = 0;
  auto* layered = std::get_if<detail::LayeredChunkDecoder>(&s.codec);
  if (layered == nullptr) return laszip_error("IoError: point-wise chunks hold no layers");
  auto declared = layered->begin_chunk_layers(head, layers, chunk_limit);
  if (!declared) return tl::unexpected(declared.error());
  s.remaining = points;
  return {};
}

uint64_t ChunkDecoder::layer_read(size_t layer) const {
  // Valid only on a layered decoder. On a point-wise one, std::get throws std::bad_variant_access;
  // the same holds for continue_layer().
  return std::get<detail::LayeredChunkDecoder>(state_->codec).layer_read(layer);
}

void ChunkDecoder::continue_layer(size_t layer, std::span<const uint8_t> rest) {
  std::get<detail::LayeredChunkDecoder>(state_->codec).continue_layer(layer, rest);
}

// ------------------------------------------------------------------------------- chunk encoder

struct ChunkEncoder::State {
  std::variant<detail::PointwiseChunkEncoder, detail::LayeredChunkEncoder> codec;
};

ChunkEncoder::ChunkEncoder(std::unique_ptr<State> state) : state_(std::move(state)) {}
ChunkEncoder::ChunkEncoder(ChunkEncoder&&) noexcept = default;
ChunkEncoder& ChunkEncoder::operator=(ChunkEncoder&&) noexcept = default;
ChunkEncoder::~ChunkEncoder() = default;

Result<ChunkEncoder> ChunkEncoder::create(const LazVlr& vlr) {
  if (auto r = check_compressor(vlr); !r) return tl::unexpected(r.error());
  if (is_layered(vlr)) {
    auto codec = detail::LayeredChunkEncoder::create(vlr.items);
    if (!codec) return tl::unexpected(codec.error());
    return ChunkEncoder(std::make_unique<State>(State{std::move(*codec)}));
  }
  auto codec = detail::PointwiseChunkEncoder::create(vlr.items);
  if (!codec) return tl::unexpected(codec.error());
  return ChunkEncoder(std::make_unique<State>(State{std::move(*codec)}));
}

uint16_t ChunkEncoder::record_length() const {
  return std::visit([](const auto& codec) { return codec.record_length(); }, state_->codec);
}

void ChunkEncoder::encode(const uint8_t* record) {
  std::visit([record](auto& codec) { codec.encode(record); }, state_->codec);
}

uint32_t ChunkEncoder::point_count() const {
  return std::visit([](const auto& codec) { return codec.point_count(); }, state_->codec);
}

size_t ChunkEncoder::finish_chunk(std::vector<uint8_t>& out) {
  return std::visit([&out](auto& codec) { return codec.finish_chunk(out); }, state_->codec);
}

size_t ChunkEncoder::encode_chunk(const uint8_t* records, size_t count, std::vector<uint8_t>& out) {
  return std::visit(
      [&](auto& codec) {
        // Checked at compile time: a codec that offers encode_many() gets the whole run in one
        // call.
        if constexpr (requires { codec.encode_many(records, count); }) {
          codec.encode_many(records, count);
        } else {
          const size_t length = codec.record_length();
          // Records are back to back at record_length() apart. For example, with a length of 30,
          // record 2 starts at byte 60.
          for (size_t i = 0; i < count; ++i) codec.encode(records + i * length);
        }
        // Returns the number of bytes finish_chunk() appended to out.
        return codec.finish_chunk(out);
      },
      state_->codec);
}

}  // namespace laz
