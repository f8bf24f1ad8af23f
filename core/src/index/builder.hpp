// Builds or updates a GeoPackage tile index from LAS/LAZ tiles and folders of tiles: the headers
// are read in parallel, one row per readable tile in sorted path order, all in one CRS.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "index/writer.hpp"
#include "las/reader.hpp"
#include "pointcloud/crs.hpp"

namespace quarrix_core::index::builder {

enum class ExistingIndex {
  Refuse,     // an index already at the path is an error
  Overwrite,  // replaced by the new one (at the very end, in one rename)
  Update,     // new tiles added, changed ones (size or modification time) rewritten in place,
              // rows of tiles whose file is gone removed; other rows kept as they are
};

// How far a build has come. The tiles are first read (their headers, or with `exact` all their
// points), then, with `chunks`, decoded part by part for their chunk bounds.
struct BuildProgress {
  enum class Stage { Tiles, ChunkBounds } stage = Stage::Tiles;
  std::size_t tiles_done = 0;     // tiles of this stage finished (read, or found unreadable)
  std::size_t tiles_total = 0;    // tiles of this stage
  std::uint64_t points_read = 0;  // points decoded in this stage so far
};

// Called on the thread that runs build_index(), never concurrently, with figures that never
// decrease within a stage: when a stage starts, as tiles and parts finish, and when it ends
// (then tiles_done = tiles_total).
using BuildObserver = std::function<void(const BuildProgress&)>;

struct BuildOptions {
  std::vector<std::string> inputs;  // tiles, or folders searched recursively
  std::string index_path;
  std::string table = writer::kDefaultTable;
  ExistingIndex existing = ExistingIndex::Refuse;
  bool exact = false;     // extents from the decoded points instead of the header bounds
  bool relative = false;  // `location` as the path was given instead of absolute
  std::optional<pointcloud::crs::Crs> srs;  // replaces whatever the tiles declare
  // Decode every tile and store the bounds of each of its parts (chunk bounds), for the tiles
  // added or changed and, when updating, for unchanged tiles that have none.
  bool chunks = false;
  // A tile with a part (a LAZ chunk) of more compressed bytes is decoded in order, through a
  // window of the file, rather than part by part with each part's bytes held whole. The bounds
  // are the same either way; only memory and the use of every core change.
  std::uint64_t largest_part_bytes = las::kLargestPartBytes;
  // Checked between tiles and parts: once true, the build stops and writes nothing.
  const std::atomic<bool>* cancel = nullptr;
  BuildObserver observer;  // empty: no progress calls
};

// A file left out, with the reason in words.
struct SkippedFile {
  std::string path;
  std::string reason;
};

// A tile indexed without chunk bounds: it is read whole by an extraction.
struct UnchunkedTile {
  std::string path;
  std::string reason;
  bool failed = false;  // its points could not be decoded (a warning, not a note)
};

struct BuildReport {
  std::size_t added = 0;
  std::size_t updated = 0;
  std::size_t unchanged = 0;
  std::size_t removed = 0;
  std::vector<SkippedFile> skipped;  // in path order
  writer::SpatialRef srs;
  // With BuildOptions::chunks: the tiles whose chunk bounds were computed now, with their parts,
  // the unchanged tiles whose stored bounds were kept, and the tiles left without (path order).
  std::size_t chunked_tiles = 0;
  std::size_t chunked_parts = 0;
  std::size_t chunks_kept = 0;
  std::vector<UnchunkedTile> unchunked;
};

// Why a build failed, with the whole message for the user.
struct BuildError {
  enum class Kind { IndexExists, MixedCrs, NoTiles, Cancelled, Other } kind = Kind::Other;
  std::string message;
  std::vector<SkippedFile> skipped;  // the files left out before the failure, for NoTiles
};

// Everything or nothing: on failure the index path is as it was.
[[nodiscard]] tl::expected<BuildReport, BuildError> build_index(const BuildOptions& options);

// The CRS named by "EPSG:n", by a file holding WKT, or by WKT text itself.
[[nodiscard]] tl::expected<pointcloud::crs::Crs, std::string> parse_srs(const std::string& text);

// The gpkg_spatial_ref_sys row for a CRS: the EPSG code as srs_id when there is one, else the WKT
// under srs_id 100000; no CRS at all is the undefined Cartesian system (-1).
[[nodiscard]] writer::SpatialRef spatial_ref(const std::optional<pointcloud::crs::Crs>& crs);

// "EPSG:26917", the WKT's name, or "no CRS".
[[nodiscard]] std::string crs_label(const std::optional<pointcloud::crs::Crs>& crs);

}  // namespace quarrix_core::index::builder
