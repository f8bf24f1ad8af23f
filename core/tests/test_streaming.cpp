// The streaming engine on real tiles: outputs byte for byte those of a run on one thread, tiles
// that fail in a chunk skipped whole, tiles without a chunk table read in order, a failing writer
// leaving the points before the failure, and the tile hold's temporary file. With chunk bounds in
// the index: the same outputs as without them, and the tiles whose bounds are missing, stale or
// unreadable read whole.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <tbb/global_control.h>
#include <laz/chunk.hpp>
#include <laz/vlr.hpp>

#include "geometry/bounding_box.hpp"
#include "geometry/cylinder.hpp"
#include "geometry/frustum.hpp"
#include "gpkg_fixture.hpp"
#include "index/chunks.hpp"
#include "las/bytes.hpp"
#include "las/reader.hpp"
#include "las/writer.hpp"
#include "pipeline/executor.hpp"
#include "pipeline/hold.hpp"

namespace quarrix_core::pipeline::executor {
namespace {

namespace fs = std::filesystem;
using error::ErrorKind;
using geometry::BoundingBox;

std::optional<fs::path> testdata() {
  const fs::path dir = QUARRIX_TESTDATA_DIR;
  if (!fs::is_directory(dir / "lone-star-split")) return std::nullopt;
  return dir;
}

std::vector<std::uint8_t> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// A LAZ tile's bytes with its chunk table (of fixed chunk sizes unless `variable`) rewritten by
// `edit`.
std::vector<std::uint8_t> with_chunk_table(
    std::vector<std::uint8_t> file, const std::function<void(std::vector<laz::ChunkEntry>&)>& edit,
    bool variable = false) {
  const auto point_offset = las::load_le<std::uint32_t>(file.data() + 96);
  const auto table_offset = las::load_le<std::uint64_t>(file.data() + point_offset);
  struct Bytes final : laz::Input {
    explicit Bytes(const std::vector<std::uint8_t>& b) : bytes(b) {}
    laz::Result<void> read_at(std::uint64_t offset, std::span<std::uint8_t> dst) override {
      if (offset + dst.size() > bytes.size()) return laz::io_error("failed to fill whole buffer");
      std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), dst.size(), dst.begin());
      return {};
    }
    std::uint64_t size() const override { return bytes.size(); }
    const std::vector<std::uint8_t>& bytes;
  } input(file);
  auto table = laz::ChunkTable::read(input, point_offset + 8, table_offset, variable);
  EXPECT_TRUE(table && *table);
  std::vector<laz::ChunkEntry> chunks = (*table)->chunks;
  edit(chunks);
  file.resize(table_offset);
  const auto bytes = laz::ChunkTable::serialize(chunks, variable);
  file.insert(file.end(), bytes.begin(), bytes.end());
  return file;
}

// The points of `source` written again with another scale and x/y offsets (the same format).
void rewrite_on_grid(const fs::path& source, const fs::path& target, double scale, double offset_x,
                     double offset_y) {
  auto reader = las::Reader::open(source.string());
  ASSERT_TRUE(reader) << reader.error().message();
  auto points = reader->read_all();
  ASSERT_TRUE(points);
  las::Header header = reader->header();
  for (las::Transform* t : {&header.transforms.x, &header.transforms.y, &header.transforms.z}) {
    t->scale = scale;
  }
  header.transforms.x.offset = offset_x;
  header.transforms.y.offset = offset_y;
  auto writer = las::Writer::create(target.string(), header);
  ASSERT_TRUE(writer) << writer.error().message();
  for (std::size_t i = 0; i < points->size(); ++i) ASSERT_TRUE(writer->write(points->decode(i)));
  ASSERT_TRUE(writer->close());
}

class StreamingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = testdata();
    if (!data_) GTEST_SKIP() << "shared test data folder not found at " << QUARRIX_TESTDATA_DIR;
  }

  // Copies a shared tile into the test folder (under `name`), or writes `bytes` there.
  fs::path tile(const std::string& shared, const std::string& name) {
    const fs::path path = dir_.path() / name;
    fs::copy_file(*data_ / shared, path, fs::copy_options::overwrite_existing);
    return path;
  }
  fs::path tile_bytes(const std::vector<std::uint8_t>& bytes, const std::string& name) {
    const fs::path path = dir_.path() / name;
    write_bytes(path, bytes);
    return path;
  }

  // An index of the tiles in this order, each with its header extent.
  std::string index(const std::vector<fs::path>& tiles) {
    const std::string path = dir_.file("index-" + std::to_string(indexes_++) + ".gpkg");
    testing::GpkgWriter gpkg(path);
    gpkg.metadata().feature_table("tiles");
    for (const fs::path& t : tiles) {
      auto reader = las::Reader::open(t.string());
      // A tile that cannot be opened gets the extent of everything.
      double x0 = -1e9, x1 = 1e9, y0 = -1e9, y1 = 1e9;
      if (reader) {
        const auto& b = reader->header().bounds;
        x0 = b.min.x, x1 = b.max.x, y0 = b.min.y, y1 = b.max.y;
      }
      gpkg.tile("tiles", t.string(), x0, x1, y0, y1);
    }
    gpkg.close();
    return path;
  }

  std::optional<fs::path> data_;
  testing::TempDir dir_;
  int indexes_ = 0;
};

// The lone-star tiles lie in x 515368..515401, y 4918340..4918381.
BoundingBox lone_star_half() {
  return BoundingBox{515380.0, 515395.0, 4918345.0, 4918375.0, {}, {}};
}
BoundingBox everything() { return BoundingBox{-1e9, 1e9, -1e9, 1e9, {}, {}}; }

struct Outcome {
  error::Result<ExtractionStats> stats;
  std::vector<std::uint8_t> bytes;
  std::vector<std::string> records;
};

Outcome run(const std::string& index, const std::string& output, const BoundingBox& box,
            std::size_t threads, const RunControl& control = {}) {
  std::optional<tbb::global_control> limit;
  if (threads != 0) limit.emplace(tbb::global_control::max_allowed_parallelism, threads);
  Outcome r;
  fs::remove(output);
  const auto pipeline = ExtractionPipeline::make(
      index, output, true,
      [&r](las::log::Level, std::string_view text) { r.records.emplace_back(text); });
  r.stats = pipeline.execute(box, control);
  if (fs::exists(output)) r.bytes = read_bytes(output);
  return r;
}

