// The coordinate reference system a LAS/LAZ header declares: its OGC WKT record, or the EPSG code
// of its GeoTIFF keys. Nothing is reprojected; this only reports what the file says.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "las/header.hpp"

namespace quarrix_core::pointcloud::crs {

inline constexpr const char* kProjectionUserId = "LASF_Projection";
inline constexpr std::uint16_t kOgcWktRecordId = 2112;
inline constexpr std::uint16_t kGeoKeyDirectoryRecordId = 34735;
// GeoTIFF keys whose value is an EPSG code, and the value that means "user-defined".
inline constexpr std::uint16_t kProjectedCsTypeGeoKey = 3072;
inline constexpr std::uint16_t kGeographicTypeGeoKey = 2048;
inline constexpr std::uint16_t kUserDefinedGeoKeyValue = 32767;

enum class CrsSource { OgcWkt, GeoTiff };

struct Crs {
  CrsSource source = CrsSource::OgcWkt;
  // The WKT text up to its terminating zero (OgcWkt only; empty for GeoTiff).
  std::string wkt;
  // The EPSG code: the WKT's outermost AUTHORITY["EPSG", n] or ID["EPSG", n]; else (also beside
  // a WKT that names none) the projected, else geographic, CRS type key of the GeoTIFF keys.
  std::optional<std::uint32_t> epsg;

  friend bool operator==(const Crs&, const Crs&) = default;
};

// The header's CRS: the first OGC WKT record among the VLRs then the EVLRs, else the first GeoTIFF
// key directory that names an EPSG code; nothing when the header declares neither. Malformed key
// directories are read as far as they are whole and never fail.
[[nodiscard]] std::optional<Crs> header_crs(const las::Header& header);

// The EPSG code of a WKT (1 or 2) text's outermost authority, if it names one.
[[nodiscard]] std::optional<std::uint32_t> wkt_epsg(const std::string& wkt);

}  // namespace quarrix_core::pointcloud::crs
