// File identity by stat(): device and inode numbers.
#include "pipeline/output_check.hpp"

#include <sys/stat.h>

#include <optional>

#include <fmt/format.h>

namespace quarrix_core::pipeline {
namespace {

struct FileIdentity {
  dev_t device;
  ino_t inode;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// A path with a NUL byte names no file here: the readers and the writer refuse it as a whole
// rather than use the part before the NUL.
std::optional<FileIdentity> identity_of(const std::string& path) {
  struct stat st {};
  if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino};
}

}  // namespace

error::Result<void> check_output_is_not_an_input(const std::string& output_path,
                                                 const std::string& index_file,
                                                 std::span<const index::tile::TileInfo> tiles) {
  const std::optional<FileIdentity> output = identity_of(output_path);
  if (!output) return {};
  bool is_input = identity_of(index_file) == output;
  for (std::size_t tile_index = 0; !is_input && tile_index < tiles.size(); ++tile_index) {
    is_input = identity_of(tiles[tile_index].path) == output;
  }
  if (!is_input) return {};
  return error::fail(error::TileIndexError::output_error(
      fmt::format("the output file is an input of the extraction: {}", output_path)));
}

}  // namespace quarrix_core::pipeline
