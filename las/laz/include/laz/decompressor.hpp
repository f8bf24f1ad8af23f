// Sequential decompression of LASzip point data: compressor types 1 (point-wise), 2
// (point-wise chunked) and 3 (layered chunked), fixed or variable chunk sizes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "laz/chunk.hpp"
#include "laz/error.hpp"
#include "laz/io.hpp"
#include "laz/vlr.hpp"

namespace laz {

// Bytes of walked chunks read at a time at first (a chunk of 50 000 points takes well under 1 MB).
inline constexpr uint64_t kWalkWindowBytes = uint64_t{4} << 20;

class Decompressor {
 public:
  // `point_data_offset`: where the point data starts (for chunked data: the 8-byte chunk
  // table offset). Reads the chunk table; every size and offset is checked against
  // input.size() before anything is allocated. `input` must outlive the decompressor.
  // Chunks the table does not list are walked through a window of `walk_window` bytes of the
  // file, which grows while a chunk does not fit in it. A chunk of every point, and a tabled chunk
  // larger than the window, are read through the window as they decode instead (a layered one
  // through a share of the window per layer), so memory never follows the size of a chunk.
  [[nodiscard]] static Result<Decompressor> open(const LazVlr& vlr, Input& input,
                                                 uint64_t point_data_offset, uint64_t point_count,
                                                 uint16_t record_length,
                                                 uint64_t walk_window = kWalkWindowBytes);

  Decompressor(Decompressor&&) noexcept;
  Decompressor& operator=(Decompressor&&) noexcept;
  ~Decompressor();

  // Decompresses the next `count` raw LAS point records (record_length bytes each) into `out`.
  // Asking for more points than the header announced is an error, as is compressed data that
  // ends or breaks before them.
  [[nodiscard]] Result<void> decompress(uint8_t* out, size_t count);

  // Points decompressed so far.
  uint64_t points_read() const;

  // Where the chunks are (found at open()).
  const ChunkLayout& layout() const;

 private:
  struct State;
  explicit Decompressor(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace laz