TEST_F(StreamingTest, OutputsMatchARunOnOneThread) {
  const fs::path split1 = tile("lone-star-split/split-1.laz", "split-1.laz");
  const fs::path split2 = tile("lone-star-split/split-2.laz", "split-2.laz");
  const fs::path split3 = tile("lone-star-split/split-3.laz", "split-3.laz");
  const fs::path split4 = tile("lone-star-split/split-4.laz", "split-4.laz");
  const fs::path whole = tile("lone-star.laz", "lone-star.laz");
  const fs::path autzen = tile("autzen_trim.laz", "autzen_trim.laz");
  const fs::path autzen_las = tile("autzen_trim.las", "autzen_trim.las");
  const fs::path layered = tile("1_4_w_evlr.laz", "layered.laz");
  const fs::path layered_las = tile("test1_4.las", "layered.las");
  // split-3 on a coarser grid, uncompressed.
  const fs::path regridded = dir_.path() / "split-3-regridded.las";
  ASSERT_NO_FATAL_FAILURE(rewrite_on_grid(split3, regridded, 0.001, 515000.0, 4918000.0));
  // split-2 cut inside its point data: it fails in the middle of the list.
  auto cut = read_bytes(split2);
  cut.resize(cut.size() * 2 / 3);
  const fs::path broken = tile_bytes(cut, "split-2-cut.laz");

  const struct {
    const char* name;
    std::vector<fs::path> tiles;
    BoundingBox box;
  } kCases[] = {
      {"point-wise LAZ tiles", {split1, split2, split3, split4, whole}, lone_star_half()},
      {"different grids", {split4, regridded, split1}, lone_star_half()},
      {"a failing tile in the middle", {split1, broken, split3, whole}, lone_star_half()},
      {"LAS and LAZ, format 3", {autzen_las, autzen, autzen_las}, everything()},
      {"layered format 6", {layered, layered_las, layered}, everything()},
  };
  RunControl large_parts;
  large_parts.block_points = 3000;
  large_parts.large_part_points = 7000;
  RunControl in_order = large_parts;
  in_order.largest_part_bytes = 0;
  const std::pair<const char*, RunControl> kPieces[] = {
      {"default pieces", RunControl{}},
      {"chunks of more than 7000 points in blocks of 3000", large_parts},
      {"tiles with such chunks read in order", in_order},
  };
  for (const auto& c : kCases) {
    const std::string idx = index(c.tiles);
    for (const char* suffix : {".laz", ".las"}) {
      SCOPED_TRACE(std::string(c.name) + " to " + suffix);
      const std::string output = dir_.file(std::string("out") + suffix);
      const Outcome one = run(idx, output, c.box, 1);
      ASSERT_TRUE(one.stats) << one.stats.error().message();
      EXPECT_GT(one.stats->points_written, 0u);
      // Every core with the default pieces; then small pieces, so that these small tiles take the
      // paths of large chunks: read in blocks by their jobs, or their tiles read in order.
      for (const auto& [pieces, control] : kPieces) {
        SCOPED_TRACE(pieces);
        const Outcome all = run(idx, output, c.box, 0, control);
        ASSERT_TRUE(all.stats) << all.stats.error().message();
        EXPECT_EQ(all.stats->tiles_processed, one.stats->tiles_processed);
        EXPECT_EQ(all.stats->points_read, one.stats->points_read);
        EXPECT_EQ(all.stats->points_written, one.stats->points_written);
        EXPECT_EQ(all.records, one.records);
        EXPECT_TRUE(all.bytes == one.bytes) << "outputs differ";
        auto back = las::Reader::open(output);
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_EQ(back->header().number_of_points, all.stats->points_written);
      }
    }
  }
}

TEST_F(StreamingTest, ATileWhoseLastChunkIsCorruptIsSkippedWhole) {
  const fs::path good = tile("lone-star-split/split-1.laz", "good.laz");
  const auto original = read_bytes(*data_ / "lone-star-split/split-2.laz");
  // The last chunk said to be half its size: its decoding runs out of bytes.
  const fs::path corrupt = tile_bytes(
      with_chunk_table(original, [](auto& chunks) { chunks.back().bytes /= 2; }), "corrupt.laz");
  const Outcome r = run(index({good, corrupt}), dir_.file("out.laz"), everything(), 0);
  ASSERT_TRUE(r.stats) << r.stats.error().message();
  EXPECT_EQ(r.stats->tiles_processed, 2u);
  EXPECT_EQ(r.stats->points_read, 122893u);
  EXPECT_EQ(r.stats->points_written, 122893u);
  const auto failed = std::count_if(r.records.begin(), r.records.end(), [](const std::string& s) {
    return s.rfind("Failed to read points from", 0) == 0 && s.find("corrupt.laz") != s.npos;
  });
  EXPECT_EQ(failed, 1);
}

