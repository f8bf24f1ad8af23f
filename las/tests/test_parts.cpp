// Reading a tile in parts: the parts of real tiles read in any order, whole or in pieces, give the
// points read in order; tiles that can only be read in order have no parts; a broken chunk fails
// its part with the error of reading in order.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <laz/chunk.hpp>

#include "las/bytes.hpp"
#include "las/reader.hpp"
#include "test_support.hpp"

namespace {

// Reads a part whole (`piece` 0) or in pieces of `piece` points, in order, appending to `out`.
las::Result<void> read_part_in_pieces(const las::Reader& reader, const las::PointPart& part,
                                      las::PartScratch& scratch, las::PointBuffer& out,
                                      uint64_t piece) {
  if (piece == 0) return reader.read_part(part, scratch, out);
  for (uint64_t first = 0; first < part.count; first += piece) {
    if (auto done = reader.read_part(part, scratch, out, first, piece); !done) return done;
  }
  return {};
}

las::Result<las::PointBuffer> read_by_parts(const las::Reader& reader,
                                            const std::vector<las::PointPart>& parts,
                                            uint64_t piece = 0) {
  const las::Header& h = reader.header();
  // Last part first, into a buffer per part: parts need nothing of each other.
  std::vector<las::PointBuffer> pieces(parts.size(),
                                       las::PointBuffer(h.point_format, h.transforms));
  las::PartScratch scratch;
  for (size_t i = parts.size(); i-- > 0;) {
    if (auto done = read_part_in_pieces(reader, parts[i], scratch, pieces[i], piece); !done) {
      return tl::unexpected(std::move(done.error()));
    }
  }
  las::PointBuffer all(h.point_format, h.transforms);
  for (const las::PointBuffer& piece : pieces) {
    all.raw_mut().insert(all.raw_mut().end(), piece.raw().begin(), piece.raw().end());
  }
  return all;
}

TEST(Parts, RealTilesReadInPartsAsInOrder) {
  const auto data = las_test::testdata_dir();
  if (!data) GTEST_SKIP() << "shared test data folder not found at " << QUARRIX_TESTDATA_DIR;
  const struct {
    const char* file;
    size_t parts;  // with blocks of 4000 records for uncompressed tiles
  } kCases[] = {
      {"autzen_trim.laz", 3},  {"lone-star.laz", 11}, {"simple.laz", 1},
      {"1_4_w_evlr.laz", 1},   {"fullwave.laz", 1},   {"simple.copc.laz", 0},
      {"autzen_trim.las", 28}, {"test1_4.las", 1},    {"extrabytes.las", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.file);
    auto in_order = las::Reader::open((*data / c.file).string());
    ASSERT_TRUE(in_order) << in_order.error().message();
    auto expected = in_order->read_all();
    ASSERT_TRUE(expected) << expected.error().message();
    auto reader = las::Reader::open((*data / c.file).string());
    ASSERT_TRUE(reader);
    const auto parts = reader->parts(4000);
    if (c.parts != 0) {
      EXPECT_EQ(parts.size(), c.parts);
    }
    if (parts.empty()) continue;
    EXPECT_EQ(parts.front().first_point, 0u);
    EXPECT_EQ(parts.back().first_point + parts.back().count, reader->header().number_of_points);
    // Whole parts, and parts read in pieces (of one point, and of a size that divides nothing).
    for (const uint64_t piece : {0, 1, 7777}) {
      SCOPED_TRACE(testing::Message() << "pieces of " << piece);
      auto got = read_by_parts(*reader, parts, piece);
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_TRUE(std::equal(got->raw().begin(), got->raw().end(), expected->raw().begin(),
                             expected->raw().end()));
    }
  }
}

TEST(Parts, PiecesOfACompressedPartAreReadInOrder) {
  const auto data = las_test::testdata_dir();
  if (!data) GTEST_SKIP() << "shared test data folder not found at " << QUARRIX_TESTDATA_DIR;
  for (const char* file : {"autzen_trim.laz", "1_4_w_evlr.laz"}) {
    SCOPED_TRACE(file);
    auto reader = las::Reader::open((*data / file).string());
    ASSERT_TRUE(reader) << reader.error().message();
    const auto parts = reader->parts(4000);
    ASSERT_FALSE(parts.empty());
    const las::PointPart& part = parts.front();
    ASSERT_GT(part.count, 30u);
    const las::Header& h = reader->header();
    las::PartScratch scratch;
    las::PointBuffer out(h.point_format, h.transforms);
    const std::string not_first = "the part's earlier points were not read first";
    // Not begun, a gap, a piece again, another part's piece: refused, nothing appended.
    auto refused = reader->read_part(part, scratch, out, 10, 5);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), not_first);
    ASSERT_TRUE(reader->read_part(part, scratch, out, 0, 10));
    for (const uint64_t first : {11, 9, 5}) {
      refused = reader->read_part(part, scratch, out, first, 5);
      ASSERT_FALSE(refused) << first;
      EXPECT_EQ(refused.error().message(), not_first);
    }
    if (parts.size() > 1) {
      refused = reader->read_part(parts[1], scratch, out, 10, 5);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().message(), not_first);
    }
    EXPECT_EQ(out.size(), 10u);
    // The next piece, then one asking for more than is left: it ends at the part's end.
    ASSERT_TRUE(reader->read_part(part, scratch, out, 10, 10));
    ASSERT_TRUE(reader->read_part(part, scratch, out, 20, part.count));
    EXPECT_EQ(out.size(), part.count);
    las::PointBuffer whole(h.point_format, h.transforms);
    ASSERT_TRUE(reader->read_part(part, scratch, whole));
    EXPECT_TRUE(
        std::equal(whole.raw().begin(), whole.raw().end(), out.raw().begin(), out.raw().end()));
    // Once the part is done, it is not continued.
    refused = reader->read_part(part, scratch, out, part.count - 1, 1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), not_first);
    refused = reader->read_part(part, scratch, out, part.count + 1, 1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "a piece of a part begins beyond the part's points");
  }
}

