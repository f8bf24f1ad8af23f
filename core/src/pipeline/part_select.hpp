// Which parts of a tile are read when the boxes of its parts are known: the parts whose box may
// hold a point of the geometry. The boxes come from a COPC tile's own hierarchy, or from the
// chunk bounds stored in the index, used only when they are still those of the file on disk.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "geometry/rect.hpp"
#include "geometry/traits.hpp"
#include "index/chunks.hpp"
#include "las/reader.hpp"

namespace quarrix_core::pipeline::part_select {

// A part of a tile with the box its points' world coordinates lie in.
struct BoxedPart {
  las::PointPart part;
  geometry::Box3 box;
};

// The parts whose box the geometry may meet, in the order given; every point of a part left out
// is outside the geometry, so reading only these keeps exactly the points a full read keeps.
template <geometry::traits::ExtractGeometry G>
[[nodiscard]] std::vector<las::PointPart> parts_meeting(const G& geometry,
                                                        std::span<const BoxedPart> candidates) {
  std::vector<las::PointPart> selected;
  for (const BoxedPart& candidate : candidates) {
    if (geometry.intersects_box(candidate.box)) selected.push_back(candidate.part);
  }
  return selected;
}

// The nodes of a COPC tile as parts with the boxes their points lie in (each node's cube).
[[nodiscard]] std::vector<BoxedPart> copc_boxed(std::span<const las::CopcPart> nodes);

// The tile's parts with their stored boxes, when the stored bounds are still the file's: the
// stored identity equals `identity` (the file on disk and its header now) and the stored parts
// are exactly the tile's `parts`. Otherwise nothing: the tile is read whole. The boxes are not
// checked against the points: a file whose identity is unchanged is taken to hold the points
// its bounds were computed from.
[[nodiscard]] std::optional<std::vector<BoxedPart>> trusted_parts(
    const index::chunks::TileChunks& stored, const index::chunks::TileIdentity& identity,
    std::span<const las::PointPart> parts);

}  // namespace quarrix_core::pipeline::part_select
