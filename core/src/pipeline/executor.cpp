// The extraction pipeline: index query on the calling thread; the selected tiles cut into parts
// (LAZ chunks, blocks of records) read and filtered on the oneTBB pool and on the calling thread;
// kept points committed tile by tile, in order, to the output on the calling thread.
#include "pipeline/executor.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include <tbb/enumerable_thread_specific.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include "geometry/grid_box.hpp"
#include "index/chunks.hpp"
#include "index/reader.hpp"
#include "index/tile.hpp"
#include "las/point.hpp"
#include "pipeline/hold.hpp"
#include "pipeline/output_check.hpp"
#include "pipeline/part_select.hpp"
#include "pipeline/quote_path.hpp"
#include "pointcloud/reader.hpp"
#include "pointcloud/writer.hpp"

namespace quarrix_core::pipeline::executor {
namespace {

using las::log::Level;

// One record made on a worker, handed over later on the calling thread.
struct PendingRecord {
  Level level;
  std::string message;
};

// Decides which records are made and hands them to the caller's sink or to the logging facade.
// Safe to use from several threads at once (it is only read).
class Records {
 public:
  Records(const RecordSink& sink, bool verbose) : sink_(sink), verbose_(verbose) {}

  // Whether a record of `level` is made at all: checked before any argument is formatted.
  [[nodiscard]] bool wanted(Level level) const {
    if (level == Level::Info && !verbose_) return false;
    return sink_ ? true : las::log::enabled(level);
  }

  // Calling thread: makes the record with make_text() when it is wanted and hands it over.
  template <class MakeText>
  void emit(Level level, MakeText&& make_text) const {
    if (wanted(level)) deliver(level, make_text());
  }

  // Worker: makes the record when it is wanted and keeps it in `out` for later delivery.
  template <class MakeText>
  void keep(std::vector<PendingRecord>& out, Level level, MakeText&& make_text) const {
    if (wanted(level)) out.push_back({level, make_text()});
  }

  void deliver(Level level, std::string_view message) const {
    if (sink_) {
      sink_(level, message);
    } else {
      las::log::write(level, kLogTarget, "{}", message);
    }
  }

 private:
  const RecordSink& sink_;
  bool verbose_;
};

// ---------------------------------------------------------------- streaming

// Records per part of an uncompressed tile: the blocks the index holds bounds of.
constexpr std::uint64_t kBlockPoints = index::chunks::kBlockPoints;
static_assert(kDefaultBlockPoints == kBlockPoints);

// Whether a point of one grid, given by its stored coordinates, lies inside a geometry. A box
// compares the stored integers against its bounds carried onto the grid (the same answers,
// without transforming each point); other geometries test world coordinates.
template <geometry::traits::ExtractGeometry G>
class StoredTest {
 public:
  StoredTest(const G& geometry, const las::Transforms& transforms)
      : geometry_(geometry), transforms_(transforms) {
    if constexpr (std::is_same_v<G, geometry::BoundingBox>) {
      grid_ = geometry::grid_box(geometry, transforms);
    }
  }

  [[nodiscard]] bool operator()(std::int32_t x, std::int32_t y, std::int32_t z) const {
    if constexpr (std::is_same_v<G, geometry::BoundingBox>) {
      if (grid_) return grid_->contains(x, y, z);
    }
    return geometry_.contains_xyz(transforms_.x.direct(x), transforms_.y.direct(y),
                                  transforms_.z.direct(z));
  }

