// Building a tile index: list the tiles, read their headers on the oneTBB pool, check that they
// share one CRS, then write every row in one transaction.
#include "index/builder.hpp"

#include <sys/stat.h>

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "index/chunks.hpp"
#include "index/reader.hpp"
#include "las/reader.hpp"

namespace quarrix_core::index::builder {

namespace {

namespace fs = std::filesystem;
using pointcloud::crs::Crs;
using pointcloud::crs::CrsSource;

constexpr std::int32_t kCustomSrsId = 100000;
constexpr std::size_t kExactChunkPoints = std::size_t{1} << 16;

struct Candidate {
  std::string location;  // what the row will hold; also the path the tile is opened by
};

// The build's progress figures, counted by every thread and handed to the observer only on the
// thread that runs the build (the pool's threads merely count).
class ProgressFeed {
 public:
  explicit ProgressFeed(const BuildObserver& observer)
      : observer_(observer ? &observer : nullptr), caller_(std::this_thread::get_id()) {}

  void start(BuildProgress::Stage stage, std::size_t tiles_total) {
    stage_ = stage;
    tiles_total_ = tiles_total;
    tiles_done_.store(0, std::memory_order_relaxed);
    points_read_.store(0, std::memory_order_relaxed);
    report();
  }
  void tile_done() {
    tiles_done_.fetch_add(1, std::memory_order_relaxed);
    report_if_caller();
  }
  void points_read(std::uint64_t count) {
    points_read_.fetch_add(count, std::memory_order_relaxed);
    report_if_caller();
  }
  // Every tile of the stage done (those left out by a cancellation included).
  void finish() {
    tiles_done_.store(tiles_total_, std::memory_order_relaxed);
    report();
  }

 private:
  void report_if_caller() {
    if (std::this_thread::get_id() == caller_) report();
  }
  void report() {
    if (observer_ == nullptr) return;
    (*observer_)(BuildProgress{stage_, tiles_done_.load(std::memory_order_relaxed), tiles_total_,
                               points_read_.load(std::memory_order_relaxed)});
  }

