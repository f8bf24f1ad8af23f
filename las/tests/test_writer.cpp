// Writing: round trips through the reader for every format and version, the header rules of
// the output, the point encoding rules and the failures that reach users.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include "las/bytes.hpp"
#include "las/reader.hpp"
#include "las/writer.hpp"
#include "test_support.hpp"

namespace {

// Returns the oldest LAS version each point format can be written in: formats 0 and 1 from 1.0, 2
// and 3 from 1.2, 4 and 5 from 1.3, and 6 to 10 only in 1.4. round_trip_cases starts its version
// loop here, so every format is tried in each version from this one up to 1.4.
las::Version lowest_version_for(uint8_t format) {
  if (format <= 1) return {1, 0};
  if (format <= 3) return {1, 2};
  if (format <= 5) return {1, 3};
  return {1, 4};
}

// A point with every field of `format` set from the generator; on the transforms' grid.
las::Point random_point(std::mt19937& rng, const las::PointFormat& format, const las::Transforms& t,
                        std::vector<uint8_t>& extra_storage, bool large_returns) {
  // Draws a value in [0, n) from the shared generator. The modulo bias does not matter here,
  // because the points only need to be reproducible for a given seed, not uniform.
  auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  las::Point p;
  // Coordinates are built with direct() from whole grid steps, so each lies exactly on the
  // transform's grid and survives quantisation unchanged. With the round-trip x transform (scale
  // 0.01, offset 1000), a step of -100000 gives 0.01 * -100000 + 1000 = 0.
  p.x = t.x.direct(static_cast<int32_t>(pick(200000)) - 100000);
  p.y = t.y.direct(static_cast<int32_t>(pick(200000)));
  p.z = t.z.direct(-static_cast<int32_t>(pick(5000)));
  p.intensity = static_cast<uint16_t>(pick(65536));
  // Legacy formats are kept to 5 returns and extended ones to 15. return_number is then drawn from
  // 1..number_of_returns, so it never exceeds number_of_returns and is never 0.
  const uint32_t max_return = large_returns ? 15 : 5;
  p.number_of_returns = static_cast<uint8_t>(1 + pick(max_return));
  p.return_number = static_cast<uint8_t>(1 + pick(p.number_of_returns));
  p.scan_direction = pick(2) ? las::ScanDirection::LeftToRight : las::ScanDirection::RightToLeft;
  p.is_edge_of_flight_line = pick(2);
  // Extended formats take the full classification byte, a scanner channel of 0 to 3 (two bits) and
  // a 16-bit scan angle in kScanAngleStep units. Legacy formats take a 5-bit class (0 to 31) and a
  // whole-degree angle from -128 to 127.
  if (format.is_extended()) {
    p.classification = static_cast<uint8_t>(pick(256));
    // Class 12 is swapped out (for 13 here, for 2 in the legacy branch). This keeps the generated
    // points clear of the overlap class, whose encoding OverlapClassIsWrittenPerFamily covers on
    // its own.
    if (p.classification == 12) p.classification = 13;
    p.scanner_channel = static_cast<uint8_t>(pick(4));
    // Integer steps times kScanAngleStep, so the encoder can turn the angle back into the same
    // stored step. ScanAngles checks this for every 16-bit value.
    p.scan_angle = static_cast<float>(static_cast<int>(pick(65536)) - 32768) * las::kScanAngleStep;
  } else {
    p.classification = static_cast<uint8_t>(pick(32));
    if (p.classification == 12) p.classification = 2;
    p.scan_angle = static_cast<float>(static_cast<int>(pick(256)) - 128);
  }
  // About one point in four is flagged as overlap, and each of those gets classification 1. The
  // round trip expects this flag and class pairing to read back unchanged in every format.
  p.is_overlap = pick(4) == 0;
  if (p.is_overlap) p.classification = 1;
  p.is_synthetic = pick(2);
  p.is_key_point = pick(2);
  p.is_withheld = pick(2);
  p.user_data = static_cast<uint8_t>(pick(256));
  p.point_source_id = static_cast<uint16_t>(pick(65536));
  // Whole numbers divided by 8 are exact binary fractions (multiples of 0.125), so GPS times
  // compare equal after the round trip.
  if (format.has_gps_time()) p.gps_time = static_cast<double>(pick(1000000)) / 8.0;
  if (format.has_color()) {
    p.color = las::Color{static_cast<uint16_t>(pick(65536)), static_cast<uint16_t>(pick(65536)),
                         static_cast<uint16_t>(pick(65536))};
  }
  if (format.has_nir()) p.nir = static_cast<uint16_t>(pick(65536));
  // The waveform floats are fixed values that binary floating point holds exactly. Only the
  // descriptor index, byte offset and packet size vary between points.
  if (format.has_waveform()) {
    p.waveform = las::Waveform{
        static_cast<uint8_t>(pick(256)), pick(1u << 30), pick(1u << 20), 0.5f, 1.25f, -2.0f, 3.5f};
  }
  // The extra bytes are appended to the caller's storage, and the point keeps a span into it. The
  // caller must reserve enough room beforehand: a reallocation would leave the spans of earlier
  // points dangling.
  const size_t start = extra_storage.size();
  for (size_t i = 0; i < format.extra_bytes; ++i)
    extra_storage.push_back(static_cast<uint8_t>(pick(256)));
  p.extra_bytes = std::span<const uint8_t>(extra_storage.data() + start, format.extra_bytes);
  return p;
}

// Compares every field exactly, doubles included. This holds only because random_point and
// simple_point produce values that quantisation does not change.
void expect_same_point(const las::Point& a, const las::Point& b) {
  EXPECT_EQ(a.x, b.x);
  EXPECT_EQ(a.y, b.y);
  EXPECT_EQ(a.z, b.z);
  EXPECT_EQ(a.intensity, b.intensity);
  EXPECT_EQ(a.return_number, b.return_number);
  EXPECT_EQ(a.number_of_returns, b.number_of_returns);
  EXPECT_EQ(a.scan_direction, b.scan_direction);
  EXPECT_EQ(a.is_edge_of_flight_line, b.is_edge_of_flight_line);
  EXPECT_EQ(a.classification, b.classification);
  EXPECT_EQ(a.is_synthetic, b.is_synthetic);
  EXPECT_EQ(a.is_key_point, b.is_key_point);
  EXPECT_EQ(a.is_withheld, b.is_withheld);
  EXPECT_EQ(a.is_overlap, b.is_overlap);
  EXPECT_EQ(a.scanner_channel, b.scanner_channel);
  EXPECT_EQ(a.scan_angle, b.scan_angle);
  EXPECT_EQ(a.user_data, b.user_data);
  EXPECT_EQ(a.point_source_id, b.point_source_id);
  EXPECT_EQ(a.gps_time, b.gps_time);
  EXPECT_EQ(a.color, b.color);
  EXPECT_EQ(a.waveform, b.waveform);
  EXPECT_EQ(a.nir, b.nir);
  EXPECT_TRUE(std::equal(a.extra_bytes.begin(), a.extra_bytes.end(), b.extra_bytes.begin(),
                         b.extra_bytes.end()));
}

// The fields a written header must carry over from the header it was created from.
void expect_carried_over(const las::Header& written, const las::Header& read) {
  EXPECT_EQ(read.version, written.version);
  EXPECT_EQ(read.point_format.id, written.point_format.id);
  EXPECT_EQ(read.point_format.extra_bytes, written.point_format.extra_bytes);
  EXPECT_EQ(read.transforms, written.transforms);
  EXPECT_EQ(read.file_source_id, written.file_source_id);
  EXPECT_EQ(read.gps_time_type, written.gps_time_type);
  EXPECT_EQ(read.synthetic_return_numbers, written.synthetic_return_numbers);
  // A file with an extended point format always reads back with the wkt flag set, even when the
  // written header left it clear. Legacy formats keep the flag as written.
  EXPECT_EQ(read.wkt, written.wkt || written.point_format.is_extended());
  EXPECT_EQ(read.guid, written.guid);
  EXPECT_EQ(read.system_identifier, written.system_identifier);
  EXPECT_EQ(read.generating_software, written.generating_software);
  EXPECT_EQ(read.creation_date, written.creation_date);
  // ASSERT rather than EXPECT, so that the indexed loop below never reads past the shorter VLR
  // list.
  ASSERT_EQ(read.vlrs.size(), written.vlrs.size());
  for (size_t i = 0; i < read.vlrs.size(); ++i) {
    EXPECT_EQ(read.vlrs[i].user_id, written.vlrs[i].user_id);
    EXPECT_EQ(read.vlrs[i].record_id, written.vlrs[i].record_id);
    EXPECT_EQ(read.vlrs[i].description, written.vlrs[i].description);
    EXPECT_EQ(read.vlrs[i].data, written.vlrs[i].data);
  }
  ASSERT_EQ(read.evlrs.size(), written.evlrs.size());
  for (size_t i = 0; i < read.evlrs.size(); ++i) {
    EXPECT_EQ(read.evlrs[i].user_id, written.evlrs[i].user_id);
    EXPECT_EQ(read.evlrs[i].data, written.evlrs[i].data);
  }
  EXPECT_EQ(read.header_padding, written.header_padding);
  EXPECT_EQ(read.vlr_padding, written.vlr_padding);
  EXPECT_EQ(read.point_padding, written.point_padding);
}

// One round-trip configuration: the point format id, the file version, the count of extra bytes
// per record, and whether EVLRs and point padding are added (only ever with version 1.4).
struct RoundTripCase {
  uint8_t format;
  las::Version version;
  uint16_t extra_bytes;
  bool evlrs;
};

// For each format, every version from lowest_version_for up to 1.4 is taken with 0 and 3 extra
// bytes, plus one 1.4 case with 5 extra bytes and EVLRs. That makes 11 cases for formats 0 and 1,
// 7 for 2 and 3, 5 for 4 and 5, and 3 for 6 to 10: 61 in all.
std::vector<RoundTripCase> round_trip_cases() {
  std::vector<RoundTripCase> out;
  for (uint8_t format = 0; format <= 10; ++format) {
    // The version advances by bumping only its minor number, so the loop stays within major
    // version 1 and stops after 1.4.
    for (las::Version v = lowest_version_for(format); v <= las::Version{1, 4}; ++v.minor) {
      for (uint16_t extra : {0, 3}) out.push_back({format, v, extra, false});
    }
    out.push_back({format, {1, 4}, 5, true});
  }
  return out;
}

TEST(RoundTrip, EveryFormatAndVersion) {
  las_test::TempDir dir;
  for (const RoundTripCase& c : round_trip_cases()) {
    SCOPED_TRACE(fmt::format("format {} version {} extra {} evlrs {}", c.format, c.version.text(),
                             c.extra_bytes, c.evlrs));
    las::Header header;
    header.version = c.version;
    header.point_format = las::PointFormat{c.format, false, c.extra_bytes};
    // Mixed transforms: one with an offset, a finer scale with a negative offset, and a coarse
    // 0.25 scale. Bounds and quantisation are tested on more than one grid.
    header.transforms = las::Transforms{{0.01, 1000.0}, {0.001, -50.0}, {0.25, 0.0}};
    // Fields that older versions cannot hold are set only from the version that has them. Before
    // that they keep 0, Week time and false, so expect_carried_over can demand that each reads
    // back as written.
    header.file_source_id = c.version >= las::Version{1, 1} ? 17 : 0;
    header.gps_time_type =
        c.version >= las::Version{1, 2} ? las::GpsTimeType::Standard : las::GpsTimeType::Week;
    header.synthetic_return_numbers = c.version >= las::Version{1, 3};
    header.guid = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    header.system_identifier = "round trip";
    header.generating_software = "quarrix las tests";
    header.creation_date = las::CreationDate{45, 2019};
    header.vlrs.push_back(
        las::Vlr{"LASF_Projection", 34735, "GeoKeyDirectoryTag", {1, 1, 0, 0}, {}, {}});
    header.vlrs.push_back(las::Vlr{"empty", 1, "", {}, {}, {}});
    // Padding after the header and after the VLRs. The non-zero bytes let a round trip show that
    // the padding is kept byte for byte.
    header.header_padding = {0xAA, 0xBB};
    header.vlr_padding = {0, 0, 0xCC, 0xDD};
    if (c.evlrs) {
      // 70000 bytes is more than a 16-bit record length can express, so this EVLR needs the wider
      // length field that only EVLRs have.
      header.evlrs.push_back(
          las::Vlr{"evlr", 9, "big record", std::vector<uint8_t>(70000, 0x11), {}, {}});
      header.evlrs.push_back(las::Vlr{"evlr", 10, "small", {1, 2, 3}, {}, {}});
      header.point_padding = {0x77, 0x66, 0x55};
    }
    // The header is normalised before writing. expect_carried_over compares the read header with
    // this normalised one, not with the fields as first set.
    ASSERT_TRUE(las::validate_and_normalise(header));

    // A fixed seed per case, for example 302 for format 3 in version 1.2, makes the points
    // reproducible. The cases that differ only in extra bytes or EVLRs share a seed.
    std::mt19937 rng(c.format * 100u + c.version.minor);
    std::vector<uint8_t> extra_storage;
    // Reserving room for all 200 points' extra bytes keeps the vector from reallocating, so the
    // spans random_point hands out stay valid.
    extra_storage.reserve(200 * c.extra_bytes);
    std::vector<las::Point> points;
    for (int i = 0; i < 200; ++i) {
      points.push_back(random_point(rng, header.point_format, header.transforms, extra_storage,
                                    header.point_format.is_extended()));
    }

    const std::string first = dir.file("first.las");
    {
      auto writer = las::Writer::create(first, header);
      ASSERT_TRUE(writer) << writer.error().message();
      for (const las::Point& p : points) ASSERT_TRUE(writer->write(p));
      // close() reports the final write errors. The writer's scope ends here, so the file is
      // complete before the reader opens it.
      const auto closed = writer->close();
      ASSERT_TRUE(closed) << closed.error().message();
    }
    auto reader = las::Reader::open(first);
    ASSERT_TRUE(reader) << reader.error().message();
    auto read = reader->read_all();
    ASSERT_TRUE(read) << read.error().message();
    ASSERT_EQ(read->size(), points.size());
    for (size_t i = 0; i < points.size(); ++i) expect_same_point(read->decode(i), points[i]);

    const las::Header& h = reader->header();
    expect_carried_over(header, h);
    EXPECT_EQ(h.number_of_points, points.size());
    // Counts per return number and the raw bounds of the written points. These are what the header
    // read back must report.
    std::map<uint8_t, uint64_t> by_return;
    las::Bounds bounds;
    for (const las::Point& p : points) {
      ++by_return[p.return_number];
      bounds.grow(p.x, p.y, p.z);
    }
    // Read back, the legacy counts (returns 1 to 5) win whenever one is non-zero; a 1.4 file
    // also holds all fifteen in its 64-bit counts. Formats 6 to 10 leave the legacy fields at 0,
    // so their counts are read from the 64-bit fields.
    const bool extended = header.point_format.is_extended();
    // Only returns 1 to 5 of the written points, which is what the legacy count slots can hold.
    // upper_bound(5) cuts off every key above 5.
    std::map<uint8_t, uint64_t> legacy_returns(by_return.begin(), by_return.upper_bound(5));
    EXPECT_EQ(h.number_of_points_by_return, extended ? by_return : legacy_returns);
    if (c.version == las::Version{1, 4}) {
      const auto bytes = las_test::read_file(first);
      // Bytes 107 and 111 to 130 hold the 32-bit legacy total and the five legacy per-return
      // counts. In a 1.4 file they are 0 for formats 6 to 10 and filled for formats 0 to 5.
      EXPECT_EQ(las::load_le<uint32_t>(bytes.data() + 107), extended ? 0u : points.size());
      for (uint8_t r = 1; r <= 5; ++r) {
        const uint32_t stored = las::load_le<uint32_t>(bytes.data() + 111 + 4 * (r - 1));
        EXPECT_EQ(stored, extended || !by_return.count(r) ? 0u : by_return[r]) << int{r};
      }
      // Bytes 247 to 254 hold the 1.4 64-bit total, and bytes 255 onwards the fifteen 64-bit
      // per-return counts. These are filled for every format.
      EXPECT_EQ(las::load_le<uint64_t>(bytes.data() + 247), points.size());
      for (uint8_t r = 1; r <= 15; ++r) {
        const uint64_t stored = las::load_le<uint64_t>(bytes.data() + 255 + 8 * (r - 1));
        EXPECT_EQ(stored, by_return.count(r) ? by_return[r] : 0u) << int{r};
      }
    }
    // The header bounds are the exact bounds of the written points, widened outward to the
    // transforms' grid.
    EXPECT_EQ(h.bounds, *las::widen_to_grid(bounds, header.transforms));

    // Second leg: records copied as they are, and records encoded from decoded points, give
    // the same file.
    const std::string copied = dir.file("copied.las");
    const std::string encoded = dir.file("encoded.las");
    {
      // The copy is written under the header read back (h), which already carries counts and
      // bounds. The test then shows that the writer recomputes these to the same values rather
      // than drifting.
      auto writer = las::Writer::create(copied, h);
      ASSERT_TRUE(writer);
      // write_buffer copies the encoded records of the buffer; the `slow` writer below re-encodes
      // each decoded point. Both files must match the first one byte for byte.
      ASSERT_TRUE(writer->write_buffer(*read));
      ASSERT_TRUE(writer->close());
      auto slow = las::Writer::create(encoded, h);
      ASSERT_TRUE(slow);
      for (size_t i = 0; i < read->size(); ++i) ASSERT_TRUE(slow->write(read->decode(i)));
      ASSERT_TRUE(slow->close());
    }
    EXPECT_EQ(las_test::read_file(copied), las_test::read_file(first));
    EXPECT_EQ(las_test::read_file(encoded), las_test::read_file(first));
  }
}

using las_test::simple_header;
using las_test::simple_point;

// The output is compressed exactly when the last path component ends in a case-insensitive ".laz"
// with a non-empty stem. So "..laz" counts, while ".laz" and "dir/.laz" do not. A trailing slash
// is ignored ("out.laz/"), and a ".laz" folder over a plain name ("dir.laz/out") is not enough.
TEST(Writer, CompressionFollowsTheExtension) {
  const struct {
    const char* path;
    bool compressed;
  } kCases[] = {
      {"out.laz", true},      {"out.LAZ", true},   {"out.Laz", true},         {"dir/a.b.laz", true},
      {"..laz", true},        {"out.las", false},  {"out.txt", false},        {"out", false},
      {".laz", false},        {"dir/.laz", false}, {"out.laz.las", false},    {"out.lazy", false},
      {"dir.laz/out", false}, {"out.laz/", true},  {"out.l\xC3\xA1z", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(las::path_wants_compression(c.path), c.compressed);
  }
}

// Each case breaks one thing and expects Writer::create to fail with that exact message. The
// failures are a missing folder, a folder given as the file, and text fields one byte longer than
// their fixed slots: system identifier 32, VLR user id 16, VLR description 32.
TEST(Writer, CreateFailures) {
  las_test::TempDir dir;
  const struct {
    std::string path;
    std::function<void(las::Header&)> change;
    const char* message;
  } kCases[] = {
      {dir.file("missing/out.las"), {}, "No such file or directory (os error 2)"},
      {dir.path().string(), {}, "Is a directory (os error 21)"},
      {dir.file("a.las"), [](las::Header& h) { h.system_identifier = std::string(33, 's'); },
       "string is too long for a slice of length 32: sssssssssssssssssssssssssssssssss"},
      {dir.file("b.las"),
       [](las::Header& h) {
         h.vlrs.push_back(las::Vlr{std::string(17, 'u'), 1, "", {}, {}, {}});
       },
       "string is too long for a slice of length 16: uuuuuuuuuuuuuuuuu"},
      {dir.file("c.las"),
       [](las::Header& h) {
         h.vlrs.push_back(las::Vlr{"u", 1, std::string(33, 'd'), {}, {}, {}});
       },
       "string is too long for a slice of length 32: ddddddddddddddddddddddddddddddddd"},
      {dir.file("d.las"), [](las::Header& h) { h.header_padding.resize(65536 - 227); },
       "the header is too large (65536 bytes) to convert to a raw header"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.message);
    las::Header h = simple_header({1, 2}, 0);
    // An empty std::function means the default header is used unchanged, which the two path-only
    // cases rely on.
    if (c.change) c.change(h);
    const auto writer = las::Writer::create(c.path, h);
    ASSERT_FALSE(writer);
    EXPECT_EQ(writer.error().message(), c.message);
  }
}

TEST(Writer, SinglePointBoundsOnTheGrid) {
  las_test::TempDir dir;
  const std::string path = dir.file("one.las");
  las::Header h = simple_header({1, 2}, 0);
  {
    auto writer = las::Writer::create(path, h);
    ASSERT_TRUE(writer);
    // x = 1.234 is quantised onto the 0.01 grid as 123.4 and stored as 123. The header bounds,
    // however, come from the unquantised 1.234 widened outward to the grid: min 1.23 and max 1.24.
    ASSERT_TRUE(writer->write(simple_point(h.point_format, 1.234)));
    ASSERT_TRUE(writer->close());
  }
  auto reader = las::Reader::open(path);
  ASSERT_TRUE(reader);
  auto points = reader->read_all();
  ASSERT_TRUE(points);
  EXPECT_EQ(las::load_le<int32_t>(points->record(0)), 123);
  EXPECT_EQ(reader->header().bounds.min.x, 1.23);
  EXPECT_EQ(reader->header().bounds.max.x, 1.24);
}

TEST(Writer, MixedScalesAreRequantised) {
  las_test::TempDir dir;
  // The second tile's points go onto the first tile's 0.01 grid, halves away from zero.
  las::Header first = simple_header({1, 2}, 1);
  // A buffer with format 1 records on a 0.001 grid, written into a file whose header uses the 0.01
  // grid of simple_header.
  las::PointBuffer other(first.point_format,
                         las::Transforms{{0.001, 0.0}, {0.001, 0.0}, {0.001, 0.0}});
  const int32_t stored[] = {1235, -1235, 1234, 1236, 2147483, -5};
  for (int32_t x : stored) {
    // 28 bytes is one format 1 record: X at byte 0, the return byte at 14, and GPS time ending the
    // record.
    std::vector<uint8_t> record(28, 0);
    las::store_le<int32_t>(record.data(), x);
    // Return number 1 in the low three bits and number of returns 1 in bits 3 to 5, so every
    // record passes the writer's return checks.
    record[14] = 1 | (1 << 3);
    other.raw_mut().insert(other.raw_mut().end(), record.begin(), record.end());
  }
  const std::string path = dir.file("mixed.las");
  {
    auto writer = las::Writer::create(path, first);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->write_buffer(other));
    ASSERT_TRUE(writer->close());
  }
  auto reader = las::Reader::open(path);
  auto points = reader->read_all();
  ASSERT_TRUE(points);
  // Each stored value is rescaled by 0.001 / 0.01 and rounded with halves away from zero. 1235
  // gives 123.5 and then 124, -1235 gives -124, 1234 gives 123.4 and then 123, 2147483 gives
  // 214748, and -5 gives -0.5 and then -1.
  const int32_t expected[] = {124, -124, 123, 124, 214748, -1};
  for (size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(las::load_le<int32_t>(points->record(i)), expected[i]) << i;
  }
}

TEST(Writer, TransformFailure) {
  las_test::TempDir dir;
  auto writer = las::Writer::create(dir.file("far.las"), simple_header({1, 2}, 0));
  ASSERT_TRUE(writer);
  // 1e9 on the 0.01 grid would be stored as 1e11, far outside the range of the 32-bit integer the
  // record holds. The write fails and names the transform.
  const auto result = writer->write(simple_point(las::PointFormat{0, false, 0}, 1e9));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "the transform `0.01 * x + 0` cannot be inversely applied to 100000000000");
}

