// The extraction pipeline: index query on the calling thread, one task per tile on the oneTBB
// pool and on the calling thread, output written on the calling thread. The only file of the
// project that sees oneTBB.
#include "pipeline/executor.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include "index/reader.hpp"
#include "index/tile.hpp"
#include "las/point.hpp"
#include "pipeline/output_check.hpp"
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

// What one tile contributes when it was read: its point count before filtering and its kept
// points, as raw records in the tile's own layout.
struct TileResult {
  std::uint64_t points_read = 0;
  las::PointBuffer kept;
};

// One tile's slot, written by its own task only, read by the calling thread once the task has
// been reported as ended.
struct TileSlot {
  std::optional<TileResult> result;
  std::vector<PendingRecord> records;
  bool ended = false;
};

// Keeps the points of `points` that lie inside `geometry`, in order. Kept records are moved
// towards the front of the tile's own record storage, which is then cut to the kept length; its
// capacity is given back when it would be more than twice that. So the kept points of a tile cost
// at most about two record sizes each, and nothing is allocated per point.
template <geometry::traits::ExtractGeometry G>
las::PointBuffer filter_points(const G& geometry, las::PointBuffer points) {
  const std::size_t count = points.size();
  const std::size_t length = points.record_length();
  las::RecordBytes& raw = points.raw_mut();
  std::size_t kept = 0;
  for (std::size_t point_index = 0; point_index < count; ++point_index) {
    const las::Xyz p = points.xyz(point_index);
    if (geometry.contains_xyz(p.x, p.y, p.z)) {
      // kept < point_index here, so the two records never overlap.
      if (kept != point_index) {
        std::memcpy(raw.data() + kept * length, raw.data() + point_index * length, length);
      }
      ++kept;
    }
  }
  raw.resize(kept * length);
  if (raw.capacity() / 2 > raw.size()) raw.shrink_to_fit();
  return points;
}

// The per-tile task: open, read, filter, keeping the tile's records in `records_out`. A tile
// that cannot be opened or read gives a warning record and no result.
template <geometry::traits::ExtractGeometry G>
std::optional<TileResult> process_tile(const G& geometry, const index::tile::TileInfo& tile,
                                       const Records& records,
                                       std::vector<PendingRecord>& records_out) {
  records.keep(records_out, Level::Info,
               [&] { return fmt::format("Processing tile: {}", quote_path(tile.path)); });
  auto reader = pointcloud::reader::PointCloudReader::open(tile.path);
  if (!reader) {
    records.keep(records_out, Level::Warn, [&] {
      return fmt::format("Failed to open {}: {}", quote_path(tile.path), reader.error().message());
    });
    return std::nullopt;
  }
  auto points = reader->points();
  if (!points) {
    records.keep(records_out, Level::Warn, [&] {
      return fmt::format("Failed to read points from {}: {}", quote_path(tile.path),
                         points.error().message());
    });
    return std::nullopt;
  }
  TileResult result;
  result.points_read = points->size();
  result.kept = filter_points(geometry, std::move(*points));
  records.keep(records_out, Level::Info, [&] {
    return fmt::format("Tile {}: {} -> {} points", quote_path(tile.path), result.points_read,
                       result.kept.size());
  });
  return result;
}

// The indices of one parallel phase and what became of them, shared by the calling thread and
// the helper tasks under one mutex (held only to claim an index or to report one).
class TileBoard {
 public:
  TileBoard(std::size_t count, const std::atomic<bool>* cancel) : count_(count), cancel_(cancel) {}

  // The next index to run, or nothing when every index is claimed or the phase is stopping.
  std::optional<std::size_t> claim() {
    std::lock_guard lock(mutex_);
    if (!stopping_ && cancel_ != nullptr && cancel_->load()) stopping_ = true;
    if (stopping_ || next_ == count_) return std::nullopt;
    ++running_;
    return next_++;
  }

  // Reports the end of a claimed index's task, with its fault if it threw.
  void finish(std::size_t index, std::exception_ptr fault) {
    {
      std::lock_guard lock(mutex_);
      --running_;
      if (fault) {
        stopping_ = true;
        if (!fault_ || index < fault_index_) {
          fault_ = std::move(fault);
          fault_index_ = index;
        }
      } else {
        ended_.push_back(index);
      }
    }
    changed_.notify_one();
  }

  // Claims nothing more.
  void stop() {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }

  // Moves the indices reported since the last call into `out` (replacing its content). With
  // `wait`, first blocks until there is one or no claimed task is running. Returns whether
  // claimed tasks are still running.
  bool take_ended(std::vector<std::size_t>& out, bool wait) {
    std::unique_lock lock(mutex_);
    if (wait) changed_.wait(lock, [this] { return !ended_.empty() || running_ == 0; });
    out.clear();
    out.swap(ended_);
    return running_ != 0;
  }

  // After the phase: the first fault by index, if any task threw.
  [[nodiscard]] std::exception_ptr fault() const { return fault_; }
  [[nodiscard]] bool every_index_claimed() const { return next_ == count_; }

 private:
  const std::size_t count_;
  const std::atomic<bool>* const cancel_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t next_ = 0;
  std::size_t running_ = 0;
  bool stopping_ = false;
  std::vector<std::size_t> ended_;
  std::exception_ptr fault_;
  std::size_t fault_index_ = 0;
};