 private:
  const G& geometry_;
  const las::Transforms& transforms_;
  std::optional<geometry::GridBox> grid_;
};

// Keeps in `points` only those that lie inside `geometry`, in order: kept records move towards
// the front and the rest is cut off. Nothing per point is allocated.
template <geometry::traits::ExtractGeometry G>
void keep_inside(const G& geometry, las::PointBuffer& points) {
  const std::size_t count = points.size();
  const std::size_t length = points.record_length();
  las::RecordBytes& raw = points.raw_mut();
  const StoredTest<G> inside(geometry, points.transforms());
  std::size_t kept = 0;
  for (std::size_t point_index = 0; point_index < count; ++point_index) {
    const std::uint8_t* r = raw.data() + point_index * length;
    if (inside(las::load_le<std::int32_t>(r), las::load_le<std::int32_t>(r + 4),
               las::load_le<std::int32_t>(r + 8))) {
      // kept < point_index here, so the two records never overlap.
      if (kept != point_index) {
        std::memcpy(raw.data() + kept * length, raw.data() + point_index * length, length);
      }
      ++kept;
    }
  }
  raw.resize(kept * length);
}

// Marks in `keep` the points of a part, given by their stored coordinates, that lie inside
// `geometry`; returns how many. Without kZ the coordinates hold no z, and the geometry does not
// use it.
template <bool kZ, geometry::traits::ExtractGeometry G>
std::size_t mark_inside(const G& geometry, const las::Transforms& transforms,
                        const las::PartCoordinates& coordinates, std::vector<std::uint8_t>& keep) {
  const std::size_t count = coordinates.x.size();
  keep.resize(count);
  const StoredTest<G> inside(geometry, transforms);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const bool in = inside(coordinates.x[i], coordinates.y[i], kZ ? coordinates.z[i] : 0);
    keep[i] = in ? 1 : 0;
    kept += in ? 1 : 0;
  }
  return kept;
}

// The folder of the output, where a tile's held points may wait in a temporary file.
std::string output_folder(const std::string& output_path) {
  const std::filesystem::path parent = std::filesystem::path(output_path).parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

// What a thread reads parts with: the codec's scratch and storage for the next part's records.
struct ReadScratch {
  las::PartScratch part;
  las::RecordBytes records;        // empty; its capacity serves the next part
  std::vector<std::uint8_t> keep;  // which points of a part read coordinates first are kept
};

// An empty buffer of `header`'s layout on the storage of the thread's scratch, or of the pool when
// the scratch has none.
las::PointBuffer records_buffer(const las::Header& header, ReadScratch& scratch,
                                hold::RecordPool& pool) {
  las::PointBuffer points(header.point_format, header.transforms);
  points.raw_mut() = scratch.records.capacity() != 0 ? std::move(scratch.records) : pool.take();
  points.raw_mut().clear();
  scratch.records = las::RecordBytes();
  return points;
}

// `points`, holding only the kept points of a part now, as they will wait for the output: their
// own buffer when they fill at least half of its storage; otherwise a copy in storage of their
// size, and the buffer's storage goes back to the thread's scratch. Held storage is never more
// than twice what it holds.
las::PointBuffer settle(las::PointBuffer&& points, ReadScratch& scratch) {
  las::RecordBytes& raw = points.raw_mut();
  if (raw.size() * 2 >= raw.capacity()) return std::move(points);
  las::PointBuffer kept(points.format(), points.transforms());
  kept.raw_mut().assign(raw.begin(), raw.end());
  scratch.records = std::move(raw);
  scratch.records.clear();
  return kept;
}

// Gives the storage of `points` back to the thread's scratch, or to the pool when the scratch
// has its own.
void release(las::PointBuffer&& points, ReadScratch& scratch, hold::RecordPool& pool) {
  las::RecordBytes& raw = points.raw_mut();
  if (scratch.records.capacity() == 0) {
    scratch.records = std::move(raw);
    scratch.records.clear();
  } else {
    pool.give(std::move(raw));
  }
}

// The state of one tile that its jobs share.
struct TileShared {
  std::shared_ptr<pointcloud::reader::PointCloudReader> reader;
  // Set when only the parts that meet the geometry are read: every point of the tile, which the
  // tile counts as read.
  std::optional<std::uint64_t> points_total;
  // The first part of the tile known to fail: later parts need not be read.
  std::atomic<std::size_t> first_failed{std::numeric_limits<std::size_t>::max()};
};

// One unit of work: a part of a tile, or a whole tile read in order. Run by exactly one thread
// (a pool worker or the calling thread, whichever claims it); its results are read by the calling
// thread once `done` is seen.
struct Job {
  std::size_t tile = 0;
  std::shared_ptr<TileShared> shared;
  std::optional<las::PointPart> part;  // nullopt: the whole tile, read in order
  std::size_t part_index = 0;
  bool last = false;                        // the tile's last job
  std::optional<std::string> open_failure;  // the tile could not be opened: the error's text
  bool nothing_to_read = false;             // no part of the tile meets the geometry

  std::uint64_t points_read = 0;
  las::PointBuffer kept;  // a part's kept points
  // The kept points of a whole tile, or of a large part, block by block, bounded in memory like
  // the committing hold.
  std::unique_ptr<hold::TileHold> tile_kept;
  std::optional<std::string> read_failure;  // the error's text
  std::exception_ptr fault;
  bool abandoned = false;  // not read, or not to its end: the extraction was stopping

  std::atomic<bool> claimed{false};
  std::atomic<bool> done{false};
};

// Reads a job block by block (a large part, or a tile read in order) with `read_block`, which
// appends the next block's points and says how many (0 at the end); the kept points gather in
// the job's hold. Checks `stopping` before each block, and abandons the job when it says so.
template <geometry::traits::ExtractGeometry G, class Stopping, class ReadBlock>
void read_blocks(const G& geometry, const las::Header& header, Job& job, ReadScratch& scratch,
                 hold::RecordPool& pool, const Stopping& stopping, const ReadBlock& read_block) {
  for (;;) {
    if (stopping()) {
      job.abandoned = true;
      job.tile_kept->clear();
      return;
    }
    las::PointBuffer points = records_buffer(header, scratch, pool);
    const error::Result<std::size_t> got = read_block(points);
    if (!got || *got == 0) release(std::move(points), scratch, pool);
    if (!got) {
      job.read_failure = got.error().message();
      job.tile_kept->clear();
      return;
    }
    if (*got == 0) return;
    job.points_read += *got;
    keep_inside(geometry, points);
    job.tile_kept->add(settle(std::move(points), scratch));
  }
}

// Points per block of a job read block by block; 0 is taken for 1. A large part
// (RunControl::large_part_points) is decoded block by block by its job, its kept points gathered
// in a hold of the job's own, as a tile read in order is. A large part of more bytes
// (RunControl::largest_part_bytes) is no unit of work: its job would hold all its compressed
// bytes (one chunk of a huge tile, as LASzip compressor 1's single stream). Its tile is read in
// order, through the codec's window, block by block.
std::uint64_t block_points(const RunControl& control) {
  return std::max<std::uint64_t>(control.block_points, 1);
}

// Reads a job: a part at once, or a large part or a whole tile block by block (read_blocks).
template <geometry::traits::ExtractGeometry G, class Stopping>
void read_job(const G& geometry, const RunControl& control, Job& job, ReadScratch& scratch,
              hold::RecordPool& pool, const Stopping& stopping) {
  pointcloud::reader::PointCloudReader& reader = *job.shared->reader;
  const las::Header& header = reader.header();
  if (job.part && job.tile_kept) {
    // A large part, in blocks.
    const las::PointPart& part = *job.part;
    std::uint64_t first = 0;
    read_blocks(geometry, header, job, scratch, pool, stopping,
                [&](las::PointBuffer& points) -> error::Result<std::size_t> {
                  const std::uint64_t n = std::min(block_points(control), part.count - first);
                  if (n == 0) return 0;
                  if (auto done = reader.read_part(part, scratch.part, points, first, n); !done) {
                    return tl::unexpected(std::move(done.error()));
                  }
                  first += n;
                  return static_cast<std::size_t>(n);
                });
    return;
  }
  if (job.part && control.coordinates_first && reader.reads_coordinates_first()) {
    // Layered chunks: the coordinates first (z only when the geometry uses it); the other fields
    // only when a point is kept.
    const bool with_z = geometry.uses_z();
    auto coordinates = reader.read_part_coordinates(*job.part, scratch.part, with_z);
    if (!coordinates) {
      job.read_failure = coordinates.error().message();
      return;
    }
    job.points_read = job.part->count;
    const std::size_t kept =
        with_z ? mark_inside<true>(geometry, header.transforms, *coordinates, scratch.keep)
               : mark_inside<false>(geometry, header.transforms, *coordinates, scratch.keep);
    if (kept == 0) return;
    las::PointBuffer points = records_buffer(header, scratch, pool);
    if (auto done = reader.read_part_kept(*job.part, scratch.part, scratch.keep, points); !done) {
      job.read_failure = done.error().message();
      release(std::move(points), scratch, pool);
      return;
    }
    job.kept = settle(std::move(points), scratch);
    return;
  }
  if (job.part) {
    las::PointBuffer points = records_buffer(header, scratch, pool);
    if (auto done = reader.read_part(*job.part, scratch.part, points); !done) {
      job.read_failure = done.error().message();
      release(std::move(points), scratch, pool);
      return;
    }
    job.points_read = job.part->count;
    keep_inside(geometry, points);
    job.kept = settle(std::move(points), scratch);
    return;
  }
  // The whole tile in order, in blocks.
  read_blocks(geometry, header, job, scratch, pool, stopping, [&](las::PointBuffer& points) {
    return reader.read_points(points, block_points(control));
  });
}

// The chunk bounds the index holds for the selected tiles: `present` is false when the index has
// none (every tile is then read whole, as without chunk tables); otherwise one entry per selected
// tile, in the tile list's order.
struct IndexBounds {
  bool present = false;
  std::vector<index::chunks::StoredBounds> tiles;
};

IndexBounds load_index_bounds(const index::reader::TileIndexReader& index,
                              std::span<const index::tile::TileInfo> tiles,
                              const Records& records) {
  std::vector<std::int64_t> fids;
  fids.reserve(tiles.size());
  for (const index::tile::TileInfo& t : tiles) {
    if (t.fid) fids.push_back(*t.fid);
  }
  auto lookup = index.read_chunks(fids);
  if (!lookup) {
    // Bounds that cannot be read only cost speed: the tiles are read whole.
    records.emit(Level::Warn, [&] {
      return fmt::format("Chunk bounds could not be read, the tiles are read whole: {}",
                         lookup.error().message());
    });
    return {};
  }
  IndexBounds bounds;
  if (!lookup->present) return bounds;
  bounds.present = true;
  bounds.tiles.resize(tiles.size());
  std::size_t next = 0;
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    if (tiles[i].fid) bounds.tiles[i] = std::move(lookup->tiles[next++]);
  }
  return bounds;
}

// A COPC tile's hierarchy gives each of its chunks a cube: only the chunks whose cube meets the
// geometry are read, whatever the index holds. nullopt for any other tile, and for a COPC tile
// whose hierarchy cannot be used (an info record says why; the index's chunk bounds, if any,
// are tried next, else the tile is read whole).
template <geometry::traits::ExtractGeometry G>
std::optional<std::vector<las::PointPart>> copc_parts_to_read(
    const G& geometry, const index::tile::TileInfo& tile,
    const pointcloud::reader::PointCloudReader& reader, const Records& records,
    std::vector<PendingRecord>& out) {
  auto nodes = reader.copc_parts();
  if (!nodes) {
    records.keep(out, Level::Info, [&] {
      return fmt::format("The COPC hierarchy of {} cannot be used ({})", quote_path(tile.path),
                         nodes.error().message());
    });
    return std::nullopt;
  }
  if (nodes->empty()) return std::nullopt;
  const std::vector<part_select::BoxedPart> boxed = part_select::copc_boxed(*nodes);
  return part_select::parts_meeting(geometry, std::span<const part_select::BoxedPart>(boxed));
}

// The parts of a tile to read when its stored bounds can be trusted (see
// part_select::trusted_parts); otherwise nothing, with the info record that says why, kept with
// the tile's records.
template <geometry::traits::ExtractGeometry G>
std::optional<std::vector<las::PointPart>> parts_to_read(
    const G& geometry, const index::chunks::StoredBounds& stored, const index::tile::TileInfo& tile,
    const pointcloud::reader::PointCloudReader& reader, std::span<const las::PointPart> parts,
    const Records& records, std::vector<PendingRecord>& out) {
  if (!stored.tile) {
    records.keep(out, Level::Info, [&] {
      if (!stored.unusable.empty()) {
        return fmt::format("Chunk bounds of {} cannot be used ({}): the tile is read whole",
                           quote_path(tile.path), stored.unusable);
      }
      return fmt::format("No chunk bounds for {}: the tile is read whole", quote_path(tile.path));
    });
    return std::nullopt;
  }
  std::optional<std::vector<part_select::BoxedPart>> boxed;
  if (auto identity = index::chunks::identify(tile.path, reader.header())) {
    boxed = part_select::trusted_parts(*stored.tile, *identity, parts);
  }
  if (!boxed) {
    records.keep(out, Level::Info, [&] {
      return fmt::format("Chunk bounds of {} are stale: the tile is read whole",
                         quote_path(tile.path));
    });
    return std::nullopt;
  }
  return part_select::parts_meeting(geometry, std::span<const part_select::BoxedPart>(*boxed));
}

}  // namespace

