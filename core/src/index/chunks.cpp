// The identity of a tile file and the plausibility of stored chunk bounds.
#include "index/chunks.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

namespace quarrix_core::index::chunks {

// Size and modification time come from stat(2) now, point count and GUID from the header given;
// the time is folded into one nanosecond count, so 2 s and 500 ns give 2'000'000'500.
error::Result<TileIdentity> identify(const std::string& path, const las::Header& header) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    // errno is copied at once, before strerror or formatting can change it.
    const int code = errno;
    return error::fail(error::TileIndexError::point_cloud_io(
        las::Error::text(fmt::format("{}: {}", path, std::strerror(code)))));
  }
  TileIdentity identity;
  identity.file_size = static_cast<std::uint64_t>(info.st_size);
  identity.mtime_ns = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 +
                      static_cast<std::int64_t>(info.st_mtim.tv_nsec);
  identity.point_count = header.number_of_points;
  identity.guid = header.guid;
  return identity;
}

// Each byte becomes two lowercase digits, high nibble first: 0xA7 gives "a7".
std::string guid_text(const std::array<std::uint8_t, 16>& guid) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(32);
  for (const std::uint8_t byte : guid) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xF];
  }
  return text;
}

// Either case is accepted, so an upper-case text read back and written again with guid_text comes
// out lower-case.
std::optional<std::array<std::uint8_t, 16>> parse_guid(std::string_view text) {
  if (text.size() != 32) return std::nullopt;
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::array<std::uint8_t, 16> guid{};
  for (std::size_t byte_index = 0; byte_index < guid.size(); ++byte_index) {
    const int high = digit(text[2 * byte_index]);
    const int low = digit(text[2 * byte_index + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    guid[byte_index] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return guid;
}

// The checks run part by part in a fixed order and report only the first problem; next_point is
// the point the current part must start at.
std::optional<std::string> implausible(const TileChunks& tile) {
  if (tile.chunks.empty()) return "no parts";
  std::uint64_t next_point = 0;
  for (std::size_t chunk_index = 0; chunk_index < tile.chunks.size(); ++chunk_index) {
    const ChunkBounds& c = tile.chunks[chunk_index];
    if (c.number != chunk_index) {
      return fmt::format("part {} is numbered {}", chunk_index, c.number);
    }
    if (c.point_count == 0) return fmt::format("part {} has no points", chunk_index);
    if (c.first_point != next_point) {
      return fmt::format("part {} starts at point {} instead of {}", chunk_index, c.first_point,
                         next_point);
    }
    // A NaN bound already fails these comparisons; the finite test is what rejects infinities.
    const bool ordered = c.min_x <= c.max_x && c.min_y <= c.max_y && c.min_z <= c.max_z;
    const bool finite = std::isfinite(c.min_x) && std::isfinite(c.min_y) &&
                        std::isfinite(c.min_z) && std::isfinite(c.max_x) &&
                        std::isfinite(c.max_y) && std::isfinite(c.max_z);
    if (!ordered || !finite) return fmt::format("part {} has no valid box", chunk_index);
    // Written as a subtraction so a huge point_count cannot wrap the sum. next_point never exceeds
    // the total, because each earlier part passed this test. With 100 points and parts of 60 and
    // 50, part 1 has 50 > 40 and is reported.
    if (c.point_count > tile.identity.point_count - next_point) {
      return fmt::format("part {} ends beyond the tile's {} points", chunk_index,
                         tile.identity.point_count);
    }
    next_point += c.point_count;
  }
  // Parts that stop short are caught here: 60 of 100 points gives "the parts hold 60 of the tile's
  // 100 points".
  if (next_point != tile.identity.point_count) {
    return fmt::format("the parts hold {} of the tile's {} points", next_point,
                       tile.identity.point_count);
  }
  return std::nullopt;
}

// Only the layout is compared (points and bytes), not the part numbers or boxes.
bool same_parts(const TileChunks& tile, std::span<const las::PointPart> parts) {
  if (tile.chunks.size() != parts.size()) return false;
  for (std::size_t part_index = 0; part_index < parts.size(); ++part_index) {
    const ChunkBounds& c = tile.chunks[part_index];
    const las::PointPart& p = parts[part_index];
    if (c.first_point != p.first_point || c.point_count != p.count || c.byte_offset != p.offset ||
        c.byte_count != p.bytes) {
      return false;
    }
  }
  return true;
}

}  // namespace quarrix_core::index::chunks
