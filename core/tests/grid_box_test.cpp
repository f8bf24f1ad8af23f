// A box carried onto a tile's grid answers for every stored point as the box does for the
// transformed point: bounds between grid values and on them, negative scales, large offsets,
// z bounds on one side, NaN bounds, and transforms that cannot be carried.
#include "geometry/grid_box.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace quarrix_core::geometry {
namespace {

// Infinite and NaN values drive the edge cases below, both as box bounds and as transform parts.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Stored values worth trying on one axis: the ends of the range, and those around the stored
// value of each bound (found from the world value independently of grid_box).
std::vector<std::int32_t> candidates(const las::Transform& t, std::initializer_list<double> bounds,
                                     std::mt19937& rng) {
  // The two ends of the int32 range and the values around zero are tried on every axis.
  std::vector<std::int32_t> out = {INT32_MIN, INT32_MIN + 1, -1, 0, 1, INT32_MAX - 1, INT32_MAX};
  for (double b : bounds) {
    // Infinite and NaN bounds have no stored value to probe around; absent z bounds arrive here as
    // NaN.
    if (!std::isfinite(b)) continue;
    // Inverts scale and offset without going through grid_box; e.g. bound 4.0 with scale 0.01 and
    // offset 0 gives 400, so the values 397 to 403 are tried.
    const double v = std::round((b - t.offset) / t.scale);
    for (int d = -3; d <= 3; ++d) {
      const double c = v + d;
      // Neighbours beyond the int32 range are dropped, since no stored value can hold them; e.g.
      // bound 1e9 at scale 0.01 gives 1e11.
      if (c >= INT32_MIN && c <= INT32_MAX) out.push_back(static_cast<std::int32_t>(c));
    }
  }
  std::uniform_int_distribution<std::int32_t> any(INT32_MIN, INT32_MAX);
  for (int i = 0; i < 20; ++i) out.push_back(any(rng));
  return out;
}

// For each case, every combination of candidate x, y and z is tried: grid->contains on the stored
// integers must agree with contains_xyz on the transformed world values.
TEST(GridBox, AnswersAsTheBoxOnEveryStoredPoint) {
  const struct {
    const char* name;
    las::Transforms transforms;
    BoundingBox box;
  } kCases[] = {
      {"centimetre grid, bounds between grid values",
       {{0.01, 0.0}, {0.01, 0.0}, {0.01, 0.0}},
       {1.005, 2.345, -3.001, 4.0, std::nullopt, std::nullopt}},
      {"bounds on grid values",
       {{0.25, 0.0}, {0.25, 0.0}, {0.25, 0.0}},
       {1.0, 2.5, -3.0, 4.0, -1.0, 1.0}},
      {"negative scales",
       {{-0.01, 5.0}, {-0.001, -7.5}, {-0.25, 100.0}},
       {1.0, 2.0, -9.0, -8.0, 90.0, 95.0}},
      {"large offsets, fine scale",
       {{0.00025, 500000.0}, {0.00025, 4900000.0}, {0.001, 0.0}},
       {500010.123456, 500016.0, 4900001.5, 4900300.00001, std::nullopt, 30.0}},
      {"zero scale",
       {{0.0, 3.0}, {0.01, 0.0}, {0.01, 0.0}},
       {2.0, 4.0, 0.0, 1.0, 0.5, std::nullopt}},
      {"box beyond the grid",
       {{0.01, 0.0}, {0.01, 0.0}, {0.01, 0.0}},
       {1e9, 2e9, 0.0, 1.0, std::nullopt, std::nullopt}},
      {"unbounded box",
       {{0.01, 0.0}, {0.01, 0.0}, {0.01, 0.0}},
       {-kInf, kInf, -kInf, kInf, -kInf, kInf}},
      {"NaN x bound keeps nothing",
       {{0.01, 0.0}, {0.01, 0.0}, {0.01, 0.0}},
       {kNaN, 1.0, 0.0, 1.0, std::nullopt, std::nullopt}},
      {"NaN z bound rejects nothing",
       {{0.01, 0.0}, {0.01, 0.0}, {0.01, 0.0}},
       {0.0, 1.0, 0.0, 1.0, kNaN, kNaN}},
      {"huge scale overflows to infinity",
       {{1e300, 0.0}, {0.01, 0.0}, {0.01, 0.0}},
       {-1e308, kInf, 0.0, 1.0, std::nullopt, std::nullopt}},
  };
  std::mt19937 rng(7);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto grid = grid_box(c.box, c.transforms);
    // Every transform in these cases is finite, including the zero scale, so each one must be
    // carried onto the grid.
    ASSERT_TRUE(grid.has_value());
    const auto xs = candidates(c.transforms.x, {c.box.min_x, c.box.max_x}, rng);
    const auto ys = candidates(c.transforms.y, {c.box.min_y, c.box.max_y}, rng);
    // Absent z bounds are passed as NaN, which candidates skips.
    const auto zs =
        candidates(c.transforms.z, {c.box.min_z.value_or(kNaN), c.box.max_z.value_or(kNaN)}, rng);
    int kept = 0;
    for (std::int32_t x : xs) {
      for (std::int32_t y : ys) {
        for (std::int32_t z : zs) {
          // The reference answer: each stored value is transformed to its world value and the box
          // itself is asked.
          const bool expected = c.box.contains_xyz(
              c.transforms.x.direct(x), c.transforms.y.direct(y), c.transforms.z.direct(z));
          ASSERT_EQ(grid->contains(x, y, z), expected) << x << " " << y << " " << z;
          kept += expected ? 1 : 0;
        }
      }
    }
    // The number of points kept is recorded per case for inspection, not asserted.
    RecordProperty(c.name, kept);
  }
}

TEST(GridBox, TransformsThatAreNotFiniteAreNotCarried) {
  const BoundingBox box{0.0, 1.0, 0.0, 1.0, std::nullopt, std::nullopt};
  // A NaN or infinite scale or offset on any axis makes grid_box return nothing, while finite
  // transforms are carried.
  EXPECT_FALSE(grid_box(box, {{kNaN, 0.0}, {0.01, 0.0}, {0.01, 0.0}}));
  EXPECT_FALSE(grid_box(box, {{0.01, 0.0}, {kInf, 0.0}, {0.01, 0.0}}));
  EXPECT_FALSE(grid_box(box, {{0.01, 0.0}, {0.01, 0.0}, {0.01, kInf}}));
  EXPECT_TRUE(grid_box(box, {{0.01, 0.0}, {0.01, 0.0}, {0.01, 0.0}}));
}

}  // namespace
}  // namespace quarrix_core::geometry
