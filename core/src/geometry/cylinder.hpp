// The vertical cylinder of unlimited height: a disc in plan view.
#pragma once

#include <string>

#include <tl/expected.hpp>

#include "geometry/rect.hpp"
#include "geometry/traits.hpp"

namespace quarrix_core::geometry::cylinder {

// A plain value; it validates nothing (make_cylinder guarantees radius > 0, NaN aside).
struct VerticalCylinder {
  double center_x;
  double center_y;
  double radius;

  // Squares summed and compared with the squared radius, without a square root, so the rim is
  // decided identically by the pipeline and by the Python contains(); the library is built with
  // -ffp-contract=off so no fused multiply-add changes that. z plays no part; NaN is outside.
  // contains_xyz never depends on z.
  [[nodiscard]] bool uses_z() const noexcept { return false; }

  [[nodiscard]] bool contains_xyz(double x, double y, double /*z*/) const noexcept {
    const double dx = x - center_x;
    const double dy = y - center_y;
    return dx * dx + dy * dy <= radius * radius;
  }

  // The disc meets the rectangle when the rectangle's point nearest the centre lies within the
  // radius. A rectangle with a NaN bound or an inverted axis (only a NaN envelope in the index
  // makes one) meets nothing, as with the box and the frustum: the clamp alone would ignore the
  // NaN and judge by the other bounds.
  [[nodiscard]] bool intersects_rect(const Rect& rect) const noexcept {
    if (!(rect.min_x <= rect.max_x && rect.min_y <= rect.max_y)) return false;
    double nx = center_x;
    if (nx < rect.min_x) nx = rect.min_x;
    if (nx > rect.max_x) nx = rect.max_x;
    double ny = center_y;
    if (ny < rect.min_y) ny = rect.min_y;
    if (ny > rect.max_y) ny = rect.max_y;
    const double dx = nx - center_x;
    const double dy = ny - center_y;
    return dx * dx + dy * dy <= radius * radius;
  }

  // The box's point nearest the axis, tested as contains_xyz tests a point: every point of the
  // box is at least as far from the axis, and the rounded differences, squares and sum keep that
  // order, so a rejected nearest point means every point is rejected. z plays no part. A box
  // with a NaN bound (or a NaN cylinder) is never ruled out.
  [[nodiscard]] bool intersects_box(const Box3& box) const noexcept {
    if (box.has_nan()) return true;
    const double nx =
        center_x < box.min_x ? box.min_x : (center_x > box.max_x ? box.max_x : center_x);
    const double ny =
        center_y < box.min_y ? box.min_y : (center_y > box.max_y ? box.max_y : center_y);
    const double dx = nx - center_x;
    const double dy = ny - center_y;
    return !(dx * dx + dy * dy > radius * radius);
  }
};

static_assert(traits::ExtractGeometry<VerticalCylinder>);

// The checks of every cylinder a caller builds (the Python class, the command line). Both refuse
// values <= 0 ("radius must be positive", "diameter must be positive"), so a NaN passes and gives
// a cylinder that contains no point. From a diameter the radius is diameter * 0.5.
[[nodiscard]] tl::expected<VerticalCylinder, std::string> make_cylinder(double center_x,
                                                                        double center_y,
                                                                        double radius);
[[nodiscard]] tl::expected<VerticalCylinder, std::string> make_cylinder_from_diameter(
    double center_x, double center_y, double diameter);

}  // namespace quarrix_core::geometry::cylinder

namespace quarrix_core::geometry {
using cylinder::VerticalCylinder;
}  // namespace quarrix_core::geometry
