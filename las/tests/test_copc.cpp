// COPC files: the nodes of the hierarchy that hold points, matched to the chunk table, with their
// cubes; laspy finds the same nodes, and every point of a node (as laspy reads it) lies in its
// cube; a broken hierarchy is
// an error with a clear message, and a file that is not COPC has no nodes.
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "las/bytes.hpp"
#include "las/copc.hpp"
#include "las/reader.hpp"
#include "test_support.hpp"

namespace {

constexpr int kNoLaspy = 77;

// Writes the x, y, z of every point of a file, in file order, as little-endian doubles, and the
// entries of its COPC hierarchy as laspy reads them, one "level x y z offset bytes points" line
// each.
constexpr const char* kLaspyScript = R"PY(
import sys
try:
    import laspy
    import numpy as np
    reader = laspy.CopcReader.open(sys.argv[1])
except ImportError:
    sys.exit(77)
with reader, open(sys.argv[1], "rb") as raw:
    pages = [reader.root_page]
    lines = []
    while pages:
        for e in pages.pop().entries.values():
            k = e.key
            lines.append(f"{k.level} {k.x} {k.y} {k.z} {e.offset} {e.byte_size} {e.point_count}")
            if e.point_count == -1:
                raw.seek(e.offset)
                pages.append(laspy.copc.HierarchyPage.from_bytes(raw.read(e.byte_size)))
open(sys.argv[3], "w").write("\n".join(lines) + "\n")
las = laspy.read(sys.argv[1])
xyz = np.column_stack([np.asarray(las.x), np.asarray(las.y), np.asarray(las.z)]).astype("<f8")
open(sys.argv[2], "wb").write(xyz.tobytes())
)PY";

struct Xyz {
  double x, y, z;
};

// What laspy reads of a file: its points and the hierarchy's entries (laspy's COPC reader needs
// lazrs).
struct Oracle {
  std::vector<Xyz> points;
  std::vector<las::copc::Entry> entries;
};

// nullopt (with a skip reason) without python3, laspy or lazrs.
std::optional<Oracle> read_with_laspy(const std::string& file, const las_test::TempDir& dir,
                                      std::string& why) {
  const std::string script = dir.file("oracle.py");
  const std::string xyz = dir.file("xyz.bin");
  const std::string nodes = dir.file("nodes.txt");
  std::ofstream(script) << kLaspyScript;
  const std::string command =
      "python3 '" + script + "' '" + file + "' '" + xyz + "' '" + nodes + "'";
  const int status = std::system(command.c_str());
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) == 127) {
    why = "python3 is not available to run laspy";
    return std::nullopt;
  }
  if (WEXITSTATUS(status) == kNoLaspy) {
    why = "laspy (with lazrs) is not installed";
    return std::nullopt;
  }
  if (WEXITSTATUS(status) != 0) {
    why = "laspy failed to read " + file;
    return std::nullopt;
  }
  Oracle oracle;
  const auto bytes = las_test::read_file(xyz);
  oracle.points.resize(bytes.size() / sizeof(Xyz));
  std::memcpy(oracle.points.data(), bytes.data(), oracle.points.size() * sizeof(Xyz));
  std::ifstream lines(nodes);
  las::copc::Entry e;
  while (lines >> e.key.level >> e.key.x >> e.key.y >> e.key.z >> e.offset >> e.byte_size >>
         e.point_count) {
    oracle.entries.push_back(e);
  }
  return oracle;
}

