// A bounding box carried onto a tile's integer grid: the stored coordinates whose world values the
// box keeps, as one closed interval per axis, so that a filter compares integers instead of
// transforming every point.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>

#include "geometry/bounding_box.hpp"
#include "las/transform.hpp"

namespace quarrix_core::geometry {

struct GridBox {
  // Per axis (x, y, z) the stored values kept; an empty axis has lo > hi.
  std::int64_t lo[3];
  std::int64_t hi[3];

  [[nodiscard]] bool contains(std::int32_t x, std::int32_t y, std::int32_t z) const noexcept {
    return lo[0] <= x && x <= hi[0] && lo[1] <= y && y <= hi[1] && lo[2] <= z && z <= hi[2];
  }
};

namespace grid_detail {

// The stored values v of int32 where `keep(v)` holds, `keep` being monotonic in v (either way):
// the answers at both ends of the range tell which end the interval holds, and a bisection finds
// its other end. Narrows [lo, hi] to that interval.
template <class Keep>
void narrow(std::int64_t& lo, std::int64_t& hi, const Keep& keep) {
  constexpr std::int64_t kMin = INT32_MIN;
  constexpr std::int64_t kMax = INT32_MAX;
  const auto at = [&](std::int64_t v) { return keep(static_cast<std::int32_t>(v)); };
  const bool low_end = at(kMin);
  const bool high_end = at(kMax);
  if (low_end && high_end) return;
  if (!low_end && !high_end) {
    lo = 1;
    hi = 0;
    return;
  }
  // `a` answers like kMin, `b` like kMax; the change lies between them.
  std::int64_t a = kMin;
  std::int64_t b = kMax;
  while (b - a > 1) {
    const std::int64_t mid = a + (b - a) / 2;
    if (at(mid) == low_end) {
      a = mid;
    } else {
      b = mid;
    }
  }
  if (low_end) {
    if (a < hi) hi = a;  // kept up to a
  } else {
    if (b > lo) lo = b;  // kept from b on
  }
}

}  // namespace grid_detail

// The box on the grid of `transforms`: for every stored (x, y, z), contains() answers as
// box.contains_xyz on the transformed point. Exact because a transform with a finite scale and
// offset is monotonic in the stored value (rounding never reverses an order), so each bound of
// the box keeps one run of stored values; the run's end is found by evaluating the very same
// transform and comparison. nullopt when a scale or offset is not finite.
[[nodiscard]] inline std::optional<GridBox> grid_box(const BoundingBox& box,
                                                     const las::Transforms& transforms) {
  const las::Transform* axes[3] = {&transforms.x, &transforms.y, &transforms.z};
  for (const las::Transform* t : axes) {
    if (!std::isfinite(t->scale) || !std::isfinite(t->offset)) return std::nullopt;
  }
  GridBox grid{{INT32_MIN, INT32_MIN, INT32_MIN}, {INT32_MAX, INT32_MAX, INT32_MAX}};
  const auto world = [&](int axis, std::int32_t v) { return axes[axis]->direct(v); };
  // The same comparisons as contains_xyz, one bound at a time.
  grid_detail::narrow(grid.lo[0], grid.hi[0],
                      [&](std::int32_t v) { return box.min_x <= world(0, v); });
  grid_detail::narrow(grid.lo[0], grid.hi[0],
                      [&](std::int32_t v) { return world(0, v) <= box.max_x; });
  grid_detail::narrow(grid.lo[1], grid.hi[1],
                      [&](std::int32_t v) { return box.min_y <= world(1, v); });
  grid_detail::narrow(grid.lo[1], grid.hi[1],
                      [&](std::int32_t v) { return world(1, v) <= box.max_y; });
  if (box.min_z) {
    const double min_z = *box.min_z;
    grid_detail::narrow(grid.lo[2], grid.hi[2],
                        [&](std::int32_t v) { return !(world(2, v) < min_z); });
  }
  if (box.max_z) {
    const double max_z = *box.max_z;
    grid_detail::narrow(grid.lo[2], grid.hi[2],
                        [&](std::int32_t v) { return !(world(2, v) > max_z); });
  }
  return grid;
}

}  // namespace quarrix_core::geometry