// An uncompressed output takes a tile's kept points part by part, as they come; when a later part
// of the tile fails, they are taken back: the output is the same run's without that tile.
TEST_F(StreamingTest, AFailingTilesPointsAreTakenBackFromAnUncompressedOutput) {
  const fs::path first = tile("lone-star-split/split-1.laz", "first.laz");
  const fs::path third = tile("lone-star-split/split-3.laz", "third.laz");
  // Three chunks; the last said to be half its size: the first two are kept before it fails.
  const fs::path corrupt =
      tile_bytes(with_chunk_table(read_bytes(*data_ / "lone-star-split/split-2.laz"),
                                  [](auto& chunks) { chunks.back().bytes /= 2; }),
                 "corrupt.laz");
  const struct {
    const char* name;
    std::vector<fs::path> tiles;
  } kCases[] = {
      {"in the middle", {first, corrupt, third}},
      {"last", {first, third, corrupt}},
  };
  const std::string without = index({first, third});
  for (const auto& c : kCases) {
    for (const std::size_t threads : {std::size_t{1}, std::size_t{0}}) {
      SCOPED_TRACE(fmt::format("{}, {} threads", c.name, threads));
      const Outcome with_it = run(index(c.tiles), dir_.file("with.las"), everything(), threads);
      const Outcome reference = run(without, dir_.file("without.las"), everything(), threads);
      ASSERT_TRUE(with_it.stats) << with_it.stats.error().message();
      ASSERT_TRUE(reference.stats) << reference.stats.error().message();
      EXPECT_EQ(with_it.stats->points_read, reference.stats->points_read);
      EXPECT_EQ(with_it.stats->points_written, 122893u + 132693u);
      EXPECT_EQ(with_it.stats->points_written, reference.stats->points_written);
      EXPECT_FALSE(with_it.bytes.empty());
      EXPECT_TRUE(with_it.bytes == reference.bytes) << "outputs differ";
      const auto failed =
          std::count_if(with_it.records.begin(), with_it.records.end(), [](const std::string& s) {
            return s.rfind("Failed to read points from", 0) == 0 && s.find("corrupt.laz") != s.npos;
          });
      EXPECT_EQ(failed, 1);
    }
  }
  // The only tile: nothing is put in place, an older file stays, and no hidden file is left.
  const fs::path folder = dir_.path() / "only";
  fs::create_directory(folder);
  const fs::path output = folder / "out.las";
  std::ofstream(output) << "older output";
  const auto stats = ExtractionPipeline::make(index({corrupt}), output.string(), false,
                                              [](las::log::Level, std::string_view) {})
                         .execute(everything());
  ASSERT_TRUE(stats) << stats.error().message();
  EXPECT_EQ(stats->points_written, 0u);
  EXPECT_EQ(read_bytes(output), (std::vector<std::uint8_t>{'o', 'l', 'd', 'e', 'r', ' ', 'o', 'u',
                                                           't', 'p', 'u', 't'}));
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

TEST_F(StreamingTest, ATileWithoutChunkTableIsReadInOrder) {
  auto bytes = read_bytes(*data_ / "lone-star-split/split-2.laz");
  const auto point_offset = las::load_le<std::uint32_t>(bytes.data() + 96);
  las::store_le<std::int64_t>(bytes.data() + point_offset, 0);  // an interrupted writer's file
  const fs::path no_table = tile_bytes(bytes, "no-table.laz");
  const fs::path with_table = tile("lone-star-split/split-2.laz", "with-table.laz");
  const Outcome a = run(index({no_table}), dir_.file("a.las"), lone_star_half(), 0);
  const Outcome b = run(index({with_table}), dir_.file("b.las"), lone_star_half(), 0);
  ASSERT_TRUE(a.stats) << a.stats.error().message();
  ASSERT_TRUE(b.stats) << b.stats.error().message();
  EXPECT_EQ(a.stats->points_read, 154561u);
  EXPECT_EQ(a.stats->points_written, b.stats->points_written);
  EXPECT_GT(a.stats->points_written, 0u);
  EXPECT_TRUE(a.bytes == b.bytes);
}

// The points of the point-wise LAZ tile `source` (without EVLRs) coded again in chunks of
// variable size: `sizes` points each, the last chunk taking the rest.
std::vector<std::uint8_t> in_variable_chunks(const fs::path& source,
                                             std::vector<std::uint64_t> sizes) {
  std::vector<std::uint8_t> file = read_bytes(source);
  const auto point_offset = las::load_le<std::uint32_t>(file.data() + 96);
  file.resize(point_offset);
  constexpr std::string_view kUser = "laszip encoded";
  const auto user = std::search(file.begin(), file.end(), kUser.begin(), kUser.end());
  EXPECT_NE(user, file.end());
  // The VLR header: reserved (2), user id (16), record id, length, description (32).
  const auto record = static_cast<std::size_t>(user - file.begin()) - 2 + 54;
  las::store_le<std::uint32_t>(file.data() + record + 12, laz::kVariableChunkSize);
  auto vlr = laz::LazVlr::parse(std::span<const std::uint8_t>(file).subspan(record));
  EXPECT_TRUE(vlr);
  auto encoder = laz::ChunkEncoder::create(*vlr);
  EXPECT_TRUE(encoder);
  auto reader = las::Reader::open(source.string());
  EXPECT_TRUE(reader);
  auto points = reader->read_all();
  EXPECT_TRUE(points);
  std::vector<std::uint8_t> data(8);
  std::vector<laz::ChunkEntry> chunks;
  for (std::size_t first = 0, k = 0; first < points->size(); ++k) {
    const std::size_t n = k < sizes.size() ? std::min<std::size_t>(sizes[k], points->size() - first)
                                           : points->size() - first;
    const std::size_t bytes = encoder->encode_chunk(points->record(first), n, data);
    chunks.push_back(laz::ChunkEntry{0, bytes, n});
    first += n;
  }
  las::store_le<std::uint64_t>(data.data(), point_offset + data.size());
  const auto table = laz::ChunkTable::serialize(chunks, true);
  file.insert(file.end(), data.begin(), data.end());
  file.insert(file.end(), table.begin(), table.end());
  return file;
}

// A chunk of more points than a job decodes at once is decoded by its job block by block, beside
// the tile's other chunks: the output of the same points in ordinary chunks, on one thread or all.
TEST_F(StreamingTest, LargeChunksCutAsOrdinaryOnes) {
  const fs::path ordinary = tile("lone-star.laz", "ordinary.laz");
  // 518 862 points: a chunk of 450 000 and one of the rest; three chunks, the large one between.
  const fs::path large = tile_bytes(in_variable_chunks(ordinary, {450000}), "large.laz");
  const fs::path middle =
      tile_bytes(in_variable_chunks(ordinary, {10000, 420000}), "large-middle.laz");
  for (const BoundingBox& box : {lone_star_half(), everything()}) {
    for (const char* suffix : {".las", ".laz"}) {
      SCOPED_TRACE(suffix);
      const Outcome expected = run(index({ordinary}), dir_.file(std::string("o") + suffix), box, 0);
      ASSERT_TRUE(expected.stats) << expected.stats.error().message();
      EXPECT_GT(expected.stats->points_written, 0u);
      for (const fs::path& t : {large, middle}) {
        SCOPED_TRACE(t.filename().string());
        const std::string idx = index({t});
        for (const std::size_t threads : {1, 0}) {
          const Outcome got = run(idx, dir_.file(std::string("out") + suffix), box, threads);
          ASSERT_TRUE(got.stats) << got.stats.error().message();
          EXPECT_EQ(got.stats->points_read, expected.stats->points_read);
          EXPECT_EQ(got.stats->points_written, expected.stats->points_written);
          EXPECT_TRUE(got.bytes == expected.bytes) << "outputs differ";
        }
      }
    }
  }
}

// A large chunk that fails after some of its blocks were decoded fails its tile whole: no point of
// the tile reaches the output, uncompressed (points taken back) or compressed (held).
TEST_F(StreamingTest, ALargeChunkThatFailsSkipsItsTileWhole) {
  const fs::path good = tile("lone-star-split/split-1.laz", "good.laz");
  // The large chunk (the last: 498 862 points) said to be half its size: its decoding runs out of
  // bytes midway.
  const fs::path broken = tile_bytes(with_chunk_table(
                                         in_variable_chunks(*data_ / "lone-star.laz", {20000}),
                                         [](auto& chunks) { chunks.back().bytes /= 2; }, true),
                                     "broken.laz");
  for (const char* suffix : {".las", ".laz"}) {
    SCOPED_TRACE(suffix);
    const std::string output = dir_.file(std::string("out") + suffix);
    const Outcome alone = run(index({good}), output, everything(), 0);
    const Outcome r = run(index({good, broken, good}), output, everything(), 0);
    ASSERT_TRUE(alone.stats) << alone.stats.error().message();
    ASSERT_TRUE(r.stats) << r.stats.error().message();
    EXPECT_EQ(r.stats->tiles_processed, 3u);
    EXPECT_EQ(r.stats->points_written, 2 * alone.stats->points_written);
    EXPECT_EQ(r.stats->points_read, 2 * alone.stats->points_read);
    const auto failed = std::count_if(r.records.begin(), r.records.end(), [](const auto& s) {
      return s.rfind("Failed to read points from", 0) == 0 && s.find("broken.laz") != s.npos;
    });
    EXPECT_EQ(failed, 1);
    auto back = las::Reader::open(output);
    ASSERT_TRUE(back) << back.error().message();
    auto points = back->read_all();
    ASSERT_TRUE(points) << points.error().message();
    EXPECT_EQ(points->size(), r.stats->points_written);
  }
}

// Temporary files of this process in `folder` (unnamed, so only their descriptors show them).
std::size_t temporary_files_in(const fs::path& folder) {
  std::size_t n = 0;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = fs::read_symlink(fd.path(), ec).string();
    if (!ec && target.rfind(folder.string() + "/", 0) == 0 &&
        target.find(" (deleted)") != std::string::npos) {
      ++n;
    }
  }
  return n;
}

