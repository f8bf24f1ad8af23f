// The LAS layer's side of the LASzip codec: the codec's file access over our buffered files,
// and its errors turned into ours ("laszip error: {}" for description problems, the I/O text
// as is for failures while decoding points).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <laz/chunk.hpp>

#include "file_io.hpp"
#include "las/error.hpp"
#include "las/header.hpp"
#include "las/reader.hpp"

namespace las {

// A thread's means of reading parts: the chunk decoder (made again when a part of a tile with
// another description comes) and the bytes of the part being read.
struct PartScratch::State {
  std::optional<laz::ChunkDecoder> decoder;
  laz::LazVlr description;  // the decoder's
  std::vector<uint8_t> bytes;
  // The part whose coordinates were decoded first and whose other fields may follow.
  std::optional<PointPart> coordinates_of;
  // The part being read in pieces, whose next piece may follow.
  std::optional<PointPart> piece_of;
};

}  // namespace las

namespace las::lazio {

// Sequential decompression of the point records of one compressed tile.
class PointDecompressor {
 public:
  PointDecompressor(PointDecompressor&&) noexcept;
  PointDecompressor& operator=(PointDecompressor&&) noexcept;
  ~PointDecompressor();

  // `laszip_data` is the data of the tile's LASzip record. The decompressor reads the file
  // through positioned reads; `file` must outlive it.
  [[nodiscard]] static Result<PointDecompressor> open(std::span<const uint8_t> laszip_data,
                                                      const PointFormat& format,
                                                      const io::InputFile& file,
                                                      uint64_t offset_to_point_data,
                                                      uint64_t point_count);
  // The next `count` raw records, record_length bytes each, into `out`.
  [[nodiscard]] Result<void> decompress(uint8_t* out, size_t count);

  // The chunks of the chunk table as parts covering `point_count` points; empty when the table
  // does not cover them (or there is none).
  [[nodiscard]] std::vector<PointPart> parts(uint64_t point_count) const;
  // Decodes `count` records of the chunk of one part into `out`, from the part's point `first`
  // on: the piece at point 0 begins the part, each next one follows the last (see
  // las::Reader::read_part). Const: positioned reads.
  [[nodiscard]] Result<void> read_part(const PointPart& part, PartScratch::State& scratch,
                                       uint64_t first, uint64_t count, uint8_t* out) const;

  // Whether the chunks keep X, Y and Z in layers of their own (layered chunks).
  [[nodiscard]] bool coordinates_first() const;
  // Decodes the stored X, Y and (with `with_z`) Z of one part's points from their layers alone;
  // valid until `scratch` begins another part.
  [[nodiscard]] Result<PartCoordinates> read_part_coordinates(const PointPart& part,
                                                              PartScratch::State& scratch,
                                                              bool with_z) const;
  // After read_part_coordinates() of the same part with the same scratch: decodes the part's
  // other fields, its records into `out` (part.count records).
  [[nodiscard]] Result<void> read_part_rest(const PointPart& part, PartScratch::State& scratch,
                                            uint8_t* out) const;

 private:
  // Reads the part's bytes into the scratch and begins its chunk with the scratch's decoder.
  [[nodiscard]] Result<laz::ChunkDecoder*> begin_part(const PointPart& part,
                                                      PartScratch::State& scratch) const;

  struct Impl;
  explicit PointDecompressor(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Compression of an output's point records in LASzip chunks, encoded in parallel on the oneTBB
// pool and written in order: the bytes of the sequential compressor.
class PointCompressor {
 public:
  PointCompressor(PointCompressor&&) noexcept;
  PointCompressor& operator=(PointCompressor&&) noexcept;
  ~PointCompressor();

  // The data of the LASzip record we write for `format`.
  [[nodiscard]] static std::vector<uint8_t> describe(const PointFormat& format);
  // Starts the point data at the file's position (the chunk-table offset placeholder).
  // `file` must outlive the compressor.
  [[nodiscard]] static Result<PointCompressor> create(const PointFormat& format,
                                                      io::OutputFile& file);
  // `count` records, record_length bytes each. A failure to write may be reported by a later
  // call or by finish(), once the chunk it belongs to is written.
  [[nodiscard]] Result<void> compress(const uint8_t* records, size_t count);
  // Last chunk, chunk table, and the chunk-table offset patched in.
  [[nodiscard]] Result<void> finish();

 private:
  struct Impl;
  explicit PointCompressor(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace las::lazio
