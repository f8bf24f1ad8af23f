// The chunk bounds an index may hold beside its tiles: for each tile, what identifies the file the
// bounds were computed from, and for each of its parts (a chunk of a LAZ chunk table, or a block
// of records of an uncompressed tile) where the part's points lie. Kept in two attributes tables
// keyed by the feature table's `fid`; an index without them reads every selected tile whole.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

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

}  // namespace quarrix_core::index::chunks