TEST_F(StreamingTest, ATileWithoutChunkTableKeepsItsPointsInABoundedHold) {
  auto bytes = read_bytes(*data_ / "lone-star.laz");
  const auto point_offset = las::load_le<std::uint32_t>(bytes.data() + 96);
  las::store_le<std::int64_t>(bytes.data() + point_offset, 0);  // no usable chunk table
  const fs::path no_table = tile_bytes(bytes, "no-table.laz");
  const fs::path with_table = tile("lone-star.laz", "with-table.laz");
  // Every point kept: 518 862 records of 28 bytes, far beyond a hold of 1 MB.
  RunControl small;
  small.hold_bytes = std::size_t{1} << 20;
  std::size_t spilled = 0;
  small.observer = [&](const Progress&) {
    spilled = std::max(spilled, temporary_files_in(dir_.path()));
  };
  for (const char* suffix : {".las", ".laz"}) {
    SCOPED_TRACE(suffix);
    spilled = 0;
    const Outcome bounded =
        run(index({no_table}), dir_.file(std::string("bounded") + suffix), everything(), 0, small);
    EXPECT_EQ(spilled, 1u) << "the kept points never waited in a temporary file";
    const Outcome in_memory =
        run(index({no_table}), dir_.file(std::string("memory") + suffix), everything(), 0);
    const Outcome parts =
        run(index({with_table}), dir_.file(std::string("parts") + suffix), everything(), 0);
    for (const Outcome* o : {&bounded, &in_memory, &parts}) {
      ASSERT_TRUE(o->stats) << o->stats.error().message();
      EXPECT_EQ(o->stats->points_read, 518862u);
      EXPECT_EQ(o->stats->points_written, 518862u);
    }
    EXPECT_FALSE(bounded.bytes.empty());
    EXPECT_TRUE(bounded.bytes == in_memory.bytes) << "outputs differ";
    EXPECT_TRUE(bounded.bytes == parts.bytes) << "outputs differ";
    EXPECT_EQ(temporary_files_in(dir_.path()), 0u);
  }
}

TEST_F(StreamingTest, AWriterFailureLeavesThePointsBeforeIt) {
  // Format 1 first: the output has no colour, and the format 3 tile's points do not fit it.
  const fs::path first = tile("lone-star-split/split-1.laz", "first.laz");
  const fs::path second = tile("lone-star-split/split-3.laz", "second.laz");
  const fs::path coloured = tile("autzen_trim.laz", "coloured.laz");
  const fs::path after = tile("lone-star-split/split-4.laz", "after.laz");
  const std::string output = dir_.file("out.laz");
  const Outcome r = run(index({first, second, coloured, after}), output, everything(), 0);
  ASSERT_FALSE(r.stats);
  EXPECT_EQ(r.stats.error().kind(), ErrorKind::OutputError);
  auto back = las::Reader::open(output);
  ASSERT_TRUE(back) << back.error().message();
  auto points = back->read_all();
  ASSERT_TRUE(points) << points.error().message();
  ASSERT_EQ(points->size(), 122893u + 132693u);
  // Exactly the first two tiles' records, in order.
  std::vector<std::uint8_t> expected;
  for (const fs::path& p : {first, second}) {
    auto reader = las::Reader::open(p.string());
    ASSERT_TRUE(reader);
    auto tile_points = reader->read_all();
    ASSERT_TRUE(tile_points);
    expected.insert(expected.end(), tile_points->raw().begin(), tile_points->raw().end());
  }
  EXPECT_TRUE(
      std::equal(points->raw().begin(), points->raw().end(), expected.begin(), expected.end()));
}

// The world coordinates of a tile's points, part by part.
std::vector<std::vector<las::Xyz>> points_by_part(const fs::path& tile) {
  std::vector<std::vector<las::Xyz>> out;
  auto reader = las::Reader::open(tile.string());
  EXPECT_TRUE(reader) << reader.error().message();
  if (!reader) return out;
  las::PartScratch scratch;
  for (const las::PointPart& part : reader->parts(index::chunks::kBlockPoints)) {
    las::PointBuffer points(reader->header().point_format, reader->header().transforms);
    EXPECT_TRUE(reader->read_part(part, scratch, points));
    out.emplace_back();
    for (std::size_t i = 0; i < points.size(); ++i) out.back().push_back(points.xyz(i));
  }
  return out;
}

// A box of a few grid steps around a point.
BoundingBox around(const las::Xyz& p) {
  return BoundingBox{p.x - 0.001, p.x + 0.001, p.y - 0.001, p.y + 0.001, {}, {}};
}

// The same extraction with every field of every chunk decoded.
RunControl all_fields() {
  RunControl control;
  control.coordinates_first = false;
  return control;
}

TEST_F(StreamingTest, LayeredTilesCutAlikeWithTheirCoordinatesFirst) {
  for (const char* shared :
       {"1_4_w_evlr.laz", "pasture/10_points_format_6.laz", "pasture/10_points_format_7.laz",
        "pasture/10_points_format_8.laz", "simple.copc.laz", "append-bug.laz", "fullwave.laz"}) {
    SCOPED_TRACE(shared);
    const fs::path t = tile(shared, "layered.laz");
    const auto parts = points_by_part(t);
    ASSERT_FALSE(parts.empty());
    const std::vector<las::Xyz>& middle = parts[parts.size() / 2];
    const las::Xyz& some = middle[middle.size() / 2];
    double top = -1e300;
    for (const auto& part : parts) {
      for (const las::Xyz& p : part) top = std::max(top, p.z);
    }
    const struct {
      const char* name;
      BoundingBox box;
      bool keeps;
    } kBoxes[] = {
        {"nothing (above every point)", BoundingBox{-1e9, 1e9, -1e9, 1e9, top + 1.0, {}}, false},
        {"a few points", around(some), true},
        {"a few points, bounded in z",
         BoundingBox{some.x - 0.001, some.x + 0.001, some.y - 0.001, some.y + 0.001, some.z - 0.001,
                     some.z + 0.001},
         true},
        {"everything", everything(), true},
    };
    const std::string idx = index({t});
    for (const auto& b : kBoxes) {
      for (const char* suffix : {".laz", ".las"}) {
        SCOPED_TRACE(std::string(b.name) + " to " + suffix);
        const std::string output = dir_.file(std::string("out") + suffix);
        const Outcome first = run(idx, output, b.box, 0);
        const Outcome whole = run(idx, output, b.box, 0, all_fields());
        ASSERT_TRUE(first.stats) << first.stats.error().message();
        ASSERT_TRUE(whole.stats) << whole.stats.error().message();
        EXPECT_EQ(first.stats->points_written > 0, b.keeps);
        EXPECT_EQ(first.stats->points_read, whole.stats->points_read);
        EXPECT_EQ(first.stats->points_written, whole.stats->points_written);
        EXPECT_EQ(first.records, whole.records);
        EXPECT_TRUE(first.bytes == whole.bytes) << "outputs differ";
      }
    }
  }
}