TEST(Writer, ColourPointIntoFormat1) {
  las_test::TempDir dir;
  const std::string path = dir.file("mismatch.las");
  las::Header h = simple_header({1, 2}, 1);
  {
    auto writer = las::Writer::create(path, h);
    ASSERT_TRUE(writer);
    // Two good points are written first. This shows that a write the format refuses does not spoil
    // what was already written.
    ASSERT_TRUE(writer->write(simple_point(h.point_format, 1.0)));
    ASSERT_TRUE(writer->write(simple_point(h.point_format, 2.0)));
    // A point carrying colour, which format 1 has no room for. The writer rejects it instead of
    // dropping the colour, and the error text renders the whole point.
    las::Point coloured = simple_point(las::PointFormat{3, false, 0}, 1.5);
    coloured.color = las::Color{1, 2, 3};
    coloured.gps_time = 1.25;
    coloured.scan_angle = -3.0f;
    coloured.classification = 2;
    coloured.intensity = 40;
    const auto failed = writer->write(coloured);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(),
              "the attributes of the point format (point format 1) do not match the point: Point { "
              "x: 1.5, y: 2.0, z: 3.0, "
              "intensity: 40, return_number: 1, number_of_returns: 1, scan_direction: RightToLeft, "
              "is_edge_of_flight_line: false, classification: Ground, is_synthetic: false, "
              "is_key_point: false, "
              "is_withheld: false, is_overlap: false, scanner_channel: 0, scan_angle: -3.0, "
              "user_data: 0, "
              "point_source_id: 0, gps_time: Some(1.25), color: Some(Color { red: 1, green: 2, "
              "blue: 3 }), "
              "waveform: None, nir: None, extra_bytes: [] }");
    // Discarded without close(): the destructor finalises the file.
  }
  // Only the two accepted points are counted, and the bounds keep the last good x of 2.0. The
  // rejected point at 1.5 adds no record.
  auto reader = las::Reader::open(path);
  ASSERT_TRUE(reader) << reader.error().message();
  EXPECT_EQ(reader->header().number_of_points, 2u);
  auto points = reader->read_all();
  ASSERT_TRUE(points);
  EXPECT_EQ(points->size(), 2u);
  EXPECT_EQ(reader->header().bounds.max.x, 2.0);
}

