// The chunk bounds an index may hold beside its tiles: for each tile, what identifies the file the
// bounds were computed from, and for each of its parts (a chunk of a LAZ chunk table, or a block
// of records of an uncompressed tile) where the part's points lie. Kept in two attributes tables
// keyed by the feature table's `fid`; an index without them reads every selected tile whole.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "las/header.hpp"
#include "las/reader.hpp"

namespace quarrix_core::index::chunks {

// One row per tile that has chunk bounds: its identity and number of parts.
inline constexpr const char* kTileTable = "quarrix_chunk_tiles";
// One row per part of such a tile.
inline constexpr const char* kChunkTable = "quarrix_chunks";
// Records per part of an uncompressed tile, both when the bounds are computed and when tiles are
// read.
inline constexpr std::uint64_t kBlockPoints = 50000;

// What tells that a tile file is still the one the bounds were computed from: its size and
// modification time (nanoseconds since the Unix epoch) on disk, and its header's point count and
// GUID. Anything different makes the tile's bounds stale: the tile is read whole.
struct TileIdentity {
  std::uint64_t file_size = 0;
  std::int64_t mtime_ns = 0;
  std::uint64_t point_count = 0;
  std::array<std::uint8_t, 16> guid{};

  friend bool operator==(const TileIdentity&, const TileIdentity&) = default;
};

// One part of a tile, numbered in file order from 0, with the box its points' world coordinates
// lie in (the minimum and maximum of the coordinates scaled and offset as the points are tested).
struct ChunkBounds {
  std::uint64_t number = 0;
  std::uint64_t first_point = 0;
  std::uint64_t point_count = 0;
  std::uint64_t byte_offset = 0;
  std::uint64_t byte_count = 0;
  double min_x = 0, min_y = 0, min_z = 0;
  double max_x = 0, max_y = 0, max_z = 0;

  friend bool operator==(const ChunkBounds&, const ChunkBounds&) = default;
};

// The bounds of one tile as stored: every part, in number order.
struct TileChunks {
  std::int64_t fid = 0;
  TileIdentity identity;
  std::vector<ChunkBounds> chunks;

  friend bool operator==(const TileChunks&, const TileChunks&) = default;
};

// The identity of the tile file at `path` whose header is `header`: size and modification time
// from stat(2) of the path now, point count and GUID from the header. The one definition used
// when bounds are computed, when they are trusted and when an index is described. Fails with
// PointCloudIO when the file cannot be stat'ed.
[[nodiscard]] error::Result<TileIdentity> identify(const std::string& path,
                                                   const las::Header& header);

// The GUID as the tables hold it: 32 lowercase hex digits, the 16 bytes in file order.
[[nodiscard]] std::string guid_text(const std::array<std::uint8_t, 16>& guid);
// The bytes of such a text; nothing for anything but 32 hex digits.
[[nodiscard]] std::optional<std::array<std::uint8_t, 16>> parse_guid(std::string_view text);

// Why stored bounds cannot be used, or nothing when they are plausible: at least one part;
// parts numbered 0..n-1 in order, contiguous from point 0 and adding up to the identity's point
// count; no empty part; finite boxes with each minimum not above its maximum.
[[nodiscard]] std::optional<std::string> implausible(const TileChunks& tile);

// Whether the stored parts are exactly the tile's own parts() now: same count, and each with the
// same first point, point count, byte offset and byte count.
[[nodiscard]] bool same_parts(const TileChunks& tile, std::span<const las::PointPart> parts);

// What an index holds for one tile asked about.
struct StoredBounds {
  // The tile's bounds, when it has rows and they are plausible.
  std::optional<TileChunks> tile;
  // When the tile has rows that cannot be used (unreadable values, implausible()): why. Such a
  // tile is read whole, as one without rows.
  std::string unusable;
};

// The answer to a lookup of some tiles' bounds.
struct ChunkLookup {
  // Whether the index has both chunk tables at all; without them every tile is read whole.
  bool present = false;
  // One entry per tile asked about, in the order asked (all empty when !present).
  std::vector<StoredBounds> tiles;
};

}  // namespace quarrix_core::index::chunks
