// Header rules: versions, features, formats, record sorting and the raw header block of each
// version.
#include <gtest/gtest.h>

#include "las/header.hpp"
#include "raw_header.hpp"

namespace {

// Builds a header with only the version and point format id set. Every other field keeps the
// defaults of `las::Header`, so each case below changes just the fields it tests.
las::Header header_with(las::Version version, uint8_t format) {
  las::Header h;
  h.version = version;
  h.point_format.id = format;
  return h;
}

// Each case gives a version, a point format and three features: a non-zero file source id,
// synthetic return numbers, and standard GPS time. `validate_and_normalise` must then accept the
// header, or reject it with exactly the given message. Versions 1.5 and 2.0 are rejected even with
// format 0 or a source id, so support is not a plain "at least this version" test.
TEST(Header, CheckVersion) {
  const struct {
    const char* name;
    las::Version version;
    uint8_t format;
    uint16_t file_source_id;
    bool synthetic;
    las::GpsTimeType gps;
    bool evlr;
    // The loop tests only the first character, so an empty string is the sole way to mark a valid
    // case.
    const char* message;  // empty: valid
  } kCases[] = {
      {"1.0 format 1", {1, 0}, 1, 0, false, las::GpsTimeType::Week, false, ""},
      {"1.0 format 2",
       {1, 0},
       2,
       0,
       false,
       las::GpsTimeType::Week,
       false,
       "version 1.0 does not support format point format 2"},
      {"1.2 format 3", {1, 2}, 3, 0, false, las::GpsTimeType::Week, false, ""},
      {"1.2 format 4",
       {1, 2},
       4,
       0,
       false,
       las::GpsTimeType::Week,
       false,
       "version 1.2 does not support format point format 4"},
      {"1.3 format 5", {1, 3}, 5, 0, false, las::GpsTimeType::Week, false, ""},
      {"1.3 format 6",
       {1, 3},
       6,
       0,
       false,
       las::GpsTimeType::Week,
       false,
       "version 1.3 does not support format point format 6"},
      {"1.4 format 10", {1, 4}, 10, 0, false, las::GpsTimeType::Week, false, ""},
      {"1.5 format 0",
       {1, 5},
       0,
       0,
       false,
       las::GpsTimeType::Week,
       false,
       "version 1.5 does not support format point format 0"},
      {"2.0 format 0",
       {2, 0},
       0,
       0,
       false,
       las::GpsTimeType::Week,
       false,
       "version 2.0 does not support format point format 0"},
      {"1.0 source id",
       {1, 0},
       0,
       7,
       false,
       las::GpsTimeType::Week,
       false,
       "feature FileSourceId is not supported by version 1.0"},
      {"1.5 source id",
       {1, 5},
       0,
       7,
       false,
       las::GpsTimeType::Week,
       false,
       "feature FileSourceId is not supported by version 1.5"},
      {"1.1 source id", {1, 1}, 0, 7, false, las::GpsTimeType::Week, false, ""},
      {"1.2 synthetic",
       {1, 2},
       0,
       0,
       true,
       las::GpsTimeType::Week,
       false,
       "feature SyntheticReturnNumbers is not supported by version 1.2"},
      {"1.1 gps standard",
       {1, 1},
       0,
       0,
       false,
       las::GpsTimeType::Standard,
       false,
       "feature GpsStandardTime is not supported by version 1.1"},
      {"1.2 gps standard", {1, 2}, 0, 0, false, las::GpsTimeType::Standard, false, ""},
      {"1.3 evlr",
       {1, 3},
       0,
       0,
       false,
       las::GpsTimeType::Week,
       true,
       "feature Evlrs is not supported by version 1.3"},
      {"1.4 evlr", {1, 4}, 0, 0, false, las::GpsTimeType::Week, true, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    las::Header h = header_with(c.version, c.format);
    h.file_source_id = c.file_source_id;
    h.synthetic_return_numbers = c.synthetic;
    h.gps_time_type = c.gps;
    // A 70000-byte body is too long for the 16-bit record length of a VLR, so the header needs
    // extended records. The 1.3 and 1.4 cases show only 1.4 accepts that, reporting the feature
    // "Evlrs" otherwise.
    if (c.evlr) h.vlrs.push_back(las::Vlr{"big", 1, "", std::vector<uint8_t>(70000), {}, {}});
    const auto result = las::validate_and_normalise(h);
    // An empty expected message means the header must validate; otherwise the exact error text is
    // compared.
    if (*c.message == '\0') {
      EXPECT_TRUE(result) << result.error().message();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), c.message);
    }
  }
}