TEST(Writer, PointRendering) {
  // A point built field by field so that point_text shows each rendering rule. Large and small
  // doubles print in exponent form (1e16, -1e-5), whole values print with ".0", and absent
  // optionals print as None.
  las::Point p;
  p.x = 1e16;
  p.y = -0.00001;
  p.z = 0.0;
  p.scan_direction = las::ScanDirection::LeftToRight;
  p.is_edge_of_flight_line = true;
  p.classification = 200;
  p.waveform = las::Waveform{1, 2, 3, 4.5f, 0.0f, -1.0f, 1e-5f};
  p.nir = 9;
  const uint8_t extra[] = {1, 255};
  p.extra_bytes = extra;
  EXPECT_EQ(
      las::point_text(p),
      "Point { x: 1e16, y: -1e-5, z: 0.0, intensity: 0, return_number: 0, number_of_returns: 0, "
      "scan_direction: LeftToRight, is_edge_of_flight_line: true, classification: "
      "UserDefinable(200), "
      "is_synthetic: false, is_key_point: false, is_withheld: false, is_overlap: false, "
      "scanner_channel: 0, "
      "scan_angle: 0.0, user_data: 0, point_source_id: 0, gps_time: None, color: None, waveform: "
      "Some(Waveform { wave_packet_descriptor_index: 1, byte_offset_to_waveform_data: 2, "
      "waveform_packet_size_in_bytes: 3, return_point_waveform_location: 4.5, x_t: 0.0, y_t: -1.0, "
      "z_t: 1e-5 }), "
      "nir: Some(9), extra_bytes: [1, 255] }");
  // Class codes and their rendered names. 12 and 19 to 63 print as Reserved(n), 64 and above as
  // UserDefinable(n), and the others by name.
  const struct {
    uint8_t code;
    const char* name;
  } kClasses[] = {{0, "CreatedNeverClassified"}, {1, "Unclassified"},  {11, "RoadSurface"},
                  {12, "Reserved(12)"},          {13, "WireGuard"},    {18, "HighNoise"},
                  {19, "Reserved(19)"},          {63, "Reserved(63)"}, {64, "UserDefinable(64)"}};
  for (const auto& c : kClasses) {
    las::Point q;
    q.classification = c.code;
    // The trailing comma in the search makes the match exact, so a name that is only a prefix of
    // another name cannot pass.
    EXPECT_NE(las::point_text(q).find(std::string("classification: ") + c.name + ","),
              std::string::npos)
        << c.name;
  }
}

