// The core's tile reader: one open LAS/LAZ tile, its header and its points, with every
// failure reported as the PointCloudIO kind wrapping the LAS layer's error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "error/error.hpp"
#include "las/header.hpp"
#include "las/point.hpp"
#include "las/reader.hpp"

namespace quarrix_core::pointcloud::reader {

// Owns one open tile (read-only, behind an 8192-byte read buffer). Movable, not copyable;
// used by one thread at a time. Several readers of different tiles may be open at once.
class PointCloudReader {
 public:
  // Opens the tile at `path` (used unchanged) and reads and validates its whole header.
  [[nodiscard]] static error::Result<PointCloudReader> open(const std::string& path);

  // The tile header; valid while the reader lives. Reads nothing.
  [[nodiscard]] const las::Header& header() const { return reader_.header(); }

  // Every remaining point, in file order, as the tile's raw records. The first failing record
  // ends the call with its error and nothing else. A second call returns an empty buffer.
  [[nodiscard]] error::Result<las::PointBuffer> points();

  // Up to `max_points` of the next points appended to `out`; how many, 0 at the end. A failure
  // is reported as points() reports it.
  [[nodiscard]] error::Result<std::size_t> read_points(las::PointBuffer& out,
                                                       std::size_t max_points);

  // The tile's points as parts that read independently (see las::Reader::parts); empty when
  // they can only be read in order.
  [[nodiscard]] std::vector<las::PointPart> parts(std::uint64_t block_points) const {
    return reader_.parts(block_points);
  }
  // For a COPC tile, its nodes that hold points as parts of parts() with their cubes (see
  // las::Reader::copc_parts); empty for any other tile; the LAS layer's error when the
  // hierarchy cannot be used.
  [[nodiscard]] las::Result<std::vector<las::CopcPart>> copc_parts() const {
    return reader_.copc_parts();
  }
  // Appends one part's points to `out`, or `count` of them from the part's point `first` on, in
  // pieces read in order (see las::Reader::read_part); const, so several threads may read parts
  // at once, each with its own scratch. A failure is reported as points() reports it.
  [[nodiscard]] error::Result<void> read_part(const las::PointPart& part, las::PartScratch& scratch,
                                              las::PointBuffer& out, std::uint64_t first = 0,
                                              std::uint64_t count = UINT64_MAX) const;

  // A part in two steps, the coordinates first (layered LAZ tiles; see
  // las::Reader::read_part_coordinates and read_part_kept). Failures are reported as points()
  // reports them.
  [[nodiscard]] bool reads_coordinates_first() const { return reader_.reads_coordinates_first(); }
  [[nodiscard]] error::Result<las::PartCoordinates> read_part_coordinates(
      const las::PointPart& part, las::PartScratch& scratch, bool with_z) const;
  [[nodiscard]] error::Result<void> read_part_kept(const las::PointPart& part,
                                                   las::PartScratch& scratch,
                                                   std::span<const std::uint8_t> keep,
                                                   las::PointBuffer& out) const;

 private:
  explicit PointCloudReader(las::Reader reader) : reader_(std::move(reader)) {}
  las::Reader reader_;
};

}  // namespace quarrix_core::pointcloud::reader
