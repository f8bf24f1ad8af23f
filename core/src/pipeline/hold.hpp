// A tile's kept points until the whole tile has been read: the output takes a tile's points all or
// none. Held in memory up to a bound, beyond it in an unnamed temporary file in the output's
// folder (gone with the hold); where no such file can be made, in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "error/error.hpp"
#include "las/point.hpp"

namespace quarrix_core::pipeline::hold {

class TileHold {
 public:
  // `folder`: where a temporary file may be made; `memory_bytes`: what is held in memory at most.
  TileHold(std::string folder, std::size_t memory_bytes);
  TileHold(const TileHold&) = delete;
  TileHold& operator=(const TileHold&) = delete;
  ~TileHold();

  // Takes a batch of kept points (one tile's layout throughout, until clear()).
  void add(las::PointBuffer&& points);
  [[nodiscard]] std::uint64_t points() const { return points_; }

  // Hands every held point to `write`, in the order added, in batches; then holds nothing.
  // Stops at the first failing batch with its error.
  [[nodiscard]] error::Result<void> drain(
      const std::function<error::Result<void>(std::span<const las::PointBuffer>)>& write);

  // Forgets every held point.
  void clear();

 private:
  bool spill(const las::PointBuffer& points);

  std::string folder_;
  std::size_t memory_limit_;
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