// The header's count fields as stored in a written file, read from its bytes.
struct StoredCounts {
  // The 32-bit legacy point total, stored at byte 107.
  uint32_t legacy_points;
  // The five 32-bit legacy per-return counts, stored from byte 111.
  std::array<uint32_t, 5> legacy_by_return;
  // The 64-bit total at byte 247. It stays nullopt for files before 1.4, whose header has no such
  // field.
  std::optional<uint64_t> points_64;  // LAS 1.4 only
  // The fifteen 64-bit per-return counts from byte 255. They stay zero unless the file is version
  // 1.4.
  std::array<uint64_t, 15> by_return_64;
};

StoredCounts stored_counts(const std::vector<uint8_t>& bytes) {
  StoredCounts out{las::load_le<uint32_t>(bytes.data() + 107), {}, std::nullopt, {}};
  for (size_t i = 0; i < 5; ++i) {
    out.legacy_by_return[i] = las::load_le<uint32_t>(bytes.data() + 111 + 4 * i);
  }
  // Bytes 24 and 25 are the version major and minor. Only a 1.4 header is long enough to hold the
  // 64-bit fields, so they are read only then.
  if (bytes[24] == 1 && bytes[25] == 4) {
    out.points_64 = las::load_le<uint64_t>(bytes.data() + 247);
    for (size_t i = 0; i < 15; ++i) {
      out.by_return_64[i] = las::load_le<uint64_t>(bytes.data() + 255 + 8 * i);
    }
  }
  return out;
}

// Formats 0 to 5 store the return number in 3 bits, so 6 and 7 are valid in every version.
// The five legacy per-return slots count returns 1 to 5; 6 and 7 are left out of them.
TEST(Writer, ReturnNumbersSixAndSevenInEveryVersion) {
  las_test::TempDir dir;
  const struct {
    las::Version version;
    uint8_t format;
  } kCases[] = {{{1, 0}, 0}, {{1, 1}, 1}, {{1, 2}, 0}, {{1, 2}, 3},
                {{1, 3}, 4}, {{1, 3}, 5}, {{1, 4}, 1}};
  // (return number, number of returns) of the points written, in order.
  const std::pair<uint8_t, uint8_t> kReturns[] = {{1, 7}, {2, 7}, {6, 7}, {7, 7}, {6, 6},
                                                  {5, 6}, {1, 1}, {6, 6}, {0, 0}};
  for (const auto& c : kCases) {
    // Each version and format is written both plain and compressed under the same folder. The
    // second name replaces nothing of the first, since the files differ.
    for (const char* name : {"returns.las", "returns.laz"}) {
      SCOPED_TRACE(fmt::format("{} format {} {}", c.version.text(), c.format, name));
      const std::string path = dir.file(name);
      las::Header h = simple_header(c.version, c.format);
      // Compressed wave packets are not written (no LASzip item for them).
      if (h.point_format.has_waveform() && std::string(name).ends_with(".laz")) continue;
      {
        auto writer = las::Writer::create(path, h);
        ASSERT_TRUE(writer) << writer.error().message();
        for (const auto& [r, n] : kReturns) {
          las::Point p = simple_point(h.point_format, 1.0);
          p.return_number = r;
          p.number_of_returns = n;
          ASSERT_TRUE(writer->write(p));
        }
        const auto closed = writer->close();
        ASSERT_TRUE(closed) << closed.error().message();
      }
      const StoredCounts counts = stored_counts(las_test::read_file(path));
      // All nine points count toward the legacy total, the return-0 point included. Slots 1 to 5
      // hold 2, 1, 0, 0 and 1, and the three sixes and the seven have no legacy slot.
      EXPECT_EQ(counts.legacy_points, 9u);
      EXPECT_EQ(counts.legacy_by_return, (std::array<uint32_t, 5>{2, 1, 0, 0, 1}));
      if (c.version == las::Version{1, 4}) {
        EXPECT_EQ(counts.points_64, 9u);
        // The 64-bit slots hold the same first five counts, then 3 for return 6 and 1 for return
        // 7. Return 0 still appears nowhere.
        EXPECT_EQ(counts.by_return_64,
                  (std::array<uint64_t, 15>{2, 1, 0, 0, 1, 3, 1, 0, 0, 0, 0, 0, 0, 0, 0}));
      }
      auto reader = las::Reader::open(path);
      ASSERT_TRUE(reader) << reader.error().message();
      auto points = reader->read_all();
      ASSERT_TRUE(points) << points.error().message();
      ASSERT_EQ(points->size(), std::size(kReturns));
      for (size_t i = 0; i < points->size(); ++i) {
        const las::Point p = points->decode(i);
        EXPECT_EQ(p.return_number, kReturns[i].first) << i;
        EXPECT_EQ(p.number_of_returns, kReturns[i].second) << i;
      }
    }
  }
}

// LAS 1.4, every point format, LAS and LAZ: formats 6 to 10 write 0 in the legacy point count
// and the five legacy per-return counts; formats 0 to 5 fill them. The 64-bit fields always
// hold the counts.
TEST(Writer, LegacyCountFieldsOfLas14) {
  las_test::TempDir dir;
  for (uint8_t format = 0; format <= 10; ++format) {
    for (const char* name : {"legacy.las", "legacy.laz"}) {
      SCOPED_TRACE(fmt::format("format {} {}", format, name));
      const std::string path = dir.file(name);
      las::Header h = simple_header({1, 4}, format);
      // Compressed wave packets are not written (no LASzip item for them).
      if (h.point_format.has_waveform() && std::string(name).ends_with(".laz")) continue;
      // Legacy formats go up to return 7 (three bits) and extended formats up to return 15.
      const uint8_t max_return = format >= 6 ? 15 : 7;
      std::array<uint64_t, 15> expected{};
      {
        auto writer = las::Writer::create(path, h);
        ASSERT_TRUE(writer) << writer.error().message();
        for (uint8_t r = 1; r <= max_return; ++r) {
          // Return r is written r % 3 + 1 times: 2, 3, 1, 2, 3, 1, ... That gives 14 points for
          // returns 1 to 7 and 30 for returns 1 to 15, so no two neighbouring slots share a count.
          // Their x values r + k vary too.
          for (uint8_t k = 0; k < r % 3 + 1; ++k) {
            las::Point p = simple_point(h.point_format, r + k);
            p.return_number = r;
            p.number_of_returns = max_return;
            ASSERT_TRUE(writer->write(p));
            ++expected[r - 1u];
          }
        }
        ASSERT_TRUE(writer->close());
      }
      uint64_t total = 0;
      for (const uint64_t n : expected) total += n;
      const StoredCounts counts = stored_counts(las_test::read_file(path));
      // Extended formats leave the legacy total and all five legacy slots at 0. Legacy formats
      // fill them from the same counts as the 64-bit fields.
      if (format >= 6) {
        EXPECT_EQ(counts.legacy_points, 0u);
        EXPECT_EQ(counts.legacy_by_return, (std::array<uint32_t, 5>{}));
      } else {
        EXPECT_EQ(counts.legacy_points, total);
        for (size_t i = 0; i < 5; ++i) EXPECT_EQ(counts.legacy_by_return[i], expected[i]) << i;
      }
      EXPECT_EQ(counts.points_64, total);
      EXPECT_EQ(counts.by_return_64, expected);

      // Our reader takes the counts from the 64-bit fields when the legacy ones are 0.
      auto reader = las::Reader::open(path);
      ASSERT_TRUE(reader) << reader.error().message();
      EXPECT_EQ(reader->header().number_of_points, total);
      auto points = reader->read_all();
      ASSERT_TRUE(points) << points.error().message();
      EXPECT_EQ(points->size(), total);
    }
  }
}

TEST(Writer, ReturnFieldLimits) {
  las_test::TempDir dir;
  const struct {
    uint8_t format;
    uint8_t return_number;
    uint8_t number_of_returns;
    uint8_t classification;
    uint8_t channel;
    const char* message;
  } kCases[] = {
      {1, 1, 9, 1, 0, "invalid return number 9 for version None"},
      {1, 8, 8, 1, 0, "invalid return number 8 for version None"},
      {1, 1, 1, 32, 0, "invalid classification: 32"},
      {1, 1, 1, 1, 1, "invalid scanner channel: 1"},
      {6, 16, 16, 1, 0, "invalid return number 16 for version None"},
      {6, 1, 1, 1, 4, "invalid scanner channel: 4"},
      {6, 15, 15, 255, 3, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.message);
    las::Header h = simple_header({1, 4}, c.format);
    // Every case creates the same path anew. The writer of the previous case is destroyed at the
    // end of its iteration, before this one opens the file.
    auto writer = las::Writer::create(dir.file("limits.las"), h);
    ASSERT_TRUE(writer);
    las::Point p = simple_point(h.point_format, 1.0);
    p.return_number = c.return_number;
    p.number_of_returns = c.number_of_returns;
    p.classification = c.classification;
    p.scanner_channel = c.channel;
    const auto result = writer->write(p);
    // An empty message marks a case whose write must succeed.
    if (*c.message == '\0') {
      EXPECT_TRUE(result);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), c.message);
    }
  }
}

