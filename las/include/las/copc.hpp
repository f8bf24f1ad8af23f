// Cloud Optimized Point Cloud (COPC) files: a LAS 1.4 LAZ file whose chunks are the nodes of an
// octree. The "copc" info VLR (record 1) gives the root cube and where the hierarchy starts; the
// hierarchy (in the "copc" EVLR, record 1000) is a tree of pages of 32-byte entries, one per node:
// its key (level, x, y, z), and either its chunk (offset, bytes, points), a child page (points -1:
// offset and bytes of the page), or nothing (points 0).
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "las/error.hpp"
#include "las/header.hpp"

namespace las::copc {

inline constexpr const char* kUserId = "copc";
inline constexpr uint16_t kInfoRecordId = 1;
inline constexpr uint16_t kHierarchyRecordId = 1000;
inline constexpr size_t kInfoSize = 160;
inline constexpr size_t kEntrySize = 32;

// The info VLR's fields (its 88 reserved bytes aside).
struct Info {
  double center_x = 0, center_y = 0, center_z = 0;
  double halfsize = 0;  // from the centre to each face of the root cube
  double spacing = 0;
  uint64_t root_hier_offset = 0;  // the root page's position in the file
  uint64_t root_hier_size = 0;
  double gpstime_minimum = 0, gpstime_maximum = 0;

  friend bool operator==(const Info&, const Info&) = default;
};

// A node of the octree: its level d (0 for the root) and position among the 2^d nodes of each
// axis at that level.
struct Key {
  int32_t level = 0;
  int32_t x = 0, y = 0, z = 0;

  friend bool operator==(const Key&, const Key&) = default;
};

// A closed axis-aligned box in world coordinates.
struct Cube {
  double min_x = 0, min_y = 0, min_z = 0;
  double max_x = 0, max_y = 0, max_z = 0;

  friend bool operator==(const Cube&, const Cube&) = default;
};

// One hierarchy entry as stored.
struct Entry {
  Key key;
  uint64_t offset = 0;
  int32_t byte_size = 0;
  int32_t point_count = 0;  // -1: a child page; 0: a node without points
};

// The info of a header that has the "copc" info VLR; nullopt for any other file. A COPC info
// record of the wrong size is an error.
[[nodiscard]] Result<std::optional<Info>> find_info(const Header& header);

// The node's bounds: the root cube (the centre +- halfsize) divided 2^level times on each axis.
[[nodiscard]] Cube node_cube(const Info& info, const Key& key);

// Decodes a hierarchy page (little-endian entries). The page's size must be a whole number of
// entries.
[[nodiscard]] Result<std::vector<Entry>> parse_page(std::span<const uint8_t> bytes,
                                                    uint64_t page_offset);

}  // namespace las::copc
