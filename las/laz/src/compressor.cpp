// Compressor: chunks of chunk_size points written as they fill (encoded here, or elsewhere and
// handed in whole), then the chunk table and its offset patched in at the start.
#include "laz/compressor.hpp"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "byte_streams.hpp"
#include "laz/chunk.hpp"

namespace laz {

struct Compressor::State {
  State(Output& out, ChunkEncoder e) : output(&out), encoder(std::move(e)) {}

  Output* output = nullptr;
  ChunkEncoder encoder;
  // Cleared for point-wise data: all points form one stream, with no chunk table and no offset
  // placeholder.
  bool chunked = true;
  uint32_t chunk_size = 0;
  uint64_t offset_position = 0;  // where the chunk table offset goes
  std::vector<ChunkEntry> chunks;
  std::vector<uint8_t> buffer;
  bool finished = false;

  Result<void> close_chunk();
  Result<void> write_chunk(std::span<const uint8_t> bytes, uint32_t points);
};

Result<void> Compressor::State::write_chunk(std::span<const uint8_t> bytes, uint32_t points) {
  // Byte sizes are coded as 32-bit numbers in the chunk table, so larger chunks are refused.
  if (bytes.size() > 0xFFFFFFFFu) return laszip_error("IoError: a chunk exceeds 4 GiB");
  // The entry records the output position before the write, so the chunk's offset is where its
  // bytes begin.
  chunks.push_back(ChunkEntry{output->position(), bytes.size(), points});
  return output->write(bytes);
}

Result<void> Compressor::State::close_chunk() {
  buffer.clear();
  // The count is taken before the chunk is finished.
  const uint32_t points = encoder.point_count();
  // If finishing appends no bytes, no table entry is added and nothing is written.
  if (encoder.finish_chunk(buffer) == 0) return {};
  return write_chunk(buffer, points);
}

Compressor::Compressor(std::unique_ptr<State> state) : state_(std::move(state)) {}
Compressor::Compressor(Compressor&&) noexcept = default;
Compressor& Compressor::operator=(Compressor&&) noexcept = default;
Compressor::~Compressor() = default;

Result<Compressor> Compressor::create(const LazVlr& vlr, Output& output) {
  auto encoder = ChunkEncoder::create(vlr);
  if (!encoder) return tl::unexpected(encoder.error());
  auto state = std::make_unique<State>(output, std::move(*encoder));
  State& s = *state;
  s.chunked = static_cast<CompressorType>(vlr.compressor) != CompressorType::PointWise;
  if (s.chunked) {
    // Only fixed chunk sizes are written. finish() serializes the table without point counts.
    if (vlr.chunk_size == 0 || vlr.chunk_size == kVariableChunkSize) {
      return laszip_error(
          fmt::format("Compressor type {} is not supported", "with a variable chunk size"));
    }
    s.chunk_size = vlr.chunk_size;
    // The placeholder is the offset's own position, as a seekable LASzip writer leaves it: a
    // reader that finds it unpatched knows the writer was interrupted.
    s.offset_position = output.position();
    uint8_t placeholder[8];
    detail::store_i64(placeholder, static_cast<int64_t>(s.offset_position));
    if (auto r = output.write(placeholder); !r) return tl::unexpected(r.error());
  }
  return Compressor(std::move(state));
}

uint32_t Compressor::chunk_size() const { return state_->chunk_size; }

Result<void> Compressor::compress(const uint8_t* record) {
  State& s = *state_;
  // A full chunk is closed only when the next point arrives. For example, with a chunk size of
  // 50000, the 50001st point closes the first chunk, and finish() closes the last one.
  if (s.chunked && s.encoder.point_count() == s.chunk_size) {
    if (auto r = s.close_chunk(); !r) return r;
  }
  s.encoder.encode(record);
  return {};
}

Result<void> Compressor::add_chunk(std::span<const uint8_t> bytes, uint32_t points) {
  State& s = *state_;
  // A handed-in chunk must come between chunks, with no points encoded yet, and must hold 1 to
  // chunk_size points and at least one byte.
  if (!s.chunked || s.finished || s.encoder.point_count() != 0 || points == 0 ||
      points > s.chunk_size || bytes.empty()) {
    return laszip_error("IoError: a whole chunk cannot be added here");
  }
  return s.write_chunk(bytes, points);
}

Result<void> Compressor::finish() {
  State& s = *state_;
  // Repeated calls do nothing.
  if (s.finished) return {};
  s.finished = true;
  if (auto r = s.close_chunk(); !r) return r;
  // Point-wise output ends here: its single stream was written by close_chunk(), and no table
  // follows.
  if (!s.chunked) return {};

  const uint64_t table_position = s.output->position();
  if (auto r = s.output->write(ChunkTable::serialize(s.chunks, false)); !r) return r;
  uint8_t offset[8];
  detail::store_i64(offset, static_cast<int64_t>(table_position));
  // Replaces the placeholder written by create() with the table's position.
  return s.output->write_at(s.offset_position, offset);
}

}  // namespace laz