TEST(Writer, Format6PointWithNineReturnsIntoFormat1) {
  las_test::TempDir dir;
  // A decoded format-6 record: return 2 of 9.
  las::PointBuffer tile(las::PointFormat{6, false, 0}, las::Transforms{});
  // 30 bytes is one format 6 record. Byte 14 holds the return number in its low four bits and the
  // number of returns in its high four, so here it is return 2 of 9.
  std::vector<uint8_t> record(30, 0);
  record[14] = 2 | (9 << 4);
  tile.raw_mut().insert(tile.raw_mut().end(), record.begin(), record.end());
  // Writing the format 6 buffer into a format 1 file converts each record. Nine returns do not fit
  // the three-bit legacy field, so the write fails instead of truncating the value.
  auto writer = las::Writer::create(dir.file("nine.las"), simple_header({1, 2}, 1));
  ASSERT_TRUE(writer);
  const auto result = writer->write_buffer(tile);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "invalid return number 9 for version None");
}

TEST(Writer, ScanAngles) {
  const las::PointFormat extended{6, false, 0};
  const las::PointFormat legacy{1, false, 0};
  // The extended loop sweeps all 65536 stored values at bytes 18 and 19, decoding and re-encoding
  // each through the extended format. No angle may be lost to float rounding.
  std::vector<uint8_t> in(
      80, 0);  // roomy: the decoder's optional fields are not visible to the compiler
  std::vector<uint8_t> out(80, 0);
  // Every stored 16-bit value survives a decode and encode.
  for (int v = -32768; v <= 32767; ++v) {
    las::store_le<int16_t>(in.data() + 18, static_cast<int16_t>(v));
    const las::Point p = las::decode_record(in.data(), extended, las::Transforms{});
    ASSERT_TRUE(las::encode_record(p, extended, las::Transforms{}, out.data()));
    ASSERT_EQ(las::load_le<int16_t>(out.data() + 18), v);
  }
  // Every legacy rank too.
  std::vector<uint8_t> legacy_in(80, 0);
  std::vector<uint8_t> legacy_out(80, 0);
  for (int v = -128; v <= 127; ++v) {
    // In legacy formats the scan angle rank is the signed byte at 16. Each of its 256 values must
    // survive the decode and encode.
    legacy_in[16] = static_cast<uint8_t>(static_cast<int8_t>(v));
    const las::Point p = las::decode_record(legacy_in.data(), legacy, las::Transforms{});
    ASSERT_TRUE(las::encode_record(p, legacy, las::Transforms{}, legacy_out.data()));
    ASSERT_EQ(static_cast<int8_t>(legacy_out[16]), v);
  }
  const struct {
    float degrees;
    const las::PointFormat* format;
    int stored;
  } kCases[] = {
      {10.0f, &extended, 1667},    {-10.0f, &extended, -1667},    {3.0f * 0.006f, &extended, 3},
      {1000.0f, &extended, 32767}, {-1000.0f, &extended, -32768}, {10.0f, &legacy, 10},
      {179.0f, &legacy, 127},      {-179.0f, &legacy, -128},      {0.5f, &legacy, 0},
      {0.7f, &legacy, 1},          {std::nanf(""), &extended, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.degrees);
    las::Point p;
    p.return_number = 1;
    p.number_of_returns = 1;
    // Both formats tested carry GPS time, so the point sets one, and it holds return 1 of 1 to
    // pass the return checks.
    p.gps_time = 0.0;
    p.scan_angle = c.degrees;
    ASSERT_TRUE(las::encode_record(p, *c.format, las::Transforms{}, out.data()));
    const int stored = c.format->is_extended() ? las::load_le<int16_t>(out.data() + 18)
                                               : static_cast<int8_t>(out[16]);
    EXPECT_EQ(stored, c.stored);
  }
}

// A stored class 12 in format 0 stays 12. In format 6 it is rewritten as class 1 with overlap bit
// 3 set in the flags byte 15 (0x08). The encoded bytes and the bytes written through write_buffer
// must agree.
TEST(Writer, OverlapClassIsWrittenPerFamily) {
  const struct {
    uint8_t format;
    uint8_t class_byte_in;
    uint8_t class_byte_out;
    uint8_t flags_out;
  } kCases[] = {{0, 12, 12, 0}, {6, 12, 1, 0x08}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(int{c.format});
    const las::PointFormat f{c.format, false, 0};
    std::vector<uint8_t> in(f.record_length(), 0);
    std::vector<uint8_t> out(f.record_length(), 0);
    // The classification byte is at 15 in legacy records and at 16 in extended ones, where byte 15
    // holds the flag bits instead.
    in[f.is_extended() ? 16 : 15] = c.class_byte_in;
    const las::Point p = las::decode_record(in.data(), f, las::Transforms{});
    ASSERT_TRUE(las::encode_record(p, f, las::Transforms{}, out.data()));
    EXPECT_EQ(out[f.is_extended() ? 16 : 15], c.class_byte_out);
    if (f.is_extended()) {
      EXPECT_EQ(out[15], c.flags_out);
    }

    // The copying path gives the same bytes.
    las_test::TempDir dir;
    las::PointBuffer buffer(f, las::Transforms{});
    buffer.raw_mut().insert(buffer.raw_mut().end(), in.begin(), in.end());
    const std::string path = dir.file("overlap.las");
    {
      auto writer = las::Writer::create(path, simple_header({1, 4}, c.format));
      ASSERT_TRUE(writer);
      ASSERT_TRUE(writer->write_buffer(buffer));
      ASSERT_TRUE(writer->close());
    }
    auto reader = las::Reader::open(path);
    auto points = reader->read_all();
    ASSERT_TRUE(points);
    // The record the writer produced from the raw buffer must equal the bytes encode_record gave
    // for the decoded point.
    EXPECT_TRUE(std::equal(out.begin(), out.end(), points->record(0)));
  }
}

TEST(Writer, Version10PaddingEndsWithCcDd) {
  las_test::TempDir dir;
  las::Header h = simple_header({1, 0}, 0);
  // Normalising a 1.0 header gives it the two padding bytes 0xCC 0xDD after the 227-byte header,
  // so points start at byte 229.
  ASSERT_TRUE(las::validate_and_normalise(h));
  const std::string path = dir.file("v10.las");
  {
    auto writer = las::Writer::create(path, h);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->write(simple_point(h.point_format, 1.0)));
    ASSERT_TRUE(writer->close());
  }
  const auto bytes = las_test::read_file(path);
  const uint32_t offset = las::load_le<uint32_t>(bytes.data() + 96);
  EXPECT_EQ(offset, 229u);
  EXPECT_EQ(bytes[227], 0xCC);
  EXPECT_EQ(bytes[228], 0xDD);
  auto reader = las::Reader::open(path);
  ASSERT_TRUE(reader);
  // The two bytes read back as VLR padding, so writing this header again would reproduce them.
  EXPECT_EQ(reader->header().vlr_padding, (std::vector<uint8_t>{0xCC, 0xDD}));
}

TEST(Writer, DiscardedWriterLeavesACompleteFile) {
  las_test::TempDir dir;
  const std::string path = dir.file("discarded.las");
  las::Header h = simple_header({1, 4}, 6);
  // The EVLR comes after the point records. The destructor must write it as well, not just the
  // points and counts.
  h.evlrs.push_back(las::Vlr{"evlr", 1, "kept", {4, 5, 6}, {}, {}});
  {
    auto writer = las::Writer::create(path, h);
    ASSERT_TRUE(writer);
    // The writer goes out of scope without close(). Its destructor alone must leave a file with
    // five points, return 1 counted five times, and the EVLR.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(writer->write(simple_point(h.point_format, i)));
  }
  auto reader = las::Reader::open(path);
  ASSERT_TRUE(reader) << reader.error().message();
  EXPECT_EQ(reader->header().number_of_points, 5u);
  EXPECT_EQ(reader->header().number_of_points_by_return, (std::map<uint8_t, uint64_t>{{1, 5}}));
  ASSERT_EQ(reader->header().evlrs.size(), 1u);
  EXPECT_EQ(reader->header().evlrs[0].data, (std::vector<uint8_t>{4, 5, 6}));
  auto points = reader->read_all();
  ASSERT_TRUE(points);
  EXPECT_EQ(points->size(), 5u);
}

TEST(Writer, ReturnNumberZeroIsNotCounted) {
  las_test::TempDir dir;
  const std::string path = dir.file("zero.las");
  las::Header h = simple_header({1, 2}, 0);
  {
    auto writer = las::Writer::create(path, h);
    ASSERT_TRUE(writer);
    las::Point p = simple_point(h.point_format, 1.0);
    // A return number of 0 is accepted. The point counts toward the total but has no per-return
    // slot, so the per-return map reads back empty.
    p.return_number = 0;
    ASSERT_TRUE(writer->write(p));
    ASSERT_TRUE(writer->close());
  }
  auto reader = las::Reader::open(path);
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->header().number_of_points, 1u);
  EXPECT_TRUE(reader->header().number_of_points_by_return.empty());
}