TEST_F(StreamingTest, ADamagedFieldLayerFailsItsTileOnlyWhereAPointIsKept) {
  // A COPC tile: format 7, 65 small chunks.
  const fs::path clean = tile("simple.copc.laz", "clean.laz");
  const auto points = points_by_part(clean);
  auto reader = las::Reader::open(clean.string());
  ASSERT_TRUE(reader);
  const auto parts = reader->parts(index::chunks::kBlockPoints);
  ASSERT_EQ(parts.size(), points.size());
  ASSERT_GT(parts.size(), 10u);

  // In the chunk with the most points, a field layer (POINT14's layers after channel_returns_XY
  // and Z, then RGB's) is said to hold one byte and its neighbour the others: the chunk keeps its
  // size, and that layer runs out of bytes at once.
  std::size_t damaged = 0;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (parts[k].count > parts[damaged].count) damaged = k;
  }
  auto bytes = read_bytes(clean);
  const std::size_t sizes_at = parts[damaged].offset + 36 + 4;
  std::size_t layer = 2;
  while (layer < 9 && las::load_le<std::uint32_t>(bytes.data() + sizes_at + 4 * layer) < 2) ++layer;
  ASSERT_LT(layer, 9u) << "no field layer of two bytes or more";
  const auto size = las::load_le<std::uint32_t>(bytes.data() + sizes_at + 4 * layer);
  const auto next = las::load_le<std::uint32_t>(bytes.data() + sizes_at + 4 * (layer + 1));
  las::store_le<std::uint32_t>(bytes.data() + sizes_at + 4 * layer, 1);
  las::store_le<std::uint32_t>(bytes.data() + sizes_at + 4 * (layer + 1), next + size - 1);
  const fs::path corrupt = tile_bytes(bytes, "corrupt.laz");

  // A point of the damaged chunk, and one of another chunk whose box holds no point of it.
  const BoundingBox inside = around(points[damaged][points[damaged].size() / 2]);
  std::optional<BoundingBox> elsewhere;
  for (std::size_t k = 0; k < points.size() && !elsewhere; ++k) {
    if (k == damaged) continue;
    const BoundingBox box = around(points[k].front());
    if (std::none_of(points[damaged].begin(), points[damaged].end(),
                     [&](const las::Xyz& p) { return box.contains_xyz(p.x, p.y, p.z); })) {
      elsewhere = box;
    }
  }
  ASSERT_TRUE(elsewhere.has_value());

  const auto failed = [](const Outcome& r) {
    return std::count_if(r.records.begin(), r.records.end(), [](const std::string& s) {
      return s.rfind("Failed to read points from", 0) == 0 && s.find("corrupt.laz") != s.npos;
    });
  };
  const std::string damaged_index = index({corrupt});
  const std::string clean_index = index({clean});

  // Every field decoded: the damage fails the tile, whatever the box.
  for (const BoundingBox& box : {inside, *elsewhere}) {
    const Outcome r = run(damaged_index, dir_.file("whole.las"), box, 0, all_fields());
    ASSERT_TRUE(r.stats) << r.stats.error().message();
    EXPECT_EQ(r.stats->points_written, 0u);
    EXPECT_EQ(failed(r), 1);
  }
  // Coordinates first, a point of the damaged chunk kept: the tile is skipped whole.
  {
    const Outcome r = run(damaged_index, dir_.file("inside.las"), inside, 0);
    ASSERT_TRUE(r.stats) << r.stats.error().message();
    EXPECT_EQ(r.stats->points_read, 0u);
    EXPECT_EQ(r.stats->points_written, 0u);
    EXPECT_EQ(failed(r), 1);
  }
  // Coordinates first, no point of the damaged chunk kept: its field layers are never decoded and
  // the damage goes unnoticed; the output is the clean tile's.
  {
    const Outcome damaged_run = run(damaged_index, dir_.file("elsewhere.las"), *elsewhere, 0);
    const Outcome clean_run = run(clean_index, dir_.file("elsewhere.las"), *elsewhere, 0);
    ASSERT_TRUE(damaged_run.stats) << damaged_run.stats.error().message();
    ASSERT_TRUE(clean_run.stats) << clean_run.stats.error().message();
    EXPECT_EQ(failed(damaged_run), 0);
    EXPECT_GT(damaged_run.stats->points_written, 0u);
    EXPECT_EQ(damaged_run.stats->points_read, clean_run.stats->points_read);
    EXPECT_EQ(damaged_run.stats->points_written, clean_run.stats->points_written);
    EXPECT_TRUE(damaged_run.bytes == clean_run.bytes);
  }
}

TEST(TileHold, BeyondItsBoundPointsWaitInAFileAndComeBackInOrder) {
  testing::TempDir dir;
  const las::PointFormat format{};
  const las::Transforms transforms{};
  // Batches of 100 records numbered by their first byte; memory takes 250 records' bytes.
  const auto batch = [&](int first) {
    las::PointBuffer b(format, transforms);
    b.raw_mut().resize(100 * b.record_length());
    for (int i = 0; i < 100; ++i)
      b.raw_mut()[static_cast<std::size_t>(i) * b.record_length()] =
          static_cast<std::uint8_t>(first + i);
    return b;
  };
  for (const bool spill_folder_exists : {true, false}) {
    SCOPED_TRACE(spill_folder_exists);
    const std::string folder = spill_folder_exists ? dir.path().string() : dir.file("missing");
    hold::TileHold held(folder, 250 * 20);
    for (int k = 0; k < 6; ++k) held.add(batch(k * 100 % 250));
    EXPECT_EQ(held.points(), 600u);
    std::vector<std::uint8_t> firsts;
    auto drained =
        held.drain([&](std::span<const las::PointBuffer> batches) -> error::Result<void> {
          for (const las::PointBuffer& b : batches) {
            for (std::size_t i = 0; i < b.size(); ++i) firsts.push_back(b.record(i)[0]);
          }
          return {};
        });
    ASSERT_TRUE(drained);
    ASSERT_EQ(firsts.size(), 600u);
    for (int k = 0; k < 6; ++k) {
      for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(firsts[static_cast<std::size_t>(k * 100 + i)],
                  static_cast<std::uint8_t>(k * 100 % 250 + i));
      }
    }
    EXPECT_EQ(held.points(), 0u);
    // No file is left in the folder.
    if (spill_folder_exists) {
      EXPECT_TRUE(fs::is_empty(dir.path()));
    }
  }
}

// ---------------------------------------------------------------- chunk bounds in the index