TEST(Copc, NodesOfRealFiles) {
  const auto data = las_test::testdata_dir();
  if (!data) GTEST_SKIP() << "shared test data folder not found at " << QUARRIX_TESTDATA_DIR;
  const struct {
    const char* file;
    size_t nodes;
    bool parts;  // its chunks read one by one
  } kCases[] = {
      {"simple.copc.laz", 65, true},
      // Written with a chunk size of 0: all points are one chunk for LASzip, whatever the
      // hierarchy says (here one node anyway).
      {"example.copc.laz", 1, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.file);
    const std::string path = (*data / c.file).string();
    auto reader = las::Reader::open(path);
    ASSERT_TRUE(reader) << reader.error().message();
    const auto nodes = reader->copc_nodes();
    ASSERT_TRUE(nodes) << nodes.error().message();
    ASSERT_EQ(nodes->size(), c.nodes);
    uint64_t points = 0;
    for (const las::CopcPart& node : *nodes) {
      EXPECT_EQ(node.part.first_point, points);
      points += node.part.count;
    }
    EXPECT_EQ(points, reader->header().number_of_points);

    // The chunk table's parts, one node each, in file order.
    const auto by_parts = reader->copc_parts();
    const auto parts = reader->parts(50000);
    if (c.parts) {
      ASSERT_TRUE(by_parts) << by_parts.error().message();
      ASSERT_EQ(parts.size(), nodes->size());
      ASSERT_EQ(by_parts->size(), nodes->size());
      for (size_t i = 0; i < parts.size(); ++i) {
        const las::PointPart& p = (*by_parts)[i].part;
        EXPECT_EQ((*by_parts)[i].key, (*nodes)[i].key);
        EXPECT_EQ((*by_parts)[i].cube, (*nodes)[i].cube);
        EXPECT_EQ(p.first_point, parts[i].first_point);
        EXPECT_EQ(p.count, parts[i].count);
        EXPECT_EQ(p.offset, parts[i].offset);
        EXPECT_EQ(p.bytes, parts[i].bytes);
        EXPECT_EQ(p.exact_size, parts[i].exact_size);
      }
    } else {
      EXPECT_TRUE(parts.empty());
      ASSERT_FALSE(by_parts);
      EXPECT_EQ(by_parts.error().message(),
                "COPC nodes cannot be read one by one: the point data has no chunk table that "
                "lists its chunks (a chunk size of 0 makes all points one chunk)");
    }

    // Each node's cube holds the node's cube of the octree, widened by one step of the
    // coordinate grid.
    const auto info = las::copc::find_info(reader->header());
    ASSERT_TRUE(info && *info);
    const auto& t = reader->header().transforms;
    for (const las::CopcPart& node : *nodes) {
      const las::copc::Cube octree = las::copc::node_cube(**info, node.key);
      const double side = 2 * (*info)->halfsize / static_cast<double>(1 << node.key.level);
      EXPECT_NEAR(octree.max_x - octree.min_x, side, side * 1e-12);
      EXPECT_NEAR(octree.max_z - octree.min_z, side, side * 1e-12);
      EXPECT_NEAR(node.cube.min_x, octree.min_x - t.x.scale, 1e-6);
      EXPECT_NEAR(node.cube.max_y, octree.max_y + t.y.scale, 1e-6);
      EXPECT_NEAR(node.cube.min_z, octree.min_z - t.z.scale, 1e-6);
    }

    // laspy finds the same nodes, and every point of a node, as laspy reads it, lies in its cube.
    las_test::TempDir dir;
    std::string why;
    const auto oracle = read_with_laspy(path, dir, why);
    if (!oracle) GTEST_SKIP() << why;
    std::vector<las::copc::Entry> expected;
    for (const auto& e : oracle->entries) {
      if (e.point_count > 0) expected.push_back(e);
    }
    std::sort(expected.begin(), expected.end(),
              [](const auto& a, const auto& b) { return a.offset < b.offset; });
    ASSERT_EQ(expected.size(), nodes->size());
    for (size_t i = 0; i < expected.size(); ++i) {
      const las::CopcPart& node = (*nodes)[i];
      EXPECT_EQ(node.key, expected[i].key);
      EXPECT_EQ(node.part.offset, expected[i].offset);
      EXPECT_EQ(node.part.bytes, static_cast<uint64_t>(expected[i].byte_size));
      EXPECT_EQ(node.part.count, static_cast<uint64_t>(expected[i].point_count));
    }
    ASSERT_EQ(oracle->points.size(), points);
    for (const las::CopcPart& node : *nodes) {
      for (uint64_t i = node.part.first_point; i < node.part.first_point + node.part.count; ++i) {
        const Xyz& p = oracle->points[i];
        const las::copc::Cube& q = node.cube;
        ASSERT_TRUE(p.x >= q.min_x && p.x <= q.max_x && p.y >= q.min_y && p.y <= q.max_y &&
                    p.z >= q.min_z && p.z <= q.max_z)
            << "point " << i << " of node " << node.key.level << "-" << node.key.x << "-"
            << node.key.y << "-" << node.key.z;
      }
    }
  }
}

TEST(Copc, OtherFilesHaveNoNodes) {
  const auto data = las_test::testdata_dir();
  if (!data) GTEST_SKIP() << "shared test data folder not found at " << QUARRIX_TESTDATA_DIR;
  for (const char* file : {"simple.laz", "lone-star.laz", "autzen_trim.las", "1_4_w_evlr.laz"}) {
    SCOPED_TRACE(file);
    auto reader = las::Reader::open((*data / file).string());
    ASSERT_TRUE(reader) << reader.error().message();
    const auto nodes = reader->copc_parts();
    ASSERT_TRUE(nodes) << nodes.error().message();
    EXPECT_TRUE(nodes->empty());
  }
}

