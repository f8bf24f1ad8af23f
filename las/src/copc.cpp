// The COPC info record, the octree's cubes and the hierarchy's pages.
#include "las/copc.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "las/bytes.hpp"

namespace las::copc {

// Looks for the first variable-length record that matches both kInfoRecordId and kUserId. If there
// is none, it returns an empty optional, which is not an error. A matching record of any other
// length than kInfoSize fails with both sizes in the message.
Result<std::optional<Info>> find_info(const Header& header) {
  const auto vlr = std::find_if(header.vlrs.begin(), header.vlrs.end(), [](const Vlr& v) {
    return v.record_id == kInfoRecordId && v.user_id == kUserId;
  });
  if (vlr == header.vlrs.end()) return std::optional<Info>();
  const std::span<const uint8_t> data(vlr->data);
  if (data.size() != kInfoSize) {
    return fail(
        fmt::format("invalid COPC info record: {} bytes instead of {}", data.size(), kInfoSize));
  }
  // The size check above comes first, so reading the seven doubles and two 64-bit counts in this
  // fixed order never runs past the record.
  ByteCursor in(data);
  Info info;
  info.center_x = in.get<double>();
  info.center_y = in.get<double>();
  info.center_z = in.get<double>();
  info.halfsize = in.get<double>();
  info.spacing = in.get<double>();
  info.root_hier_offset = in.get<uint64_t>();
  info.root_hier_size = in.get<uint64_t>();
  info.gpstime_minimum = in.get<double>();
  info.gpstime_maximum = in.get<double>();
  return std::optional<Info>(info);
}

// The root cube spans 2 * halfsize per axis, and each level halves it. ldexp divides by 2^level:
// with halfsize 50 and level 2, side is 25. Then x index 1 about center 0 gives lo = -50 + 25 =
// -25 and hi = 0.
Cube node_cube(const Info& info, const Key& key) {
  const double side = std::ldexp(2.0 * info.halfsize, -key.level);
  const auto axis = [&](double center, int32_t index, double& lo, double& hi) {
    lo = center - info.halfsize + side * index;
    // index + 1.0 is computed in double, so an index of INT32_MAX cannot overflow as int
    // arithmetic would.
    hi = center - info.halfsize + side * (index + 1.0);
  };
  Cube cube;
  axis(info.center_x, key.x, cube.min_x, cube.max_x);
  axis(info.center_y, key.y, cube.min_y, cube.max_y);
  axis(info.center_z, key.z, cube.min_z, cube.max_z);
  return cube;
}

// An empty page gives an empty list. page_offset only serves the error message.
Result<std::vector<Entry>> parse_page(std::span<const uint8_t> bytes, uint64_t page_offset) {
  if (bytes.size() % kEntrySize != 0) {
    return fail(fmt::format(
        "invalid COPC hierarchy: the page at offset {} has {} bytes, not a whole number of "
        "{}-byte entries",
        page_offset, bytes.size(), kEntrySize));
  }
  std::vector<Entry> entries;
  entries.reserve(bytes.size() / kEntrySize);
  ByteCursor in(bytes);
  // The count comes from the size checked above, so each entry reads exactly kEntrySize bytes in
  // field order.
  for (size_t n = bytes.size() / kEntrySize; n > 0; --n) {
    Entry e;
    e.key.level = in.get<int32_t>();
    e.key.x = in.get<int32_t>();
    e.key.y = in.get<int32_t>();
    e.key.z = in.get<int32_t>();
    e.offset = in.get<uint64_t>();
    e.byte_size = in.get<int32_t>();
    e.point_count = in.get<int32_t>();
    entries.push_back(e);
  }
  return entries;
}

}  // namespace las::copc