// `minimum_version` gives the lowest version that holds the point format and the features in use.
// For example, format 1 with a source id of 3 needs 1.1, and format 1 with standard GPS time needs
// 1.2. Every header starts at 1.2, yet format 0 yields 1.0, so the header's own version is not the
// answer.
TEST(Header, MinimumVersion) {
  const struct {
    uint8_t format;
    uint16_t file_source_id;
    las::GpsTimeType gps;
    las::Version expected;
  } kCases[] = {
      {0, 0, las::GpsTimeType::Week, {1, 0}}, {1, 3, las::GpsTimeType::Week, {1, 1}},
      {2, 0, las::GpsTimeType::Week, {1, 2}}, {1, 0, las::GpsTimeType::Standard, {1, 2}},
      {5, 0, las::GpsTimeType::Week, {1, 3}}, {6, 0, las::GpsTimeType::Week, {1, 4}},
  };
  for (const auto& c : kCases) {
    // Converted to `int` so the trace prints the format as a number; a `uint8_t` would stream as a
    // character.
    SCOPED_TRACE(int{c.format});
    las::Header h = header_with({1, 2}, c.format);
    h.file_source_id = c.file_source_id;
    h.gps_time_type = c.gps;
    EXPECT_EQ(las::minimum_version(h), c.expected);
  }
  // No version supports point format 11, so there is no minimum and the result is `nullopt`.
  las::Header none = header_with({1, 2}, 11);
  EXPECT_EQ(las::minimum_version(none), std::nullopt);
}

// The same header is rejected with padding after the points and no EVLRs. Once a single EVLR is
// added, the header is accepted, so the rule depends on the EVLR list alone.
TEST(Header, PointPaddingNeedsEvlrs) {
  las::Header h = header_with({1, 4}, 0);
  h.point_padding = {1, 2};
  const auto result = las::validate_and_normalise(h);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "point padding is only allowed when evlrs are present");
  h.evlrs.push_back(las::Vlr{"e", 1, "", {1}, {}, {}});
  EXPECT_TRUE(las::validate_and_normalise(h));
}

// Validation uses the version set at the time of the call (1.4 here), not the 1.2 the header was
// built with. The 65536-byte VLR is one past the 65535 a VLR length holds, so it moves to the
// EVLRs. It goes after the EVLR already there, while the 1-byte VLR stays.
TEST(Header, RecordsAreSorted) {
  las::Header h = header_with({1, 2}, 0);
  h.vlrs.push_back(las::Vlr{"small", 1, "", {1}, {}, {}});
  h.evlrs.push_back(las::Vlr{"was evlr", 2, "", {2}, {}, {}});
  h.version = {1, 4};
  h.vlrs.push_back(las::Vlr{"large", 3, "", std::vector<uint8_t>(65536), {}, {}});
  ASSERT_TRUE(las::validate_and_normalise(h));
  ASSERT_EQ(h.vlrs.size(), 1u);
  EXPECT_EQ(h.vlrs[0].user_id, "small");
  ASSERT_EQ(h.evlrs.size(), 2u);
  EXPECT_EQ(h.evlrs[0].user_id, "was evlr");
  EXPECT_EQ(h.evlrs[1].user_id, "large");

  // Before 1.4, small EVLRs become VLRs and go first.
  las::Header old = header_with({1, 2}, 0);
  old.vlrs.push_back(las::Vlr{"vlr", 1, "", {1}, {}, {}});
  old.evlrs.push_back(las::Vlr{"evlr", 2, "", {2}, {}, {}});
  ASSERT_TRUE(las::validate_and_normalise(old));
  ASSERT_EQ(old.vlrs.size(), 2u);
  // The converted EVLR is placed ahead of the VLR that was already present.
  EXPECT_EQ(old.vlrs[0].user_id, "evlr");
  EXPECT_EQ(old.vlrs[1].user_id, "vlr");
  EXPECT_TRUE(old.evlrs.empty());
}