// Adds the chunk tables to `index` (when missing) and stores the bounds of its tile `fid` at
// `path`: the file's identity now and each part's box, computed here from the part's points;
// `edit` may change them before they are stored.
void store_chunk_bounds(const std::string& index, std::int64_t fid, const fs::path& path,
                        const std::function<void(index::chunks::TileChunks&)>& edit = {}) {
  auto reader = las::Reader::open(path.string());
  ASSERT_TRUE(reader) << reader.error().message();
  index::chunks::TileChunks tile;
  tile.fid = fid;
  auto identity = index::chunks::identify(path.string(), reader->header());
  ASSERT_TRUE(identity) << identity.error().message();
  tile.identity = *identity;
  const auto parts = reader->parts(index::chunks::kBlockPoints);
  ASSERT_FALSE(parts.empty());
  las::PartScratch scratch;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    las::PointBuffer points(reader->header().point_format, reader->header().transforms);
    ASSERT_TRUE(reader->read_part(parts[i], scratch, points));
    index::chunks::ChunkBounds c{i,
                                 parts[i].first_point,
                                 parts[i].count,
                                 parts[i].offset,
                                 parts[i].bytes,
                                 1e300,
                                 1e300,
                                 1e300,
                                 -1e300,
                                 -1e300,
                                 -1e300};
    for (std::size_t k = 0; k < points.size(); ++k) {
      const las::Xyz p = points.xyz(k);
      c.min_x = std::min(c.min_x, p.x), c.max_x = std::max(c.max_x, p.x);
      c.min_y = std::min(c.min_y, p.y), c.max_y = std::max(c.max_y, p.y);
      c.min_z = std::min(c.min_z, p.z), c.max_z = std::max(c.max_z, p.z);
    }
    tile.chunks.push_back(c);
  }
  if (edit) edit(tile);
  testing::GpkgWriter gpkg(index);
  gpkg.exec(
      "CREATE TABLE IF NOT EXISTS quarrix_chunk_tiles (id INTEGER PRIMARY KEY AUTOINCREMENT, "
      "tile_fid INTEGER NOT NULL UNIQUE, file_size INTEGER NOT NULL, mtime_ns INTEGER NOT NULL, "
      "point_count INTEGER NOT NULL, guid TEXT NOT NULL, chunk_count INTEGER NOT NULL);"
      "CREATE TABLE IF NOT EXISTS quarrix_chunks (id INTEGER PRIMARY KEY AUTOINCREMENT, "
      "tile_fid INTEGER NOT NULL, chunk INTEGER NOT NULL, first_point INTEGER NOT NULL, "
      "point_count INTEGER NOT NULL, byte_offset INTEGER NOT NULL, byte_count INTEGER NOT NULL, "
      "min_x REAL NOT NULL, min_y REAL NOT NULL, min_z REAL NOT NULL, max_x REAL NOT NULL, "
      "max_y REAL NOT NULL, max_z REAL NOT NULL, UNIQUE (tile_fid, chunk));");
  const auto i64 = [](auto v) { return testing::Value(static_cast<std::int64_t>(v)); };
  gpkg.insert("quarrix_chunk_tiles",
              {"tile_fid", "file_size", "mtime_ns", "point_count", "guid", "chunk_count"},
              {i64(fid), i64(tile.identity.file_size), i64(tile.identity.mtime_ns),
               i64(tile.identity.point_count), index::chunks::guid_text(tile.identity.guid),
               i64(tile.chunks.size())});
  for (const auto& c : tile.chunks) {
    gpkg.insert(
        "quarrix_chunks",
        {"tile_fid", "chunk", "first_point", "point_count", "byte_offset", "byte_count", "min_x",
         "min_y", "min_z", "max_x", "max_y", "max_z"},
        {i64(fid), i64(c.number), i64(c.first_point), i64(c.point_count), i64(c.byte_offset),
         i64(c.byte_count), c.min_x, c.min_y, c.min_z, c.max_x, c.max_y, c.max_z});
  }
}

class ChunkBoundsTest : public StreamingTest {
 protected:
  // The lone-star quarters and the whole scan, copied (so their identities are this test's).
  std::vector<fs::path> lone_star() {
    std::vector<fs::path> tiles;
    for (int k = 1; k <= 4; ++k) {
      const std::string name = "split-" + std::to_string(k) + ".laz";
      tiles.push_back(tile("lone-star-split/" + name, name));
    }
    return tiles;
  }
  // An index of `tiles` (fids 1, 2, ... in order) with the bounds of every tile stored.
  std::string chunked_index(const std::vector<fs::path>& tiles) {
    const std::string path = index(tiles);
    for (std::size_t i = 0; i < tiles.size(); ++i) {
      store_chunk_bounds(path, static_cast<std::int64_t>(i + 1), tiles[i]);
    }
    return path;
  }
};

template <class G>
Outcome run_with(const std::string& index, const std::string& output, const G& geometry,
                 const RunControl& control = {}) {
  Outcome r;
  fs::remove(output);
  const auto pipeline = ExtractionPipeline::make(
      index, output, true,
      [&r](las::log::Level, std::string_view text) { r.records.emplace_back(text); });
  r.stats = pipeline.execute(geometry, control);
  if (fs::exists(output)) r.bytes = read_bytes(output);
  return r;
}

void expect_same(const Outcome& with, const Outcome& without) {
  ASSERT_EQ(with.stats.has_value(), without.stats.has_value());
  if (!with.stats) {
    EXPECT_EQ(with.stats.error().message(), without.stats.error().message());
    return;
  }
  EXPECT_EQ(with.stats->tiles_processed, without.stats->tiles_processed);
  EXPECT_EQ(with.stats->points_read, without.stats->points_read);
  EXPECT_EQ(with.stats->points_written, without.stats->points_written);
  // The same records but the first, which names the index.
  ASSERT_FALSE(with.records.empty());
  ASSERT_EQ(with.records.size(), without.records.size());
  EXPECT_TRUE(
      std::equal(with.records.begin() + 1, with.records.end(), without.records.begin() + 1));
  EXPECT_TRUE(with.bytes == without.bytes) << "outputs differ";
}

