// The checks every caller's box goes through, with the texts users see.
#include "geometry/bounding_box.hpp"

namespace quarrix_core::geometry {

tl::expected<BoundingBox, std::string> make_box(double min_x, double max_x, double min_y,
                                                double max_y, std::optional<double> min_z,
                                                std::optional<double> max_z) {
  // The checks run in order and the first failure is returned, so a box wrong in both x and y
  // reports only the x message. Because each test is a rejection with >=, a NaN bound makes it
  // false and passes.
  if (min_x >= max_x) return tl::unexpected(std::string("min_x must be less than max_x"));
  if (min_y >= max_y) return tl::unexpected(std::string("min_y must be less than max_y"));
  // A single vertical bound is never compared, so one-sided z ranges are always accepted.
  if (min_z && max_z && *min_z >= *max_z) {
    return tl::unexpected(std::string("min_z must be less than max_z"));
  }
  return BoundingBox{min_x, max_x, min_y, max_y, min_z, max_z};
}

}  // namespace quarrix_core::geometry
