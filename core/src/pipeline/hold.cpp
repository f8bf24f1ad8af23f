// The tile hold: memory first, then an O_TMPFILE file in the output's folder.
#include "pipeline/hold.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace quarrix_core::pipeline::hold {
namespace {

// Bytes read back from the temporary file per batch handed to the writer.
constexpr std::size_t kReadBackBytes = 4u << 20;

// Loops until all `n` bytes are read, retrying on EINTR; an error or an early end of file (pread
// returning 0) gives false.
bool read_all_at(int fd, std::uint8_t* data, std::size_t n, std::uint64_t offset) {
  while (n > 0) {
    const ssize_t done = ::pread(fd, data, n, static_cast<off_t>(offset));
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return false;
    data += done;
    n -= static_cast<std::size_t>(done);
    offset += static_cast<std::uint64_t>(done);
  }
  return true;
}

}  // namespace

// Hands out a pooled buffer, or an empty one when the pool holds none, and takes its capacity off
// the pooled total.
las::RecordBytes RecordPool::take() {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (free_.empty()) return {};
  las::RecordBytes bytes = std::move(free_.back());
  free_.pop_back();
  free_bytes_ -= bytes.capacity();
  return bytes;
}

// Buffers with no capacity are not pooled. `dropped` is declared before the lock, so a refused
// buffer is freed only after the mutex is released. A buffer is kept when either the count or the
// byte limit still has room.
void RecordPool::give(las::RecordBytes&& bytes) {
  las::RecordBytes dropped;
  if (bytes.capacity() == 0) return;
  bytes.clear();
  const std::lock_guard<std::mutex> lock(mutex_);
  const std::size_t capacity = bytes.capacity();
  if (free_.size() < max_free_ || free_bytes_ + capacity <= max_free_bytes_) {
    free_bytes_ += capacity;
    free_.push_back(std::move(bytes));
  } else {
    dropped = std::move(bytes);  // freed once the lock is released
  }
}

// Claims `bytes` with a compare-and-swap loop (a failed exchange reloads `used`). The test avoids
// overflowing `used + bytes`: with limit 100, used 60 and bytes 50, 60 > 100 - 50 refuses the
// claim.
bool MemoryBudget::take(std::size_t bytes) {
  std::size_t used = used_.load();
  do {
    if (bytes > limit_ || used > limit_ - bytes) return false;
  } while (!used_.compare_exchange_weak(used, used + bytes));
  return true;
}

// Callers must give back exactly what they took.
void MemoryBudget::give_back(std::size_t bytes) { used_.fetch_sub(bytes); }

// This hold owns a budget of its own.
TileHold::TileHold(std::string folder, std::size_t memory_bytes)
    : folder_(std::move(folder)),
      own_budget_(std::make_unique<MemoryBudget>(memory_bytes)),
      budget_(own_budget_.get()) {}

// This hold shares `budget` and the optional `pool` with other holds; both must outlive it.
TileHold::TileHold(std::string folder, MemoryBudget& budget, RecordPool* pool)
    : folder_(std::move(folder)), budget_(&budget), pool_(pool) {}

TileHold::~TileHold() { clear(); }

// Opens the unnamed temporary file on first use and records the first buffer's format and
// transforms, which drain() uses to read records back. Any failure sets file_failed_, and spilling
// stays off until clear().
bool TileHold::spill(const las::PointBuffer& points) {
  if (file_failed_) return false;
  if (fd_ < 0) {
    fd_ = ::open(folder_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      file_failed_ = true;
      return false;
    }
    layout_ = las::PointBuffer(points.format(), points.transforms());
  }
  // pwrite at the held length: a failed write leaves nothing that counts.
  const std::uint8_t* data = points.raw().data();
  std::size_t n = points.raw().size();
  std::uint64_t at = file_bytes_;
  while (n > 0) {
    const ssize_t done = ::pwrite(fd_, data, n, static_cast<off_t>(at));
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) {
      file_failed_ = true;
      return false;
    }
    data += done;
    n -= static_cast<std::size_t>(done);
    at += static_cast<std::uint64_t>(done);
  }
  file_bytes_ = at;
  return true;
}

// Without a pool, the buffer's bytes are simply left to it.
void TileHold::recycle(las::PointBuffer& points) {
  if (pool_ != nullptr) pool_->give(std::move(points.raw_mut()));
}

// Keeps the order before_, then file, then after_, which drain() relies on. Memory is used only
// until the file is opened, and the file only while after_ is empty. The budget is charged by
// capacity. Spilled buffers are recycled, because their bytes now live in the file.
void TileHold::add(las::PointBuffer&& points) {
  if (points.empty()) {
    recycle(points);
    return;
  }
  points_ += points.size();
  const std::size_t bytes = points.raw_mut().capacity();
  if (fd_ < 0 && !file_failed_ && budget_->take(bytes)) {
    before_bytes_ += bytes;
    before_.push_back(std::move(points));
    return;
  }
  if (after_.empty() && spill(points)) {
    recycle(points);
    return;
  }
  after_.push_back(std::move(points));
}

// Charges the budget by used size, and spills straight from the source, so no copy is made for the
// file.
void TileHold::add_copy(const las::PointBuffer& points) {
  if (points.empty()) return;
  points_ += points.size();
  const std::size_t bytes = points.raw().size();
  const auto copy = [&points] {
    las::PointBuffer made(points.format(), points.transforms());
    made.raw_mut().assign(points.raw().begin(), points.raw().end());
    return made;
  };
  if (fd_ < 0 && !file_failed_ && budget_->take(bytes)) {
    before_bytes_ += bytes;
    before_.push_back(copy());
    return;
  }
  if (after_.empty() && spill(points)) return;
  after_.push_back(copy());
}

// Writes in the order add() filled the parts. The file is read back in whole records of about 4
// MiB: with a record length of 30, a block is 139810 × 30 = 4194300 bytes. A failed write returns
// before clear(), so the held points stay.
error::Result<void> TileHold::drain(
    const std::function<error::Result<void>(std::span<const las::PointBuffer>)>& write) {
  if (auto done = write(before_); !done) return done;
  if (file_bytes_ != 0) {
    const std::size_t length = layout_.record_length();
    const std::size_t block = std::max<std::size_t>(1, kReadBackBytes / length) * length;
    las::PointBuffer batch(layout_.format(), layout_.transforms());
    for (std::uint64_t at = 0; at < file_bytes_; at += block) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(block, file_bytes_ - at));
      batch.raw_mut().resize(n);
      if (!read_all_at(fd_, batch.raw_mut().data(), n, at)) {
        return error::fail(error::TileIndexError::output_error(
            "the points held back in a temporary file could not be read again"));
      }
      if (auto done = write(std::span<const las::PointBuffer>(&batch, 1)); !done) return done;
    }
  }
  if (auto done = write(after_); !done) return done;
  clear();
  return {};
}

// Returns the budget and closes the descriptor, which discards the unnamed file. Resetting
// file_failed_ lets the hold be reused.
void TileHold::clear() {
  for (las::PointBuffer& points : before_) recycle(points);
  before_.clear();
  budget_->give_back(before_bytes_);
  before_bytes_ = 0;
  for (las::PointBuffer& points : after_) recycle(points);
  after_.clear();
  points_ = 0;
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  file_bytes_ = 0;
  file_failed_ = false;
}

}  // namespace quarrix_core::pipeline::hold