  const BuildObserver* observer_;
  std::thread::id caller_;
  BuildProgress::Stage stage_ = BuildProgress::Stage::Tiles;
  std::size_t tiles_total_ = 0;
  std::atomic<std::size_t> tiles_done_{0};
  std::atomic<std::uint64_t> points_read_{0};
};

// Widens `bounds` to the world coordinates of every point of `points`, computed as the
// extraction computes them before testing a point.
void grow(las::Bounds& bounds, const las::PointBuffer& points) {
  const std::size_t count = points.size();
  for (std::size_t point_index = 0; point_index < count; ++point_index) {
    const las::Xyz p = points.xyz(point_index);
    bounds.grow(p.x, p.y, p.z);
  }
}

// What computing one tile's chunk bounds gave.
struct ChunkOutcome {
  std::optional<chunks::TileChunks> tile;  // the bounds, when every part was decoded
  std::string reason;                      // otherwise why not
  bool failed = false;                     // the tile could not be opened or decoded
};

// What a thread decodes parts with, reused from part to part.
struct PartScratch {
  las::PartScratch part;
  las::RecordBytes records;
};

bool finite_box(const chunks::ChunkBounds& c) {
  return std::isfinite(c.min_x) && std::isfinite(c.min_y) && std::isfinite(c.min_z) &&
         std::isfinite(c.max_x) && std::isfinite(c.max_y) && std::isfinite(c.max_z) &&
         c.min_x <= c.max_x && c.min_y <= c.max_y && c.min_z <= c.max_z;
}

// Whether a tile's parts are read in order (las::Reader::read_points, through a window of the
// file) instead of one by one: one of them has more compressed bytes than `largest_part_bytes`,
// too many to hold at once (see BuildOptions).
bool read_in_order(const std::vector<las::PointPart>& parts, std::uint64_t largest_part_bytes) {
  return std::any_of(parts.begin(), parts.end(),
                     [&](const las::PointPart& part) { return part.bytes > largest_part_bytes; });
}

// The blocks of part `part` of a tile read on its own, with `scratch`: a function that appends
// `count` of its points from its point `first` on to `points`, or gives the error's text.
auto part_blocks(const las::Reader& reader, const las::PointPart& part, las::PartScratch& scratch) {
  return [&reader, &part, &scratch](las::PointBuffer& points, std::uint64_t first,
                                    std::uint64_t count) -> tl::expected<void, std::string> {
    if (auto done = reader.read_part(part, scratch, points, first, count); !done) {
      return tl::unexpected(done.error().message());
    }
    return {};
  };
}

// The same for a tile read in order, part after part: the next `count` points.
auto ordered_blocks(las::Reader& reader) {
  return [&reader](las::PointBuffer& points, std::uint64_t,
                   std::uint64_t count) -> tl::expected<void, std::string> {
    auto got = reader.read_points(points, static_cast<std::size_t>(count));
    if (!got) return tl::unexpected(got.error().message());
    if (*got != count) return tl::unexpected(std::string("the points end before the last part"));
    return {};
  };
}

// Decodes part `p` of a tile block by block with `read_block` into `points` (storage reused:
// memory stays that of a block however large the part) and fills `bounds` with where the part is
// and the box of its points. The error of a part that cannot be read; otherwise why its bounds
// cannot be stored (no finite box), or nullopt.
template <class ReadBlock>
tl::expected<std::optional<std::string>, std::string> read_part_bounds(
    std::size_t p, const las::PointPart& part, const ReadBlock& read_block,
    las::PointBuffer& points, chunks::ChunkBounds& bounds, ProgressFeed& feed) {
  las::Bounds box;
  for (std::uint64_t first = 0;;) {
    points.clear();
    const std::uint64_t count = std::min(chunks::kBlockPoints, part.count - first);
    if (auto done = read_block(points, first, count); !done) {
      return tl::unexpected(std::move(done.error()));
    }
    feed.points_read(points.size());
    grow(box, points);
    first += count;
    if (first >= part.count) break;
  }
  bounds.number = p;
  bounds.first_point = part.first_point;
  bounds.point_count = part.count;
  bounds.byte_offset = part.offset;
  bounds.byte_count = part.bytes;
  bounds.min_x = box.min.x;
  bounds.min_y = box.min.y;
  bounds.min_z = box.min.z;
  bounds.max_x = box.max.x;
  bounds.max_y = box.max.y;
  bounds.max_z = box.max.z;
  if (finite_box(bounds)) return std::nullopt;
  return fmt::format("the points of part {} have no finite box", p);
}

struct Scanned {
  enum class State { Skipped, Unchanged, Read } state = State::Skipped;
  std::string reason;
  writer::TileRow row;
  std::optional<Crs> crs;
  // With --exact and --chunks: the tile's chunk bounds, from the same decode as its extent.
  std::optional<ChunkOutcome> chunks;
};

// A tile whose chunk bounds are wanted.
struct ChunkJob {
  std::string location;
  std::int64_t fid = 0;
  std::optional<ChunkOutcome> ready;  // found while the tile's extent was computed
};

std::string location_of(const fs::path& path, bool relative) {
  if (relative) return path.string();
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  return (ec ? path : absolute).lexically_normal().string();
}

// Every file under `folder`, depth first; unreadable folders and odd entries are reported.
void walk(const fs::path& folder, bool relative, std::vector<Candidate>& found,
          std::vector<SkippedFile>& skipped) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    skipped.push_back({folder.string(), fmt::format("cannot list the folder: {}", ec.message())});
    return;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      skipped.push_back({folder.string(), fmt::format("cannot list the folder: {}", ec.message())});
      return;
    }
    const fs::directory_entry& entry = *it;
    std::error_code status_ec;
    const fs::file_status status = entry.status(status_ec);
    if (status.type() == fs::file_type::directory) {
      // Links to folders are not followed inside a folder: they could loop.
      if (!entry.is_symlink(status_ec)) walk(entry.path(), relative, found, skipped);
    } else {
      found.push_back({location_of(entry.path(), relative)});
    }
  }
}

std::vector<Candidate> list_inputs(const BuildOptions& options, std::vector<SkippedFile>& skipped) {
  std::vector<Candidate> found;
  for (const std::string& input : options.inputs) {
    std::error_code ec;
    const fs::file_status status = fs::status(input, ec);
    if (status.type() == fs::file_type::directory) {
      walk(input, options.relative, found, skipped);
    } else {
      // Missing and odd files are found out, and reported, by the scan.
      found.push_back({location_of(input, options.relative)});
    }
  }
  std::sort(found.begin(), found.end(),
            [](const Candidate& a, const Candidate& b) { return a.location < b.location; });
  found.erase(
      std::unique(found.begin(), found.end(),
                  [](const Candidate& a, const Candidate& b) { return a.location == b.location; }),
      found.end());
  return found;
}