// The bytes of autzen_trim.laz with its chunk table rewritten by `edit`.
std::vector<uint8_t> with_table(const std::vector<uint8_t>& file,
                                const std::function<void(std::vector<laz::ChunkEntry>&)>& edit) {
  const uint32_t point_offset = las::load_le<uint32_t>(file.data() + 96);
  const uint64_t table_offset = las::load_le<uint64_t>(file.data() + point_offset);
  // The table: version, count, then the compressed sizes; three chunks in this file.
  struct Span : laz::Input {
    explicit Span(const std::vector<uint8_t>& b) : bytes(b) {}
    laz::Result<void> read_at(uint64_t offset, std::span<uint8_t> dst) override {
      if (offset + dst.size() > bytes.size()) return laz::io_error("failed to fill whole buffer");
      std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), dst.size(), dst.begin());
      return {};
    }
    uint64_t size() const override { return bytes.size(); }
    const std::vector<uint8_t>& bytes;
  } input(file);
  auto table = laz::ChunkTable::read(input, point_offset + 8, table_offset, false);
  EXPECT_TRUE(table && *table);
  std::vector<laz::ChunkEntry> chunks = (*table)->chunks;
  edit(chunks);
  std::vector<uint8_t> out(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(table_offset));
  const auto bytes = laz::ChunkTable::serialize(chunks, false);
  out.insert(out.end(), bytes.begin(), bytes.end());
  return out;
}

TEST(Parts, ABrokenChunkFailsItsPartAsReadingInOrderFails) {
  const auto data = las_test::testdata_dir();
  if (!data) GTEST_SKIP() << "shared test data folder not found at " << QUARRIX_TESTDATA_DIR;
  const auto original = las_test::read_file(*data / "autzen_trim.laz");
  const struct {
    const char* name;
    size_t broken_part;
    std::function<void(std::vector<laz::ChunkEntry>&)> edit;
  } kCases[] = {
      // The last chunk said to be half its size: its decoding runs out of bytes.
      {"last chunk short", 2, [](auto& c) { c[2].bytes /= 2; }},
      // The first chunk said to be one byte longer: it does not end where the table says.
      {"first chunk long", 0,
       [](auto& c) {
         c[0].bytes += 1;
         c[1].bytes -= 1;
       }},
  };
  las_test::TempDir dir;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("broken.laz");
    las_test::write_file(path, with_table(original, c.edit));
    auto in_order = las::Reader::open(path);
    ASSERT_TRUE(in_order) << in_order.error().message();
    auto expected = in_order->read_all();
    ASSERT_FALSE(expected);
    auto reader = las::Reader::open(path);
    ASSERT_TRUE(reader);
    const auto parts = reader->parts(4000);
    ASSERT_EQ(parts.size(), 3u);
    // The first part that fails (in file order) is the broken chunk's, with the error of
    // reading in order; parts before it read.
    // Read whole or in pieces.
    for (const uint64_t piece : {0, 999}) {
      SCOPED_TRACE(testing::Message() << "pieces of " << piece);
      las::PartScratch scratch;
      size_t first_failure = parts.size();
      for (size_t i = 0; i < parts.size() && first_failure == parts.size(); ++i) {
        las::PointBuffer out(reader->header().point_format, reader->header().transforms);
        auto done = read_part_in_pieces(*reader, parts[i], scratch, out, piece);
        if (!done) {
          first_failure = i;
          EXPECT_EQ(done.error().message(), expected.error().message());
        }
      }
      EXPECT_EQ(first_failure, c.broken_part);
    }
  }
}