// For version 1.0 the VLR padding must end in 0xCC 0xDD. Padding that already ends so is kept as
// it is; otherwise the two bytes are appended. For example, {0xDD, 0xCC} ends in DD CC, so it
// grows to four bytes.
TEST(Header, Version10PaddingEndsWithCcDd) {
  const struct {
    std::vector<uint8_t> padding;
    std::vector<uint8_t> expected;
  } kCases[] = {
      {{}, {0xCC, 0xDD}},
      {{0xDD}, {0xDD, 0xCC, 0xDD}},
      {{0xCC, 0xDD}, {0xCC, 0xDD}},
      {{1, 2, 0xCC, 0xDD}, {1, 2, 0xCC, 0xDD}},
      {{0xDD, 0xCC}, {0xDD, 0xCC, 0xCC, 0xDD}},
  };
  for (const auto& c : kCases) {
    las::Header h = header_with({1, 0}, 0);
    h.vlr_padding = c.padding;
    ASSERT_TRUE(las::validate_and_normalise(h));
    EXPECT_EQ(h.vlr_padding, c.expected);
  }
  // From 1.1 on, no such bytes are added, and empty padding stays empty.
  las::Header later = header_with({1, 1}, 0);
  ASSERT_TRUE(las::validate_and_normalise(later));
  EXPECT_TRUE(later.vlr_padding.empty());
}

// After normalisation in 1.4, the WKT flag is set exactly for point formats 6 to 10 and cleared
// for 0 to 5.
TEST(Header, WktFollowsExtendedFormats) {
  for (uint8_t format = 0; format <= 10; ++format) {
    las::Header h = header_with({1, 4}, format);
    ASSERT_TRUE(las::validate_and_normalise(h));
    EXPECT_EQ(h.wkt, format >= 6) << int{format};
  }
}

// A day of year runs from 1 to 365, or 366 in a leap year. 2012 is a leap year. 1900 is not,
// because it is divisible by 100 but not 400. 2000 is, because it is divisible by 400.
TEST(Header, CreationDate) {
  EXPECT_FALSE(las::CreationDate::make(0, 2010));
  EXPECT_TRUE(las::CreationDate::make(1, 2010));
  EXPECT_TRUE(las::CreationDate::make(365, 2010));
  EXPECT_FALSE(las::CreationDate::make(366, 2010));
  EXPECT_TRUE(las::CreationDate::make(366, 2012));
  EXPECT_FALSE(las::CreationDate::make(366, 1900));
  EXPECT_TRUE(las::CreationDate::make(366, 2000));
}

TEST(RawHeader, EveryVersionRoundTrips) {
  const struct {
    las::Version version;
    size_t size;
  } kCases[] = {{{1, 0}, 227}, {{1, 1}, 227}, {{1, 2}, 227},
                {{1, 3}, 235}, {{1, 4}, 375}, {{1, 5}, 375}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.version.text());
    las::raw::RawHeader raw;
    raw.file_signature = {'L', 'A', 'S', 'F'};
    raw.version_major = c.version.major;
    raw.version_minor = c.version.minor;
    raw.file_source_id = 7;
    raw.header_size = static_cast<uint16_t>(c.size);
    raw.number_of_point_records = 12;
    raw.number_of_points_by_return = {1, 2, 3, 4, 5};
    raw.x_scale = 0.01;
    raw.max_z = -3.5;
    raw.start_of_waveform_data_packet_record = 99;
    raw.start_of_first_evlr = 1234;
    raw.number_of_evlrs = 2;
    // 2^33 does not fit in 32 bits, so a round trip that keeps it proves the 64-bit field is what
    // gets written.
    raw.number_of_point_records_64 = 1ull << 33;
    raw.number_of_points_by_return_64[14] = 77;
    const std::vector<uint8_t> bytes = raw.serialize();
    ASSERT_EQ(bytes.size(), c.size);
    const las::raw::RawHeader back = las::raw::RawHeader::parse(bytes);
    EXPECT_EQ(back.serialize(), bytes);
    EXPECT_EQ(back.number_of_points_by_return[4], 5u);
    EXPECT_EQ(back.max_z, -3.5);
    EXPECT_EQ(back.start_of_waveform_data_packet_record,
              (c.version >= las::Version{1, 3} ? 99u : 0u));
    EXPECT_EQ(back.number_of_point_records_64,
              (c.version >= las::Version{1, 4} ? (1ull << 33) : 0ull));
  }
}

