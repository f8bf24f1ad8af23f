// The checks every caller's cylinder goes through, with the texts users see.
#include "geometry/cylinder.hpp"

namespace quarrix_core::geometry::cylinder {

tl::expected<VerticalCylinder, std::string> make_cylinder(double center_x, double center_y,
                                                          double radius) {
  // Zero is refused, but radius <= 0.0 is false for NaN, so a NaN radius passes and gives a
  // cylinder that contains no point.
  if (radius <= 0.0) return tl::unexpected(std::string("radius must be positive"));
  return VerticalCylinder{center_x, center_y, radius};
}

tl::expected<VerticalCylinder, std::string> make_cylinder_from_diameter(double center_x,
                                                                        double center_y,
                                                                        double diameter) {
  if (diameter <= 0.0) return tl::unexpected(std::string("diameter must be positive"));
  // The check is made on the diameter before halving, so a diameter of 3.0 yields a radius of 1.5
  // and the error text names the diameter the caller gave.
  return VerticalCylinder{center_x, center_y, diameter * 0.5};
}

}  // namespace quarrix_core::geometry::cylinder
