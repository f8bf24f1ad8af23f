// Creates a LAS or LAZ file from a header, writes point records into it and finalises it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "las/error.hpp"
#include "las/header.hpp"
#include "las/point.hpp"

namespace las {

// Whether an output path asks for LASzip compression: its file name has an extension (text
// after the last dot, not a leading dot) that is "laz" in any letter case.
[[nodiscard]] bool path_wants_compression(std::string_view path);

// Owns the output file. Movable, not copyable. The file is written under a hidden name beside
// the path and renamed onto it once finalised (devices and FIFOs are written in place), so an
// older file at the path is replaced only by a complete file. A writer destroyed without close()
// or discard() finalises the file as close() would and puts it in place; when that finalisation
// fails (errors of it are dropped), the file is given up as by discard().
class Writer {
 public:
  // Where an output stands between two points: its length, counts and bounds (see rewind()).
  struct Mark {
    uint64_t bytes = 0;
    uint64_t points = 0;
    std::array<uint64_t, 256> points_by_return{};
    Bounds bounds;
  };

  // Creates the output for `path` (see above), sets the compression flag from the path's extension,
  // resets counts and bounds, and writes the header block, the VLRs and the VLR padding. A
  // compressed output replaces every LASzip record by a new one at the end of the VLRs; an
  // uncompressed one drops every LASzip record, so that no reader takes it for compressed data.
  [[nodiscard]] static Result<Writer> create(const std::string& path, Header header);

  Writer(Writer&&) noexcept;
  Writer& operator=(Writer&&) noexcept;
  ~Writer();

  // Writes one point, re-quantised onto the output grid. The point is counted (and its
  // bounds taken) before it is encoded, so a point that fails to encode is counted.
  [[nodiscard]] Result<void> write(const Point& point);
  // Writes every point of the buffer in order; records of the output's own layout and grid are
  // copied without decoding. Stops at the first failing point.
  [[nodiscard]] Result<void> write_buffer(const PointBuffer& points);
  // Whether rewind() can work: an uncompressed output to a regular file.
  [[nodiscard]] bool can_rewind() const;
  // The output as it stands now.
  [[nodiscard]] Mark mark() const;
  // Takes back every point written since `mark` (a mark of this writer, taken since the last
  // rewind to an earlier one): the file is cut back to its length then, and the counts and bounds
  // are those of then. Only where can_rewind(); a failure leaves the writer failed, as a failed
  // write does.
  [[nodiscard]] Result<void> rewind(const Mark& mark);
  // Finishes the point data, writes point padding and EVLRs, rewrites the header block with
  // the final counts and bounds, and puts the file in place. On failure the file is given up
  // and an older file at the path stays. The writer is finished afterwards, whatever the outcome.
  [[nodiscard]] Result<void> close();
  // Gives the output up without finalising it: nothing replaces an older file at the path (a
  // device or FIFO keeps what it received). The writer is finished afterwards.
  void discard();

  // The output header as it stands (counts and bounds of the points written so far).
  [[nodiscard]] Header header() const;
  [[nodiscard]] uint64_t points_written() const;
  // The length of the output file so far: the header block, the VLRs and the points written
  // (for compressed output, the compressed bytes handed to the file); after close(), the whole
  // file.
  [[nodiscard]] uint64_t bytes_written() const;

 private:
  struct State;
  explicit Writer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace las