TEST(Writer, NoPointsKeepsResetBounds) {
  las_test::TempDir dir;
  const std::string path = dir.file("nothing.las");
  {
    auto writer = las::Writer::create(path, simple_header({1, 2}, 0));
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->close());
  }
  auto reader = las::Reader::open(path);
  ASSERT_TRUE(reader);
  // With no points the bounds are never grown, so min stays at +infinity and max at -infinity
  // rather than being clamped to 0.
  EXPECT_EQ(reader->header().bounds.min.x, std::numeric_limits<double>::infinity());
  EXPECT_EQ(reader->header().bounds.max.x, -std::numeric_limits<double>::infinity());
}

// Points taken back with rewind() leave no trace: the file equals one written without them,
// byte for byte (counts, per-return counts and bounds included), whatever came after them.
TEST(Writer, RewoundPointsLeaveNoTrace) {
  const struct {
    const char* name;
    int before;      // points written before the mark
    int taken_back;  // points written after it, then taken back
    int after;       // points written after the rewind
  } kCases[] = {
      {"between points", 40, 3000, 25},
      {"at the start", 0, 500, 10},
      {"nothing after", 7, 1200, 0},
      {"nothing to take back", 12, 0, 12},
  };
  // A 1.4 format 6 header, whose counts fill all fifteen 64-bit per-return slots. Dropping points
  // has to roll back both sets of counts.
  las::Header h = simple_header({1, 4}, 6);
  std::mt19937 rng(6);
  std::vector<uint8_t> extra;
  // The taken-back points lie far beyond the others, and have other return numbers.
  std::vector<las::Point> kept;
  std::vector<las::Point> dropped;
  // Kept point i sits at x = i with return 1 of 1. The dropped points are random, with up to 15
  // returns, so any trace they left in counts, per-return counts or bounds would differ from the
  // direct file.
  for (int i = 0; i < 3000; ++i) {
    kept.push_back(simple_point(h.point_format, i));
    dropped.push_back(random_point(rng, h.point_format, h.transforms, extra, true));
  }
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    las_test::TempDir dir;
    const std::string rewound = dir.file("rewound.las");
    const std::string direct = dir.file("direct.las");
    {
      auto writer = las::Writer::create(rewound, h);
      ASSERT_TRUE(writer);
      ASSERT_TRUE(writer->can_rewind());
      for (int i = 0; i < c.before; ++i) ASSERT_TRUE(writer->write(kept[static_cast<size_t>(i)]));
      // The mark records the writer's position, point count and byte count. Rewinding to it undoes
      // everything written after it.
      const las::Writer::Mark mark = writer->mark();
      for (int i = 0; i < c.taken_back; ++i) {
        ASSERT_TRUE(writer->write(dropped[static_cast<size_t>(i)]));
      }
      EXPECT_EQ(writer->points_written(), static_cast<uint64_t>(c.before + c.taken_back));
      const auto back = writer->rewind(mark);
      ASSERT_TRUE(back) << back.error().message();
      EXPECT_EQ(writer->points_written(), static_cast<uint64_t>(c.before));
      // After a rewind, bytes_written must equal the mark's byte count exactly. The next writes
      // then overwrite the dropped records in place.
      EXPECT_EQ(writer->bytes_written(), mark.bytes);
      for (int i = c.before; i < c.before + c.after; ++i) {
        ASSERT_TRUE(writer->write(kept[static_cast<size_t>(i)]));
      }
      ASSERT_TRUE(writer->close());
    }
    {
      auto writer = las::Writer::create(direct, h);
      ASSERT_TRUE(writer);
      for (int i = 0; i < c.before + c.after; ++i) {
        ASSERT_TRUE(writer->write(kept[static_cast<size_t>(i)]));
      }
      ASSERT_TRUE(writer->close());
    }
    // The rewound file must match, byte for byte, a file that never held the dropped points.
    EXPECT_EQ(las_test::read_file(rewound), las_test::read_file(direct));
  }
}

// Only an uncompressed output to a regular file can take points back.
TEST(Writer, RewindNeedsAnUncompressedRegularFile) {
  las_test::TempDir dir;
  const las::Header h = simple_header({1, 2}, 1);
  // Compressed output cannot take points back: rewind fails, and discard() drops the writer's
  // output without finishing it.
  auto compressed = las::Writer::create(dir.file("out.laz"), h);
  ASSERT_TRUE(compressed);
  EXPECT_FALSE(compressed->can_rewind());
  EXPECT_FALSE(compressed->rewind(compressed->mark()));
  compressed->discard();
  // /dev/null is not a regular file, so it cannot be rewound either, even after a successful
  // write.
  auto device = las::Writer::create("/dev/null", h);
  ASSERT_TRUE(device);
  EXPECT_FALSE(device->can_rewind());
  ASSERT_TRUE(device->write(simple_point(h.point_format, 1.0)));
  EXPECT_FALSE(device->rewind(device->mark()));
  device->discard();
  auto plain = las::Writer::create(dir.file("out.las"), h);
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->can_rewind());
  ASSERT_TRUE(plain->close());
  // After close() even a plain file reports that it cannot rewind.
  EXPECT_FALSE(plain->can_rewind()) << "a closed writer takes nothing back";
}

// ---------------------------------------------------------------- real files

// Writes a tile's records under its header to `path` and closes the file.
void write_all(const std::string& path, const las::Header& header, const las::PointBuffer& points) {
  // ASSERT failures here end only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
  // stop the whole test.
  auto writer = las::Writer::create(path, header);
  ASSERT_TRUE(writer) << writer.error().message();
  ASSERT_TRUE(writer->write_buffer(points));
  const auto closed = writer->close();
  ASSERT_TRUE(closed) << closed.error().message();
}

