// A tile's kept points until the whole tile has been read: the output takes a tile's points all or
// none. Held in memory up to a bound, beyond it in an unnamed temporary file in the output's
// folder (gone with the hold); where no such file can be made, in memory. Several holds (tiles
// read at once) may share one bound.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "error/error.hpp"
#include "las/point.hpp"

namespace quarrix_core::pipeline::hold {

// The bytes of kept points that the holds sharing it keep in memory together. Thread-safe.
class MemoryBudget {
 public:
  explicit MemoryBudget(std::size_t limit) : limit_(limit) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // Takes `bytes` when they fit under the limit with what is taken already.
  [[nodiscard]] bool take(std::size_t bytes);
  void give_back(std::size_t bytes);
  [[nodiscard]] std::size_t used() const { return used_.load(); }

 private:
  std::size_t limit_;
  std::atomic<std::size_t> used_{0};
};

// Record storage for reuse. Parts are read into storage taken here, and the storage comes back
// once its kept points are written or dropped, so that an extraction asks the system for fresh
// memory (which the kernel must clear and map, and unmap again when it is freed) only while the
// storage in use grows. It keeps a buffer while it keeps fewer than `max_free`, or while the
// buffers it keeps take at most `max_free_bytes` together; the rest goes back to the system.
// Thread-safe.
class RecordPool {
 public:
  explicit RecordPool(std::size_t max_free, std::size_t max_free_bytes = 0)
      : max_free_(max_free), max_free_bytes_(max_free_bytes) {}
  RecordPool(const RecordPool&) = delete;
  RecordPool& operator=(const RecordPool&) = delete;

  // Empty storage, with the capacity of an earlier use when one is free.
  [[nodiscard]] las::RecordBytes take();
  // Keeps `bytes`' storage for a later take() while fewer than `max_free` buffers are kept;
  // otherwise, and for storage without capacity, frees it.
  void give(las::RecordBytes&& bytes);

 private:
  std::size_t max_free_;
  std::size_t max_free_bytes_;
  std::mutex mutex_;
  std::vector<las::RecordBytes> free_;
  std::size_t free_bytes_ = 0;  // the capacities of free_
};

class TileHold {
 public:
  // `folder`: where a temporary file may be made; `memory_bytes`: what is held in memory at most.
  TileHold(std::string folder, std::size_t memory_bytes);
  // Holds in memory what `budget` (which must outlive the hold) lets it take. The storage of the
  // batches goes back to `pool` (when given; it must outlive the hold) once they are written or
  // dropped.
  TileHold(std::string folder, MemoryBudget& budget, RecordPool* pool = nullptr);
  TileHold(const TileHold&) = delete;
  TileHold& operator=(const TileHold&) = delete;
  ~TileHold();

  // Takes a batch of kept points (one tile's layout throughout, until clear()). The memory a batch
  // takes is its storage's capacity.
  void add(las::PointBuffer&& points);
  // Takes a copy of a batch instead: in storage of its own while the budget lets it, else
  // straight into the file (no storage made, none given to the pool).
  void add_copy(const las::PointBuffer& points);
  [[nodiscard]] std::uint64_t points() const { return points_; }

  // Hands every held point to `write`, in the order added, in batches; then holds nothing.
  // Stops at the first failing batch with its error.
  [[nodiscard]] error::Result<void> drain(
      const std::function<error::Result<void>(std::span<const las::PointBuffer>)>& write);

  // Forgets every held point.
  void clear();

 private:
  bool spill(const las::PointBuffer& points);
  void recycle(las::PointBuffer& points);

  std::string folder_;
  std::unique_ptr<MemoryBudget> own_budget_;
  MemoryBudget* budget_;
  RecordPool* pool_ = nullptr;
  std::uint64_t points_ = 0;
  // In the order added: batches in memory, then the file's records, then batches in memory
  // again when the file could not take more.
  std::vector<las::PointBuffer> before_;
  std::size_t before_bytes_ = 0;
  int fd_ = -1;
  std::uint64_t file_bytes_ = 0;
  las::PointBuffer layout_;  // format and transforms of the file's records
  bool file_failed_ = false;
  std::vector<las::PointBuffer> after_;
};

}  // namespace quarrix_core::pipeline::hold
