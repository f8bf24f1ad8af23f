// Reading the CRS records of a LAS header: LAS 1.4 R15 section 2.5 (OGC coordinate system WKT,
// record 2112) and the GeoTIFF GeoKeyDirectoryTag record (34735).
#include "pointcloud/crs.hpp"

#include <cctype>
#include <cstddef>
#include <vector>

namespace quarrix_core::pointcloud::crs {
namespace {

const las::Vlr* find_record(const las::Header& header, std::uint16_t record_id) {
  for (const auto* records : {&header.vlrs, &header.evlrs}) {
    for (const las::Vlr& record : *records) {
      if (record.user_id == kProjectionUserId && record.record_id == record_id) return &record;
    }
  }
  return nullptr;
}

std::uint16_t u16_at(const std::vector<std::uint8_t>& data, std::size_t offset) {
  return static_cast<std::uint16_t>(data[offset] | (data[offset + 1] << 8));
}

// The key directory is a header of four shorts (version, revision, minor revision, key count)
// followed by one entry of four shorts per key: id, tag location, count, value. Location 0 means
// the value is held in the entry itself.
std::optional<std::uint32_t> geotiff_epsg(const std::vector<std::uint8_t>& data) {
  if (data.size() < 8) return std::nullopt;
  const std::size_t key_count = u16_at(data, 6);
  std::optional<std::uint32_t> projected;
  std::optional<std::uint32_t> geographic;
  for (std::size_t key_index = 0; key_index < key_count; ++key_index) {
    const std::size_t entry = 8 + key_index * 8;
    if (entry + 8 > data.size()) break;
    const std::uint16_t key_id = u16_at(data, entry);
    const std::uint16_t location = u16_at(data, entry + 2);
    const std::uint16_t value = u16_at(data, entry + 6);
    if (location != 0 || value == 0 || value == kUserDefinedGeoKeyValue) continue;
    if (key_id == kProjectedCsTypeGeoKey) projected = value;
    if (key_id == kGeographicTypeGeoKey) geographic = value;
  }
  return projected ? projected : geographic;
}

// The EPSG code of the first key directory that names one.
std::optional<std::uint32_t> geotiff_header_epsg(const las::Header& header) {
  for (const auto* records : {&header.vlrs, &header.evlrs}) {
    for (const las::Vlr& record : *records) {
      if (record.user_id != kProjectionUserId || record.record_id != kGeoKeyDirectoryRecordId) {
        continue;
      }
      if (auto epsg = geotiff_epsg(record.data)) return epsg;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint32_t> wkt_epsg(const std::string& wkt) {
  // Only an AUTHORITY (WKT 1) or ID (WKT 2) directly inside the outermost object names the CRS;
  // nested ones name its datum, units or axes. Quoted text is skipped ("" is a quote inside it).
  int depth = 0;
  bool quoted = false;
  std::size_t word_start = 0;
  std::optional<std::size_t> authority;  // the position after its opening bracket
  for (std::size_t pos = 0; pos < wkt.size(); ++pos) {
    const char c = wkt[pos];
    if (quoted) {
      if (c == '"') quoted = false;
      continue;
    }
    if (c == '"') {
      quoted = true;
    } else if (c == '[' || c == '(') {
      const std::string word = wkt.substr(word_start, pos - word_start);
      if (depth == 1 && (word == "AUTHORITY" || word == "ID")) authority = pos + 1;
      ++depth;
    } else if (c == ']' || c == ')') {
      --depth;
    }
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') word_start = pos + 1;
  }
  if (!authority) return std::nullopt;
  std::size_t pos = *authority;
  auto skip = [&](auto predicate) {
    while (pos < wkt.size() && predicate(static_cast<unsigned char>(wkt[pos]))) ++pos;
  };
  skip([](unsigned char c) { return std::isspace(c) != 0 || c == '"'; });
  if (wkt.compare(pos, 5, "EPSG\"") != 0) return std::nullopt;
  pos += 5;
  skip([](unsigned char c) { return std::isspace(c) != 0 || c == '"' || c == ','; });
  std::uint64_t code = 0;
  std::size_t digits = 0;
  while (pos < wkt.size() && std::isdigit(static_cast<unsigned char>(wkt[pos])) && digits < 9) {
    code = code * 10 + static_cast<std::uint64_t>(wkt[pos] - '0');
    ++pos;
    ++digits;
  }
  if (digits == 0 || code == 0) return std::nullopt;
  return static_cast<std::uint32_t>(code);
}

std::optional<Crs> header_crs(const las::Header& header) {
  if (const las::Vlr* record = find_record(header, kOgcWktRecordId)) {
    const auto& data = record->data;
    std::size_t length = 0;
    while (length < data.size() && data[length] != 0) ++length;
    Crs crs;
    crs.source = CrsSource::OgcWkt;
    crs.wkt.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(length));
    crs.epsg = wkt_epsg(crs.wkt);
    // Writers often leave the code out of the WKT but keep the GeoTIFF keys beside it.
    if (!crs.epsg) crs.epsg = geotiff_header_epsg(header);
    return crs;
  }
  if (auto epsg = geotiff_header_epsg(header)) return Crs{CrsSource::GeoTiff, {}, epsg};
  return std::nullopt;
}

}  // namespace quarrix_core::pointcloud::crs
