// The trust rule for stored chunk bounds.
#include "pipeline/part_select.hpp"

namespace quarrix_core::pipeline::part_select {

std::optional<std::vector<BoxedPart>> trusted_parts(const index::chunks::TileChunks& stored,
                                                    const index::chunks::TileIdentity& identity,
                                                    std::span<const las::PointPart> parts) {
  if (!(stored.identity == identity) || !index::chunks::same_parts(stored, parts)) {
    return std::nullopt;
  }
  std::vector<BoxedPart> boxed;
  boxed.reserve(parts.size());
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const index::chunks::ChunkBounds& c = stored.chunks[i];
    boxed.push_back(
        {parts[i], geometry::Box3{c.min_x, c.min_y, c.min_z, c.max_x, c.max_y, c.max_z}});
  }
  return boxed;
}

}  // namespace quarrix_core::pipeline::part_select
