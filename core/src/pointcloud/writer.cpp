// The output writer over the LAS layer.
#include "pointcloud/writer.hpp"

#include <utility>

namespace quarrix_core::pointcloud::writer {

namespace {

// Every writer failure goes through here: only the LAS error's message is kept, inside an
// OutputError, so the LAS error's kind is not carried over.
tl::unexpected<error::TileIndexError> output_error(const las::Error& cause) {
  return error::fail(error::TileIndexError::output_error(cause.message()));
}

}  // namespace

error::Result<las::Header> derive_output_header(const las::Header& tile_header) {
  // Validation and normalisation work on this copy, which leaves the caller's tile header
  // unchanged.
  las::Header header = tile_header;
  if (auto valid = las::validate_and_normalise(header); !valid) {
    // The plain wrapping constructor is used here, not output_error.
    return error::fail(error::TileIndexError(std::move(valid.error())));
  }
  return header;
}

error::Result<PointCloudWriter> PointCloudWriter::create(const std::string& path,
                                                         las::Header header) {
  // The header is passed on by move to the LAS writer.
  auto writer = las::Writer::create(path, std::move(header));
  if (!writer) return output_error(writer.error());
  return PointCloudWriter(std::move(*writer));
}

error::Result<void> PointCloudWriter::write_points(std::span<const las::PointBuffer> batches) {
  for (const las::PointBuffer& batch : batches) {
    // Batches before a failing one stay written, and the batches after it are not attempted.
    if (auto written = writer_.write_buffer(batch); !written) return output_error(written.error());
  }
  return {};
}

error::Result<void> PointCloudWriter::rewind(const las::Writer::Mark& mark) {
  if (auto done = writer_.rewind(mark); !done) return output_error(done.error());
  return {};
}

error::Result<void> PointCloudWriter::close() {
  // A failed close also becomes an OutputError; the writer counts as finished either way.
  if (auto closed = writer_.close(); !closed) return output_error(closed.error());
  return {};
}

}  // namespace quarrix_core::pointcloud::writer
