// The checks every caller's geometry goes through (make_box, make_cylinder,
// make_cylinder_from_diameter, make_frustum): what they refuse, in which order, with which text,
// and that what they accept is kept unchanged.
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "geometry/bounding_box.hpp"
#include "geometry/cylinder.hpp"
#include "geometry/frustum.hpp"

namespace quarrix_core::geometry {
namespace {

// NaN fails every ordered comparison, so the cases with it show which checks accept a value that
// is not a number.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

template <class T>
std::string refusal(const tl::expected<T, std::string>& made) {
  return made ? std::string() : made.error();
}

// Bounds are checked x, then y, then z, and only the first failure is reported: "x inverted first"
// also has equal y bounds. z is compared only when both z bounds are given.
TEST(GeometryChecks, Box) {
  const struct {
    const char* name;
    double min_x, max_x, min_y, max_y;
    std::optional<double> min_z, max_z;
    const char* refusal;
  } kCases[] = {
      {"2d", 0, 1, 0, 1, std::nullopt, std::nullopt, ""},
      {"3d", -5, -1, -9, -2, -3.0, 4.0, ""},
      {"x equal", 0, 0, 0, 1, std::nullopt, std::nullopt, "min_x must be less than max_x"},
      {"x inverted first", 1, 0, 5, 5, std::nullopt, std::nullopt, "min_x must be less than max_x"},
      {"y equal", 0, 1, 5, 5, std::nullopt, std::nullopt, "min_y must be less than max_y"},
      {"z equal", 0, 1, 0, 1, 5.0, 5.0, "min_z must be less than max_z"},
      {"only min_z", 0, 1, 0, 1, 5.0, std::nullopt, ""},
      {"only max_z below anything", 0, 1, 0, 1, std::nullopt, -5.0, ""},
      {"NaN passes", kNaN, 1, 0, kNaN, 1.0, 2.0, ""},
      {"NaN z passes", 0, 1, 0, 1, std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto box = make_box(c.min_x, c.max_x, c.min_y, c.max_y, c.min_z, c.max_z);
    EXPECT_EQ(refusal(box), c.refusal);
    // Independent of c: a NaN min_z with a finite max_z is accepted.
    const auto nan_z = make_box(0, 1, 0, 1, kNaN, 2.0);
    EXPECT_TRUE(nan_z.has_value());
    // An accepted box keeps its arguments unchanged, including absent z bounds.
    if (box) {
      EXPECT_EQ(box->min_z, c.min_z);
      EXPECT_EQ(box->max_z, c.max_z);
      EXPECT_EQ(box->max_x, c.max_x);
    }
  }
}

TEST(GeometryChecks, Cylinder) {
  EXPECT_EQ(refusal(cylinder::make_cylinder(0, 0, 0)), "radius must be positive");
  EXPECT_EQ(refusal(cylinder::make_cylinder(0, 0, -1)), "radius must be positive");
  EXPECT_EQ(refusal(cylinder::make_cylinder_from_diameter(0, 0, 0)), "diameter must be positive");
  EXPECT_TRUE(cylinder::make_cylinder(0, 0, kNaN).has_value());
  EXPECT_EQ(cylinder::make_cylinder(-3, -4, 2.5)->center_y, -4);
  // A diameter of 7 is stored as a radius of 3.5, half the diameter.
  EXPECT_EQ(cylinder::make_cylinder_from_diameter(10, 20, 7)->radius, 3.5);
}

// min_distance is checked before the ordering of the two distances, equal distances are accepted,
// and a NaN distance is refused with a text that includes the values.
TEST(GeometryChecks, Frustum) {
  const struct {
    const char* name;
    double min_distance, max_distance;
    const char* refusal;
  } kCases[] = {
      {"negative", -1, 10, "min_distance must be non-negative"},
      {"inverted", 5, 2, "max_distance must be >= min_distance"},
      {"equal", 5, 5, ""},
      {"NaN min refused by the core", kNaN, 10, "min_distance must be non-negative, got NaN"},
      {"NaN max refused by the core", 0, kNaN, "max_distance (NaN) must be >= min_distance (0)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(
        refusal(frustum::make_frustum(0, 0, 0, -10, -5, 10, 45, c.min_distance, c.max_distance)),
        c.refusal);
  }
}

}  // namespace
}  // namespace quarrix_core::geometry
