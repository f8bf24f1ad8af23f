// Writing a LAS/LAZ file: header block and VLRs at creation, point records, and the
// finalisation that writes EVLRs and the final header block.
#include "las/writer.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "file_io.hpp"
#include "las/copc.hpp"
#include "laz_bridge.hpp"
#include "raw_header.hpp"
#include "text.hpp"

namespace las {

namespace {

constexpr const char* kLaszipDescription = "https://laszip.org";
// Records are copied in blocks of about this many bytes on the fast path.
constexpr size_t kStagingBytes = 64 * 1024;

bool is_laszip_record(const Vlr& vlr) { return vlr.is_laszip(); }
// The COPC records (info, hierarchy) give byte offsets of the octree's chunks in the file they
// came from: copied, they would make the output claim a layout it does not have.
bool is_copc_record(const Vlr& vlr) { return vlr.user_id == copc::kUserId; }

}  // namespace

bool path_wants_compression(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "..") return false;
  const size_t dot = name.rfind('.');
  // A name whose only dot is its first character has no extension.
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view extension = name.substr(dot + 1);
  if (!text::check_utf8(
           std::span(reinterpret_cast<const uint8_t*>(extension.data()), extension.size()))
           .ok()) {
    return false;
  }
  if (extension.size() != 3) return false;
  const auto lower = [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  };
  return lower(extension[0]) == 'l' && lower(extension[1]) == 'a' && lower(extension[2]) == 'z';
}

struct Writer::State {
  explicit State(io::OutputFile f) : file(std::move(f)) {}
  ~State() { (void)file.flush(); }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  io::OutputFile file;
  Header header;  // counts and bounds grow with every point; per-return counts live below
  uint64_t header_start = 0;
  std::array<uint64_t, 256> return_counts{};
  std::optional<lazio::PointCompressor> compressor;
  bool finished = false;
  std::vector<uint8_t> record;
  std::vector<uint8_t> staging;

  void count(uint8_t return_number, double x, double y, double z) {
    ++header.number_of_points;
    ++return_counts[return_number];
    header.bounds.grow(x, y, z);
  }

  // Counts `n` records of the header's grid (return number: the byte at offset 14 under
  // `return_mask`): the same counts and bounds as count() on each decoded point. A transform is
  // monotonic in the stored integer (increasing or decreasing with the sign of its scale), so
  // the points' smallest and largest world coordinates are those of the smallest and largest
  // stored ones; only those two are transformed, the rest is integer work.
  void count_records(const uint8_t* records, size_t n, size_t record_length, uint8_t return_mask) {
    if (n == 0) return;
    int32_t lo[3];
    int32_t hi[3];
    for (size_t axis = 0; axis < 3; ++axis)
      lo[axis] = hi[axis] = load_le<int32_t>(records + 4 * axis);
    for (size_t i = 0; i < n; ++i) {
      const uint8_t* r = records + i * record_length;
      const int32_t x = load_le<int32_t>(r);
      const int32_t y = load_le<int32_t>(r + 4);
      const int32_t z = load_le<int32_t>(r + 8);
      lo[0] = std::min(lo[0], x);
      hi[0] = std::max(hi[0], x);
      lo[1] = std::min(lo[1], y);
      hi[1] = std::max(hi[1], y);
      lo[2] = std::min(lo[2], z);
      hi[2] = std::max(hi[2], z);
      ++return_counts[r[14] & return_mask];
    }
    header.number_of_points += n;
    const Transforms& t = header.transforms;
    header.bounds.grow(t.x.direct(lo[0]), t.y.direct(lo[1]), t.z.direct(lo[2]));
    header.bounds.grow(t.x.direct(hi[0]), t.y.direct(hi[1]), t.z.direct(hi[2]));
  }

  void materialise_return_counts() {
    header.number_of_points_by_return.clear();
    for (size_t n = 1; n < return_counts.size(); ++n) {
      if (return_counts[n] != 0)
        header.number_of_points_by_return[static_cast<uint8_t>(n)] = return_counts[n];
    }
  }

  Result<void> emit(const uint8_t* data, size_t points) {
    if (!compressor) return file.write(data, points * record.size());
    return compressor->compress(data, points);
  }

  Result<void> finalise() {
    finished = true;
    if (compressor) {
      if (auto done = compressor->finish(); !done) return done;
    }
    if (auto done = file.write(header.point_padding); !done) return done;
    const uint64_t evlr_start = file.position();
    std::vector<uint8_t> bytes;
    for (const Vlr& evlr : header.evlrs) {
      if (auto done = raw::encode_vlr(evlr, true, bytes); !done) return done;
    }
    if (auto done = file.write(bytes); !done) return done;
    materialise_return_counts();
    auto raw = raw::encode_header(header, evlr_start);
    if (!raw) return tl::unexpected(std::move(raw.error()));
    if (auto done = file.seek(header_start); !done) return done;
    if (auto done = file.write(raw->serialize()); !done) return done;
    // Seeking back pushes the buffered bytes to the file.
    return file.seek(header_start);
  }

  // Finalises and puts the file in place; a file that cannot be finalised is given up instead,
  // so it never replaces an older file.
  Result<void> finalise_and_commit() {
    if (auto done = finalise(); !done) {
      file.discard();
      return done;
    }
    return file.commit();
  }
};

Writer::Writer(std::unique_ptr<State> state) : state_(std::move(state)) {}
Writer::Writer(Writer&&) noexcept = default;

Writer& Writer::operator=(Writer&& other) noexcept {
  if (this != &other) {
    if (state_ && !state_->finished) (void)state_->finalise_and_commit();
    state_ = std::move(other.state_);
  }
  return *this;
}

Writer::~Writer() {
  if (state_ && !state_->finished) (void)state_->finalise_and_commit();
}

