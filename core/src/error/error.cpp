// Message templates and renderings of TileIndexError.
#include "error/error.hpp"

#include <utility>

#include <fmt/format.h>

namespace quarrix_core::error {

TileIndexError TileIndexError::geo_package_open(std::string text) {
  return TileIndexError(ErrorKind::GeoPackageOpen, std::move(text));
}

TileIndexError TileIndexError::tile_query(std::string text) {
  return TileIndexError(ErrorKind::TileQuery, std::move(text));
}

TileIndexError TileIndexError::invalid_geometry(std::string text) {
  return TileIndexError(ErrorKind::InvalidGeometry, std::move(text));
}

TileIndexError TileIndexError::output_error(std::string text) {
  return TileIndexError(ErrorKind::OutputError, std::move(text));
}

// NoTilesFound and Cancelled carry an empty text; message() gives them fixed sentences and debug()
// prints only the kind name, so the payload is never read.
TileIndexError TileIndexError::no_tiles_found() {
  return TileIndexError(ErrorKind::NoTilesFound, std::string());
}

TileIndexError TileIndexError::cancelled() {
  return TileIndexError(ErrorKind::Cancelled, std::string());
}

TileIndexError TileIndexError::point_cloud_io(las::Error cause) {
  return TileIndexError(std::move(cause));
}

// The implicit constructor sets the kind to PointCloudIO and moves the LAS/LAZ error into cause_;
// text_ stays empty, so text() returns "" for this kind.
TileIndexError::TileIndexError(las::Error cause)
    : kind_(ErrorKind::PointCloudIO), cause_(std::move(cause)) {}

// Each enumerator returns its declared name; "Unknown" is reached only by a value outside the
// enum, such as one made by a cast, which falls out of the switch.
std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::GeoPackageOpen:
      return "GeoPackageOpen";
    case ErrorKind::TileQuery:
      return "TileQuery";
    case ErrorKind::InvalidGeometry:
      return "InvalidGeometry";
    case ErrorKind::PointCloudIO:
      return "PointCloudIO";
    case ErrorKind::NoTilesFound:
      return "NoTilesFound";
    case ErrorKind::OutputError:
      return "OutputError";
    case ErrorKind::Cancelled:
      return "Cancelled";
  }
  return "Unknown";
}

std::string_view TileIndexError::kind_name() const { return error::kind_name(kind_); }

// Each kind's template is filled with text_, except PointCloudIO, which takes the wrapped error's
// own message; an absent cause leaves the template with an empty tail.
std::string TileIndexError::message() const {
  switch (kind_) {
    case ErrorKind::GeoPackageOpen:
      return fmt::format("Failed to open GeoPackage: {}", text_);
    case ErrorKind::TileQuery:
      return fmt::format("Failed to query tiles: {}", text_);
    case ErrorKind::InvalidGeometry:
      return fmt::format("Invalid geometry in tile index: {}", text_);
    case ErrorKind::PointCloudIO:
      return fmt::format("LAS/LAZ file error: {}", cause_ ? cause_->message() : std::string());
    case ErrorKind::NoTilesFound:
      return "No tiles found intersecting the extraction geometry";
    case ErrorKind::OutputError:
      return fmt::format("Output file error: {}", text_);
    case ErrorKind::Cancelled:
      return "Extraction cancelled";
  }
  return std::string();
}

// Both the kind and the presence of cause_ are checked, so a null result means there is no LAS/LAZ
// error to inspect.
const las::Error* TileIndexError::cause() const {
  return kind_ == ErrorKind::PointCloudIO && cause_ ? &*cause_ : nullptr;
}

// {:?} writes the string quoted and escaped, e.g. TileQuery("no such table: x"), and doubled
// braces print literal braces. os_error appears only when it is nonzero.
std::string TileIndexError::debug() const {
  switch (kind_) {
    case ErrorKind::NoTilesFound:
    case ErrorKind::Cancelled:
      return std::string(kind_name());
    case ErrorKind::PointCloudIO:
      if (cause_ && cause_->os_error() != 0) {
        return fmt::format("PointCloudIO(las::Error {{ message: {:?}, os_error: {} }})",
                           cause_->message(), cause_->os_error());
      }
      return fmt::format("PointCloudIO(las::Error {{ message: {:?} }})",
                         cause_ ? cause_->message() : std::string());
    // The four text kinds end here.
    default:
      return fmt::format("{}({:?})", kind_name(), text_);
  }
}

}  // namespace quarrix_core::error
