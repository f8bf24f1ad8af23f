// The boxes of a COPC tile's nodes, and the trust rule for stored chunk bounds.
#include "pipeline/part_select.hpp"

namespace quarrix_core::pipeline::part_select {

// Each node becomes one BoxedPart, in the given order, with its cube's min and max corners copied
// field by field into the Box3; no node is left out here, that choice is left to parts_meeting.
std::vector<BoxedPart> copc_boxed(std::span<const las::CopcPart> nodes) {
  std::vector<BoxedPart> boxed;
  boxed.reserve(nodes.size());
  for (const las::CopcPart& node : nodes) {
    const las::copc::Cube& c = node.cube;
    boxed.push_back(
        {node.part, geometry::Box3{c.min_x, c.min_y, c.min_z, c.max_x, c.max_y, c.max_z}});
  }
  return boxed;
}

std::optional<std::vector<BoxedPart>> trusted_parts(const index::chunks::TileChunks& stored,
                                                    const index::chunks::TileIdentity& identity,
                                                    std::span<const las::PointPart> parts) {
  // Both checks must pass: a changed identity or a different list of parts gives nullopt, and the
  // caller then reads the whole tile.
  if (!(stored.identity == identity) || !index::chunks::same_parts(stored, parts)) {
    return std::nullopt;
  }
  std::vector<BoxedPart> boxed;
  boxed.reserve(parts.size());
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // The i-th stored chunk is taken as the box of the i-th part, so the stored chunks are used in
    // the same order as the parts that same_parts compared.
    const index::chunks::ChunkBounds& c = stored.chunks[i];
    boxed.push_back(
        {parts[i], geometry::Box3{c.min_x, c.min_y, c.min_z, c.max_x, c.max_y, c.max_z}});
  }
  return boxed;
}

}  // namespace quarrix_core::pipeline::part_select
