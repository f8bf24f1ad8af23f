// LASzip point data chunk by chunk: the chunk table, where a tile's chunks are, and a decoder
// and an encoder for the bytes of one chunk. Every chunk starts fresh (raw first record, new
// models), so chunks decode and encode independently of each other, in any order and on any
// thread (one decoder or encoder per thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "laz/error.hpp"
#include "laz/io.hpp"
#include "laz/vlr.hpp"

namespace laz {

// One chunk of compressed point data.
struct ChunkEntry {
  uint64_t offset = 0;  // absolute offset of the chunk's first byte
  uint64_t bytes = 0;   // the chunk's size
  uint64_t points = 0;  // its points: from the table for variable chunk sizes, else 0

  friend bool operator==(const ChunkEntry&, const ChunkEntry&) = default;
};

// The chunk table as written after the last chunk: version 0, the chunk count, then the
// integer-compressed point counts (variable chunk sizes only) and byte counts.
struct ChunkTable {
  std::vector<ChunkEntry> chunks;
  uint64_t start = 0;  // the table's own offset: the chunks end before it

  // Reads the table at `table_offset` for chunks that start at `chunks_start`. nullopt when
  // there is no usable table there (out of the file, an unknown version, more chunks than
  // bytes, a zero chunk or one that runs into the table); an error only when reading the file
  // fails.
  [[nodiscard]] static Result<std::optional<ChunkTable>> read(Input& input, uint64_t chunks_start,
                                                              uint64_t table_offset, bool variable);

  // The table's bytes for chunks of these byte counts (and, with `variable`, point counts).
  [[nodiscard]] static std::vector<uint8_t> serialize(std::span<const ChunkEntry> chunks,
                                                      bool variable);
};

// Where the chunks of a tile's point data are. The table lists chunks whose bytes are known
// up front and can be decoded in any order; chunks it does not list (no usable table, a table
// that covers fewer points than the header announces, point-wise data of compressor 1, chunk
// size 0) are found by walking: decoding one chunk tells where the next one starts.
struct ChunkLayout {
  // Chunks found through the table, in file order, each with the points it holds (for fixed
  // sizes the chunk size; the driver clips the last one to the points announced).
  std::vector<ChunkEntry> tabled;
  // Chunks to walk after the tabled ones: they start at walk_begin and lie before walk_end.
  uint64_t walk_begin = 0;
  uint64_t walk_end = 0;
  uint64_t walk_points = 0;  // points per walked chunk; 0: chunks cannot be walked (variable)

  // Finds the chunks of point data that starts at `point_data_offset` (for chunked data the
  // 8-byte chunk table offset): reads the chunk table when there is one.
  [[nodiscard]] static Result<ChunkLayout> locate(const LazVlr& vlr, Input& input,
                                                  uint64_t point_data_offset, uint64_t point_count);
};

// Refuses descriptions no chunk coder handles: compressor codes above 3, compressor None, and
// coders other than the arithmetic coder.
[[nodiscard]] Result<void> check_compressor(const LazVlr& vlr);

// The stored (integer) X, Y and Z of the points of a chunk, in point order.
struct ChunkCoordinates {
  std::span<const int32_t> x;
  std::span<const int32_t> y;
  std::span<const int32_t> z;
};

// Decodes the bytes of one chunk at a time, point-wise or layered as the description says.
// Not thread-safe; movable.
class ChunkDecoder {
 public:
  [[nodiscard]] static Result<ChunkDecoder> create(const LazVlr& vlr);

  ChunkDecoder(ChunkDecoder&&) noexcept;
  ChunkDecoder& operator=(ChunkDecoder&&) noexcept;
  ~ChunkDecoder();

  // The sum of the item sizes.
  uint16_t record_length() const;

  // Starts a chunk of `points` (>= 1) points. `bytes` begins at the chunk's first byte and may
  // extend past its end; it must stay valid until the chunk's last point is decoded. A layered
  // chunk that declares fewer points fails when the missing points are decoded.
  [[nodiscard]] Result<void> begin(std::span<const uint8_t> bytes, uint64_t points);

  // Points of the current chunk not yet decoded.
  uint64_t remaining() const;