std::uint64_t ExtractionStats::seconds() const {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(elapsed_time).count());
}

std::uint32_t ExtractionStats::subsec_nanos() const {
  return static_cast<std::uint32_t>((elapsed_time % std::chrono::seconds(1)).count());
}

ExtractionPipeline::ExtractionPipeline(std::string index_path, std::string output_path,
                                       bool verbose, RecordSink records)
    : index_path_(std::move(index_path)),
      output_path_(std::move(output_path)),
      verbose_(verbose),
      records_(std::move(records)) {}

ExtractionPipeline ExtractionPipeline::make(std::string index_path, std::string output_path,
                                            bool verbose, RecordSink records) {
  return ExtractionPipeline(std::move(index_path), std::move(output_path), verbose,
                            std::move(records));
}

template <geometry::traits::ExtractGeometry G>
error::Result<ExtractionStats> ExtractionPipeline::execute(const G& geometry,
                                                           const RunControl& control) const {
  const auto start = std::chrono::steady_clock::now();
  const Records records(records_, verbose_);
  const auto cancelled = [&control] { return control.cancel != nullptr && control.cancel->load(); };
  Progress progress;
  const auto observe = [&control, &progress] {
    if (control.observer) control.observer(progress);
  };

  records.emit(Level::Info,
               [&] { return fmt::format("Opening tile index: {}", quote_path(index_path_)); });
  auto index = index::reader::TileIndexReader::open(index_path_);
  if (!index) return tl::unexpected(std::move(index.error()));
  auto tiles = index->read_tiles(std::nullopt, geometry);
  if (!tiles) return tl::unexpected(std::move(tiles.error()));
  records.emit(Level::Info,
               [&] { return fmt::format("Found {} intersecting tiles", tiles->size()); });
  if (auto distinct = check_output_is_not_an_input(output_path_, index->file_path(), *tiles);
      !distinct) {
    return tl::unexpected(std::move(distinct.error()));
  }
  progress.tiles_total = tiles->size();
  const IndexBounds index_bounds = load_index_bounds(*index, *tiles, records);
  observe();

  // The output copies the first selected tile's header, whether or not that tile is read: it is
  // read before the tiles are; when that fails, the extraction fails once a point is kept.
  auto first_tile = pointcloud::reader::PointCloudReader::open(tiles->front().path);
  std::optional<las::Header> output_header;
  std::optional<error::TileIndexError> header_failure;
  if (!first_tile) {
    header_failure = first_tile.error();
  } else if (auto header = pointcloud::writer::derive_output_header(first_tile->header()); header) {
    output_header = std::move(*header);
  } else {
    header_failure = std::move(header.error());
  }

  // Jobs are made on this thread in file order (tiles opened as they come), run on the pool or
  // here, and committed here in the same order: a tile's kept points go to the output once the
  // whole tile is read. At most `window` jobs are under way.
  const auto concurrency =
      static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
  const std::size_t window = 2 * concurrency + 2;
  tbb::enumerable_thread_specific<ReadScratch> scratches;
  // Storage of kept points: back here once written or dropped, for the parts read next. It keeps
  // as much as the holds may keep in memory, so that the storage of a tile's held points serves
  // the parts of the tiles after it instead of going back to the system and being asked for anew.
  hold::RecordPool record_pool(concurrency, control.hold_bytes);
  std::atomic<bool> stopping{false};
  tbb::task_group group;
  const auto run = [&](Job& job) {
    if (job.claimed.exchange(true)) return;
    try {
      job.abandoned = stopping.load() || cancelled();
      const bool skip = job.abandoned || job.part_index > job.shared->first_failed.load();
      if (!skip && !job.open_failure) {
        read_job(geometry, control, job, scratches.local(), record_pool,
                 [&] { return stopping.load() || cancelled(); });
        if (job.read_failure) {
          std::size_t seen = job.shared->first_failed.load();
          while (job.part_index < seen &&
                 !job.shared->first_failed.compare_exchange_weak(seen, job.part_index)) {
          }
        }
      }
    } catch (...) {
      job.fault = std::current_exception();
    }
    job.done.store(true, std::memory_order_release);
  };

  // Kept points in memory, for every tile under way together.
  hold::MemoryBudget hold_budget(control.hold_bytes);
  // None for the large parts under way: their kept points wait in their holds' files until they
  // are committed, and are then copied into the tile's hold, which has the bound above. (Their
  // storage goes back to the pool block by block, for the next block to read into.)
  hold::MemoryBudget large_part_budget(0);
  const std::string hold_folder = output_folder(output_path_);
  std::deque<std::shared_ptr<Job>> jobs;
  // Making jobs: the tile being cut into jobs, its parts and the next one.
  std::size_t next_tile = 0;
  std::shared_ptr<TileShared> cutting;
  std::vector<las::PointPart> parts;
  std::size_t next_part = 0;
  std::vector<std::vector<PendingRecord>> tile_records(tiles->size());
  const auto make_job = [&]() -> std::shared_ptr<Job> {
    auto job = std::make_shared<Job>();
    if (!cutting) {
      if (next_tile == tiles->size()) return nullptr;
      const index::tile::TileInfo& tile = (*tiles)[next_tile];
      records.keep(tile_records[next_tile], Level::Info,
                   [&] { return fmt::format("Processing tile: {}", quote_path(tile.path)); });
      auto reader = next_tile == 0 && first_tile
                        ? std::move(first_tile)
                        : pointcloud::reader::PointCloudReader::open(tile.path);
      cutting = std::make_shared<TileShared>();
      if (!reader) {
        job->open_failure = reader.error().message();
      } else {
        cutting->reader =
            std::make_shared<pointcloud::reader::PointCloudReader>(std::move(*reader));
        parts = cutting->reader->parts(kBlockPoints);
        next_part = 0;
        auto chosen =
            copc_parts_to_read(geometry, tile, *cutting->reader, records, tile_records[next_tile]);
        if (!chosen && index_bounds.present) {
          chosen = parts_to_read(geometry, index_bounds.tiles[next_tile], tile, *cutting->reader,
                                 parts, records, tile_records[next_tile]);
        }
        if (chosen) {
          cutting->points_total = cutting->reader->header().number_of_points;
          parts = std::move(*chosen);
        }
        if (std::any_of(parts.begin(), parts.end(), [&](const las::PointPart& part) {
              return part.count > control.large_part_points &&
                     part.bytes > control.largest_part_bytes;
            })) {
          cutting->points_total.reset();
          parts.clear();
        }
      }
    }
    job->tile = next_tile;
    job->shared = cutting;
    job->nothing_to_read = !job->open_failure && cutting->points_total && parts.empty();
    if (!job->open_failure && !parts.empty()) {
      job->part = parts[next_part];
      job->part_index = next_part++;
      if (job->part->count > control.large_part_points) {
        job->tile_kept =
            std::make_unique<hold::TileHold>(hold_folder, large_part_budget, &record_pool);
      }
    } else if (!job->open_failure && !job->nothing_to_read) {
      job->tile_kept = std::make_unique<hold::TileHold>(hold_folder, hold_budget, &record_pool);
    }
    job->last = job->open_failure || parts.empty() || next_part == parts.size();
    if (job->last) {
      cutting.reset();
      parts.clear();
      ++next_tile;
    }
    return job;
  };

  // Committing: the tile whose jobs come next, and what it has given so far.
  hold::TileHold held(hold_folder, hold_budget, &record_pool);
  std::uint64_t tile_points_read = 0;
  std::optional<std::string> tile_failure;
  // An output that can take points back (uncompressed, a regular file) gets a tile's kept points
  // part by part, as they come, instead of once the whole tile is read: how it stood before the
  // tile's first points went there, and how many of the tile's points it has.
  std::optional<las::Writer::Mark> tile_mark;
  std::uint64_t tile_streamed = 0;
  std::uint64_t points_read = 0;
  std::uint64_t points_written = 0;
  std::optional<pointcloud::writer::PointCloudWriter> writer;
  // Why the output could not be made (no header, or the file could not be created), once that
  // was tried.
  std::optional<error::TileIndexError> create_failure;
  bool create_tried = false;
  // The output could not be made for a tile's kept points: the tiles are still read and counted,
  // and the extraction fails at the end with this error.
  std::optional<error::TileIndexError> no_output;
  // Writing failed: the work stops, and the extraction fails with this error.
  std::optional<error::TileIndexError> failure;
  std::exception_ptr fault;
  bool was_cancelled = false;

  // Makes the output when the first kept point reaches it; tried once.
  const auto open_output = [&]() -> bool {
    if (!writer && !create_tried) {
      create_tried = true;
      if (header_failure) {
        create_failure = *header_failure;
      } else if (auto created =
                     pointcloud::writer::PointCloudWriter::create(output_path_, *output_header);
                 !created) {
        create_failure = std::move(created.error());
      } else {
        writer.emplace(std::move(*created));
      }
    }
    return writer.has_value();
  };

  const auto write_held = [&](hold::TileHold& kept) {
    if (!open_output()) {
      no_output = *create_failure;
      return;
    }
    auto written = kept.drain(
        [&](std::span<const las::PointBuffer> batches) { return writer->write_points(batches); });
    if (!written) {
      failure = std::move(written.error());
      return;
    }
    progress.bytes_written = writer->bytes_written();
    observe();
  };

  // A part's kept points go to the output when it can take them back should a later part of the
  // tile fail (and nothing of the tile is held), else they are held until the whole tile is read.
  // Writes `kept` to the output when it goes there.
  const auto streamed = [&](const las::PointBuffer& kept) -> bool {
    if (held.points() != 0 || !open_output() || !writer->can_rewind()) return false;
    if (!tile_mark) tile_mark = writer->mark();
    tile_streamed += kept.size();
    if (auto written = writer->write_points(std::span<const las::PointBuffer>(&kept, 1));
        !written) {
      failure = std::move(written.error());
    }
    return true;
  };
  const auto pass_on = [&](las::PointBuffer& kept) {
    if (kept.empty() || streamed(kept)) return;
    held.add(std::move(kept));
  };

  // A large part's kept points, from the job's hold, batch by batch. They are copied: a hold
  // that is full takes them straight into its file, and their storage is not given to the
  // record pool in a burst.
  const auto pass_on_held = [&](hold::TileHold& part_kept) {
    auto passed =
        part_kept.drain([&](std::span<const las::PointBuffer> batches) -> error::Result<void> {
          for (const las::PointBuffer& batch : batches) {
            if (!batch.empty() && !streamed(batch)) held.add_copy(batch);
            if (failure) return tl::unexpected(*failure);
          }
          return {};
        });
    if (!passed && !failure) failure = std::move(passed.error());
    part_kept.clear();
  };

  const auto commit = [&](Job& job) {
    const index::tile::TileInfo& tile = (*tiles)[job.tile];
    std::vector<PendingRecord>& own = tile_records[job.tile];
    // A tile read whole in one job brings its own hold.
    hold::TileHold& tile_held = job.tile_kept && !job.part ? *job.tile_kept : held;
    if (job.open_failure) {
      records.keep(own, Level::Warn, [&] {
        return fmt::format("Failed to open {}: {}", quote_path(tile.path), *job.open_failure);
      });
    } else if (!tile_failure && !job.nothing_to_read) {
      if (job.read_failure) {
        tile_failure = std::move(job.read_failure);
        tile_held.clear();
        if (tile_mark) {
          // The tile gives nothing: its points already in the output are taken back.
          if (auto back = writer->rewind(*tile_mark); !back) failure = std::move(back.error());
          tile_mark.reset();
          tile_streamed = 0;
        }
      } else {
        tile_points_read += job.points_read;
        if (!job.part) {
          // A tile read whole: its hold is written once the tile is done, below.
        } else if (job.tile_kept) {
          pass_on_held(*job.tile_kept);
        } else {
          pass_on(job.kept);
        }
      }
    }
    record_pool.give(std::move(job.kept.raw_mut()));
    if (failure && !job.last) {
      // Writing failed within the tile: its records so far still reach the caller.
      for (const PendingRecord& record : own) records.deliver(record.level, record.message);
      own = {};
      return;
    }
    if (!job.last) return;
    const std::uint64_t tile_kept = tile_held.points() + tile_streamed;
    if (!job.open_failure) {
      // A tile read in part counts every point it holds, as a full read would.
      if (job.shared->points_total) tile_points_read = *job.shared->points_total;
      if (tile_failure) {
        records.keep(own, Level::Warn, [&] {
          return fmt::format("Failed to read points from {}: {}", quote_path(tile.path),
                             *tile_failure);
        });
      } else {
        records.keep(own, Level::Info, [&] {
          return fmt::format("Tile {}: {} -> {} points", quote_path(tile.path), tile_points_read,
                             tile_kept);
        });
        points_read += tile_points_read;
        points_written += tile_kept;
        progress.points_read += tile_points_read;
        progress.points_kept += tile_kept;
      }
    }
    for (const PendingRecord& record : own) records.deliver(record.level, record.message);
    own = {};
    ++progress.tiles_done;
    // The output's length counts once a tile has given points: an output whose points were all
    // taken back is never put in place.
    if (writer && points_written != 0) progress.bytes_written = writer->bytes_written();
    observe();
    if (tile_held.points() != 0 && !failure) write_held(tile_held);
    tile_held.clear();
    tile_points_read = 0;
    tile_failure.reset();
    tile_mark.reset();
    tile_streamed = 0;
  };

  try {
    for (;;) {
      if (cancelled()) {
        was_cancelled = true;
        break;
      }
      while (jobs.size() < window) {
        auto job = make_job();
        if (!job) break;
        jobs.push_back(job);
        if (job->open_failure || job->nothing_to_read) {
          job->claimed = true;
          job->done = true;
        } else {
          group.run([job, &run] { run(*job); });
        }
      }
      if (jobs.empty()) break;
      Job& front = *jobs.front();
      if (!front.done.load(std::memory_order_acquire)) {
        // Help with the earliest job nobody has taken. When every one is taken, the jobs under way
        // run on the pool: wait for them, taking on meanwhile whatever else the pool has (the
        // output's chunks to compress).
        const auto untaken = std::find_if(jobs.begin(), jobs.end(),
                                          [](const auto& j) { return !j->claimed.load(); });
        if (untaken != jobs.end()) {
          run(**untaken);
        } else {
          group.wait();
        }
        continue;
      }
      if (front.fault) {
        fault = front.fault;
        break;
      }
      if (front.abandoned) {
        // Only cancellation abandons a job while jobs are still committed.
        was_cancelled = true;
        break;
      }
      commit(front);
      jobs.pop_front();
      if (failure) break;
    }
  } catch (...) {
    // The observer or the record sink threw.
    fault = std::current_exception();
  }
  stopping = true;
  group.wait();
  if (fault) {
    if (writer) writer->discard();
    std::rethrow_exception(fault);
  }
  if (was_cancelled) {
    if (writer) writer->discard();
    return error::fail(error::TileIndexError::cancelled());
  }
  // A failed write: the writer, dropped, finalises the file with the points before the failure
  // and puts it in place (unless the failure damaged it).
  if (failure) return tl::unexpected(std::move(*failure));

  records.emit(Level::Info, [&] {
    return fmt::format("Total: read {} points, writing {} points", points_read, points_written);
  });
  if (no_output) return tl::unexpected(std::move(*no_output));
  if (points_written == 0) {
    // Points of a tile that failed later may have reached the output: it is given up.
    if (writer) writer->discard();
    records.emit(Level::Warn, [] { return std::string("No points to write!"); });
  } else {
    if (cancelled()) {
      writer->discard();
      return error::fail(error::TileIndexError::cancelled());
    }
    if (auto closed = writer->close(); !closed) return tl::unexpected(std::move(closed.error()));
    progress.bytes_written = writer->bytes_written();
    records.emit(Level::Info,
                 [&] { return fmt::format("Wrote output to: {}", quote_path(output_path_)); });
  }

  ExtractionStats stats;
  stats.tiles_processed = tiles->size();
  stats.points_read = points_read;
  stats.points_written = points_written;
  stats.elapsed_time = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now() - start);
  observe();
  return stats;
}

template error::Result<ExtractionStats> ExtractionPipeline::execute(const geometry::BoundingBox&,
                                                                    const RunControl&) const;
template error::Result<ExtractionStats> ExtractionPipeline::execute(
    const geometry::cylinder::VerticalCylinder&, const RunControl&) const;
template error::Result<ExtractionStats> ExtractionPipeline::execute(
    const geometry::frustum::Frustum&, const RunControl&) const;

}  // namespace quarrix_core::pipeline::executor