// Runs one claimed index's task on this thread and reports its end.
void run_claimed(TileBoard& board, std::size_t index,
                 const std::function<void(std::size_t)>& task) {
  std::exception_ptr fault;
  try {
    task(index);
  } catch (...) {
    fault = std::current_exception();
  }
  board.finish(index, std::move(fault));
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

namespace detail {
bool for_each_tile_in_parallel(std::size_t count, const std::function<void(std::size_t)>& task,
                               const std::function<void(std::span<const std::size_t>)>& ended,
                               const std::atomic<bool>* cancel) {
  TileBoard board(count, cancel);
  std::vector<std::size_t> ended_indices;
  const auto report = [&](bool wait) {
    const bool running = board.take_ended(ended_indices, wait);
    if (!ended_indices.empty() && ended) ended(ended_indices);
    return running;
  };
  // The pool has one worker fewer than its concurrency: the calling thread is the last one.
  const auto concurrency = static_cast<std::size_t>(tbb::this_task_arena::max_concurrency());
  const std::size_t helpers = std::min(count, concurrency) - std::min<std::size_t>(count, 1);
  tbb::task_group group;
  try {
    for (std::size_t helper = 0; helper < helpers; ++helper) {
      group.run([&board, &task] {
        while (const auto index = board.claim()) run_claimed(board, *index, task);
      });
    }
    // The calling thread takes its share of the tasks and reports in between; a helper that
    // the pool does not start (its workers busy elsewhere) only leaves more to this thread.
    for (;;) {
      report(false);
      const auto index = board.claim();
      if (!index) break;
      run_claimed(board, *index, task);
    }
    while (report(true)) {
    }
  } catch (...) {
    // ended() threw: let the running tasks end before their shared state goes away.
    board.stop();
    group.wait();
    throw;
  }
  group.wait();
  if (const std::exception_ptr fault = board.fault()) std::rethrow_exception(fault);
  return board.every_index_claimed();
}
}  // namespace detail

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
  observe();

  // Each slot is filled by its own tile's task; the calling thread counts a tile as soon as it
  // ends and hands over its records once every earlier tile has ended, so the records come in
  // tile order whatever the order in which the tasks end.
  std::vector<TileSlot> slots(tiles->size());
  std::size_t records_delivered = 0;
  const bool every_tile_ran = detail::for_each_tile_in_parallel(
      tiles->size(),
      [&](std::size_t tile_index) {
        TileSlot& slot = slots[tile_index];
        slot.result = process_tile(geometry, (*tiles)[tile_index], records, slot.records);
      },
      [&](std::span<const std::size_t> ended) {
        for (const std::size_t tile_index : ended) {
          TileSlot& slot = slots[tile_index];
          slot.ended = true;
          ++progress.tiles_done;
          if (slot.result) {
            progress.points_read += slot.result->points_read;
            progress.points_kept += slot.result->kept.size();
          }
        }
        for (; records_delivered < slots.size() && slots[records_delivered].ended;
             ++records_delivered) {
          for (const PendingRecord& record : slots[records_delivered].records) {
            records.deliver(record.level, record.message);
          }
          slots[records_delivered].records = {};
        }
        observe();
      },
      control.cancel);
  if (!every_tile_ran || cancelled()) return error::fail(error::TileIndexError::cancelled());

  std::uint64_t points_read = 0;
  std::uint64_t points_written = 0;
  std::vector<las::PointBuffer> kept;
  kept.reserve(slots.size());
  for (TileSlot& slot : slots) {
    if (!slot.result) continue;
    points_read += slot.result->points_read;
    points_written += slot.result->kept.size();
    if (slot.result->kept.size() != 0) kept.push_back(std::move(slot.result->kept));
  }
  slots.clear();
  slots.shrink_to_fit();
  records.emit(Level::Info, [&] {
    return fmt::format("Total: read {} points, writing {} points", points_read, points_written);
  });

  if (points_written == 0) {
    records.emit(Level::Warn, [] { return std::string("No points to write!"); });
  } else {
    // The output copies the first selected tile's header, whether or not that tile was read.
    auto first_tile = pointcloud::reader::PointCloudReader::open(tiles->front().path);
    if (!first_tile) return tl::unexpected(std::move(first_tile.error()));
    auto header = pointcloud::writer::derive_output_header(first_tile->header());
    if (!header) return tl::unexpected(std::move(header.error()));
    auto writer = pointcloud::writer::PointCloudWriter::create(output_path_, std::move(*header));
    if (!writer) return tl::unexpected(std::move(writer.error()));
    // Tile by tile, so that progress and cancellation are seen between them. A failed write
    // returns with the writer dropped, which finalises the file with the points before the
    // failure and puts it in place (unless the failure damaged it).
    for (const las::PointBuffer& batch : kept) {
      if (cancelled()) {
        writer->discard();
        return error::fail(error::TileIndexError::cancelled());
      }
      if (auto written = writer->write_points(std::span(&batch, 1)); !written) {
        return tl::unexpected(std::move(written.error()));
      }
      progress.bytes_written = writer->bytes_written();
      observe();
    }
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
