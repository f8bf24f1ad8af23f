// The rule that an extraction never writes over one of its own inputs: the output path must not
// name the tile index or any selected tile.
#pragma once

#include <span>
#include <string>

#include "error/error.hpp"
#include "index/tile.hpp"

namespace quarrix_core::pipeline {

// Fails with OutputError "the output file is an input of the extraction: {output_path}" (the path
// as given) when `output_path` names the same file as `index_file` or as the path of any of
// `tiles`: the same device and inode, symbolic links followed, so a link or a hard link to an
// input counts. An output path that names no file yet matches nothing, and an input that cannot
// be looked up is no match either (it is not read then). Reads nothing but file metadata.
[[nodiscard]] error::Result<void> check_output_is_not_an_input(
    const std::string& output_path, const std::string& index_file,
    std::span<const index::tile::TileInfo> tiles);

}  // namespace quarrix_core::pipeline
