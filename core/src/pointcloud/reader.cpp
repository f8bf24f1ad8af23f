// The tile reader over the LAS layer.
#include "pointcloud/reader.hpp"

#include <utility>

namespace quarrix_core::pointcloud::reader {

// This is the only way to get a PointCloudReader, since its constructor is private. A LAS-layer
// failure to open becomes a TileIndexError built from that error; otherwise the las::Reader is
// moved into the new object.
error::Result<PointCloudReader> PointCloudReader::open(const std::string& path) {
  auto reader = las::Reader::open(path);
  if (!reader) return error::fail(error::TileIndexError(std::move(reader.error())));
  return PointCloudReader(std::move(*reader));
}

error::Result<las::PointBuffer> PointCloudReader::points() {
  // The buffer is moved out of the LAS layer's result rather than copied.
  auto points = reader_.read_all();
  if (!points) return error::fail(error::TileIndexError(std::move(points.error())));
  return std::move(*points);
}

error::Result<std::size_t> PointCloudReader::read_points(las::PointBuffer& out,
                                                         std::size_t max_points) {
  // The count is the LAS layer's own; 0 is passed through as the end of the tile, not treated as
  // an error.
  auto got = reader_.read_points(out, max_points);
  if (!got) return error::fail(error::TileIndexError(std::move(got.error())));
  return *got;
}

error::Result<void> PointCloudReader::read_part(const las::PointPart& part,
                                                las::PartScratch& scratch, las::PointBuffer& out,
                                                std::uint64_t first, std::uint64_t count) const {
  // first and count go to the LAS layer unchanged, so the defaults 0 and UINT64_MAX ask it for the
  // whole part.
  auto done = reader_.read_part(part, scratch, out, first, count);
  if (!done) return error::fail(error::TileIndexError(std::move(done.error())));
  return {};
}

error::Result<las::PartCoordinates> PointCloudReader::read_part_coordinates(
    const las::PointPart& part, las::PartScratch& scratch, bool with_z) const {
  // with_z is forwarded as given, and the coordinates come back from the LAS layer's result on
  // success.
  auto coordinates = reader_.read_part_coordinates(part, scratch, with_z);
  if (!coordinates) return error::fail(error::TileIndexError(std::move(coordinates.error())));
  return *coordinates;
}

error::Result<void> PointCloudReader::read_part_kept(const las::PointPart& part,
                                                     las::PartScratch& scratch,
                                                     std::span<const std::uint8_t> keep,
                                                     las::PointBuffer& out) const {
  // keep is handed through untouched; which points it selects is up to the LAS layer, and this
  // wrapper only converts the error.
  auto done = reader_.read_part_kept(part, scratch, keep, out);
  if (!done) return error::fail(error::TileIndexError(std::move(done.error())));
  return {};
}

}  // namespace quarrix_core::pointcloud::reader
