// The core's tile reader and output writer: error kinds and messages as users see them, and
// the output header rules on real tiles.
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "las/bytes.hpp"
#include "pointcloud/reader.hpp"
#include "pointcloud/writer.hpp"

namespace quarrix_core::pointcloud {
namespace {

namespace fs = std::filesystem;
using error::ErrorKind;

// Gives each test its own empty folder under the system temp directory and removes the folder and
// everything in it when the object goes out of scope.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    // create_directory returns false when the name already exists, so a clash with an earlier
    // folder draws another random suffix instead of reusing that folder.
    do {
      path_ = fs::temp_directory_path() / ("pointcloud_test_" + std::to_string(rd()));
    } while (!fs::create_directory(path_));
  }
  ~TempDir() {
    // The error_code overload reports a failed removal instead of throwing, so the destructor
    // cannot throw during stack unwinding.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  // Only builds the path; the file itself is created later by whoever writes to it.
  [[nodiscard]] std::string file(const std::string& name) const { return (path_ / name).string(); }
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Reads the whole file byte by byte, so header offsets can be checked directly.
std::vector<uint8_t> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The folder of shared sample tiles comes from a macro the build defines; tests that need it skip
// when it is absent.
const fs::path kData(QUARRIX_TESTDATA_DIR);

// GTEST_SKIP returns from the enclosing function, so this macro must sit directly in a test body,
// not in a helper.
#define REQUIRE_TESTDATA() \
  if (!fs::is_directory(kData)) GTEST_SKIP() << "shared test data not found at " << kData

// Every other header field keeps its default. The transforms match the ones batch() uses, so the
// batches fit this header.
las::Header small_header(las::Version version, uint8_t format) {
  las::Header h;
  h.version = version;
  h.point_format.id = format;
  h.transforms = las::Transforms{{0.01, 0.0}, {0.01, 0.0}, {0.01, 0.0}};
  return h;
}

// One batch of `n` format-`format` records on a 0.01 grid, return 1 of 1 unless told.
las::PointBuffer batch(uint8_t format, size_t n, uint8_t return_number = 1) {
  // The buffer uses the same transforms as small_header(), so its stored integers mean the same
  // coordinates as in the output header.
  las::PointBuffer points(las::PointFormat{format, false, 0},
                          las::Transforms{{0.01, 0.0}, {0.01, 0.0}, {0.01, 0.0}});
  const size_t len = points.record_length();
  points.raw_mut().resize(n * len);
  std::fill(points.raw_mut().begin(), points.raw_mut().end(), uint8_t{0});
  for (size_t i = 0; i < n; ++i) {
    uint8_t* r = points.raw_mut().data() + i * len;
    // Stored X is i * 100. With the 0.01 scale and 0 offset, record 3 stores 300, that is x = 3.0.
    las::store_le<int32_t>(r, static_cast<int32_t>(i * 100));
    // Byte 14 holds the return bits. For formats 6 and up both nibbles take return_number, so 1
    // gives 0x11. For older formats the number of returns is fixed at 7, so return 1 gives 1 | 56
    // = 0x39 and return 6 gives 0x3E.
    r[14] = format >= 6 ? static_cast<uint8_t>(return_number | (return_number << 4))
                        : static_cast<uint8_t>(return_number | (7 << 3));
  }
  return points;
}

// Both a missing path and a directory must surface as PointCloudIO. The messages are compared
// verbatim, and the cause must carry the OS error number.
TEST(PointCloudReader, OpeningFailuresArePointCloudIo) {
  TempDir dir;
  const struct {
    std::string path;
    std::string message;
  } kCases[] = {
      {dir.file("missing.las"), "LAS/LAZ file error: No such file or directory (os error 2)"},
      {dir.path().string(), "LAS/LAZ file error: Is a directory (os error 21)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    const auto reader = reader::PointCloudReader::open(c.path);
    ASSERT_FALSE(reader);
    EXPECT_EQ(reader.error().kind(), ErrorKind::PointCloudIO);
    EXPECT_EQ(reader.error().message(), c.message);
    ASSERT_NE(reader.error().cause(), nullptr);
    EXPECT_NE(reader.error().cause()->os_error(), 0);
  }
}

// The header opens fine and still reports 1065 points. points() must then fail as a whole rather
// than return the records that were complete.
TEST(PointCloudReader, TruncatedTileFailsAsAWhole) {
  REQUIRE_TESTDATA();
  auto reader = reader::PointCloudReader::open((kData / "1.2-with-color-clipped.las").string());
  ASSERT_TRUE(reader) << reader.error().message();
  EXPECT_EQ(reader->header().number_of_points, 1065u);
  const auto points = reader->points();
  ASSERT_FALSE(points);
  EXPECT_EQ(points.error().kind(), ErrorKind::PointCloudIO);
  EXPECT_EQ(points.error().message(), "LAS/LAZ file error: failed to fill whole buffer");
}

// points() hands out every record once. A second call succeeds with an empty buffer instead of
// failing.
TEST(PointCloudReader, PointsInFileOrderThenNone) {
  REQUIRE_TESTDATA();
  auto reader = reader::PointCloudReader::open((kData / "simple.laz").string());
  ASSERT_TRUE(reader) << reader.error().message();
  auto points = reader->points();
  ASSERT_TRUE(points) << points.error().message();
  ASSERT_EQ(points->size(), 1065u);
  const las::Header& h = reader->header();
  const las::Xyz first = points->xyz(0);
  // Recomputes x as the stored integer times scale plus offset, so xyz() must apply exactly the
  // header's transforms.
  EXPECT_EQ(first.x,
            static_cast<double>(las::load_le<int32_t>(points->record(0))) * h.transforms.x.scale +
                h.transforms.x.offset);
  auto again = reader->points();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
}

// Format 6 needs a newer version than 1.2, so deriving fails. The error is PointCloudIO, not
// OutputError.
TEST(PointCloudWriter, DeriveHeaderFailureIsPointCloudIo) {
  const las::Header tile = small_header({1, 2}, 6);
  const auto header = writer::derive_output_header(tile);
  ASSERT_FALSE(header);
  EXPECT_EQ(header.error().kind(), ErrorKind::PointCloudIO);
  EXPECT_EQ(header.error().message(),
            "LAS/LAZ file error: version 1.2 does not support format point format 6");
}

TEST(PointCloudWriter, CreateFailuresAreOutputErrors) {
  TempDir dir;
  const struct {
    std::string path;
    std::string message;
  } kCases[] = {
      {dir.file("no/such/dir/out.las"),
       "Output file error: No such file or directory (os error 2)"},
      {dir.path().string(), "Output file error: Is a directory (os error 21)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    // The header itself is valid, so each failure can come only from the path.
    const auto writer = writer::PointCloudWriter::create(c.path, small_header({1, 2}, 0));
    ASSERT_FALSE(writer);
    EXPECT_EQ(writer.error().kind(), ErrorKind::OutputError);
    EXPECT_EQ(writer.error().message(), c.message);
    EXPECT_EQ(writer.error().cause(), nullptr);
  }
}

TEST(PointCloudWriter, ColourPointIntoFormat1LeavesACompleteFile) {
  TempDir dir;
  const std::string path = dir.file("out.las");
  {
    auto writer = writer::PointCloudWriter::create(path, small_header({1, 2}, 1));
    ASSERT_TRUE(writer);
    // The format-1 batch is written first; the format-3 batch then fails on its first point, whose
    // colour and GPS time format 1 cannot hold.
    const las::PointBuffer batches[] = {batch(1, 3), batch(3, 2)};
    const auto written = writer->write_points(batches);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind(), ErrorKind::OutputError);
    EXPECT_EQ(
        written.error().message(),
        "Output file error: the attributes of the point format (point format 1) do not match the "
        "point: "
        "Point { x: 0.0, y: 0.0, z: 0.0, intensity: 0, return_number: 1, number_of_returns: 7, "
        "scan_direction: RightToLeft, is_edge_of_flight_line: false, classification: "
        "CreatedNeverClassified, "
        "is_synthetic: false, is_key_point: false, is_withheld: false, is_overlap: false, "
        "scanner_channel: 0, "
        "scan_angle: 0.0, user_data: 0, point_source_id: 0, gps_time: Some(0.0), "
        "color: Some(Color { red: 0, green: 0, blue: 0 }), waveform: None, nir: None, extra_bytes: "
        "[] }");
    // The writer is dropped here without close(), as the pipeline does after a failure.
  }
  // Even without close(), the file must read back as complete, with the header count covering the
  // three points written before the failure.
  auto reader = reader::PointCloudReader::open(path);
  ASSERT_TRUE(reader) << reader.error().message();
  EXPECT_EQ(reader->header().number_of_points, 3u);
  auto points = reader->points();
  ASSERT_TRUE(points);
  EXPECT_EQ(points->size(), 3u);
}

// Return numbers 6 and 7 are valid in formats 0 to 5 of every version: a LAS 1.2 output holds
// them, and its five legacy per-return slots count returns 1 to 5 only.
TEST(PointCloudWriter, ReturnSixInA12Output) {
  TempDir dir;
  const std::string path = dir.file("out.las");
  {
    auto writer = writer::PointCloudWriter::create(path, small_header({1, 2}, 0));
    ASSERT_TRUE(writer);
    // Two points with return 6 and one with return 1. All three are stored, but the per-return
    // counts below see only the return-1 point.
    const las::PointBuffer batches[] = {batch(0, 2, 6), batch(0, 1, 1)};
    ASSERT_TRUE(writer->write_points(batches));
    const auto closed = writer->close();
    ASSERT_TRUE(closed) << closed.error().message();
  }
  auto reader = reader::PointCloudReader::open(path);
  ASSERT_TRUE(reader) << reader.error().message();
  EXPECT_EQ(reader->header().number_of_points, 3u);
  // The map holds only return 1 with count 1. Return 6 has no legacy slot, so it gets no entry.
  EXPECT_EQ(reader->header().number_of_points_by_return, (std::map<uint8_t, uint64_t>{{1, 1}}));
  auto points = reader->points();
  ASSERT_TRUE(points);
  ASSERT_EQ(points->size(), 3u);
  EXPECT_EQ(points->decode(0).return_number, 6);
}

TEST(PointCloudWriter, NineReturnsIntoFormat1) {
  TempDir dir;
  auto writer = writer::PointCloudWriter::create(dir.file("out.las"), small_header({1, 2}, 1));
  ASSERT_TRUE(writer);
  // batch() sets both nibbles of byte 14 to 9, that is 0x99. Format 1 cannot hold that return
  // number.
  const las::PointBuffer batches[] = {batch(6, 1, 9)};
  const auto written = writer->write_points(batches);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(),
            "Output file error: invalid return number 9 for version None");
}

// Output header rules on real first tiles: what is copied, what is recomputed, and how the
// output's name decides compression.
TEST(PointCloudWriter, OutputFromRealFirstTiles) {
  // Compression follows only the output name's extension, case-insensitively: b.LAZ and g.Laz
  // compress, d.txt and noext do not. It does not depend on whether the tile was compressed.
  REQUIRE_TESTDATA();
  TempDir dir;
  const struct {
    const char* tile;
    const char* output;
    bool compressed;
  } kCases[] = {
      {"simple.laz", "a.las", false},         {"simple.laz", "b.LAZ", true},
      {"simple.las", "c.laz", true},          {"simple.las", "d.txt", false},
      {"simple.las", "noext", false},         {"point10-1.0.las", "e.las", false},
      {"autzen-bmx-2010.las", "f.laz", true}, {"test1_4.las", "g.Laz", true},
      {"simple1_3.las", "h.las", false},      {"MixedConifer.laz", "i.las", false},
      {"MixedConifer.laz", "j.laz", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.tile) + " -> " + c.output);
    auto tile = reader::PointCloudReader::open((kData / c.tile).string());
    ASSERT_TRUE(tile) << tile.error().message();
    auto points = tile->points();
    ASSERT_TRUE(points) << points.error().message();
    auto header = writer::derive_output_header(tile->header());
    ASSERT_TRUE(header) << header.error().message();
    // The derived header equals the tile's. Compression is chosen when the writer is created from
    // the path, not when the header is derived.
    EXPECT_EQ(*header, tile->header());

    const std::string path = dir.file(c.output);
    {
      auto writer = writer::PointCloudWriter::create(path, *header);
      ASSERT_TRUE(writer) << writer.error().message();
      // The tile's points are moved into the single batch; `points` is not used after this.
      const las::PointBuffer batches[] = {std::move(*points)};
      ASSERT_TRUE(writer->write_points(batches));
      const auto closed = writer->close();
      ASSERT_TRUE(closed) << closed.error().message();
    }
    const auto bytes = file_bytes(path);
    // Byte 104 is the point format byte, whose top bit marks LASzip compression.
    EXPECT_EQ((bytes[104] & 0x80) != 0, c.compressed);

    auto out = reader::PointCloudReader::open(path);
    ASSERT_TRUE(out) << out.error().message();
    const las::Header& in_h = tile->header();
    const las::Header& out_h = out->header();
    EXPECT_EQ(out_h.version, in_h.version);
    EXPECT_EQ(out_h.point_format.id, in_h.point_format.id);
    EXPECT_EQ(out_h.point_format.compressed, c.compressed);
    EXPECT_EQ(out_h.transforms, in_h.transforms);
    EXPECT_EQ(out_h.system_identifier, in_h.system_identifier);
    EXPECT_EQ(out_h.generating_software, in_h.generating_software);
    EXPECT_EQ(out_h.guid, in_h.guid);
    EXPECT_EQ(out_h.file_source_id, in_h.file_source_id);
    EXPECT_EQ(out_h.creation_date, in_h.creation_date);
    EXPECT_EQ(out_h.number_of_points, in_h.number_of_points);
    // The stored day of year and year come back, also when they form no date.
    const auto tile_bytes = file_bytes((kData / c.tile).string());
    // Offsets 90 and 92 hold the creation day of year and year. Comparing the raw words catches
    // any rewrite of values that form no valid date.
    EXPECT_EQ(las::load_le<uint16_t>(bytes.data() + 90),
              las::load_le<uint16_t>(tile_bytes.data() + 90));
    EXPECT_EQ(las::load_le<uint16_t>(bytes.data() + 92),
              las::load_le<uint16_t>(tile_bytes.data() + 92));

    // VLRs: the tile's, without LASzip records, plus one new LASzip record at the end when
    // compressed.
    std::vector<std::string> expected_ids;
    // Expected VLRs are the tile's non-LASzip records in their original order.
    for (const las::Vlr& v : in_h.vlrs) {
      if (!v.is_laszip()) expected_ids.push_back(v.user_id);
    }
    if (c.compressed) expected_ids.push_back("laszip encoded");
    std::vector<std::string> ids;
    for (const las::Vlr& v : out_h.vlrs) ids.push_back(v.user_id);
    EXPECT_EQ(ids, expected_ids);
    if (c.compressed) {
      // 22204 is the LASzip record id. The description is the fixed text the writer puts in that
      // record.
      EXPECT_EQ(out_h.vlrs.back().record_id, 22204);
      EXPECT_EQ(out_h.vlrs.back().description, "https://laszip.org");
    }
    // For LAS 1.0 tiles the padding before the point data must keep its last two bytes, 0xCC then
    // 0xDD.
    if (in_h.version == las::Version{1, 0}) {
      ASSERT_GE(out_h.vlr_padding.size(), 2u);
      EXPECT_EQ(out_h.vlr_padding[out_h.vlr_padding.size() - 2], 0xCC);
      EXPECT_EQ(out_h.vlr_padding.back(), 0xDD);
    }
  }
}

TEST(PointCloudWriter, VersionRaisedAtReadingCarriesToTheOutput) {
  TempDir dir;
  const std::string tile_path = dir.file("tile.las");
  {
    // Writes a 1.2, format-1 file with no points, only to get a valid header to edit.
    auto writer = writer::PointCloudWriter::create(tile_path, small_header({1, 2}, 1));
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->close());
  }
  // Relabel the 1.2 tile as format 6 (record length 30): it reads as LAS 1.4.
  std::vector<uint8_t> bytes = file_bytes(tile_path);
  // Byte 104 becomes format 6, and offsets 105–106 the record length 30 that format 6 requires.
  bytes[104] = 6;
  las::store_le<uint16_t>(bytes.data() + 105, 30);
  std::ofstream(tile_path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));

  auto tile = reader::PointCloudReader::open(tile_path);
  ASSERT_TRUE(tile) << tile.error().message();
  // The reader raises the version to 1.4 because format 6 needs it, and derive_output_header keeps
  // that raised version.
  EXPECT_EQ(tile->header().version, (las::Version{1, 4}));
  auto header = writer::derive_output_header(tile->header());
  ASSERT_TRUE(header);
  const std::string out = dir.file("out.las");
  {
    auto writer = writer::PointCloudWriter::create(out, *header);
    ASSERT_TRUE(writer);
    const las::PointBuffer batches[] = {batch(6, 4)};
    ASSERT_TRUE(writer->write_points(batches));
    ASSERT_TRUE(writer->close());
  }
  const auto written = file_bytes(out);
  // Bytes 24 and 25 are the major and minor version. 375 at offset 94 is the 1.4 header size, so
  // the output gets a full 1.4 header, not the tile's 227-byte one.
  EXPECT_EQ(written[24], 1);
  EXPECT_EQ(written[25], 4);
  EXPECT_EQ(las::load_le<uint16_t>(written.data() + 94), 375);
}

}  // namespace
}  // namespace quarrix_core::pointcloud