bool finite(const geometry::Rect& r) {
  return std::isfinite(r.min_x) && std::isfinite(r.min_y) && std::isfinite(r.max_x) &&
         std::isfinite(r.max_y);
}

// The extent of the decoded points; the header's bounds for a tile without points.
tl::expected<geometry::Rect, std::string> point_extent(las::Reader& reader, ProgressFeed& feed) {
  const las::Header& header = reader.header();
  las::PointBuffer buffer(header.point_format, header.transforms);
  buffer.reserve(kExactChunkPoints);
  las::Bounds bounds;
  bool any = false;
  while (true) {
    buffer.clear();
    auto count = reader.read_points(buffer, kExactChunkPoints);
    if (!count) return tl::unexpected(count.error().message());
    if (*count == 0) break;
    any = true;
    grow(bounds, buffer);
    feed.points_read(*count);
  }
  if (!any) {
    return geometry::Rect::make(header.bounds.min.x, header.bounds.min.y, header.bounds.max.x,
                                header.bounds.max.y);
  }
  return geometry::Rect{bounds.min.x, bounds.min.y, bounds.max.x, bounds.max.y};
}

// The extent of the decoded points computed part by part, with the tile's chunk bounds from the
// same decode into `chunks` (as compute_chunks finds them). The same doubles as point_extent():
// the smallest and largest coordinates do not depend on the order the points are met in. nullopt,
// nothing decoded, when the tile's parts cannot be read one by one or its identity cannot be
// taken: the points are then read in order, and the chunk bounds left to compute_chunks.
std::optional<tl::expected<geometry::Rect, std::string>> part_extent(
    las::Reader& reader, const std::string& location, std::uint64_t largest_part_bytes,
    std::optional<ChunkOutcome>& chunks, ProgressFeed& feed) {
  const std::vector<las::PointPart> parts = reader.parts(chunks::kBlockPoints);
  if (parts.empty()) return std::nullopt;
  auto identity = chunks::identify(location, reader.header());
  if (!identity) return std::nullopt;
  ChunkOutcome outcome;
  chunks::TileChunks& tile = outcome.tile.emplace();
  tile.identity = *identity;
  tile.chunks.resize(parts.size());
  PartScratch scratch;
  las::PointBuffer points(reader.header().point_format, reader.header().transforms);
  las::Bounds all;
  const bool in_order = read_in_order(parts, largest_part_bytes);
  for (std::size_t p = 0; p < parts.size(); ++p) {
    chunks::ChunkBounds& bounds = tile.chunks[p];
    auto unusable =
        in_order ? read_part_bounds(p, parts[p], ordered_blocks(reader), points, bounds, feed)
                 : read_part_bounds(p, parts[p], part_blocks(reader, parts[p], scratch.part),
                                    points, bounds, feed);
    if (!unusable) return tl::unexpected(std::move(unusable.error()));
    if (*unusable && !outcome.failed) {
      outcome.reason = std::move(**unusable);
      outcome.failed = true;
    }
    // As growing by every point: a part without a finite coordinate changes nothing.
    if (bounds.min_x < all.min.x) all.min.x = bounds.min_x;
    if (bounds.max_x > all.max.x) all.max.x = bounds.max_x;
    if (bounds.min_y < all.min.y) all.min.y = bounds.min_y;
    if (bounds.max_y > all.max.y) all.max.y = bounds.max_y;
  }
  if (outcome.failed) outcome.tile.reset();
  chunks = std::move(outcome);
  return geometry::Rect{all.min.x, all.min.y, all.max.x, all.max.y};
}