// Records written as a buffer count and bound exactly like the same points written one by one,
// whatever the signs of the scales (a negative scale turns the smallest stored coordinate into
// the largest world one) and offsets.
TEST(Writer, BufferBoundsAndCountsEqualPointByPoint) {
  const struct {
    uint8_t format;
    las::Version version;
    las::Transforms transforms;
  } kCases[] = {
      {1, {1, 2}, {{0.01, 0.0}, {0.01, 0.0}, {0.01, 0.0}}},
      {1, {1, 2}, {{-0.01, 5.0}, {0.001, -7.5}, {-0.25, 100.0}}},
      {3, {1, 2}, {{0.003, -1000.0}, {-0.003, 1000.0}, {0.01, 0.0}}},
      {6, {1, 4}, {{-0.01, 0.5}, {-0.01, 0.0}, {0.001, -3.0}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(fmt::format("format {} scale x {}", c.format, c.transforms.x.scale));
    las_test::TempDir dir;
    las::Header h = simple_header(c.version, c.format);
    h.transforms = c.transforms;
    std::mt19937 rng(c.format);
    std::vector<uint8_t> extra;
    const std::string one_by_one = dir.file("points.las");
    {
      auto writer = las::Writer::create(one_by_one, h);
      ASSERT_TRUE(writer);
      for (int i = 0; i < 3000; ++i) {
        ASSERT_TRUE(writer->write(random_point(rng, h.point_format, h.transforms, extra, false)));
      }
      ASSERT_TRUE(writer->close());
    }
    auto reader = las::Reader::open(one_by_one);
    ASSERT_TRUE(reader);
    auto points = reader->read_all();
    ASSERT_TRUE(points);
    const std::string buffered = dir.file("buffer.las");
    // The records read back are written as one buffer under the header they were read with.
    // Counts, per-return counts and bounds must match the point-by-point file.
    write_all(buffered, reader->header(), *points);
    auto again = las::Reader::open(buffered);
    ASSERT_TRUE(again);
    const las::Header& a = reader->header();
    const las::Header& b = again->header();
    EXPECT_EQ(b.number_of_points, 3000u);
    EXPECT_EQ(b.number_of_points_by_return, a.number_of_points_by_return);
    EXPECT_EQ(b.bounds, a.bounds);
    // A strict less-than, so the bounds cannot be swapped or collapsed by a negative scale.
    EXPECT_LT(b.bounds.min.x, b.bounds.max.x);
    auto records = again->read_all();
    ASSERT_TRUE(records);
    EXPECT_TRUE(std::equal(records->raw().begin(), records->raw().end(), points->raw().begin(),
                           points->raw().end()));
  }
}

TEST(RealFileWrites, Simple13WritesBackUnchanged) {
  const auto data = las_test::testdata_dir();
  // Tests that need the shared data folder are skipped when it is absent, naming the path they
  // looked for.
  if (!data) GTEST_SKIP() << "shared test data folder not found at " << QUARRIX_TESTDATA_DIR;
  las_test::TempDir dir;
  const auto original = las_test::read_file(*data / "simple1_3.las");
  auto reader = las::Reader::open((*data / "simple1_3.las").string());
  ASSERT_TRUE(reader) << reader.error().message();
  // Its VLR fields hold stray bytes after the zero: the texts are longer than the fields.
  bool long_text = false;
  // A text longer than its 16- or 32-byte field means the field held bytes after its terminating
  // zero. Writing the header unchanged must restore them exactly.
  for (const las::Vlr& vlr : reader->header().vlrs)
    long_text = long_text || vlr.description.size() > 32 || vlr.user_id.size() > 16;
  EXPECT_TRUE(long_text);
  auto points = reader->read_all();
  ASSERT_TRUE(points);
  const std::string path = dir.file("simple1_3.las");
  ASSERT_NO_FATAL_FAILURE(write_all(path, reader->header(), *points));
  const auto written = las_test::read_file(path);
  // Same VLRs byte for byte (all but the reserved field, which we write as 0), same records.
  const uint32_t offset = las::load_le<uint32_t>(original.data() + 96);
  ASSERT_EQ(las::load_le<uint32_t>(written.data() + 96), offset);
  // The VLRs start right after the header, whose size is stored at byte 94.
  size_t position = las::load_le<uint16_t>(original.data() + 94);
  for (size_t i = 0; i < reader->header().vlrs.size(); ++i) {
    // Each VLR has a 54-byte header with its data length at bytes 20 and 21. Comparisons start 2
    // bytes in, which skips the reserved field.
    const size_t length = 54 + las::load_le<uint16_t>(original.data() + position + 20);
    EXPECT_TRUE(std::equal(original.begin() + static_cast<long>(position) + 2,
                           original.begin() + static_cast<long>(position + length),
                           written.begin() + static_cast<long>(position) + 2))
        << "vlr " << i;
    position += length;
  }
  const size_t records = points->raw().size();
  // The output ends with the last point record, so it holds nothing after the records.
  ASSERT_EQ(written.size(), offset + records);
  EXPECT_TRUE(std::equal(original.begin() + offset,
                         original.begin() + static_cast<long>(offset + records),
                         written.begin() + offset));

  // A changed text is written from the text (and must fit).
  las::Header changed = reader->header();
  // Once a description is edited it is written from the text and has to fit the 32-byte field. The
  // unedited VLR keeps its original description.
  changed.vlrs[0].description = "new description";
  const std::string changed_path = dir.file("changed.las");
  {
    auto writer = las::Writer::create(changed_path, changed);
    ASSERT_TRUE(writer) << writer.error().message();
    ASSERT_TRUE(writer->close());
  }
  auto again = las::Reader::open(changed_path);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->header().vlrs[0].description, "new description");
  EXPECT_EQ(again->header().vlrs[1].description, reader->header().vlrs[1].description);
}

TEST(RealFileWrites, LaszipRecordOnlyInCompressedOutput) {
  const auto data = las_test::testdata_dir();
  if (!data) GTEST_SKIP() << "shared test data folder not found at " << QUARRIX_TESTDATA_DIR;
  las_test::TempDir dir;
  auto reader = las::Reader::open((*data / "point-time.las.laz").string());
  ASSERT_TRUE(reader) << reader.error().message();
  auto points = reader->read_all();
  ASSERT_TRUE(points);
  // Counts the VLRs that mark compressed data. The input has exactly one.
  const auto count_laszip = [](const las::Header& h) {
    return std::count_if(h.vlrs.begin(), h.vlrs.end(),
                         [](const las::Vlr& v) { return v.is_laszip(); });
  };
  ASSERT_EQ(count_laszip(reader->header()), 1);

  const struct {
    const char* name;
    bool compressed;
  } kCases[] = {{"out.las", false}, {"out.laz", true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(c.name);
    ASSERT_NO_FATAL_FAILURE(write_all(path, reader->header(), *points));
    auto back = las::Reader::open(path);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->header().point_format.compressed, c.compressed);
    // The plain output drops the compression record, and the compressed output writes its own as
    // the last VLR. All other VLRs carry over, so each output has one fewer non-compression VLR
    // than the input's total.
    EXPECT_EQ(count_laszip(back->header()), c.compressed ? 1 : 0);
    if (c.compressed) {
      EXPECT_TRUE(back->header().vlrs.back().is_laszip());
    }
    EXPECT_EQ(back->header().vlrs.size() - static_cast<size_t>(count_laszip(back->header())),
              reader->header().vlrs.size() - 1);
    auto back_points = back->read_all();
    ASSERT_TRUE(back_points) << back_points.error().message();
    EXPECT_TRUE(std::equal(points->raw().begin(), points->raw().end(), back_points->raw().begin(),
                           back_points->raw().end()));
  }
}

// A COPC tile's info and hierarchy records locate its octree's chunks in that file: an output
// written from its header (LAS or LAZ, in 50 000-point chunks) carries neither, and every other
// record is kept.
TEST(RealFileWrites, CopcRecordsAreNotCopied) {
  const auto data = las_test::testdata_dir();
  if (!data) GTEST_SKIP() << "shared test data folder not found at " << QUARRIX_TESTDATA_DIR;
  las_test::TempDir dir;
  auto reader = las::Reader::open((*data / "simple.copc.laz").string());
  ASSERT_TRUE(reader) << reader.error().message();
  auto points = reader->read_all();
  ASSERT_TRUE(points);
  const auto copc_records = [](const las::Header& h) {
    std::size_t n = 0;
    // COPC records are looked for in both the VLRs and the EVLRs.
    for (const auto* list : {&h.vlrs, &h.evlrs}) {
      n += static_cast<std::size_t>(std::count_if(
          list->begin(), list->end(), [](const las::Vlr& v) { return v.user_id == "copc"; }));
    }
    return n;
  };
  ASSERT_EQ(copc_records(reader->header()), 2u);
  for (const char* name : {"out.las", "out.laz"}) {
    SCOPED_TRACE(name);
    const std::string path = dir.file(name);
    ASSERT_NO_FATAL_FAILURE(write_all(path, reader->header(), *points));
    auto back = las::Reader::open(path);
    ASSERT_TRUE(back) << back.error().message();
    // Neither output keeps a COPC record, and no EVLR is left. The remaining VLRs keep their user
    // ids, record ids and order.
    EXPECT_EQ(copc_records(back->header()), 0u);
    EXPECT_TRUE(back->header().evlrs.empty());
    const auto other = [](const las::Header& h) {
      std::vector<std::pair<std::string, uint16_t>> out;
      for (const las::Vlr& v : h.vlrs) {
        if (v.user_id != "copc" && !v.is_laszip()) out.emplace_back(v.user_id, v.record_id);
      }
      return out;
    };
    EXPECT_EQ(other(back->header()), other(reader->header()));
    auto back_points = back->read_all();
    ASSERT_TRUE(back_points) << back_points.error().message();
    EXPECT_TRUE(std::equal(points->raw().begin(), points->raw().end(), back_points->raw().begin(),
                           back_points->raw().end()));
  }
}

// Per-return counts of decoded points, returns 1 to 15 (return number 0 is not counted).
std::array<uint64_t, 15> count_returns(const las::PointBuffer& points) {
  // Return numbers outside 1 to 15 are skipped, so return 0 is counted nowhere and no index goes
  // out of range.
  std::array<uint64_t, 15> out{};
  for (size_t i = 0; i < points.size(); ++i) {
    const uint8_t r = points.decode(i).return_number;
    if (r >= 1 && r <= 15) ++out[r - 1u];
  }
  return out;
}

// Real files of every point format written back as LAS and LAZ: the count fields follow the
// legacy rules, the creation day of year and year are the stored ones (also when they form no
// date, as day 0 of 2017 in MixedConifer.laz), and the records read back unchanged.
TEST(RealFileWrites, CountFieldsAndCreationDateOfEveryFormat) {
  const auto data = las_test::testdata_dir();
  if (!data) GTEST_SKIP() << "shared test data folder not found at " << QUARRIX_TESTDATA_DIR;
  const char* kFiles[] = {
      "pasture/10_points_format_0.las",
      "pasture/10_points_format_1.las",
      "pasture/10_points_format_2.las",
      "pasture/10_points_format_3.las",
      "pasture/10_points_format_4.las",
      "pasture/10_points_format_5.las",
      "pasture/10_points_format_6.las",
      "pasture/10_points_format_7.las",
      "pasture/10_points_format_8.las",
      "pasture/10_points_format_9.las",
      "pasture/10_points_format_10.las",
      "liblas/1.0_0.las",
      "simple1_1.las",
      "simple.las",
      "vegetation_1_3.las",
      "simple1_3.las",
      "MixedConifer.laz",
      "dbh.laz",
      "test1_4.las",
      "simple.copc.laz",
      "autzen-bmx-2010.las",
      "append-bug.laz",
      "fullwave.laz",
      "5points_14.las",
  };
  las_test::TempDir dir;
  for (const char* file : kFiles) {
    auto reader = las::Reader::open((*data / file).string());
    ASSERT_TRUE(reader) << file << ": " << reader.error().message();
    auto points = reader->read_all();
    ASSERT_TRUE(points) << file << ": " << points.error().message();
    const auto input = las_test::read_file(*data / file);
    const las::PointFormat& format = reader->header().point_format;
    const std::array<uint64_t, 15> returns = count_returns(*points);
    for (const char* name : {"out.las", "out.laz"}) {
      SCOPED_TRACE(std::string(file) + " -> " + name);
      // Wave-packet formats are written plain only, since compressed wave packets are not written.
      if (format.has_waveform() && std::string(name).ends_with(".laz")) continue;
      const std::string path = dir.file(name);
      ASSERT_NO_FATAL_FAILURE(write_all(path, reader->header(), *points));
      const auto output = las_test::read_file(path);
      // Bytes 90 and 92 hold the creation day of year and year. They must be copied as stored,
      // even when together they form no real date.
      EXPECT_EQ(las::load_le<uint16_t>(output.data() + 90),
                las::load_le<uint16_t>(input.data() + 90));
      EXPECT_EQ(las::load_le<uint16_t>(output.data() + 92),
                las::load_le<uint16_t>(input.data() + 92));
      const StoredCounts counts = stored_counts(output);
      if (format.is_extended()) {
        EXPECT_EQ(counts.legacy_points, 0u);
        EXPECT_EQ(counts.legacy_by_return, (std::array<uint32_t, 5>{}));
      } else {
        EXPECT_EQ(counts.legacy_points, points->size());
        for (size_t i = 0; i < 5; ++i) EXPECT_EQ(counts.legacy_by_return[i], returns[i]) << i;
      }
      // The 64-bit counts exist only when the input, and so the output written under its header,
      // is version 1.4. Earlier versions must not report them.
      if (reader->header().version == las::Version{1, 4}) {
        EXPECT_EQ(counts.points_64, points->size());
        EXPECT_EQ(counts.by_return_64, returns);
      } else {
        EXPECT_EQ(counts.points_64, std::nullopt);
      }
      auto back = las::Reader::open(path);
      ASSERT_TRUE(back) << back.error().message();
      EXPECT_EQ(back->header().number_of_points, points->size());
      EXPECT_EQ(back->header().creation_date, reader->header().creation_date);
      auto back_points = back->read_all();
      ASSERT_TRUE(back_points) << back_points.error().message();
      EXPECT_TRUE(std::equal(points->raw().begin(), points->raw().end(), back_points->raw().begin(),
                             back_points->raw().end()));
    }
  }
}

// A real airborne LAS 1.2 tile of format 1 with one point of return number 6 and twelve points
// of 6 returns (the flags byte edited in the records): it is written, LAS and LAZ, and reads
// back with the same records; the legacy slots count returns 1 to 5 only.
TEST(RealFileWrites, ReturnNumberSixInALas12Tile) {
  const auto data = las_test::testdata_dir();
  if (!data) GTEST_SKIP() << "shared test data folder not found at " << QUARRIX_TESTDATA_DIR;
  auto reader = las::Reader::open((*data / "Megaplot.laz").string());
  ASSERT_TRUE(reader) << reader.error().message();
  ASSERT_EQ(reader->header().version, (las::Version{1, 2}));
  auto points = reader->read_all();
  ASSERT_TRUE(points);
  const size_t length = reader->header().point_format.record_length();
  auto& raw = points->raw_mut();
  // Records 100 to 111 become points with 6 returns. Record 100 is return 6, and records 101 to
  // 111 take returns 1 + i % 5, which are 2, 3, 4, 5, 1, 2, ...
  for (size_t i = 0; i < 12; ++i) {
    uint8_t& flags = raw[(100 + i) * length + 14];
    const uint8_t return_number = i == 0 ? 6 : static_cast<uint8_t>(1 + i % 5);
    // 0xC0 keeps the scan direction and edge bits. Bits 3 to 5 get number of returns 6 and the low
    // three bits get the return number.
    flags = static_cast<uint8_t>((flags & 0xC0) | (6 << 3) | return_number);
  }
  const std::array<uint64_t, 15> returns = count_returns(*points);
  // Exactly one point has return 6 after the edit, so the file had none of its own.
  ASSERT_EQ(returns[5], 1u);
  las_test::TempDir dir;
  for (const char* name : {"six.las", "six.laz"}) {
    SCOPED_TRACE(name);
    const std::string path = dir.file(name);
    ASSERT_NO_FATAL_FAILURE(write_all(path, reader->header(), *points));
    const StoredCounts counts = stored_counts(las_test::read_file(path));
    EXPECT_EQ(counts.legacy_points, points->size());
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(counts.legacy_by_return[i], returns[i]) << i;
    auto back = las::Reader::open(path);
    ASSERT_TRUE(back) << back.error().message();
    auto back_points = back->read_all();
    ASSERT_TRUE(back_points) << back_points.error().message();
    EXPECT_TRUE(std::equal(points->raw().begin(), points->raw().end(), back_points->raw().begin(),
                           back_points->raw().end()));
    EXPECT_EQ(back_points->decode(100).return_number, 6);
  }
}

// Compressed outputs of the golden inputs hold the reference compressor's point data.
TEST(RealFileWrites, CompressedOutputMatchesTheReferenceCompressor) {
  const auto data = las_test::testdata_dir();
  if (!data) GTEST_SKIP() << "shared test data folder not found at " << QUARRIX_TESTDATA_DIR;
  const struct {
    const char* input;
    const char* golden;
  } kCases[] = {
      {"point10.las", "golden/point10.golden.laz"},
      {"point-time.las", "golden/point-time.golden.laz"},
      {"simple.las", "golden/simple.golden.laz"},
      {"autzen_trim.las", "golden/autzen_trim.golden.laz"},
      {"extrabytes.las", "golden/extrabytes.golden.laz"},
      {"test1_4.las", "golden/test1_4.golden.laz"},
      {"5points_14.las", "golden/5points_14.golden.laz"},
      {"autzen-bmx-2010.las", "golden/autzen-bmx-2010.golden.laz"},
      {"pasture/10_points_format_8.las", "golden/10_points_format_8.golden.laz"},
  };
  las_test::TempDir dir;
  // Chunks are encoded on the pool: one thread or all of them give the same bytes.
  for (const size_t threads : {size_t{1}, size_t{0}})
    for (const auto& c : kCases) {
      SCOPED_TRACE(fmt::format("{} on {} threads", c.input, threads));
      auto reader = las::Reader::open((*data / c.input).string());
      ASSERT_TRUE(reader) << reader.error().message();
      auto points = reader->read_all();
      ASSERT_TRUE(points);
      const std::string path = dir.file("out.laz");
      {
        std::optional<tbb::global_control> limit;
        // The limit lives only in this scope, so it is lifted once the file is written.
        if (threads != 0) limit.emplace(tbb::global_control::max_allowed_parallelism, threads);
        ASSERT_NO_FATAL_FAILURE(write_all(path, reader->header(), *points));
      }
      const auto ours = las_test::read_file(path);
      const auto golden = las_test::read_file(*data / c.golden);
      const uint32_t our_offset = las::load_le<uint32_t>(ours.data() + 96);
      const uint32_t golden_offset = las::load_le<uint32_t>(golden.data() + 96);
      // The first 8 bytes at the point offset hold the absolute position of the chunk table.
      // Subtracting each file's own point offset lets files whose headers differ in length be
      // compared.
      const uint64_t our_table = las::load_le<uint64_t>(ours.data() + our_offset) - our_offset;
      const uint64_t golden_table =
          las::load_le<uint64_t>(golden.data() + golden_offset) - golden_offset;
      EXPECT_EQ(our_table, golden_table);
      EXPECT_EQ(ours.size() - our_offset, golden.size() - golden_offset);
      // Past that 8-byte position, all compressed point data and the chunk table must match the
      // reference bytes. The headers before the point offset are not compared.
      EXPECT_TRUE(std::equal(ours.begin() + our_offset + 8, ours.end(),
                             golden.begin() + golden_offset + 8, golden.end()));
    }
}

// A tile of many chunks written on one thread and on all: the same file, and its points read
// back are the tile's.
TEST(RealFileWrites, ManyChunksGiveTheSameBytesOnAnyNumberOfThreads) {
  const auto data = las_test::testdata_dir();
  if (!data) GTEST_SKIP() << "shared test data folder not found at " << QUARRIX_TESTDATA_DIR;
  auto reader = las::Reader::open((*data / "lone-star.laz").string());
  ASSERT_TRUE(reader) << reader.error().message();
  auto points = reader->read_all();
  ASSERT_TRUE(points);
  // More than 500000 points, so the tile spans more than ten 50000-point chunks and gives the pool
  // real parallel work.
  ASSERT_GT(points->size(), 10u * 50000u);
  las_test::TempDir dir;
  {
    // Parallelism is capped at one thread only while one.laz is written. all.laz is written
    // without the limit.
    tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
    ASSERT_NO_FATAL_FAILURE(write_all(dir.file("one.laz"), reader->header(), *points));
  }
  ASSERT_NO_FATAL_FAILURE(write_all(dir.file("all.laz"), reader->header(), *points));
  EXPECT_TRUE(las_test::read_file(dir.file("one.laz")) == las_test::read_file(dir.file("all.laz")));
  auto back = las::Reader::open(dir.file("all.laz"));
  ASSERT_TRUE(back) << back.error().message();
  auto back_points = back->read_all();
  ASSERT_TRUE(back_points);
  ASSERT_EQ(back_points->size(), points->size());
  EXPECT_TRUE(std::equal(points->raw().begin(), points->raw().end(), back_points->raw().begin(),
                         back_points->raw().end()));
}

}  // namespace

namespace {

TEST(Writer, FullDiskIsAnOsError) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full on this system";
  las::Header h = simple_header({1, 2}, 0);
  // Creating the writer succeeds because the header only reaches the write buffer. The device's
  // lack of space shows when that buffer is flushed.
  auto writer = las::Writer::create("/dev/full", h);
  ASSERT_TRUE(writer) << writer.error().message();  // the header is still in the write buffer
  // The loop relies on a default Result<void> testing true. It stops at the first failed write, or
  // after 1000 points.
  las::Result<void> result;
  for (int i = 0; i < 1000 && result; ++i) result = writer->write(simple_point(h.point_format, i));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "No space left on device (os error 28)");
  // close() reports the same disk-full error and does not succeed quietly after the failed write.
  const auto closed = writer->close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "No space left on device (os error 28)");
}

}  // namespace
