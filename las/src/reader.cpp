// Opening a LAS/LAZ file step by step and reading its point records.
#include "las/reader.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "file_io.hpp"
#include "las/log.hpp"
#include "laz_bridge.hpp"
#include "raw_header.hpp"
#include "text.hpp"

namespace las {

namespace {

// Target name under which this file's warnings are logged.
constexpr const char* kLogTarget = "las::reader";
// Compressed tiles are decoded in batches of this many points.
constexpr size_t kDecompressBatch = 50000;

// Reads up to `n` bytes (fewer at the end of the file) into a vector, allocating only for
// what the file can still hold.
Result<std::vector<uint8_t>> read_bounded(io::InputFile& file, uint64_t n) {
  // Counts only the bytes between the position and the end, or 0 past the end. A huge `n` from a
  // header therefore allocates no more than the file holds. For example, with size 1000, position
  // 900 and `n` = 500, 100 bytes are allocated. The vector is then shrunk to what read_up_to
  // returned.
  const uint64_t available = file.size() > file.position() ? file.size() - file.position() : 0;
  std::vector<uint8_t> bytes(static_cast<size_t>(std::min(n, available)));
  auto got = file.read_up_to(bytes.data(), bytes.size());
  if (!got) return tl::unexpected(std::move(got.error()));
  bytes.resize(*got);
  return bytes;
}

// Reads exactly n bytes, refusing before allocating when the file cannot hold them.
Result<std::vector<uint8_t>> read_exact_bounded(io::InputFile& file, uint64_t n) {
  // Unlike read_bounded, a shortfall is an error, and it is reported before any allocation.
  const uint64_t available = file.size() > file.position() ? file.size() - file.position() : 0;
  if (n > available) return fail(io::kShortRead);
  std::vector<uint8_t> bytes(static_cast<size_t>(n));
  if (auto done = file.read_exact(bytes.data(), bytes.size()); !done)
    return tl::unexpected(std::move(done.error()));
  return bytes;
}

// The block is sized for the larger EVLR header, but only the `size` bytes of this record's kind
// are read and parsed. The data length comes from the record header and is bounded by the file.
Result<Vlr> read_vlr(io::InputFile& file, bool extended) {
  std::array<uint8_t, kEvlrHeaderSize> block{};
  const size_t size = extended ? kEvlrHeaderSize : kVlrHeaderSize;
  if (auto done = file.read_exact(block.data(), size); !done)
    return tl::unexpected(std::move(done.error()));
  const raw::RawVlrHeader raw =
      raw::RawVlrHeader::parse(std::span<const uint8_t>(block.data(), size), extended);
  auto data = read_exact_bounded(file, raw.record_length_after_header);
  if (!data) return tl::unexpected(std::move(data.error()));
  return raw::decode_vlr(raw, std::move(*data));
}

// Reads in three steps. The 4-byte signature comes first, so a file that is not LAS fails with the
// signature message. The prefix up to the version comes next. The rest of the version's standard
// size follows. Padding after the standard header is read only when header_size claims more.
Result<raw::RawHeader> read_raw_header(io::InputFile& file) {
  std::array<uint8_t, 375> block{};
  if (auto done = file.read_exact(block.data(), 4); !done)
    return tl::unexpected(std::move(done.error()));
  if (block[0] != 'L' || block[1] != 'A' || block[2] != 'S' || block[3] != 'F') {
    return fail(fmt::format("the file signature is not 'LASF': {}",
                            text::byte_list(std::span(block.data(), 4))));
  }
  if (auto done = file.read_exact(block.data() + 4, raw::kHeaderPrefixSize - 4); !done) {
    return tl::unexpected(std::move(done.error()));
  }
  // The version bytes sit at offsets 24 and 25, after the 4-byte signature, the 2-byte source id,
  // the 2-byte global encoding and the 16-byte GUID.
  const Version version{block[24], block[25]};
  const size_t standard = version.standard_header_size();
  if (auto done =
          file.read_exact(block.data() + raw::kHeaderPrefixSize, standard - raw::kHeaderPrefixSize);
      !done) {
    return tl::unexpected(std::move(done.error()));
  }
  raw::RawHeader raw = raw::RawHeader::parse(std::span<const uint8_t>(block.data(), standard));
  // A header_size above the standard size is read as padding; one below it is not checked here.
  if (raw.header_size > standard) {
    auto padding = read_exact_bounded(file, raw.header_size - standard);
    if (!padding) return tl::unexpected(std::move(padding.error()));
    raw.padding = std::move(*padding);
  }
  return raw;
}

}  // namespace

// `points_read` counts the records returned by read_points and read_all. `decompressor` is set
// only for compressed files opened with a decoder prepared. The file's position is shared by the
// sequential reads.
struct Reader::State {
  explicit State(io::InputFile f) : file(std::move(f)) {}
  io::InputFile file;
  Header header;
  uint64_t offset_to_point_data = 0;
  uint64_t points_read = 0;
  std::optional<lazio::PointDecompressor> decompressor;
};

Reader::Reader(std::unique_ptr<State> state) : state_(std::move(state)) {}
Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;
Reader::~Reader() = default;

const Header& Reader::header() const { return state_->header; }
uint64_t Reader::points_read() const { return state_->points_read; }

Result<Reader> Reader::open(const std::string& path) { return open_with(path, true); }

// The header and all (E)VLRs are read and validated as in open, but no decompressor is built, so
// an unreadable LASzip record does not fail this call.
Result<Header> Reader::read_header(const std::string& path) {
  auto reader = open_with(path, false);
  if (!reader) return tl::unexpected(std::move(reader.error()));
  return std::move(reader->state_->header);
}

// The steps run in a fixed order. The raw header is read and decoded first, then the VLRs, then
// the padding up to the point data, then the EVLRs. After that the version is raised if needed,
// the header is validated, and the decoder is built if asked for. Finally the file is positioned
// at the first point record.
Result<Reader> Reader::open_with(const std::string& path, bool prepare_decoder) {
  auto file = io::InputFile::open(path);
  if (!file) return tl::unexpected(std::move(file.error()));
  auto state = std::make_unique<State>(std::move(*file));
  io::InputFile& in = state->file;

  auto raw = read_raw_header(in);
  if (!raw) return tl::unexpected(std::move(raw.error()));
  auto decoded = raw::decode_header(*raw);
  if (!decoded) return tl::unexpected(std::move(decoded.error()));
  Header& header = state->header;
  header = std::move(*decoded);

  // The VLRs follow the header; the header's count is trusted only as far as the file goes,
  // one record at a time.
  uint64_t position = raw->header_size;
  // Each record's data is bounded by the file, so a huge claimed count stops at a short read
  // instead of allocating for it. `position` tracks the bytes consumed from the start of the file.
  for (uint32_t i = 0; i < raw->number_of_variable_length_records; ++i) {
    auto vlr = read_vlr(in, false);
    if (!vlr) return tl::unexpected(std::move(vlr.error()));
    position += kVlrHeaderSize + vlr->data.size();
    header.vlrs.push_back(std::move(*vlr));
  }
  const uint64_t offset_to_point_data = raw->offset_to_point_data;
  // VLRs that run past the point data are an error. A gap before it is kept as vlr_padding through
  // read_bounded, so a gap reaching past the file's end is cut short rather than failing.
  if (position > offset_to_point_data) {
    return fail(fmt::format("offset to the point data is too small: {}", offset_to_point_data));
  }
  if (position < offset_to_point_data) {
    auto padding = read_bounded(in, offset_to_point_data - position);
    if (!padding) return tl::unexpected(std::move(padding.error()));
    header.vlr_padding = std::move(*padding);
  }

  // EVLRs are read only when the version has large-file fields and both the start and the count
  // are non-zero.
  if (raw->version().has_large_file_fields() && raw->start_of_first_evlr != 0 &&
      raw->number_of_evlrs != 0) {
    const uint64_t evlr_start = raw->start_of_first_evlr;
    // Only uncompressed data has a known end, the offset plus points times record length. For
    // example, an offset of 1000 with 10 records of 20 bytes ends at 1200. An EVLR start of 1250
    // keeps 50 bytes as point_padding, and a start of 1100 is an error.
    if (!header.point_format.compressed) {
      // Wrapping arithmetic cannot occur for counts that fit the file; guard it anyway.
      const uint64_t record_length = raw->point_data_record_length;
      // If the product would overflow, the end saturates at the maximum, which makes any EVLR
      // start fail the check below.
      const uint64_t points_end =
          header.number_of_points > (std::numeric_limits<uint64_t>::max() - offset_to_point_data) /
                                        std::max<uint64_t>(record_length, 1)
              ? std::numeric_limits<uint64_t>::max()
              : offset_to_point_data + header.number_of_points * record_length;
      if (evlr_start < points_end) {
        return fail(fmt::format("offset to the start of the evlrs is too small: {}", evlr_start));
      }
      if (evlr_start > points_end) {
        if (auto seek = in.seek(points_end); !seek) return tl::unexpected(std::move(seek.error()));
        auto padding = read_bounded(in, evlr_start - points_end);
        if (!padding) return tl::unexpected(std::move(padding.error()));
        header.point_padding = std::move(*padding);
      }
    }
    // The EVLRs are read from their stated start whether or not the point data was checked against
    // it.
    if (auto seek = in.seek(evlr_start); !seek) return tl::unexpected(std::move(seek.error()));
    for (uint32_t i = 0; i < raw->number_of_evlrs; ++i) {
      auto evlr = read_vlr(in, true);
      if (!evlr) return tl::unexpected(std::move(evlr.error()));
      header.evlrs.push_back(std::move(*evlr));
    }
  }

  // The version is raised before validation, so the header is validated against a version that can
  // hold what it uses.
  if (const auto minimum = minimum_version(header); minimum && *minimum > header.version) {
    LAS_LOG(log::Level::Warn, kLogTarget, "upgrading las version to {} (from {})", minimum->text(),
            header.version.text());
    header.version = *minimum;
  }
  if (auto valid = validate_and_normalise(header); !valid)
    return tl::unexpected(std::move(valid.error()));

  // The LASzip record is looked for among the VLRs only. A compressed file without one fails even
  // when no decoder is wanted.
  if (header.point_format.compressed) {
    const auto laszip = std::find_if(header.vlrs.begin(), header.vlrs.end(),
                                     [](const Vlr& v) { return v.is_laszip(); });
    if (laszip == header.vlrs.end()) return fail("laszip vlr not found");
    if (prepare_decoder) {
      auto decompressor = lazio::PointDecompressor::open(
          laszip->data, header.point_format, in, offset_to_point_data, header.number_of_points);
      if (!decompressor) return tl::unexpected(std::move(decompressor.error()));
      state->decompressor.emplace(std::move(*decompressor));
    }
  }

  // Reading the EVLRs and padding moved the position, so it is set back to the first point record
  // that read_points expects.
  if (auto seek = in.seek(offset_to_point_data); !seek)
    return tl::unexpected(std::move(seek.error()));
  state->offset_to_point_data = offset_to_point_data;
  return Reader(std::move(state));
}

// Appends up to `max_points` records, never more than the header's count minus the records already
// read. On failure the buffer goes back to its old size and points_read is unchanged. The record
// length is the buffer's, not the header's.
Result<size_t> Reader::read_points(PointBuffer& out, size_t max_points) {
  State& s = *state_;
  const uint64_t left = s.header.number_of_points - s.points_read;
  const size_t count = static_cast<size_t>(std::min<uint64_t>(left, max_points));
  if (count == 0) return size_t{0};
  const size_t record_length = out.record_length();
  RecordBytes& raw = out.raw_mut();
  const size_t old_size = raw.size();
  if (s.decompressor) {
    raw.resize(old_size + count * record_length);
    if (auto done = s.decompressor->decompress(raw.data() + old_size, count); !done) {
      raw.resize(old_size);
      return tl::unexpected(std::move(done.error()));
    }
  } else {
    // Refuse a count the file cannot hold before allocating for it.
    const uint64_t available =
        s.file.size() > s.file.position() ? s.file.size() - s.file.position() : 0;
    // Dividing instead of multiplying avoids overflow. For example, with 1000 bytes left and
    // 34-byte records, at most 29 records are allowed.
    if (count > available / record_length) return fail(io::kShortRead);
    raw.resize(old_size + count * record_length);
    if (auto done = s.file.read_exact(raw.data() + old_size, count * record_length); !done) {
      raw.resize(old_size);
      return tl::unexpected(std::move(done.error()));
    }
  }
  s.points_read += count;
  return count;
}

PartScratch::PartScratch() : state_(std::make_unique<State>()) {}
PartScratch::PartScratch(PartScratch&&) noexcept = default;
PartScratch& PartScratch::operator=(PartScratch&&) noexcept = default;
PartScratch::~PartScratch() = default;

// Compressed files take their parts from the chunk table. Uncompressed files are cut into blocks:
// with 250 points and `block_points` = 100, the parts hold points 0 to 99, 100 to 199 and 200 to
// 249, each at offset + first × length. An empty list tells the caller to read in order.
std::vector<PointPart> Reader::parts(uint64_t block_points) const {
  const State& s = *state_;
  const uint64_t count = s.header.number_of_points;
  if (s.decompressor) return s.decompressor->parts(count);
  const uint64_t length = s.header.point_format.record_length();
  if (count == 0 || length == 0 || block_points == 0) return {};
  // A file shorter than its records fails before the first point is read: read in order.
  const uint64_t size = s.file.size();
  // Written with a division so that an offset past the end or a huge count cannot overflow.
  if (s.offset_to_point_data > size || count > (size - s.offset_to_point_data) / length) return {};
  std::vector<PointPart> parts;
  for (uint64_t first = 0; first < count; first += block_points) {
    const uint64_t n = std::min(block_points, count - first);
    parts.push_back(
        PointPart{first, n, s.offset_to_point_data + first * length, n * length, false});
  }
  return parts;
}

// A missing COPC info record gives an empty list. Hierarchy pages are walked depth-first from a
// stack, and each entry is checked before it is used. Child-page entries push their page onto the
// stack, and entries with points become nodes.
Result<std::vector<CopcPart>> Reader::copc_nodes() const {
  const State& s = *state_;
  auto found = copc::find_info(s.header);
  if (!found) return tl::unexpected(std::move(found.error()));
  if (!*found) return std::vector<CopcPart>();
  const copc::Info& info = **found;
  const auto invalid = [](const std::string& what) {
    return fail(fmt::format("invalid COPC hierarchy: {}", what));
  };
  if (!(std::isfinite(info.center_x) && std::isfinite(info.center_y) &&
        std::isfinite(info.center_z) && std::isfinite(info.halfsize) && info.halfsize > 0)) {
    return fail(fmt::format("invalid COPC info record: centre ({}, {}, {}), halfsize {}",
                            info.center_x, info.center_y, info.center_z, info.halfsize));
  }

  // The pages from the root down. Each is read once, and all of them together fit in the file,
  // so a hierarchy that refers to itself or overlaps cannot make the walk run away.
  struct Page {
    uint64_t offset;
    uint64_t size;
  };
  std::vector<Page> pending{{info.root_hier_offset, info.root_hier_size}};
  std::vector<uint64_t> seen_pages;
  const uint64_t file_size = s.file.size();
  uint64_t page_bytes = 0;
  std::vector<copc::Entry> nodes;
  std::vector<uint8_t> bytes;
  while (!pending.empty()) {
    const Page page = pending.back();
    pending.pop_back();
    // A linear search over the pages seen so far; the byte bound below limits how many pages there
    // can be.
    if (std::find(seen_pages.begin(), seen_pages.end(), page.offset) != seen_pages.end()) {
      return invalid(fmt::format("the page at offset {} is referred to twice", page.offset));
    }
    seen_pages.push_back(page.offset);
    // Written so that an offset past the end, or an offset plus size that would overflow, still
    // fails.
    if (page.offset > file_size || page.size > file_size - page.offset) {
      return invalid(fmt::format("the page at offset {} ({} bytes) ends beyond the file ({} bytes)",
                                 page.offset, page.size, file_size));
    }
    // The running total of page sizes may not exceed the file size, which bounds the walk even
    // when pages overlap.
    page_bytes += page.size;
    if (page_bytes > file_size) return invalid("its pages hold more bytes than the file");
    bytes.resize(static_cast<size_t>(page.size));
    if (auto done = s.file.read_at(page.offset, bytes.data(), bytes.size()); !done) {
      return tl::unexpected(std::move(done.error()));
    }
    auto entries = copc::parse_page(bytes, page.offset);
    if (!entries) return tl::unexpected(std::move(entries.error()));
    for (const copc::Entry& e : *entries) {
      const copc::Key& k = e.key;
      // Capping the level at 30 keeps 1 << level within int32. Each coordinate must lie in [0,
      // 2^level); at level 2, for example, x, y and z run from 0 to 3.
      const bool key_ok = k.level >= 0 && k.level <= 30 && k.x >= 0 && k.y >= 0 && k.z >= 0 &&
                          k.x < (int32_t{1} << k.level) && k.y < (int32_t{1} << k.level) &&
                          k.z < (int32_t{1} << k.level);
      const std::string name = fmt::format("{}-{}-{}-{}", k.level, k.x, k.y, k.z);
      if (!key_ok) return invalid(fmt::format("node {} lies outside the octree", name));
      // A point count of -1 marks an entry that points to a child page, and counts below -1 are
      // invalid. Nodes with 0 points are dropped, while nodes with points must have a positive
      // size that lies within the file.
      if (e.point_count == -1) {
        if (e.byte_size < 0) {
          return invalid(fmt::format("the page of node {} has {} bytes", name, e.byte_size));
        }
        pending.push_back(Page{e.offset, static_cast<uint64_t>(e.byte_size)});
      } else if (e.point_count < -1) {
        return invalid(fmt::format("node {} has {} points", name, e.point_count));
      } else if (e.point_count > 0) {
        if (e.byte_size <= 0 || e.offset > file_size ||
            static_cast<uint64_t>(e.byte_size) > file_size - e.offset) {
          return invalid(fmt::format("node {} has {} points in {} bytes at offset {}", name,
                                     e.point_count, e.byte_size, e.offset));
        }
        nodes.push_back(e);
      }
    }
  }

  // In file order; the nodes hold every point of the file, each once.
  std::sort(nodes.begin(), nodes.end(),
            [](const copc::Entry& a, const copc::Entry& b) { return a.offset < b.offset; });
  // The node counts must add up to exactly the header's point count.
  uint64_t total = 0;
  for (const copc::Entry& e : nodes) total += static_cast<uint64_t>(e.point_count);
  if (total != s.header.number_of_points) {
    return invalid(
        fmt::format("its nodes hold {} points, the header {}", total, s.header.number_of_points));
  }
  std::vector<CopcPart> out;
  out.reserve(nodes.size());
  uint64_t first = 0;
  const Transforms& t = s.header.transforms;
  // `first` adds up the counts in file order, so each part starts at the number of points held by
  // the nodes before it.
  for (size_t i = 0; i < nodes.size(); ++i) {
    const copc::Entry& e = nodes[i];
    // Nodes are sorted by offset, so comparing each one with its predecessor's end finds any
    // overlap.
    if (i > 0 && e.offset < nodes[i - 1].offset + static_cast<uint64_t>(nodes[i - 1].byte_size)) {
      return invalid(fmt::format("the chunks of nodes {}-{}-{}-{} and {}-{}-{}-{} overlap",
                                 nodes[i - 1].key.level, nodes[i - 1].key.x, nodes[i - 1].key.y,
                                 nodes[i - 1].key.z, e.key.level, e.key.x, e.key.y, e.key.z));
    }
    // Points on a face of the cube may compute a hair outside it, and a writer may have placed a
    // point by its coordinates before they were put on the grid: one grid step around the cube
    // holds them all.
    copc::Cube cube = copc::node_cube(info, e.key);
    // The absolute value is used because a negative scale would otherwise shrink the cube.
    cube.min_x -= std::fabs(t.x.scale);
    cube.min_y -= std::fabs(t.y.scale);
    cube.min_z -= std::fabs(t.z.scale);
    cube.max_x += std::fabs(t.x.scale);
    cube.max_y += std::fabs(t.y.scale);
    cube.max_z += std::fabs(t.z.scale);
    const auto count = static_cast<uint64_t>(e.point_count);
    out.push_back(CopcPart{
        e.key, cube, PointPart{first, count, e.offset, static_cast<uint64_t>(e.byte_size), false}});
    first += count;
  }
  return out;
}

// Every node must be the chunk at the same index of the chunk table, with the same offset, byte
// size and count. Each node then takes its part from the chunk, including fields that are not
// compared.
Result<std::vector<CopcPart>> Reader::copc_parts() const {
  const State& s = *state_;
  auto nodes = copc_nodes();
  // Errors, and files with no nodes holding points, are returned unchanged.
  if (!nodes || nodes->empty()) return nodes;
  std::vector<PointPart> chunks;
  if (s.decompressor) chunks = s.decompressor->parts(s.header.number_of_points);
  if (chunks.empty()) {
    return fail(
        "COPC nodes cannot be read one by one: the point data has no chunk table that lists "
        "its chunks (a chunk size of 0 makes all points one chunk)");
  }
  if (nodes->size() != chunks.size()) {
    return fail(
        fmt::format("invalid COPC hierarchy: {} nodes hold points, the chunk table lists "
                    "{} chunks",
                    nodes->size(), chunks.size()));
  }
  for (size_t i = 0; i < chunks.size(); ++i) {
    CopcPart& node = (*nodes)[i];
    const PointPart& chunk = chunks[i];
    if (node.part.offset != chunk.offset || node.part.bytes != chunk.bytes ||
        node.part.count != chunk.count) {
      return fail(fmt::format(
          "invalid COPC hierarchy: node {}-{}-{}-{} (offset {}, {} bytes, {} points) is not "
          "chunk {} of the chunk table (offset {}, {} bytes, {} points)",
          node.key.level, node.key.x, node.key.y, node.key.z, node.part.offset, node.part.bytes,
          node.part.count, i, chunk.offset, chunk.bytes, chunk.count));
    }
    node.part = chunk;
  }
  return nodes;
}

// The piece is clipped to the part, and a `first` equal to part.count reads nothing. Both branches
// use positioned reads, so the file position of read_points is not moved. On failure the buffer
// goes back to its old size.
Result<void> Reader::read_part(const PointPart& part, PartScratch& scratch, PointBuffer& out,
                               uint64_t first, uint64_t count) const {
  const State& s = *state_;
  if (first > part.count) return fail("a piece of a part begins beyond the part's points");
  const uint64_t n = std::min(count, part.count - first);
  RecordBytes& raw = out.raw_mut();
  const size_t old_size = raw.size();
  const size_t length = out.record_length();
  raw.resize(old_size + static_cast<size_t>(n) * length);
  uint8_t* dst = raw.data() + old_size;
  auto done = s.decompressor ? s.decompressor->read_part(part, *scratch.state_, first, n, dst)
                             : s.file.read_at(part.offset + first * length, dst,
                                              static_cast<size_t>(n) * length);
  if (!done) raw.resize(old_size);
  return done;
}

// True only for compressed files opened with a decoder whose chunks keep the coordinates in layers
// of their own.
bool Reader::reads_coordinates_first() const {
  return state_->decompressor && state_->decompressor->coordinates_first();
}

// Must come before read_part_kept for the same part and scratch, which reads the part's remaining
// fields.
Result<PartCoordinates> Reader::read_part_coordinates(const PointPart& part, PartScratch& scratch,
                                                      bool with_z) const {
  const State& s = *state_;
  if (!reads_coordinates_first()) return fail("the tile's parts hold no coordinate layers");
  return s.decompressor->read_part_coordinates(part, *scratch.state_, with_z);
}

// The whole part is decoded into the buffer and then compacted in place. For example, keep {1, 0,
// 1, 1} leaves record 0 in place, moves record 2 to slot 1 and record 3 to slot 2, and trims the
// buffer to 3 records.
Result<void> Reader::read_part_kept(const PointPart& part, PartScratch& scratch,
                                    std::span<const uint8_t> keep, PointBuffer& out) const {
  const State& s = *state_;
  if (!reads_coordinates_first()) return fail("the tile's parts hold no coordinate layers");
  if (keep.size() != part.count) return fail("one keep entry per point of the part is needed");
  RecordBytes& raw = out.raw_mut();
  const size_t old_size = raw.size();
  const size_t length = out.record_length();
  raw.resize(old_size + static_cast<size_t>(part.count) * length);
  uint8_t* const first = raw.data() + old_size;
  if (auto done = s.decompressor->read_part_rest(part, *scratch.state_, first); !done) {
    raw.resize(old_size);
    return done;
  }
  // Kept records move towards the front of the part's records; a kept record never overlaps the
  // place it moves to.
  size_t kept = 0;
  for (size_t i = 0; i < keep.size(); ++i) {
    if (keep[i] == 0) continue;
    // Since kept < i, the destination ends at or before the start of the source, so memcpy's
    // ranges are disjoint.
    if (kept != i) std::memcpy(first + kept * length, first + i * length, length);
    ++kept;
  }
  raw.resize(old_size + kept * length);
  return {};
}

// Uncompressed data is read in one call for all remaining points. Compressed data is decoded in
// batches until the header's count is reached, and the first error stops the loop.
Result<PointBuffer> Reader::read_all() {
  State& s = *state_;
  PointBuffer points(s.header.point_format, s.header.transforms);
  const uint64_t left = s.header.number_of_points - s.points_read;
  if (left == 0) return points;
  if (!s.decompressor) {
    auto got = read_points(
        points, static_cast<size_t>(std::min<uint64_t>(left, std::numeric_limits<size_t>::max())));
    if (!got) return tl::unexpected(std::move(got.error()));
    return points;
  }
  // Compressed data may expand far beyond the file size, and a header may claim points the
  // file does not hold: reserve what is plausible (real tiles compress 2-10 times) and grow
  // with the points actually decoded.
  const uint64_t plausible = s.file.size() * 16 / std::max<size_t>(points.record_length(), 1);
  points.reserve(static_cast<size_t>(std::min(left, plausible)));
  while (s.points_read < s.header.number_of_points) {
    auto got = read_points(points, kDecompressBatch);
    if (!got) return tl::unexpected(std::move(got.error()));
  }
  return points;
}

}  // namespace las