Scanned scan(const Candidate& candidate, bool exact, bool with_chunks,
             std::uint64_t largest_part_bytes,
             const std::unordered_map<std::string, writer::StoredTile>& stored,
             ProgressFeed& feed) {
  Scanned out;
  out.row.location = candidate.location;
  struct stat info {};
  if (::stat(candidate.location.c_str(), &info) != 0) {
    out.reason = std::strerror(errno);
    return out;
  }
  if (!S_ISREG(info.st_mode)) {
    out.reason = S_ISDIR(info.st_mode) ? "a folder, not a LAS/LAZ file" : "not a regular file";
    return out;
  }
  out.row.file_size = static_cast<std::uint64_t>(info.st_size);
  out.row.mtime_ns = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 +
                     static_cast<std::int64_t>(info.st_mtim.tv_nsec);
  if (const auto it = stored.find(candidate.location); it != stored.end()) {
    if (it->second.file_size == out.row.file_size && it->second.mtime_ns == out.row.mtime_ns) {
      out.state = Scanned::State::Unchanged;
      return out;
    }
  }
  // Headers only, unless the points are wanted: no point decoder is prepared.
  std::optional<las::Reader> reader;
  std::optional<las::Header> header_only;
  if (exact) {
    auto opened = las::Reader::open(candidate.location);
    if (!opened) {
      out.reason = opened.error().message();
      return out;
    }
    reader.emplace(std::move(*opened));
  } else {
    auto read = las::Reader::read_header(candidate.location);
    if (!read) {
      out.reason = read.error().message();
      return out;
    }
    header_only.emplace(std::move(*read));
  }
  const las::Header& header = reader ? reader->header() : *header_only;
  geometry::Rect extent = geometry::Rect::make(header.bounds.min.x, header.bounds.min.y,
                                               header.bounds.max.x, header.bounds.max.y);
  if (reader) {
    auto by_parts =
        with_chunks ? part_extent(*reader, candidate.location, largest_part_bytes, out.chunks, feed)
                    : std::nullopt;
    auto points = by_parts ? std::move(*by_parts) : point_extent(*reader, feed);
    if (!points) {
      out.reason = std::move(points.error());
      return out;
    }
    extent = *points;
  }
  if (!finite(extent)) {
    out.reason = "its extent is not made of finite numbers";
    return out;
  }
  out.row.extent = extent;
  out.row.point_count = header.number_of_points;
  out.row.point_format = header.point_format.id;
  out.row.las_version = header.version.text();
  out.crs = pointcloud::crs::header_crs(header);
  out.state = Scanned::State::Read;
  return out;
}

// ---------------------------------------------------------------- chunk bounds

// Tiles opened and decoded at once: their parts share the pool, so one large tile keeps every
// core busy, and the open files stay few.
constexpr std::size_t kChunkTilesAtOnce = 32;

bool cancelled(const std::atomic<bool>* cancel) {
  return cancel != nullptr && cancel->load(std::memory_order_relaxed);
}