// With the legacy count at 0, `decode_header` takes the counts from the 64-bit fields. By-return
// slot i becomes return number i+1, so slots 0 and 7 become returns 1 and 8, and zero slots are
// left out. Once the legacy count is non-zero, the legacy fields are used instead, even though the
// 64-bit fields still hold 5000000000.
TEST(RawHeader, PointCountsFromLegacyOrLargeFields) {
  las::raw::RawHeader raw;
  raw.file_signature = {'L', 'A', 'S', 'F'};
  raw.version_minor = 4;
  raw.point_data_record_length = 20;
  raw.number_of_point_records_64 = 5000000000ull;
  raw.number_of_points_by_return_64[0] = 4000000000ull;
  raw.number_of_points_by_return_64[7] = 1000000000ull;
  auto header = las::raw::decode_header(raw);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->number_of_points, 5000000000ull);
  EXPECT_EQ(header->number_of_points_by_return,
            (std::map<uint8_t, uint64_t>{{1, 4000000000ull}, {8, 1000000000ull}}));

  raw.number_of_point_records = 3;
  raw.number_of_points_by_return[1] = 3;
  header = las::raw::decode_header(raw);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->number_of_points, 3u);
  EXPECT_EQ(header->number_of_points_by_return, (std::map<uint8_t, uint64_t>{{2, 3}}));
}