Result<Writer> Writer::create(const std::string& path, Header header) {
  const bool compressed = path_wants_compression(path);
  header.point_format.compressed = compressed;
  auto file = io::OutputFile::create(path);
  if (!file) return tl::unexpected(std::move(file.error()));
  auto state = std::make_unique<State>(std::move(*file));
  state->header_start = state->file.position();

  header.number_of_points = 0;
  header.number_of_points_by_return.clear();
  header.bounds = Bounds{};
  // A LASzip record describes compressed data: a compressed output gets a fresh one, and an
  // uncompressed one must carry none, or readers take its plain records for compressed data.
  std::erase_if(header.vlrs, is_laszip_record);
  std::erase_if(header.vlrs, is_copc_record);
  std::erase_if(header.evlrs, is_copc_record);
  if (compressed) {
    Vlr laszip;
    laszip.user_id = kLaszipUserId;
    laszip.record_id = kLaszipRecordId;
    laszip.description = kLaszipDescription;
    laszip.data = lazio::PointCompressor::describe(header.point_format);
    header.vlrs.push_back(std::move(laszip));
  } else {
    std::erase_if(header.evlrs, is_laszip_record);
  }
  state->header = std::move(header);
  const Header& h = state->header;

  auto raw = raw::encode_header(h, raw::offset_to_point_data(h) + h.point_padding.size());
  if (!raw) return tl::unexpected(std::move(raw.error()));
  std::vector<uint8_t> bytes = raw->serialize();
  for (const Vlr& vlr : h.vlrs) {
    if (auto done = raw::encode_vlr(vlr, false, bytes); !done)
      return tl::unexpected(std::move(done.error()));
  }
  bytes.insert(bytes.end(), h.vlr_padding.begin(), h.vlr_padding.end());
  if (auto done = state->file.write(bytes); !done) return tl::unexpected(std::move(done.error()));

  state->record.resize(h.point_format.record_length());
  if (compressed) {
    auto compressor = lazio::PointCompressor::create(h.point_format, state->file);
    if (!compressor) return tl::unexpected(std::move(compressor.error()));
    state->compressor.emplace(std::move(*compressor));
  }
  return Writer(std::move(state));
}

Result<void> Writer::write(const Point& point) {
  State& s = *state_;
  if (s.finished) return fail("the writer is closed");
  const PointFormat& format = s.header.point_format;
  if (!point_matches_format(point, format)) {
    return fail(fmt::format("the attributes of the point format ({}) do not match the point: {}",
                            format.text(), point_text(point)));
  }
  s.count(point.return_number, point.x, point.y, point.z);
  if (auto done = encode_record(point, format, s.header.transforms, s.record.data()); !done)
    return done;
  return s.emit(s.record.data(), 1);
}

Result<void> Writer::write_buffer(const PointBuffer& points) {
  State& s = *state_;
  if (s.finished) return fail("the writer is closed");
  const PointFormat& format = s.header.point_format;
  const bool same_grid_and_layout = points.format_id() == format.id &&
                                    points.extra_bytes() == format.extra_bytes &&
                                    points.transforms() == s.header.transforms;
  if (!same_grid_and_layout) {
    for (size_t i = 0; i < points.size(); ++i) {
      if (auto done = write(points.decode(i)); !done) return done;
    }
    return {};
  }

  // Same layout and grid: the stored records are what encoding their decoded points would
  // give, except that extended formats store an overlap point as class 1 with the overlap flag.
  const size_t record_length = points.record_length();
  const size_t block = std::max<size_t>(1, kStagingBytes / record_length);
  const bool extended = format.is_extended();
  for (size_t start = 0; start < points.size(); start += block) {
    const size_t n = std::min(block, points.size() - start);
    const uint8_t* source = points.record(start);
    if (extended) {
      s.staging.assign(source, source + n * record_length);
      for (size_t i = 0; i < n; ++i) {
        uint8_t* r = s.staging.data() + i * record_length;
        if (r[16] == kOverlapClass) {
          r[16] = 1;
          r[15] |= 0x08;
        }
      }
      source = s.staging.data();
    }
    s.count_records(source, n, record_length, extended ? 0x0f : 0x07);
    if (auto done = s.emit(source, n); !done) return done;
  }
  return {};
}

bool Writer::can_rewind() const {
  const State& s = *state_;
  return !s.finished && !s.compressor && s.file.truncatable();
}

Writer::Mark Writer::mark() const {
  const State& s = *state_;
  return Mark{s.file.size(), s.header.number_of_points, s.return_counts, s.header.bounds};
}

Result<void> Writer::rewind(const Mark& mark) {
  State& s = *state_;
  if (s.finished) return fail("the writer is closed");
  if (s.compressor) return fail("compressed points cannot be taken back");
  if (auto cut = s.file.truncate(mark.bytes); !cut) return cut;
  s.header.number_of_points = mark.points;
  s.return_counts = mark.points_by_return;
  s.header.bounds = mark.bounds;
  return {};
}

Result<void> Writer::close() {
  State& s = *state_;
  if (s.finished) return fail("the writer is closed");
  return s.finalise_and_commit();
}

void Writer::discard() {
  if (!state_ || state_->finished) return;
  state_->finished = true;
  state_->file.discard();
}

Header Writer::header() const {
  Header h = state_->header;
  h.number_of_points_by_return.clear();
  for (size_t n = 1; n < state_->return_counts.size(); ++n) {
    if (state_->return_counts[n] != 0)
      h.number_of_points_by_return[static_cast<uint8_t>(n)] = state_->return_counts[n];
  }
  return h;
}

uint64_t Writer::points_written() const { return state_->header.number_of_points; }

uint64_t Writer::bytes_written() const { return state_->file.size(); }

}  // namespace las