// Opens and decodes `jobs` on the pool, parts of every tile in parallel. Stops early, with
// outcomes that must not be used, once `cancel` is seen true.
std::vector<ChunkOutcome> compute_chunks(const std::vector<ChunkJob>& jobs,
                                         std::uint64_t largest_part_bytes,
                                         const std::atomic<bool>* cancel, ProgressFeed& feed) {
  feed.start(BuildProgress::Stage::ChunkBounds, jobs.size());
  std::vector<ChunkOutcome> outcomes(jobs.size());
  tbb::enumerable_thread_specific<PartScratch> scratch;
  for (std::size_t group = 0; group < jobs.size() && !cancelled(cancel);
       group += kChunkTilesAtOnce) {
    const std::size_t group_end = std::min(jobs.size(), group + kChunkTilesAtOnce);
    std::vector<std::optional<las::Reader>> readers(group_end - group);
    std::vector<std::vector<las::PointPart>> parts(group_end - group);
    // Per tile of the group: its parts not yet decoded; the last one done finishes the tile.
    std::vector<std::atomic<std::size_t>> parts_left(group_end - group);
    tbb::parallel_for(std::size_t{0}, group_end - group, [&](std::size_t k) {
      const ChunkJob& job = jobs[group + k];
      ChunkOutcome& outcome = outcomes[group + k];
      if (job.ready) {
        outcome = *job.ready;
        if (outcome.tile) outcome.tile->fid = job.fid;
        feed.tile_done();
        return;
      }
      auto opened = las::Reader::open(job.location);
      if (!opened) {
        outcome.reason = opened.error().message();
        outcome.failed = true;
        feed.tile_done();
        return;
      }
      // The identity is taken before the points are read: a file that changes meanwhile never
      // matches it again.
      auto identity = chunks::identify(job.location, opened->header());
      if (!identity) {
        outcome.reason = identity.error().message();
        outcome.failed = true;
        feed.tile_done();
        return;
      }
      parts[k] = opened->parts(chunks::kBlockPoints);
      if (parts[k].empty()) {
        feed.tile_done();
        const las::Header& header = opened->header();
        outcome.reason = header.number_of_points == 0 ? "it holds no points"
                         : header.point_format.compressed
                             ? "its points can only be read in order (no usable chunk table)"
                             : "its points can only be read in order (the file is shorter than "
                               "its records)";
        return;
      }
      chunks::TileChunks& tile = outcome.tile.emplace();
      tile.fid = job.fid;
      tile.identity = *identity;
      tile.chunks.resize(parts[k].size());
      readers[k].emplace(std::move(*opened));
    });

    struct PartRef {
      std::size_t tile;  // in the group
      std::size_t part;  // kAllParts: every part of the tile, read in order
    };
    constexpr std::size_t kAllParts = SIZE_MAX;
    std::vector<PartRef> refs;
    for (std::size_t k = 0; k < parts.size(); ++k) {
      if (!readers[k]) continue;
      if (read_in_order(parts[k], largest_part_bytes)) {
        // One job for all the tile's parts.
        parts_left[k].store(1, std::memory_order_relaxed);
        refs.push_back({k, kAllParts});
        continue;
      }
      parts_left[k].store(parts[k].size(), std::memory_order_relaxed);
      for (std::size_t p = 0; p < parts[k].size(); ++p) refs.push_back({k, p});
    }
    // Per part: why it failed, if it did.
    std::vector<std::optional<std::string>> part_failures(refs.size());
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, refs.size(), 1),
        [&](const tbb::blocked_range<std::size_t>& range) {
          PartScratch& mine = scratch.local();
          for (std::size_t r = range.begin(); r != range.end(); ++r) {
            if (cancelled(cancel)) return;
            const auto [k, which] = refs[r];
            las::Reader& reader = *readers[k];
            std::vector<chunks::ChunkBounds>& bounds = outcomes[group + k].tile->chunks;
            las::PointBuffer points(reader.header().point_format, reader.header().transforms);
            points.raw_mut().swap(mine.records);
            if (which == kAllParts) {
              for (std::size_t p = 0; p < parts[k].size() && !part_failures[r]; ++p) {
                if (cancelled(cancel)) break;
                auto unusable = read_part_bounds(p, parts[k][p], ordered_blocks(reader), points,
                                                 bounds[p], feed);
                part_failures[r] = unusable ? std::move(*unusable) : std::move(unusable.error());
              }
            } else {
              const las::PointPart& part = parts[k][which];
              auto unusable = read_part_bounds(which, part, part_blocks(reader, part, mine.part),
                                               points, bounds[which], feed);
              part_failures[r] = unusable ? std::move(*unusable) : std::move(unusable.error());
            }
            points.raw_mut().swap(mine.records);
            if (parts_left[k].fetch_sub(1, std::memory_order_acq_rel) == 1) feed.tile_done();
          }
        });
    for (std::size_t r = 0; r < refs.size(); ++r) {
      ChunkOutcome& outcome = outcomes[group + refs[r].tile];
      if (part_failures[r] && outcome.tile) {
        outcome.tile.reset();
        outcome.reason = std::move(*part_failures[r]);
        outcome.failed = true;
      }
    }
  }
  if (!cancelled(cancel)) feed.finish();
  return outcomes;
}

// Stores what compute_chunks found and counts it in `report`.
tl::expected<void, std::string> store_chunks(writer::TileIndexWriter& index,
                                             const std::vector<ChunkJob>& jobs,
                                             std::vector<ChunkOutcome> outcomes,
                                             BuildReport& report) {
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    ChunkOutcome& outcome = outcomes[i];
    if (!outcome.tile) {
      report.unchunked.push_back({jobs[i].location, std::move(outcome.reason), outcome.failed});
      continue;
    }
    if (auto done = index.write_chunks(*outcome.tile); !done) {
      return tl::unexpected(done.error().message());
    }
    ++report.chunked_tiles;
    report.chunked_parts += outcome.tile->chunks.size();
  }
  std::sort(report.unchunked.begin(), report.unchunked.end(),
            [](const UnchunkedTile& a, const UnchunkedTile& b) { return a.path < b.path; });
  return {};
}