// Each case makes one value too large for a 1.2 raw header, and `encode_header` must fail with
// exactly the given message. Strings over 32 bytes fail. Padding of 65536 − 227 = 65309 bytes
// makes the header 65536 bytes, one past a 16-bit size. 2^32 points overflow the 32-bit counts. A
// maximum x of 1e10 at scale 0.01 needs the integer 1e12, which the message reports.
TEST(RawHeader, EncodingFailures) {
  const struct {
    const char* name;
    void (*change)(las::Header&);
    const char* message;
  } kCases[] = {
      {"system identifier", [](las::Header& h) { h.system_identifier = std::string(33, 'x'); },
       "string is too long for a slice of length 32: xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"},
      {"generating software", [](las::Header& h) { h.generating_software = std::string(40, 'y'); },
       "string is too long for a slice of length 32: yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy"},
      {"header size", [](las::Header& h) { h.header_padding.resize(65536 - 227); },
       "the header is too large (65536 bytes) to convert to a raw header"},
      {"points", [](las::Header& h) { h.number_of_points = 4294967296ull; },
       "too many points for version 1.2: 4294967296"},
      {"per return count", [](las::Header& h) { h.number_of_points_by_return[2] = 4294967296ull; },
       "too many points for version 1.2: 4294967296"},
      {"bounds", [](las::Header& h) { h.bounds.max.x = 1e10; },
       "the transform `0.01 * x + 0` cannot be inversely applied to 1000000000000"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    las::Header h = header_with({1, 2}, 0);
    // The x scale is set before each change, so the bounds case has a 0.01 scale to divide by.
    h.transforms.x = las::Transform{0.01, 0.0};
    c.change(h);
    const auto raw = las::raw::encode_header(h, 0);
    ASSERT_FALSE(raw);
    EXPECT_EQ(raw.error().message(), c.message);
  }
}

// The legacy count fields: formats 6 to 10 leave them at 0; formats 0 to 5 fill them (in 1.4
// where they fit), return numbers above 5 left out. The 64-bit fields of 1.4 hold every count.
TEST(RawHeader, LegacyCountFields) {
  // One more than the largest `uint32_t`, so it cannot go in a legacy count field.
  constexpr uint64_t kBig = 4294967296ull;
  const struct {
    const char* name;
    las::Version version;
    uint8_t format;
    uint64_t points;
    std::map<uint8_t, uint64_t> by_return;
    uint32_t legacy_points;
    std::array<uint32_t, 5> legacy_by_return;
  } kCases[] = {
      {"1.0 returns 6 and 7",
       {1, 0},
       1,
       20,
       {{1, 10}, {2, 4}, {5, 2}, {6, 3}, {7, 1}},
       20,
       {10, 4, 0, 0, 2}},
      {"1.2 only return 6", {1, 2}, 0, 1, {{6, 1}}, 1, {0, 0, 0, 0, 0}},
      {"1.3 format 5",
       {1, 3},
       5,
       9,
       {{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 2}, {7, 2}},
       9,
       {1, 1, 1, 1, 1}},
      {"1.4 format 1",
       {1, 4},
       1,
       20,
       {{1, 10}, {2, 4}, {5, 2}, {6, 3}, {7, 1}},
       20,
       {10, 4, 0, 0, 2}},
      {"1.4 format 1, too many for the legacy fields",
       {1, 4},
       1,
       kBig,
       {{1, kBig}, {2, 5}, {9, 3}},
       0,
       {0, 5, 0, 0, 0}},
      {"1.4 format 6",
       {1, 4},
       6,
       20,
       {{1, 10}, {2, 4}, {5, 2}, {6, 3}, {15, 1}},
       0,
       {0, 0, 0, 0, 0}},
      {"1.4 format 6, too many for the legacy fields",
       {1, 4},
       6,
       kBig,
       {{1, kBig}, {2, 5}, {9, 3}},
       0,
       {0, 0, 0, 0, 0}},
      {"1.4 format 10", {1, 4}, 10, 3, {{1, 3}}, 0, {0, 0, 0, 0, 0}},
  };
  // The expected 64-bit by-return array is filled only for 1.4, with return r in slot r−1. In the
  // "too many" format 1 case, each legacy field is judged on its own. The total and return 1 hold
  // 2^32, so they are written as 0. Return 2 fits and stays 5. Return 9 has no legacy slot.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    las::Header h = header_with(c.version, c.format);
    h.number_of_points = c.points;
    h.number_of_points_by_return = c.by_return;
    const auto raw = las::raw::encode_header(h, 0);
    ASSERT_TRUE(raw) << raw.error().message();
    EXPECT_EQ(raw->number_of_point_records, c.legacy_points);
    EXPECT_EQ(raw->number_of_points_by_return, c.legacy_by_return);
    std::array<uint64_t, 15> by_return_64{};
    if (c.version == las::Version{1, 4}) {
      for (const auto& [r, n] : c.by_return) by_return_64[r - 1u] = n;
    }
    const bool v14 = c.version == las::Version{1, 4};
    EXPECT_EQ(raw->number_of_point_records_64, v14 ? c.points : 0u);
    EXPECT_EQ(raw->number_of_points_by_return_64, by_return_64);

    // Read back: the counts come from wherever they were written.
    const auto back = las::raw::decode_header(*raw);
    ASSERT_TRUE(back) << back.error().message();
    // On reading back, 1.4 takes the 64-bit total, while earlier versions take the legacy total.
    // In the 1.0 case both are 20, since every return above 5 still counts in the total.
    EXPECT_EQ(back->number_of_points, v14 ? c.points : c.legacy_points);
  }
}