TEST_F(ChunkBoundsTest, TrustedBoundsGiveTheOutputOfAFullRead) {
  const std::vector<fs::path> tiles = lone_star();
  const std::string plain = index(tiles);
  const std::string chunked = chunked_index(tiles);
  const std::string output = dir_.file("out.laz");
  const auto check = [&](const auto& geometry) {
    const Outcome without = run_with(plain, output, geometry);
    const Outcome with = run_with(chunked, output, geometry);
    expect_same(with, without);
    return without.stats ? without.stats->points_written : 0;
  };
  std::uint64_t kept = 0;
  kept += check(lone_star_half());
  kept += check(BoundingBox{515394.0, 515396.0, 4918370.0, 4918372.0, {}, {}});
  kept += check(BoundingBox{515370.0, 515400.0, 4918345.0, 4918380.0, 2330.0, 2331.0});
  kept += check(*geometry::cylinder::make_cylinder(515386.0, 4918350.0, 2.5));
  kept += check(
      *geometry::frustum::make_frustum(515390.0, 4918345.0, 2330.0, 350, -30, 10, 30, 0.0, 40.0));
  kept += check(
      *geometry::frustum::make_frustum(515380.0, 4918352.0, 2328.0, 20, -20, 70, 40, 2.0, 25.0));
  EXPECT_GT(kept, 0u);

  // Uncompressed and compressed autzen, LAS blocks and LAZ chunks in one list.
  const fs::path autzen = tile("autzen_trim.laz", "autzen.laz");
  const fs::path autzen_las = tile("autzen_trim.las", "autzen.las");
  const std::vector<fs::path> mixed = {autzen_las, autzen};
  const std::string mixed_plain = index(mixed);
  const std::string mixed_chunked = chunked_index(mixed);
  for (const BoundingBox& box : {BoundingBox{636830, 636880, 849180, 849230, {}, {}},
                                 BoundingBox{636000, 637200, 848900, 849500, 450.0, {}}}) {
    const Outcome without = run_with(mixed_plain, dir_.file("m.las"), box);
    ASSERT_TRUE(without.stats && without.stats->points_written > 0);
    expect_same(run_with(mixed_chunked, dir_.file("m.las"), box), without);
  }
}

// A tile with no rows, and one changed since its rows were stored, are read whole with a note
// after their "Processing tile" record; a tile whose rows are current gets none.
TEST_F(ChunkBoundsTest, MissingAndStaleBoundsAreNotedAndReadWhole) {
  const std::vector<fs::path> tiles = lone_star();
  const std::string plain = index(tiles);
  const std::string chunked = index(tiles);
  store_chunk_bounds(chunked, 1, tiles[0]);
  store_chunk_bounds(chunked, 3, tiles[2]);
  store_chunk_bounds(chunked, 4, tiles[3]);
  // Tile 3 touched after indexing; tile 4's parts said to be other parts (same identity).
  fs::last_write_time(tiles[2], fs::last_write_time(tiles[2]) + std::chrono::seconds(1));
  {
    testing::GpkgWriter gpkg(chunked);
    gpkg.exec(
        "UPDATE quarrix_chunks SET byte_count = byte_count + 1 WHERE tile_fid = 4 AND "
        "chunk = 0");
  }
  const Outcome without = run_with(plain, dir_.file("p.las"), lone_star_half());
  const Outcome with = run_with(chunked, dir_.file("c.las"), lone_star_half());
  ASSERT_TRUE(with.stats) << with.stats.error().message();
  EXPECT_EQ(with.stats->points_read, without.stats->points_read);
  EXPECT_EQ(with.stats->points_written, without.stats->points_written);
  EXPECT_TRUE(with.bytes == without.bytes);

  const auto quoted = [](const fs::path& p) { return fmt::format("\"{}\"", p.string()); };
  std::vector<std::string> notes;
  for (const std::string& r : with.records) {
    if (r.find("hunk bounds") != std::string::npos) notes.push_back(r);
  }
  EXPECT_EQ(notes, (std::vector<std::string>{
                       "No chunk bounds for " + quoted(tiles[1]) + ": the tile is read whole",
                       "Chunk bounds of " + quoted(tiles[2]) + " are stale: the tile is read whole",
                       "Chunk bounds of " + quoted(tiles[3]) + " are stale: the tile is read whole",
                   }));
  // Each note right after its tile's "Processing tile" record.
  for (const std::string& note : notes) {
    const auto at = std::find(with.records.begin(), with.records.end(), note);
    ASSERT_NE(at, with.records.begin());
    EXPECT_EQ(std::prev(at)->rfind("Processing tile: ", 0), 0u) << *std::prev(at);
  }
  // Without the chunk tables there is no note at all.
  for (const std::string& r : without.records) EXPECT_EQ(r.find("hunk bounds"), r.npos) << r;
}

// No part meets the geometry although the tile's extent does: nothing is read, every point of
// the tile is still counted as read, and progress stays monotonic up to the final figures.
TEST_F(ChunkBoundsTest, NoPartMeetsTheGeometry) {
  const fs::path split = tile("lone-star-split/split-2.laz", "split-2.laz");
  const std::string chunked = index({split});
  store_chunk_bounds(chunked, 1, split, [](index::chunks::TileChunks& t) {
    for (auto& c : t.chunks) c.min_x = c.max_x = 0.0;  // every box far west of the window
  });
  std::vector<Progress> seen;
  RunControl control;
  control.observer = [&seen](const Progress& p) { seen.push_back(p); };
  const Outcome r = run_with(chunked, dir_.file("out.las"), lone_star_half(), control);
  ASSERT_TRUE(r.stats) << r.stats.error().message();
  EXPECT_EQ(r.stats->tiles_processed, 1u);
  EXPECT_EQ(r.stats->points_read, 154561u);
  EXPECT_EQ(r.stats->points_written, 0u);
  EXPECT_TRUE(r.bytes.empty());
  EXPECT_NE(std::find(r.records.begin(), r.records.end(), "No points to write!"), r.records.end());
  ASSERT_FALSE(seen.empty());
  for (std::size_t i = 1; i < seen.size(); ++i) {
    EXPECT_GE(seen[i].tiles_done, seen[i - 1].tiles_done);
    EXPECT_GE(seen[i].points_read, seen[i - 1].points_read);
    EXPECT_GE(seen[i].points_kept, seen[i - 1].points_kept);
  }
  EXPECT_EQ(seen.back().tiles_done, 1u);
  EXPECT_EQ(seen.back().points_read, 154561u);
}

// Chunk tables that cannot be queried only cost speed: a warning, and every tile read whole.
TEST_F(ChunkBoundsTest, UnreadableChunkTablesAreAWarning) {
  const std::vector<fs::path> tiles = lone_star();
  const std::string plain = index(tiles);
  const std::string broken = index(tiles);
  {
    testing::GpkgWriter gpkg(broken);
    gpkg.exec(
        "CREATE TABLE quarrix_chunk_tiles (tile_fid INTEGER);"
        "CREATE TABLE quarrix_chunks (tile_fid INTEGER)");
  }
  const Outcome without = run_with(plain, dir_.file("p.las"), lone_star_half());
  const Outcome with = run_with(broken, dir_.file("c.las"), lone_star_half());
  ASSERT_TRUE(with.stats) << with.stats.error().message();
  EXPECT_EQ(with.stats->points_written, without.stats->points_written);
  EXPECT_TRUE(with.bytes == without.bytes);
  const auto warned = std::count_if(with.records.begin(), with.records.end(), [](const auto& s) {
    return s.rfind("Chunk bounds could not be read, the tiles are read whole: ", 0) == 0;
  });
  EXPECT_EQ(warned, 1);
}

// 100 records of point format 0 (20 bytes), every byte `value`.
las::PointBuffer hundred_records(std::uint8_t value) {
  las::PointBuffer b(las::PointFormat{}, las::Transforms{});
  b.raw_mut().assign(100 * std::size_t{b.record_length()}, value);
  return b;
}

