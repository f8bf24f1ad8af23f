// One extraction from start to end: the tile query, the parallel read and filter of the selected
// tiles, and the output file of the kept points in tile order, with the statistics of the run.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "error/error.hpp"
#include "geometry/bounding_box.hpp"
#include "geometry/cylinder.hpp"
#include "geometry/frustum.hpp"
#include "geometry/traits.hpp"
#include "las/log.hpp"
#include "las/reader.hpp"

namespace quarrix_core::pipeline::executor {

// Target of every progress and warning record of the pipeline.
inline constexpr const char* kLogTarget = "quarrix_core::pipeline::executor";

// What a successful extraction reports. Plain data.
struct ExtractionStats {
  // Every tile the query selected, including tiles skipped because they could not be read.
  std::uint64_t tiles_processed = 0;
  // All points of the tiles that were read, before filtering.
  std::uint64_t points_read = 0;
  // Points that passed the geometry filter and were handed to the writer.
  std::uint64_t points_written = 0;
  // Monotonic time from the start of the extraction to the end of its work.
  std::chrono::nanoseconds elapsed_time{0};

  // Whole seconds of elapsed_time.
  [[nodiscard]] std::uint64_t seconds() const;
  // The part of elapsed_time below one second, 0 to 999 999 999.
  [[nodiscard]] std::uint32_t subsec_nanos() const;
};

// A snapshot of an extraction's progress, plain data.
struct Progress {
  std::uint64_t tiles_done = 0;     // tiles finished (read whole, or skipped)
  std::uint64_t tiles_total = 0;    // tiles the query selected
  std::uint64_t points_read = 0;    // points of the tiles read so far
  std::uint64_t points_kept = 0;    // points kept so far
  std::uint64_t bytes_written = 0;  // bytes written to the output so far
};

// Called on the thread that runs execute(), never concurrently, with figures that never
// decrease: once the tiles are selected, whenever tiles have finished, after each tile's points
// are written, and a final time with the end figures of a successful extraction (then
// tiles_done = tiles_total = tiles_processed, points_read and points_kept = the statistics'
// counts, bytes_written = the output file's length, 0 when nothing was written).
using ProgressObserver = std::function<void(const Progress&)>;

// Bytes of kept points held in memory by default (see RunControl::hold_bytes).
inline constexpr std::size_t kDefaultHoldBytes = std::size_t{48} << 20;
// How reading is cut into pieces by default (see RunControl::block_points and what follows it).
inline constexpr std::uint64_t kDefaultBlockPoints = 50000;
inline constexpr std::uint64_t kDefaultLargePartPoints = 8 * kDefaultBlockPoints;
inline constexpr std::uint64_t kDefaultLargestPartBytes = las::kLargestPartBytes;

struct RunControl {
  ProgressObserver observer;                  // empty: no progress calls
  const std::atomic<bool>* cancel = nullptr;  // checked between tiles/chunks; true -> stop
  // A tile's kept points wait until the whole tile is read. The tiles under way together keep at
  // most this many bytes of them in memory; the rest waits in a temporary file in the output's
  // folder (in memory only where no such file can be made).
  std::size_t hold_bytes = kDefaultHoldBytes;
  // Chunks of layered LAZ tiles (point formats 6 to 10) decode their X, Y and Z first and their
  // other fields only when a point of the chunk is kept. The output is the same either way; a
  // chunk none of whose points is kept is not checked beyond its coordinates, so damage in its
  // other fields does not make its tile fail. false decodes every field of every chunk (to
  // measure what this saves).
  bool coordinates_first = true;
  // How reading is cut into pieces; the output is the same whatever they are (smaller pieces take
  // the paths of large chunks on small tiles). A chunk of more than `large_part_points` points is
  // read `block_points` at a time, its kept points gathered in a hold of its own; when such a
  // chunk also has more than `largest_part_bytes` compressed bytes, its whole tile is read in
  // order, `block_points` at a time, as a tile without a chunk table is. An uncompressed tile is
  // cut into parts of the index's block size whatever these are.
  std::uint64_t block_points = kDefaultBlockPoints;
  std::uint64_t large_part_points = kDefaultLargePartPoints;
  std::uint64_t largest_part_bytes = kDefaultLargestPartBytes;
};

// Receives the pipeline's progress and warning records (level Info or Warn, and the message).
using RecordSink = std::function<void(las::log::Level level, std::string_view message)>;

// The configuration of one extraction; immutable once made. execute() may be called any number
// of times, each call independent of the others. Not safe to call execute() from two threads at
// once on the same output path (they would write the same file), otherwise const and shareable.
class ExtractionPipeline {
 public:
  // Copies the paths unchanged; nothing is checked or resolved here. The records of every
  // execute() go to `records` when it is given, and to the process-wide las::log facade under
  // kLogTarget otherwise (subject to its level, checked before a record is formatted). Warning
  // records are always made, info records only when `verbose` is true. Either way they are
  // handed over on the thread that runs execute(), in a fixed order: the calling thread's own
  // records where they arise, and the records of each tile (made on a worker) in tile order,
  // once that tile and every tile before it have finished.
  [[nodiscard]] static ExtractionPipeline make(std::string index_path, std::string output_path,
                                               bool verbose, RecordSink records = {});

  // Runs the extraction: selects the tiles that meet `geometry` in the GeoPackage index, reads
  // and filters them on the process-wide worker pool and on the calling thread, and writes the
  // kept points (tile order, then point order) to the output path; no file is written when no
  // point is kept. Tiles that cannot be opened or read are skipped with a warning record.
  // Errors: those of the index (GeoPackageOpen, TileQuery, NoTilesFound); OutputError when the
  // output path names the index or a selected tile (checked before any tile is read); PointCloudIO
  // when the first tile cannot be opened again for the output header or the header cannot be
  // derived; OutputError from the writer; Cancelled when `control.cancel` was seen true (no tile
  // is started after that, and no output is put in place).
  // The output appears at its path only once complete: a failure or cancellation before that
  // leaves an older file there untouched. When writing the points fails, the file is still
  // finalised and put in place with the points written before the failure, unless the failure
  // damaged it (a failed write on the disk).
  // A C++ exception raised inside a tile's task (a broken invariant, std::bad_alloc), by the
  // observer or by the record sink is thrown again on the calling thread after every running
  // task has ended, and no output is written then.
  // Exists for BoundingBox, VerticalCylinder and Frustum.
  template <geometry::traits::ExtractGeometry G>
  [[nodiscard]] error::Result<ExtractionStats> execute(const G& geometry,
                                                       const RunControl& control = {}) const;

  [[nodiscard]] const std::string& index_path() const { return index_path_; }
  [[nodiscard]] const std::string& output_path() const { return output_path_; }
  [[nodiscard]] bool verbose() const { return verbose_; }

 private:
  ExtractionPipeline(std::string index_path, std::string output_path, bool verbose,
                     RecordSink records);

  std::string index_path_;
  std::string output_path_;
  bool verbose_ = false;
  RecordSink records_;
};

extern template error::Result<ExtractionStats> ExtractionPipeline::execute(
    const geometry::BoundingBox&, const RunControl&) const;
extern template error::Result<ExtractionStats> ExtractionPipeline::execute(
    const geometry::cylinder::VerticalCylinder&, const RunControl&) const;
extern template error::Result<ExtractionStats> ExtractionPipeline::execute(
    const geometry::frustum::Frustum&, const RunControl&) const;

}  // namespace quarrix_core::pipeline::executor
