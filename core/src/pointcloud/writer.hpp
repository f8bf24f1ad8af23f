// The core's output writer: derives the output header from the first selected tile's header,
// then creates, fills and finalises the output LAS/LAZ file. Writer failures are OutputError
// values carrying the LAS layer's message.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "error/error.hpp"
#include "las/header.hpp"
#include "las/point.hpp"
#include "las/writer.hpp"

namespace quarrix_core::pointcloud::writer {

// A copy of the tile header, validated and normalised by the header rules. A failure is the
// PointCloudIO kind (it comes from the tile's header, not from writing).
[[nodiscard]] error::Result<las::Header> derive_output_header(const las::Header& tile_header);

// Owns the output file. Movable, not copyable; created, used and closed on one thread. The
// output is written under a hidden name in its folder and renamed onto the output path once
// finalised, so an older file there is only ever replaced by a complete file (a device or FIFO
// at the path is written in place). A writer dropped without close() or discard() finalises the
// file itself and puts it in place: what it leaves behind is a complete file holding the points
// written so far, unless the file could not be finalised (a failed write on the disk), in which
// case it is given up as by discard().
class PointCloudWriter {
 public:
  // Creates the output for `path`; compressed exactly when its extension is "laz" in any case.
  [[nodiscard]] static error::Result<PointCloudWriter> create(const std::string& path,
                                                              las::Header header);

  // Writes every point of every batch, in order, stopping at the first failing point.
  [[nodiscard]] error::Result<void> write_points(std::span<const las::PointBuffer> batches);

  // Whether points written can be taken back (an uncompressed output to a regular file).
  [[nodiscard]] bool can_rewind() const { return writer_.can_rewind(); }
  // The output as it stands now, to come back to with rewind().
  [[nodiscard]] las::Writer::Mark mark() const { return writer_.mark(); }
  // Takes back the points written since `mark`: the file, its counts and bounds are as they were
  // then. Only where can_rewind().
  [[nodiscard]] error::Result<void> rewind(const las::Writer::Mark& mark);

  // Finalises the file (EVLRs and the header block with the final counts and bounds) and puts
  // it at the output path. On failure nothing replaces an older file there. The writer is
  // finished afterwards, whatever the result.
  [[nodiscard]] error::Result<void> close();

  // Gives the output up: no file appears at the output path and an older one stays untouched.
  // The writer is finished afterwards.
  void discard() { writer_.discard(); }

  // The length of the output file so far; after close(), its whole length.
  [[nodiscard]] std::uint64_t bytes_written() const { return writer_.bytes_written(); }

 private:
  explicit PointCloudWriter(las::Writer writer) : writer_(std::move(writer)) {}
  las::Writer writer_;
};

}  // namespace quarrix_core::pointcloud::writer