// The fids among `stored` whose chunk bounds an extraction could use (rows as the reader reads
// them, plausible), ascending: an unchanged tile keeps those and gets new ones otherwise.
tl::expected<std::vector<std::int64_t>, std::string> usable_chunk_fids(
    const std::string& index_path,
    const std::unordered_map<std::string, writer::StoredTile>& stored) {
  std::vector<std::int64_t> fids;
  for (const auto& [location, tile] : stored) fids.push_back(tile.fid);
  auto reader = reader::TileIndexReader::open(index_path);
  if (!reader) return tl::unexpected(reader.error().message());
  auto lookup = reader->read_chunks(fids);
  if (!lookup) return tl::unexpected(lookup.error().message());
  std::vector<std::int64_t> usable;
  for (std::size_t i = 0; i < fids.size(); ++i) {
    if (lookup->tiles[i].tile) usable.push_back(fids[i]);
  }
  std::sort(usable.begin(), usable.end());
  return usable;
}

bool same_crs(const std::optional<Crs>& a, const std::optional<Crs>& b) {
  if (!a || !b) return !a && !b;
  if (a->epsg && b->epsg) return *a->epsg == *b->epsg;
  return a->epsg == b->epsg && a->wkt == b->wkt;
}

// The first quoted text of a WKT: the CRS's name.
std::string wkt_name(const std::string& wkt) {
  const auto open = wkt.find('"');
  if (open == std::string::npos) return "unnamed";
  const auto close = wkt.find('"', open + 1);
  if (close == std::string::npos || close == open + 1) return "unnamed";
  return wkt.substr(open + 1, close - open - 1);
}

std::optional<std::string> srs_text(const std::optional<Crs>& crs) {
  if (!crs) return std::nullopt;
  if (!crs->wkt.empty()) return crs->wkt;
  if (crs->epsg) return fmt::format("EPSG:{}", *crs->epsg);
  return std::nullopt;
}

bool same_spatial_ref(const writer::SpatialRef& a, const writer::SpatialRef& b) {
  if (a.srs_id != b.srs_id) return false;
  return a.srs_id != kCustomSrsId || a.definition == b.definition;
}

std::string trim(std::string text) {
  while (!text.empty() &&
         (std::isspace(static_cast<unsigned char>(text.back())) != 0 || text.back() == '\0')) {
    text.pop_back();
  }
  std::size_t start = 0;
  while (start < text.size() && std::isspace(static_cast<unsigned char>(text[start])) != 0) ++start;
  return text.substr(start);
}

}  // namespace

std::string crs_label(const std::optional<Crs>& crs) {
  if (!crs) return "no CRS";
  if (crs->epsg) return fmt::format("EPSG:{}", *crs->epsg);
  return fmt::format("\"{}\"", wkt_name(crs->wkt));
}

writer::SpatialRef spatial_ref(const std::optional<Crs>& crs) {
  if (!crs || (crs->wkt.empty() && !crs->epsg)) return writer::SpatialRef{};
  writer::SpatialRef ref;
  if (crs->epsg && *crs->epsg <= static_cast<std::uint32_t>(INT32_MAX)) {
    const auto code = static_cast<std::int32_t>(*crs->epsg);
    ref.srs_id = code;
    ref.organization = "EPSG";
    ref.organization_coordsys_id = code;
    ref.name = crs->wkt.empty() ? fmt::format("EPSG:{}", code) : wkt_name(crs->wkt);
    ref.definition = crs->wkt.empty() ? "undefined" : crs->wkt;
    return ref;
  }
  ref.srs_id = kCustomSrsId;
  ref.organization = "NONE";
  ref.organization_coordsys_id = kCustomSrsId;
  ref.name = wkt_name(crs->wkt);
  ref.definition = crs->wkt;
  return ref;
}

