// The CRS a header declares: the WKT record first (VLR or EVLR), then the GeoTIFF keys' EPSG code.
#include "pointcloud/crs.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quarrix_core::pointcloud::crs {
namespace {

// Builds a projection record under kProjectionUserId with the given record id; header_crs looks
// records up by these two fields in the cases below.
las::Vlr record(std::uint16_t record_id, std::vector<std::uint8_t> data) {
  las::Vlr vlr;
  vlr.user_id = kProjectionUserId;
  vlr.record_id = record_id;
  vlr.data = std::move(data);
  return vlr;
}

las::Vlr wkt_record(const std::string& text) {
  std::vector<std::uint8_t> data(text.begin(), text.end());
  data.push_back(0);
  data.push_back('x');  // bytes after the terminating zero are not part of the text
  return record(kOgcWktRecordId, data);
}

// A key directory of (key id, location, count, value) entries.
las::Vlr geokeys(const std::vector<std::array<std::uint16_t, 4>>& keys) {
  // The directory starts with four shorts (three fixed version fields, then the key count),
  // followed by four shorts per key; one key therefore gives 8 shorts, or 16 bytes.
  std::vector<std::uint16_t> shorts{1, 1, 0, static_cast<std::uint16_t>(keys.size())};
  for (const auto& key : keys) shorts.insert(shorts.end(), key.begin(), key.end());
  std::vector<std::uint8_t> data;
  for (std::uint16_t value : shorts) {
    // Low byte first, so every short is written little-endian.
    data.push_back(static_cast<std::uint8_t>(value & 0xff));
    data.push_back(static_cast<std::uint8_t>(value >> 8));
  }
  return record(kGeoKeyDirectoryRecordId, data);
}

// The cases show that the code comes from a top-level AUTHORITY or ID, not from nested ones (4269,
// 4326 and 9002 are ignored), that brackets and quotes inside a quoted name are skipped, and that
// a non-EPSG authority or empty text gives no code.
TEST(Crs, WktEpsg) {
  const struct {
    const char* wkt;
    std::optional<std::uint32_t> epsg;
  } kCases[] = {
      {R"(PROJCS["NAD83 / UTM 15N",GEOGCS["NAD83",AUTHORITY["EPSG","4269"]],AUTHORITY["EPSG","26915"]])",
       26915},
      {R"(PROJCRS["x",BASEGEOGCRS["y",ID["EPSG",4326]],ID["EPSG",32631]])", 32631},
      {R"(PROJCRS["x",ID["EPSG",4326],GRID["g"]])", 4326},
      {R"(PROJCS["no code",GEOGCS["NAD83",AUTHORITY["EPSG","4269"]],UNIT["foot",0.3048,AUTHORITY["EPSG","9002"]]])",
       std::nullopt},
      {R"(PROJCS["a [quoted] ""AUTHORITY["EPSG",1]",AUTHORITY["EPSG","2994"]])", 2994},
      {R"(LOCAL_CS["nothing"])", std::nullopt},
      {R"(PROJCS["x",AUTHORITY["ESRI","102100"]])", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.wkt);
    EXPECT_EQ(wkt_epsg(c.wkt), c.epsg);
  }
}

TEST(Crs, HeaderCrs) {
  // A header without any projection record yields no CRS at all.
  las::Header none;
  EXPECT_EQ(header_crs(none), std::nullopt);

  las::Header projected;
  // With GeoTIFF keys only, the code comes from key 3072 (26915) rather than key 2048 (4269), and
  // the WKT stays empty.
  projected.vlrs.push_back(geokeys({{1024, 0, 1, 1}, {2048, 0, 1, 4269}, {3072, 0, 1, 26915}}));
  EXPECT_EQ(header_crs(projected), (Crs{CrsSource::GeoTiff, "", 26915u}));

  las::Header geographic;
  // When key 3072 holds the user-defined value, the code falls back to key 2048's value.
  geographic.vlrs.push_back(geokeys({{2048, 0, 1, 4326}, {3072, 0, 1, kUserDefinedGeoKeyValue}}));
  EXPECT_EQ(header_crs(geographic)->epsg, 4326u);

  las::Header truncated;
  truncated.vlrs.push_back(geokeys({{3072, 0, 1, 2154}}));
  // Twelve bytes keep the 8-byte directory header but only 4 of the entry's 8 bytes, so no CRS is
  // read from the keys.
  truncated.vlrs.back().data.resize(12);  // the entry is cut short
  EXPECT_EQ(header_crs(truncated), std::nullopt);

  las::Header wkt_in_evlr;
  wkt_in_evlr.vlrs.push_back(geokeys({{3072, 0, 1, 2154}}));
  // The WKT record is found among the extended records even though the keys sit in the ordinary
  // ones, and the WKT takes precedence over the keys.
  wkt_in_evlr.evlrs.push_back(wkt_record(R"(PROJCS["L93",AUTHORITY["EPSG","2154"]])"));
  const auto crs = header_crs(wkt_in_evlr);
  ASSERT_TRUE(crs);
  EXPECT_EQ(crs->source, CrsSource::OgcWkt);
  EXPECT_EQ(crs->wkt, R"(PROJCS["L93",AUTHORITY["EPSG","2154"]])");
  EXPECT_EQ(crs->epsg, 2154u);

  las::Header wkt_without_code;
  wkt_without_code.vlrs.push_back(wkt_record(R"(PROJCS["L93"])"));
  // A WKT without a code keeps OgcWkt as source and its text, and takes the EPSG code from the
  // GeoTIFF keys.
  wkt_without_code.vlrs.push_back(geokeys({{3072, 0, 1, 2154}}));
  EXPECT_EQ(header_crs(wkt_without_code), (Crs{CrsSource::OgcWkt, R"(PROJCS["L93"])", 2154u}));
}

}  // namespace
}  // namespace quarrix_core::pointcloud::crs