TEST(Parts, LayeredPartsReadTheirCoordinatesFirst) {
  const auto data = las_test::testdata_dir();
  if (!data) GTEST_SKIP() << "shared test data folder not found at " << QUARRIX_TESTDATA_DIR;
  for (const char* file : {"1_4_w_evlr.laz", "pasture/10_points_format_7.laz", "append-bug.laz",
                           "fullwave.laz", "simple.copc.laz"}) {
    SCOPED_TRACE(file);
    auto reader = las::Reader::open((*data / file).string());
    ASSERT_TRUE(reader) << reader.error().message();
    ASSERT_TRUE(reader->reads_coordinates_first());
    const las::Header& h = reader->header();
    const auto parts = reader->parts(4000);
    ASSERT_FALSE(parts.empty());
    las::PartScratch scratch;
    for (size_t k = 0; k < parts.size(); ++k) {
      const las::PointPart& part = parts[k];
      las::PointBuffer whole(h.point_format, h.transforms);
      ASSERT_TRUE(reader->read_part(part, scratch, whole));
      // Z too in every other part.
      const bool with_z = k % 2 == 0;
      auto coordinates = reader->read_part_coordinates(part, scratch, with_z);
      ASSERT_TRUE(coordinates) << coordinates.error().message();
      ASSERT_EQ(coordinates->x.size(), part.count);
      ASSERT_EQ(coordinates->z.size(), with_z ? part.count : 0u);
      // Every third point kept; in every fourth part none (step two is then left out).
      std::vector<uint8_t> keep(part.count);
      las::PointBuffer expected(h.point_format, h.transforms);
      for (size_t i = 0; i < part.count; ++i) {
        const uint8_t* record = whole.record(i);
        ASSERT_EQ(coordinates->x[i], las::load_le<int32_t>(record)) << i;
        ASSERT_EQ(coordinates->y[i], las::load_le<int32_t>(record + 4)) << i;
        if (with_z) {
          ASSERT_EQ(coordinates->z[i], las::load_le<int32_t>(record + 8)) << i;
        }
        keep[i] = k % 4 != 3 && i % 3 == 0 ? 1 : 0;
        if (keep[i] != 0) expected.append_raw(whole, i);
      }
      if (k % 4 == 3) continue;
      las::PointBuffer kept(h.point_format, h.transforms);
      ASSERT_TRUE(reader->read_part_kept(part, scratch, keep, kept));
      EXPECT_TRUE(std::equal(kept.raw().begin(), kept.raw().end(), expected.raw().begin(),
                             expected.raw().end()));
      // Step two once only, and only after step one of the same part.
      EXPECT_FALSE(reader->read_part_kept(part, scratch, keep, kept));
    }
  }
}

TEST(Parts, OnlyLayeredTilesReadCoordinatesFirst) {
  const auto data = las_test::testdata_dir();
  if (!data) GTEST_SKIP() << "shared test data folder not found at " << QUARRIX_TESTDATA_DIR;
  for (const char* file : {"autzen_trim.laz", "autzen_trim.las", "test1_4.las"}) {
    SCOPED_TRACE(file);
    auto reader = las::Reader::open((*data / file).string());
    ASSERT_TRUE(reader) << reader.error().message();
    EXPECT_FALSE(reader->reads_coordinates_first());
    const auto parts = reader->parts(4000);
    ASSERT_FALSE(parts.empty());
    las::PartScratch scratch;
    EXPECT_FALSE(reader->read_part_coordinates(parts.front(), scratch));
    const std::vector<uint8_t> keep(parts.front().count, 1);
    las::PointBuffer out(reader->header().point_format, reader->header().transforms);
    EXPECT_FALSE(reader->read_part_kept(parts.front(), scratch, keep, out));
    EXPECT_TRUE(out.empty());
  }
}

TEST(Parts, TilesReadOnlyInOrderHaveNoParts) {
  const auto data = las_test::testdata_dir();
  if (!data) GTEST_SKIP() << "shared test data folder not found at " << QUARRIX_TESTDATA_DIR;
  auto original = las_test::read_file(*data / "autzen_trim.laz");
  las_test::TempDir dir;
  // An interrupted writer's file: no chunk table.
  std::vector<uint8_t> no_table = original;
  const uint32_t point_offset = las::load_le<uint32_t>(no_table.data() + 96);
  las::store_le<int64_t>(no_table.data() + point_offset, 0);
  las_test::write_file(dir.file("no_table.laz"), no_table);
  // A table of fewer chunks than the points need.
  las_test::write_file(dir.file("short_table.laz"),
                       with_table(original, [](auto& c) { c.pop_back(); }));
  // An uncompressed tile shorter than its records.
  auto las_bytes = las_test::read_file(*data / "simple.las");
  las_bytes.resize(las_bytes.size() - 10);
  las_test::write_file(dir.file("short.las"), las_bytes);
  for (const char* name : {"no_table.laz", "short_table.laz", "short.las"}) {
    SCOPED_TRACE(name);
    auto reader = las::Reader::open(dir.file(name));
    ASSERT_TRUE(reader) << reader.error().message();
    EXPECT_TRUE(reader->parts(4000).empty());
  }
}

}  // namespace