tl::expected<Crs, std::string> parse_srs(const std::string& text) {
  if (text.size() > 5 && strncasecmp(text.c_str(), "EPSG:", 5) == 0) {
    const std::string digits = text.substr(5);
    std::uint32_t code = 0;
    bool ok = !digits.empty() && digits.size() <= 9;
    for (const char c : digits) {
      ok = ok && c >= '0' && c <= '9';
      if (ok) code = code * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (!ok || code == 0) return tl::unexpected(fmt::format("'{}' is not an EPSG code", text));
    return Crs{CrsSource::GeoTiff, {}, code};
  }
  std::string wkt;
  std::error_code ec;
  if (fs::is_regular_file(text, ec)) {
    std::ifstream in(text, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    if (!in) return tl::unexpected(fmt::format("cannot read the WKT file {}", text));
    wkt = trim(content.str());
  } else if (text.find('[') != std::string::npos) {
    wkt = trim(text);
  } else {
    return tl::unexpected(
        fmt::format("'{}' is neither EPSG:<code>, a WKT file nor WKT text", text));
  }
  if (wkt.empty() || wkt.find('[') == std::string::npos) {
    return tl::unexpected(fmt::format("{} holds no WKT", text));
  }
  return Crs{CrsSource::OgcWkt, wkt, pointcloud::crs::wkt_epsg(wkt)};
}

tl::expected<BuildReport, BuildError> build_index(const BuildOptions& options) {
  const auto fail_other = [](std::string message) {
    return tl::unexpected(BuildError{BuildError::Kind::Other, std::move(message), {}});
  };
  // An interrupted build leaves the index as it was: the writer rolls back when it goes.
  const auto fail_cancelled = [] {
    return tl::unexpected(
        BuildError{BuildError::Kind::Cancelled, "interrupted, the index is unchanged", {}});
  };
  BuildReport report;
  std::error_code ec;
  const bool exists = fs::symlink_status(options.index_path, ec).type() != fs::file_type::not_found;
  if (options.existing == ExistingIndex::Refuse && exists) {
    return tl::unexpected(BuildError{BuildError::Kind::IndexExists,
                                     fmt::format("the index {} exists already", options.index_path),
                                     {}});
  }

  std::optional<writer::TileIndexWriter> updating;
  std::unordered_map<std::string, writer::StoredTile> stored;
  if (options.existing == ExistingIndex::Update && exists) {
    auto opened = writer::TileIndexWriter::open_existing(options.index_path);
    if (!opened) return fail_other(opened.error().message());
    auto rows = opened->stored_tiles();
    if (!rows) return fail_other(rows.error().message());
    for (auto& row : *rows) stored.emplace(row.location, std::move(row));
    updating.emplace(std::move(*opened));
  }

  const std::vector<Candidate> candidates = list_inputs(options, report.skipped);
  std::vector<Scanned> scanned(candidates.size());
  ProgressFeed feed(options.observer);
  feed.start(BuildProgress::Stage::Tiles, candidates.size());
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, candidates.size()),
                    [&](const tbb::blocked_range<std::size_t>& range) {
                      for (std::size_t i = range.begin(); i != range.end(); ++i) {
                        if (cancelled(options.cancel)) return;
                        scanned[i] = scan(candidates[i], options.exact, options.chunks,
                                          options.largest_part_bytes, stored, feed);
                        feed.tile_done();
                      }
                    });
  if (cancelled(options.cancel)) return fail_cancelled();
  feed.finish();

  // One CRS for every tile read, unless one is imposed.
  std::optional<Crs> crs = options.srs;
  if (!options.srs) {
    const Scanned* first = nullptr;
    for (const Scanned& s : scanned) {
      if (s.state != Scanned::State::Read) continue;
      if (first == nullptr) {
        first = &s;
        crs = s.crs;
      } else if (!same_crs(first->crs, s.crs)) {
        return tl::unexpected(BuildError{
            BuildError::Kind::MixedCrs,
            fmt::format(
                "the tiles have different coordinate reference systems: {} has {}, {} has {}",
                first->row.location, crs_label(first->crs), s.row.location, crs_label(s.crs)),
            {}});
      } else if (crs && crs->wkt.empty() && s.crs && !s.crs->wkt.empty()) {
        crs = s.crs;  // the same system, with its WKT
      }
    }
  }
  const writer::SpatialRef ref = spatial_ref(crs);
  const std::optional<std::string> srs_column = srs_text(crs);
  std::size_t read = 0;
  for (Scanned& s : scanned) {
    if (s.state == Scanned::State::Skipped) report.skipped.push_back({s.row.location, s.reason});
    if (s.state == Scanned::State::Read) {
      s.row.srs = srs_column;
      ++read;
    }
  }
  std::sort(report.skipped.begin(), report.skipped.end(),
            [](const SkippedFile& a, const SkippedFile& b) { return a.path < b.path; });

  if (!updating) {
    if (read == 0)
      return tl::unexpected(BuildError{
          BuildError::Kind::NoTiles, "no readable LAS/LAZ tile among the inputs", report.skipped});
    auto created = writer::TileIndexWriter::create(options.index_path, ref, options.table,
                                                   options.existing != ExistingIndex::Refuse);
    if (!created) return fail_other(created.error().message());
    std::vector<ChunkJob> jobs;
    for (Scanned& s : scanned) {
      if (s.state != Scanned::State::Read) continue;
      auto added = created->add(s.row);
      if (!added) return fail_other(added.error().message());
      ++report.added;
      if (options.chunks) jobs.push_back({s.row.location, *added, std::move(s.chunks)});
    }
    if (options.chunks) {
      if (auto made = created->create_chunk_tables(); !made) {
        return fail_other(made.error().message());
      }
      auto outcomes = compute_chunks(jobs, options.largest_part_bytes, options.cancel, feed);
      if (cancelled(options.cancel)) return fail_cancelled();
      if (auto stored_chunks = store_chunks(*created, jobs, std::move(outcomes), report);
          !stored_chunks) {
        return fail_other(std::move(stored_chunks.error()));
      }
    }
    if (auto done = created->commit(); !done) return fail_other(done.error().message());
    report.srs = ref;
    return report;
  }

  writer::TileIndexWriter& index = *updating;
  if (read > 0 && !same_spatial_ref(ref, index.spatial_ref())) {
    return tl::unexpected(BuildError{
        BuildError::Kind::MixedCrs,
        fmt::format("the tiles' coordinate reference system ({}) differs from the index's ({})",
                    crs_label(crs), index.spatial_ref().name),
        {}});
  }
  std::unordered_map<std::string, bool> listed;
  for (const Candidate& c : candidates) listed.emplace(c.location, true);
  // Unchanged tiles keep their chunk bounds; changed ones lost theirs with their row.
  std::vector<std::int64_t> with_chunks;
  if (options.chunks) {
    auto fids = usable_chunk_fids(options.index_path, stored);
    if (!fids) return fail_other(std::move(fids.error()));
    with_chunks = std::move(*fids);
  }
  std::vector<ChunkJob> jobs;
  for (Scanned& s : scanned) {
    const auto it = stored.find(s.row.location);
    if (s.state == Scanned::State::Unchanged) {
      ++report.unchanged;
      if (options.chunks) {
        if (std::binary_search(with_chunks.begin(), with_chunks.end(), it->second.fid)) {
          ++report.chunks_kept;
        } else {
          jobs.push_back({s.row.location, it->second.fid, std::nullopt});
        }
      }
      continue;
    }
    if (s.state != Scanned::State::Read) continue;
    std::int64_t fid = 0;
    if (it == stored.end()) {
      auto added = index.add(s.row);
      if (!added) return fail_other(added.error().message());
      fid = *added;
      ++report.added;
    } else {
      if (auto done = index.replace(it->second.fid, s.row); !done) {
        return fail_other(done.error().message());
      }
      fid = it->second.fid;
      ++report.updated;
    }
    if (options.chunks) jobs.push_back({s.row.location, fid, std::move(s.chunks)});
  }
  if (options.chunks) {
    if (auto made = index.create_chunk_tables(); !made) return fail_other(made.error().message());
    auto outcomes = compute_chunks(jobs, options.largest_part_bytes, options.cancel, feed);
    if (cancelled(options.cancel)) return fail_cancelled();
    if (auto stored_chunks = store_chunks(index, jobs, std::move(outcomes), report);
        !stored_chunks) {
      return fail_other(std::move(stored_chunks.error()));
    }
  }
  // Rows whose file is gone; rows of tiles not listed this time but still there stay.
  for (const auto& [location, tile] : stored) {
    if (listed.count(location) != 0) continue;
    struct stat info {};
    if (::stat(location.c_str(), &info) != 0 && errno == ENOENT) {
      if (auto done = index.remove(tile.fid); !done) return fail_other(done.error().message());
      ++report.removed;
    }
  }
  if (auto done = index.commit(); !done) return fail_other(done.error().message());
  report.srs = index.spatial_ref();
  return report;
}

}  // namespace quarrix_core::index::builder
