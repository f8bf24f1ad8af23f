// The axis-aligned extraction box, 2D or bounded in z on either side.
#pragma once

#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "geometry/rect.hpp"
#include "geometry/traits.hpp"

namespace quarrix_core::geometry {

// A plain value; it validates nothing (make_box establishes min < max for every caller). An
// absent vertical bound leaves z unbounded on that side.
struct BoundingBox {
  double min_x;
  double max_x;
  double min_y;
  double max_y;
  std::optional<double> min_z;
  std::optional<double> max_z;

  // Bounds are inclusive. x and y must compare true, so a NaN x or y is outside; the vertical
  // bounds only reject, so a NaN z is never rejected.
  // Whether contains_xyz can depend on z: only with a vertical bound.
  [[nodiscard]] bool uses_z() const noexcept { return min_z.has_value() || max_z.has_value(); }

  [[nodiscard]] bool contains_xyz(double x, double y, double z) const noexcept {
    if (!(min_x <= x && x <= max_x && min_y <= y && y <= max_y)) return false;
    if (min_z && z < *min_z) return false;
    if (max_z && z > *max_z) return false;
    return true;
  }

  // Touching along an edge or at a corner meets; any NaN makes the answer false.
  [[nodiscard]] bool intersects_rect(const Rect& rect) const noexcept {
    return min_x <= rect.max_x && max_x >= rect.min_x && min_y <= rect.max_y && max_y >= rect.min_y;
  }

  // Ruled out only by a bound the box lies wholly beyond (x/y, and z on a bounded side); touching
  // meets. A box with a NaN bound is never ruled out.
  [[nodiscard]] bool intersects_box(const Box3& box) const noexcept {
    if (box.has_nan()) return true;
    if (box.max_x < min_x || box.min_x > max_x || box.max_y < min_y || box.min_y > max_y) {
      return false;
    }
    if (min_z && box.max_z < *min_z) return false;
    if (max_z && box.min_z > *max_z) return false;
    return true;
  }
};

static_assert(traits::ExtractGeometry<BoundingBox>);

// The one check of every box a caller builds (the Python constructors, the command line):
// "min_x must be less than max_x", then "min_y must be less than max_y", then, only when both
// vertical bounds are present, "min_z must be less than max_z". The tests are strict and written
// as rejections, so equal bounds are refused and NaN bounds pass. The values are kept unchanged.
[[nodiscard]] tl::expected<BoundingBox, std::string> make_box(double min_x, double max_x,
                                                              double min_y, double max_y,
                                                              std::optional<double> min_z,
                                                              std::optional<double> max_z);

}  // namespace quarrix_core::geometry