// The stored creation day of year and year come back unchanged when they form no date; a date
// that was set or changed is written from the date.
TEST(RawHeader, CreationDateKeptAsStored) {
  // Each case stores a raw day and year, some of which form no date: day 0, day 366 of 2019, and
  // day 367. The decoded header then has no date, yet re-encoding writes the stored numbers back
  // unchanged. Setting a date overrides them. Clearing it gives 0 and 0 only when the stored
  // numbers did form a date; otherwise the stored numbers return.
  const struct {
    uint16_t day_of_year;
    uint16_t year;
    bool valid;
  } kCases[] = {{0, 2017, false},      {0, 0, false},   {366, 2019, false}, {367, 2020, false},
                {65535, 65535, false}, {1, 2017, true}, {366, 2020, true},  {45, 2019, true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.day_of_year) + " " + std::to_string(c.year));
    las::raw::RawHeader raw;
    raw.version_major = 1;
    raw.version_minor = 2;
    raw.point_data_record_length = 20;
    raw.file_creation_day_of_year = c.day_of_year;
    raw.file_creation_year = c.year;
    auto header = las::raw::decode_header(raw);
    ASSERT_TRUE(header) << header.error().message();
    EXPECT_EQ(header->creation_date.has_value(), c.valid);
    const auto again = las::raw::encode_header(*header, 0);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->file_creation_day_of_year, c.day_of_year);
    EXPECT_EQ(again->file_creation_year, c.year);

    las::Header changed = *header;
    changed.creation_date = las::CreationDate{200, 2024};
    const auto dated = las::raw::encode_header(changed, 0);
    ASSERT_TRUE(dated);
    EXPECT_EQ(dated->file_creation_day_of_year, 200);
    EXPECT_EQ(dated->file_creation_year, 2024);

    // A valid date taken away leaves no date: 0 and 0.
    changed.creation_date.reset();
    const auto cleared = las::raw::encode_header(changed, 0);
    ASSERT_TRUE(cleared);
    EXPECT_EQ(cleared->file_creation_day_of_year, c.valid ? 0 : c.day_of_year);
    EXPECT_EQ(cleared->file_creation_year, c.valid ? 0 : c.year);
  }
  // A header built in memory, never read, has no stored numbers.
  const auto fresh = las::raw::encode_header(header_with({1, 2}, 0), 0);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->file_creation_day_of_year, 0);
  EXPECT_EQ(fresh->file_creation_year, 0);
}

// `widen_to_grid` moves the minimum down and the maximum up to the nearest grid value offset +
// k·scale. For example, 1.234 at scale 0.01 becomes 1.23 and 1.24, and −1.234 becomes −1.24, while
// 5.0 is already on the grid. With scale 0.5 and offset 0.25 the grid values are 10.25, 10.75 and
// so on, so a maximum of 10.3 rises to 10.75. The comparisons are exact, so the results must equal
// these literals bit for bit.
TEST(RawHeader, BoundsWidenToTheGrid) {
  const struct {
    double min;
    double max;
    double scale;
    double offset;
    double grid_min;
    double grid_max;
  } kCases[] = {
      {1.234, 1.234, 0.01, 0.0, 1.23, 1.24},
      {-1.234, 5.0, 0.01, 0.0, -1.24, 5.0},
      {10.25, 10.3, 0.5, 0.25, 10.25, 10.75},
  };
  for (const auto& c : kCases) {
    las::Bounds b;
    b.min = {c.min, c.min, c.min};
    b.max = {c.max, c.max, c.max};
    const las::Transform t{c.scale, c.offset};
    // The same transform on all three axes, and the test reads back only x.
    const auto grid = las::widen_to_grid(b, las::Transforms{t, t, t});
    ASSERT_TRUE(grid);
    EXPECT_EQ(grid->min.x, c.grid_min);
    EXPECT_EQ(grid->max.x, c.grid_max);
  }
  // Reset bounds (no points) stay infinite.
  const auto empty = las::widen_to_grid(las::Bounds{}, las::Transforms{});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->min.x, std::numeric_limits<double>::infinity());
  EXPECT_EQ(empty->max.z, -std::numeric_limits<double>::infinity());
}

}  // namespace