  // Decodes the next `count` (<= remaining()) records into `out`. Compressed data that ends
  // too early or breaks yields Error{Io, "failed to fill whole buffer"}.
  [[nodiscard]] Result<void> decode(uint8_t* out, size_t count);

  // Bytes the current chunk occupies: for layered chunks known after begin(), for point-wise
  // chunks after the last point is decoded (before it, the bytes read so far).
  size_t chunk_bytes() const;

  // Whether continue_with() serves: a point-wise chunk is one stream read front to back, so its
  // bytes can be handed in piece by piece while its points decode.
  bool reads_in_order() const;

  // Point-wise chunks, once the chunk's first point is decoded: the chunk's bytes from
  // chunk_bytes() on now start at `rest` (which may end before the chunk does); earlier bytes
  // need not stay valid. Decoding goes on exactly as over the whole chunk; a point that needs
  // bytes beyond `rest` fails as at the chunk's end. False, and nothing changes, for layered
  // chunks or before the first point.
  [[nodiscard]] bool continue_with(std::span<const uint8_t> rest);

  // Layered chunks, read layer by layer: a chunk too large to hold is read through a window per
  // layer. The head of a chunk (its raw first record, point count and layer sizes) is
  // layer_head_size() bytes (0 for point-wise chunks), and layer_sizes() tells from a head how
  // large each of the layers that follow it is, in file order.
  size_t layer_head_size() const;
  [[nodiscard]] Result<std::vector<uint32_t>> layer_sizes(std::span<const uint8_t> head) const;
  // Starts a chunk of `points` (>= 1) points from its head and one span per layer that begins at
  // the layer's first byte and may end before its last; the chunk may occupy at most
  // `chunk_limit` bytes. `head` must stay valid until the first point is decoded, a layer's span
  // until continue_layer() replaces it. A layer read past its span fails as one read past its end.
  [[nodiscard]] Result<void> begin_layers(std::span<const uint8_t> head,
                                          std::span<const std::span<const uint8_t>> layers,
                                          uint64_t points, uint64_t chunk_limit);
  // Bytes of a layer read so far, and where its next bytes now are (`rest` may end before the
  // layer does; earlier bytes need not stay valid).
  uint64_t layer_read(size_t layer) const;
  void continue_layer(size_t layer, std::span<const uint8_t> rest);

  // Whether decode_coordinates() serves: layered chunks keep X, Y and Z in layers of their own.
  bool coordinates_first() const;

  // Layered chunks, right after begin(): the stored X, Y and (with `with_z`; else z is empty) Z
  // of all the chunk's points (remaining()), decoded from the coordinate layers alone (POINT14's
  // channel_returns_XY and Z layers; X and Y need the first, which also holds the returns and
  // scanner channel). Valid until the next begin(). Then decode() delivers the chunk's records,
  // reading the other layers only (and Z, when it was left out); or the chunk is left as it is,
  // its other layers never read, so damage confined to them goes unnoticed. Fails as decode()
  // would when a coordinate layer is damaged; point-wise chunks refuse the call.
  [[nodiscard]] Result<ChunkCoordinates> decode_coordinates(bool with_z = true);

 private:
  struct State;
  explicit ChunkDecoder(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Encodes chunks byte for byte as the LASzip compressor does. Not thread-safe; movable.
class ChunkEncoder {
 public:
  [[nodiscard]] static Result<ChunkEncoder> create(const LazVlr& vlr);

  ChunkEncoder(ChunkEncoder&&) noexcept;
  ChunkEncoder& operator=(ChunkEncoder&&) noexcept;
  ~ChunkEncoder();

  uint16_t record_length() const;

  // Adds one record (record_length() bytes) to the open chunk; the first one is stored raw.
  void encode(const uint8_t* record);

  // Points in the open chunk.
  uint32_t point_count() const;

  // Closes the open chunk (if it holds any point): appends its bytes to `out` and starts a new,
  // empty chunk. Returns the number of bytes appended.
  size_t finish_chunk(std::vector<uint8_t>& out);

  // Encodes `count` records as one whole chunk (the open chunk must be empty) and appends its
  // bytes to `out`. Returns the number of bytes appended.
  size_t encode_chunk(const uint8_t* records, size_t count, std::vector<uint8_t>& out);

 private:
  struct State;
  explicit ChunkEncoder(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace laz
