// intersects_box of the three geometries: tables of boxes that touch, miss by a hair or lie
// beyond one bound, and a seeded sweep that checks the one rule that matters for reading only
// some parts of a tile: a box holding a point that contains_xyz accepts is never ruled out.
#include <cmath>
#include <cstddef>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "geometry/bounding_box.hpp"
#include "geometry/cylinder.hpp"
#include "geometry/frustum.hpp"
#include "geometry/rect.hpp"

namespace quarrix_core::geometry {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

double up(double v) { return std::nextafter(v, kInf); }
double down(double v) { return std::nextafter(v, -kInf); }

struct BoxCase {
  const char* name;
  Box3 box;
  bool expected;
};

template <class G>
void check_table(const G& geometry, const std::vector<BoxCase>& cases) {
  for (const BoxCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(geometry.intersects_box(c.box), c.expected);
  }
}

TEST(IntersectsBox, BoundingBoxTable) {
  const BoundingBox box3d{0, 10, 0, 10, 0.0, 5.0};
  check_table(box3d, {
                         {"inside", {1, 1, 1, 2, 2, 2}, true},
                         {"touches max x", {10, 0, 1, 20, 10, 2}, true},
                         {"beyond max x by one step", {up(10), 0, 1, 20, 10, 2}, false},
                         {"touches min x", {-5, 0, 1, 0, 10, 2}, true},
                         {"before min x by one step", {-5, 0, 1, down(0), 10, 2}, false},
                         {"touches max y", {0, 10, 1, 1, 11, 2}, true},
                         {"beyond max y", {0, up(10), 1, 1, 11, 2}, false},
                         {"before min y", {0, -3, 1, 1, down(0), 2}, false},
                         {"touches the corner", {10, 10, 5, 11, 11, 6}, true},
                         {"above max z by one step", {1, 1, up(5), 2, 2, 9}, false},
                         {"on max z", {1, 1, 5, 2, 2, 9}, true},
                         {"below min z", {1, 1, -9, 2, 2, down(0)}, false},
                         {"on min z", {1, 1, -9, 2, 2, 0}, true},
                         {"encloses everything", {-kInf, -kInf, -kInf, kInf, kInf, kInf}, true},
                         {"a NaN bound", {kNaN, 100, 100, 200, 200, 200}, true},
                         {"NaN on both sides of x", {kNaN, 1, 1, kNaN, 2, 2}, true},
                     });
  // Unbounded in z: only x and y rule a box out; one bound rules out one side only.
  const BoundingBox flat{0, 10, 0, 10, std::nullopt, std::nullopt};
  check_table(flat, {
                        {"far above", {1, 1, 1e9, 2, 2, 2e9}, true},
                        {"far below", {1, 1, -2e9, 2, 2, -1e9}, true},
                        {"beyond x", {11, 1, 0, 12, 2, 0}, false},
                    });
  const BoundingBox floor_only{0, 10, 0, 10, 0.0, std::nullopt};
  check_table(floor_only, {
                              {"far above", {1, 1, 1e9, 2, 2, 2e9}, true},
                              {"below", {1, 1, -2, 2, 2, -1}, false},
                          });
  const BoundingBox ceiling_only{0, 10, 0, 10, std::nullopt, 0.0};
  check_table(ceiling_only, {
                                {"above", {1, 1, 1, 2, 2, 2}, false},
                                {"far below", {1, 1, -2e9, 2, 2, -1e9}, true},
                            });
}

TEST(IntersectsBox, CylinderTable) {
  const VerticalCylinder disc{0, 0, 1};
  check_table(disc, {
                        {"around the axis", {-0.1, -0.1, 0, 0.1, 0.1, 0}, true},
                        {"touches the rim at (1, 0)", {1, -1, 0, 2, 1, 0}, true},
                        {"one step beyond the rim", {up(1), -1, 0, 2, 1, 0}, false},
                        {"touches the rim at (0, -1)", {-1, -3, 0, 1, -1, 0}, true},
                        // Inside the disc's bounding square, outside the disc: only the distance
                        // from the axis rules it out.
                        {"square corner", {0.75, 0.75, 0, 1, 1, 0}, false},
                        {"z plays no part", {-0.1, -0.1, 1e12, 0.1, 0.1, 2e12}, true},
                        {"a NaN bound", {0, 0, kNaN, 5, 5, 5}, true},
                    });
  // A corner on the rim is judged exactly as contains_xyz judges that point.
  const struct {
    double x, y;
  } rim[] = {{0.6, 0.8}, {0.8, 0.6}, {std::sqrt(0.5), std::sqrt(0.5)}, {0.28, 0.96}};
  for (const auto& p : rim) {
    SCOPED_TRACE(p.x);
    EXPECT_EQ(disc.intersects_box({p.x, p.y, 0, p.x + 1, p.y + 1, 0}),
              disc.contains_xyz(p.x, p.y, 0));
  }
}

TEST(IntersectsBox, FrustumTable) {
  // Looking east from the origin: azimuths 80 to 100, elevations -10 to 10, distances 10 to 20.
  const Frustum east = *frustum::make_frustum(0, 0, 0, 80, -10, 100, 10, 10, 20);
  check_table(east, {
                        {"on the east axis", {10, -0.5, -0.5, 11, 0.5, 0.5}, true},
                        {"west of the origin", {-20, -1, -1, -10, 1, 1}, false},
                        // Inside the footprint, but every point nearer than min_distance.
                        {"too near", {0, -1, -1, 5, 1, 1}, false},
                        // Inside the footprint, but every point farther than max_distance.
                        {"too far", {19.9, 3, -0.1, 20, 3.4, 0.1}, false},
                        {"reaches max_distance", {19.9, -0.1, -0.1, 20, 0.1, 0.1}, true},
                        // Within the distances, but every point above the highest elevation.
                        {"too high", {12, -1, 5, 13, 1, 6}, false},
                        {"too low", {12, -1, -6, 13, 1, -5}, false},
                        {"within the elevations", {12, -1, 1, 13, 1, 2}, true},
                        {"a NaN bound", {kNaN, 0, 0, 1, 1, 1}, true},
                    });
  // The origin alone: distances 0 to 0; the box around it meets, one beside it does not.
  const Frustum point = *frustum::make_frustum(5, 5, 5, 0, -10, 0, 10, 0, 0);
  check_table(point, {
                         {"holds the origin", {4, 4, 4, 6, 6, 6}, true},
                         {"touches the origin", {5, 5, 5, 6, 6, 6}, true},
                         {"beside it", {5.5, 5.5, 5.5, 6, 6, 6}, false},
                     });
  // Elevation bounds beyond the vertical are heights of a full hemisphere, never more.
  const Frustum up_all = *frustum::make_frustum(0, 0, 0, 0, 0, 0, 200, 0, 10);
  check_table(up_all, {
                          {"straight up", {-1, -1, 9, 1, 1, 10}, true},
                          {"below", {-1, -1, -3, 1, 1, -2}, false},
                      });
}

// The rule the reading of parts relies on, over many geometries and boxes: whenever contains_xyz
// accepts a point, every box holding that point (with the point inside, on a face, on an edge or
// at a corner) meets. The sweep also counts the boxes ruled out, so it cannot pass by accepting
// everything.
template <class G, class MakeGeometry, class PointNear>
void sweep(MakeGeometry make_geometry, PointNear point_near, std::uint32_t seed) {
  std::mt19937_64 random(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::size_t accepted = 0;
  std::size_t ruled_out = 0;
  for (int g = 0; g < 200; ++g) {
    const G geometry = make_geometry(random);
    for (int b = 0; b < 200; ++b) {
      // A point near the geometry's boundary; boxes built around it in each of the eight
      // directions, with the point at a corner, and boxes holding it on a face or inside.
      double x = 0, y = 0, z = 0;
      point_near(geometry, random, x, y, z);
      const double sx = unit(random) * 5, sy = unit(random) * 5, sz = unit(random) * 5;
      std::vector<Box3> boxes;
      for (int corner = 0; corner < 8; ++corner) {
        // The point itself is the corner: no rounding moves it out of the box.
        boxes.push_back({corner & 1 ? x - sx : x, corner & 2 ? y - sy : y, corner & 4 ? z - sz : z,
                         corner & 1 ? x : x + sx, corner & 2 ? y : y + sy,
                         corner & 4 ? z : z + sz});
      }
      boxes.push_back({x - sx, y, z - sz, x + sx, y + sy, z + sz});
      boxes.push_back({x - sx, y - sy, z - sz, x + sx, y + sy, z + sz});
      boxes.push_back({x, y, z, x, y, z});
      const bool inside = geometry.contains_xyz(x, y, z);
      for (const Box3& box : boxes) {
        const bool meets = geometry.intersects_box(box);
        if (inside) {
          ++accepted;
          ASSERT_TRUE(meets) << "point (" << x << ", " << y << ", " << z << ") box [" << box.min_x
                             << ", " << box.min_y << ", " << box.min_z << "] - [" << box.max_x
                             << ", " << box.max_y << ", " << box.max_z << "]";
        }
        if (!meets) ++ruled_out;
      }
    }
  }
  EXPECT_GT(accepted, 1000u);
  EXPECT_GT(ruled_out, 1000u);
}

TEST(IntersectsBox, NeverRulesOutABoxHoldingAnAcceptedPoint) {
  using Random = std::mt19937_64;
  const auto uniform = [](Random& r, double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(r);
  };
  // Coordinates far from zero, as projected coordinates are, so rounding is coarse.
  constexpr double kX = 637000.25;
  constexpr double kY = 4851000.75;

  sweep<BoundingBox>(
      [&](Random& r) {
        const double x0 = kX + uniform(r, -50, 50), y0 = kY + uniform(r, -50, 50);
        const bool bounded = uniform(r, 0, 1) < 0.7;
        return BoundingBox{x0,
                           x0 + uniform(r, 0.5, 60),
                           y0,
                           y0 + uniform(r, 0.5, 60),
                           bounded ? std::optional<double>(uniform(r, -5, 5)) : std::nullopt,
                           bounded ? std::optional<double>(uniform(r, 6, 20)) : std::nullopt};
      },
      [&](const BoundingBox& g, Random& r, double& x, double& y, double& z) {
        // On a bound, or one step either side of it.
        const double pick[] = {g.min_x, g.max_x, down(g.min_x), up(g.max_x),
                               uniform(r, g.min_x, g.max_x)};
        x = pick[r() % 5];
        const double pick_y[] = {g.min_y, g.max_y, down(g.min_y), up(g.max_y),
                                 uniform(r, g.min_y, g.max_y)};
        y = pick_y[r() % 5];
        const double pick_z[] = {g.min_z.value_or(-3), g.max_z.value_or(30), uniform(r, -10, 30)};
        z = pick_z[r() % 3];
      },
      1);

  sweep<VerticalCylinder>(
      [&](Random& r) {
        return VerticalCylinder{kX + uniform(r, -50, 50), kY + uniform(r, -50, 50),
                                uniform(r, 0.01, 40)};
      },
      [&](const VerticalCylinder& g, Random& r, double& x, double& y, double& z) {
        // On the rim as closely as doubles allow, from either side.
        const double a = uniform(r, 0, 6.283185307179586);
        const double reach = g.radius * (1 + uniform(r, -1e-15, 1e-15));
        x = g.center_x + reach * std::sin(a);
        y = g.center_y + reach * std::cos(a);
        if (r() % 4 == 0) x = g.center_x + uniform(r, -g.radius, g.radius);
        z = uniform(r, -100, 100);
      },
      2);

  sweep<Frustum>(
      [&](Random& r) {
        const double min_d = r() % 3 == 0 ? 0.0 : uniform(r, 0, 20);
        return *frustum::make_frustum(kX + uniform(r, -50, 50), kY + uniform(r, -50, 50),
                                      uniform(r, -20, 200), uniform(r, -360, 360),
                                      uniform(r, -95, 95), uniform(r, -360, 360),
                                      uniform(r, -95, 95), min_d, min_d + uniform(r, 0, 60));
      },
      [&](const Frustum& g, Random& r, double& x, double& y, double& z) {
        // On a bound of distance, elevation or azimuth, or the origin itself.
        const double distance = r() % 2 ? (r() % 2 ? g.max_distance() : g.min_distance())
                                        : uniform(r, g.min_distance(), g.max_distance());
        const double elevation = r() % 2 ? (r() % 2 ? g.theta_max() : g.theta_min())
                                         : uniform(r, g.theta_min(), g.theta_max());
        const double azimuth =
            r() % 2 ? (r() % 2 ? g.phi_max() : g.phi_min()) : uniform(r, 0, 6.283185307179586);
        const double reach = distance * std::cos(elevation);
        x = g.origin_x() + reach * std::sin(azimuth);
        y = g.origin_y() + reach * std::cos(azimuth);
        z = g.origin_z() + distance * std::sin(elevation);
        if (r() % 10 == 0) {
          x = g.origin_x();
          y = g.origin_y();
          z = g.origin_z();
        }
      },
      3);
}

}  // namespace
}  // namespace quarrix_core::geometry
