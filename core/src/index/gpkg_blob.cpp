// GeoPackage geometry blobs: the envelope read by the tile index reader, the polygon written by
// the tile index writer.
#include "index/gpkg_blob.hpp"

#include <bit>

#include <fmt/format.h>

namespace quarrix_core::index::gpkg_blob {

namespace {

using error::TileIndexError;

constexpr std::uint8_t kMagic0 = 0x47;  // 'G'
constexpr std::uint8_t kMagic1 = 0x50;  // 'P'
constexpr std::uint8_t kEmptyFlag = 0x10;
// Little-endian (bit 0) with an x/y envelope (envelope contents indicator 1 in bits 1-3).
constexpr std::uint8_t kXyEnvelopeLittleEndian = 0x03;
constexpr std::uint32_t kWkbPolygon = 3;

double little_endian_double(std::span<const std::uint8_t> bytes, std::size_t offset) {
  std::uint64_t bits = 0;
  for (std::size_t k = 0; k < 8; ++k) {
    bits |= static_cast<std::uint64_t>(bytes[offset + k]) << (8 * k);
  }
  return std::bit_cast<double>(bits);
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int k = 0; k < 4; ++k) out.push_back(static_cast<std::uint8_t>(value >> (8 * k)));
}

void put_double(std::vector<std::uint8_t>& out, double value) {
  const auto bits = std::bit_cast<std::uint64_t>(value);
  for (int k = 0; k < 8; ++k) out.push_back(static_cast<std::uint8_t>(bits >> (8 * k)));
}

}  // namespace

error::Result<geometry::Rect> read_extent(std::span<const std::uint8_t> blob) {
  if (blob.size() < kHeaderSize) {
    return error::fail(TileIndexError::invalid_geometry("Geometry blob too short"));
  }
  if (blob[0] != kMagic0 || blob[1] != kMagic1) {
    return error::fail(TileIndexError::invalid_geometry("Invalid GeoPackage geometry magic bytes"));
  }
  // Envelope contents indicator: bits 1-3 of the flags. The byte-order bit (bit 0) is ignored
  // on purpose: the envelope is always read little-endian.
  const unsigned envelope = (static_cast<unsigned>(blob[3]) >> 1) & 7u;
  if (envelope == 0) {
    return error::fail(TileIndexError::invalid_geometry(
        "Geometry has no envelope - WKB parsing not yet implemented"));
  }
  if (envelope >= 5) {
    return error::fail(
        TileIndexError::invalid_geometry(fmt::format("Unknown envelope type: {}", envelope)));
  }
  // Every envelope kind starts with minx, maxx, miny, maxy; z and m ranges are neither required
  // nor read, so 40 bytes suffice whatever the kind.
  if (blob.size() < kEnvelopeXyEnd) {
    return error::fail(TileIndexError::invalid_geometry("Geometry blob too short for envelope"));
  }
  const double min_x = little_endian_double(blob, 8);
  const double max_x = little_endian_double(blob, 16);
  const double min_y = little_endian_double(blob, 24);
  const double max_y = little_endian_double(blob, 32);
  return geometry::Rect::make(min_x, min_y, max_x, max_y);
}

bool is_empty(std::span<const std::uint8_t> blob) {
  return blob.size() >= kHeaderSize && (blob[3] & kEmptyFlag) != 0;
}

std::vector<std::uint8_t> encode_polygon(const geometry::Rect& extent, std::int32_t srs_id) {
  std::vector<std::uint8_t> out = {kMagic0, kMagic1, 0, kXyEnvelopeLittleEndian};
  out.reserve(133);
  put_u32(out, static_cast<std::uint32_t>(srs_id));
  for (const double v : {extent.min_x, extent.max_x, extent.min_y, extent.max_y}) {
    put_double(out, v);
  }
  out.push_back(1);  // WKB little-endian
  put_u32(out, kWkbPolygon);
  put_u32(out, 1);  // one ring
  put_u32(out, 5);  // closed: the first corner again at the end
  const double corners[5][2] = {{extent.min_x, extent.min_y},
                                {extent.max_x, extent.min_y},
                                {extent.max_x, extent.max_y},
                                {extent.min_x, extent.max_y},
                                {extent.min_x, extent.min_y}};
  for (const auto& corner : corners) {
    put_double(out, corner[0]);
    put_double(out, corner[1]);
  }
  return out;
}

}  // namespace quarrix_core::index::gpkg_blob
