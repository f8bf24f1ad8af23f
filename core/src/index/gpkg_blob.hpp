// The GeoPackage geometry blob ("GP" header, optional envelope, then WKB): reading a tile's extent
// from the envelope, and writing a tile's extent as a polygon with its envelope.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "error/error.hpp"
#include "geometry/rect.hpp"

namespace quarrix_core::index::gpkg_blob {

// Header: magic "GP", version, flags, srs_id; the envelope follows.
inline constexpr std::size_t kHeaderSize = 8;
// minx, maxx, miny, maxy: bytes 8 to 39.
inline constexpr std::size_t kEnvelopeXyEnd = 40;

// The x/y extent from the envelope in the header; the WKB is never decoded and the envelope is
// read little-endian whatever the byte-order flag says. Fails with InvalidGeometry.
[[nodiscard]] error::Result<geometry::Rect> read_extent(std::span<const std::uint8_t> blob);

// Whether the header's flags mark the geometry as empty (false for blobs too short to say).
[[nodiscard]] bool is_empty(std::span<const std::uint8_t> blob);

// The extent as a little-endian blob: flags 0x03 (x/y envelope), `srs_id`, the envelope, then a
// WKB polygon of one closed ring of five corners (133 bytes).
[[nodiscard]] std::vector<std::uint8_t> encode_polygon(const geometry::Rect& extent,
                                                       std::int32_t srs_id);

}  // namespace quarrix_core::index::gpkg_blob