TEST(TileHold, HoldsSharingABudgetSpillWhatItCannotTake) {
  testing::TempDir dir;
  // Room for 150 records in memory between both holds.
  hold::MemoryBudget budget(150 * 20);
  hold::TileHold first(dir.path().string(), budget);
  hold::TileHold second(dir.path().string(), budget);
  first.add(hundred_records(1));
  EXPECT_EQ(budget.used(), 100u * 20);
  second.add(hundred_records(2));  // does not fit beside the first: to the file
  second.add(hundred_records(3));  // after a spill, the rest follows it into the file
  EXPECT_EQ(budget.used(), 100u * 20);
  EXPECT_EQ(temporary_files_in(dir.path()), 1u);
  std::vector<std::uint8_t> seen;
  ASSERT_TRUE(second.drain([&](std::span<const las::PointBuffer> batches) -> error::Result<void> {
    for (const las::PointBuffer& b : batches) {
      for (std::size_t i = 0; i < b.size(); ++i) seen.push_back(b.record(i)[0]);
    }
    return {};
  }));
  ASSERT_EQ(seen.size(), 200u);
  EXPECT_EQ(seen.front(), 2);
  EXPECT_EQ(seen.back(), 3);
  EXPECT_EQ(temporary_files_in(dir.path()), 0u);
  first.clear();
  EXPECT_EQ(budget.used(), 0u);
  first.add(hundred_records(4));
  EXPECT_EQ(budget.used(), 100u * 20);
}

// Takes every buffer `pool` keeps, in the order it hands them out; their capacities.
std::vector<std::size_t> pooled(hold::RecordPool& pool) {
  std::vector<std::size_t> capacities;
  for (las::RecordBytes bytes = pool.take(); bytes.capacity() != 0; bytes = pool.take()) {
    EXPECT_TRUE(bytes.empty());
    capacities.push_back(bytes.capacity());
  }
  return capacities;
}

// A copied batch is held like a moved one, in order, in memory while the budget lets it and then
// in the file; the batch itself is left as it was, and no storage goes to the pool.
TEST(TileHold, CopiedBatchesAreHeldInOrderAndLeaveTheirSourceAlone) {
  testing::TempDir dir;
  hold::MemoryBudget budget(150 * 20);
  hold::RecordPool pool(8, 1u << 20);
  hold::TileHold held(dir.path().string(), budget, &pool);
  const las::PointBuffer one = hundred_records(1);
  held.add_copy(one);
  EXPECT_EQ(budget.used(), 100u * 20);
  held.add(hundred_records(2));  // beyond the budget: to the file
  held.add_copy(hundred_records(3));
  held.add_copy(las::PointBuffer(las::PointFormat{}, las::Transforms{}));  // nothing
  EXPECT_EQ(held.points(), 300u);
  EXPECT_EQ(temporary_files_in(dir.path()), 1u);
  EXPECT_EQ(one.size(), 100u);
  EXPECT_EQ(one.record(99)[0], 1);
  std::vector<std::uint8_t> seen;
  ASSERT_TRUE(held.drain([&](std::span<const las::PointBuffer> batches) -> error::Result<void> {
    for (const las::PointBuffer& b : batches) {
      for (std::size_t i = 0; i < b.size(); ++i) seen.push_back(b.record(i)[0]);
    }
    return {};
  }));
  ASSERT_EQ(seen.size(), 300u);
  EXPECT_EQ(seen[0], 1);
  EXPECT_EQ(seen[100], 2);
  EXPECT_EQ(seen[299], 3);
  EXPECT_EQ(budget.used(), 0u);
  // Only the moved batch's storage and the copy held in memory came back to the pool.
  EXPECT_EQ(pooled(pool).size(), 2u);
}

TEST(TileHold, TheStorageOfItsBatchesGoesBackToThePool) {
  testing::TempDir dir;
  hold::RecordPool pool(2);
  EXPECT_EQ(pool.take().capacity(), 0u) << "a new pool has no storage";
  // Room for one batch in memory: the second goes to the file, and its storage back at once.
  hold::MemoryBudget budget(150 * 20);
  hold::TileHold held(dir.path().string(), budget, &pool);
  held.add(hundred_records(7));
  EXPECT_TRUE(pooled(pool).empty());
  held.add(hundred_records(7));
  EXPECT_EQ(pooled(pool), std::vector<std::size_t>{2000u});
  held.add(
      las::PointBuffer(las::PointFormat{}, las::Transforms{}));  // an empty batch changes nothing
  EXPECT_EQ(held.points(), 200u);
  std::size_t written = 0;
  ASSERT_TRUE(held.drain([&](std::span<const las::PointBuffer> batches) -> error::Result<void> {
    for (const las::PointBuffer& b : batches) written += b.size();
    return {};
  }));
  EXPECT_EQ(written, 200u);
  EXPECT_EQ(pooled(pool), std::vector<std::size_t>{2000u}) << "drained batches come back";
  held.add(hundred_records(7));
  held.clear();
  EXPECT_EQ(pooled(pool), std::vector<std::size_t>{2000u}) << "dropped batches come back";
  EXPECT_EQ(budget.used(), 0u);
  // The pool keeps two buffers at most.
  for (int i = 0; i < 3; ++i) pool.give(std::move(hundred_records(7).raw_mut()));
  EXPECT_EQ(pooled(pool), (std::vector<std::size_t>{2000u, 2000u}));
}

TEST(RecordPool, KeepsBuffersUpToItsCountOrItsBytes) {
  const auto storage = [](std::size_t capacity) {
    las::RecordBytes bytes;
    bytes.reserve(capacity);
    bytes.assign(capacity / 2, 1);
    return bytes;
  };
  struct Case {
    std::size_t max_free;
    std::size_t max_free_bytes;
    std::vector<std::size_t> given;
    std::vector<std::size_t> kept;  // in the order take() hands them out
  };
  const std::vector<Case> cases = {
      {1, 0, {1000, 1000}, {1000}},                 // the count alone
      {1, 2500, {1000, 1000, 1000}, {1000, 1000}},  // bytes beyond the count
      {0, 2500, {1000, 3000, 1000}, {1000, 1000}},  // a buffer too large is let go
      {2, 1500, {3000, 3000, 3000}, {3000, 3000}},  // the count beyond the bytes
      {0, 0, {1000}, {}},                           // nothing kept
  };
  for (const Case& c : cases) {
    hold::RecordPool pool(c.max_free, c.max_free_bytes);
    for (std::size_t capacity : c.given) pool.give(storage(capacity));
    std::vector<std::size_t> kept = pooled(pool);
    std::reverse(kept.begin(), kept.end());
    EXPECT_EQ(kept, c.kept) << c.max_free << " buffers, " << c.max_free_bytes << " bytes";
    // Taken storage no longer counts: the pool takes as much again.
    for (std::size_t capacity : c.given) pool.give(storage(capacity));
    EXPECT_EQ(pooled(pool).size(), c.kept.size());
  }
}

}  // namespace
}  // namespace quarrix_core::pipeline::executor