// simple.copc.laz with some bytes changed: where its info record and root page lie.
class BrokenCopc : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto data = las_test::testdata_dir();
    if (!data) GTEST_SKIP() << "shared test data folder not found at " << QUARRIX_TESTDATA_DIR;
    bytes_ = las_test::read_file(*data / "simple.copc.laz");
    // The info record is the first VLR, right after the 375-byte header.
    ASSERT_EQ(std::string(reinterpret_cast<const char*>(&bytes_[375 + 2]), 4), "copc");
    info_ = 375 + las::kVlrHeaderSize;
    root_ = las::load_le<uint64_t>(&bytes_[info_ + 40]);
    root_size_ = las::load_le<uint64_t>(&bytes_[info_ + 48]);
    ASSERT_EQ(root_size_ % 32, 0u);
  }

  // The error copc_parts() gives for the changed file ("" when it succeeds); the file must still
  // open, and read whole.
  std::string error_of(const std::vector<uint8_t>& bytes) {
    const std::string path = dir_.file("broken.copc.laz");
    las_test::write_file(path, bytes);
    auto reader = las::Reader::open(path);
    EXPECT_TRUE(reader) << reader.error().message();
    if (!reader) return "not opened";
    const auto nodes = reader->copc_parts();
    auto all = reader->read_all();
    EXPECT_TRUE(all) << all.error().message();
    return nodes ? std::string() : nodes.error().message();
  }

  // The root page's entry `n`: its field at `field` (0 key, 16 offset, 24 bytes, 28 points).
  size_t entry(size_t n, size_t field) const { return static_cast<size_t>(root_) + 32 * n + field; }

  las_test::TempDir dir_;
  std::vector<uint8_t> bytes_;
  size_t info_ = 0;
  uint64_t root_ = 0, root_size_ = 0;
};

TEST_F(BrokenCopc, HierarchyErrors) {
  const std::string root = std::to_string(root_);
  const struct {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> change;
    std::string message;
  } kCases[] = {
      {"unchanged", [](std::vector<uint8_t>&) {}, ""},
      {"root page size not whole entries",
       [&](std::vector<uint8_t>& b) { las::store_le<uint64_t>(&b[info_ + 48], root_size_ - 4); },
       "invalid COPC hierarchy: the page at offset " + root + " has " +
           std::to_string(root_size_ - 4) + " bytes, not a whole number of 32-byte entries"},
      {"root page beyond the file",
       [&](std::vector<uint8_t>& b) { las::store_le<uint64_t>(&b[info_ + 40], 1u << 30); },
       "invalid COPC hierarchy: the page at offset 1073741824 (" + std::to_string(root_size_) +
           " bytes) ends beyond the file (33684 bytes)"},
      {"halfsize zero",
       [&](std::vector<uint8_t>& b) { las::store_le<double>(&b[info_ + 24], 0.0); },
       "invalid COPC info record: centre (637937.715, 851217.5650000001, 2724.454999999991), "
       "halfsize 0"},
      {"point count changed",
       [&](std::vector<uint8_t>& b) {
         las::store_le<int32_t>(&b[entry(0, 28)], las::load_le<int32_t>(&b[entry(0, 28)]) + 1);
       },
       "invalid COPC hierarchy: its nodes hold 1066 points, the header 1065"},
      {"node outside the octree",
       [&](std::vector<uint8_t>& b) { las::store_le<int32_t>(&b[entry(1, 4)], 7); },
       "invalid COPC hierarchy: node 1-7-0-0 lies outside the octree"},
      {"negative point count",
       [&](std::vector<uint8_t>& b) { las::store_le<int32_t>(&b[entry(2, 28)], -5); },
       "invalid COPC hierarchy: node 2-0-0-0 has -5 points"},
      {"page that refers to itself",
       [&](std::vector<uint8_t>& b) {
         las::store_le<uint64_t>(&b[entry(1, 16)], root_);
         las::store_le<int32_t>(&b[entry(1, 24)], static_cast<int32_t>(root_size_));
         las::store_le<int32_t>(&b[entry(1, 28)], -1);
       },
       "invalid COPC hierarchy: the page at offset " + root + " is referred to twice"},
      {"chunk moved by a byte",
       [&](std::vector<uint8_t>& b) {
         las::store_le<uint64_t>(&b[entry(0, 16)], las::load_le<uint64_t>(&b[entry(0, 16)]) + 1);
       },
       "invalid COPC hierarchy: the chunks of nodes 0-0-0-0 and 1-0-0-0 overlap"},
      {"node dropped",
       [&](std::vector<uint8_t>& b) { las::store_le<int32_t>(&b[entry(3, 28)], 0); },
       "invalid COPC hierarchy: its nodes hold 1048 points, the header 1065"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto bytes = bytes_;
    c.change(bytes);
    const std::string got = error_of(bytes);
    EXPECT_EQ(got, c.message);
  }
}

TEST(Copc, NodeCubes) {
  const las::copc::Info info{100, 200, 50, 8, 1, 0, 0, 0, 0};
  const struct {
    las::copc::Key key;
    las::copc::Cube cube;
  } kCases[] = {
      {{0, 0, 0, 0}, {92, 192, 42, 108, 208, 58}},
      {{1, 1, 0, 1}, {100, 192, 50, 108, 200, 58}},
      {{3, 7, 7, 0}, {106, 206, 42, 108, 208, 44}},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(las::copc::node_cube(info, c.key), c.cube);
  }
}

}  // namespace
