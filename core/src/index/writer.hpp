// Writes a GeoPackage tile index: one feature table of tiles (polygon of each tile's extent,
// `location`, `srs` and the tile's header facts) with its R-tree spatial index, readable by
// TileIndexReader and by GIS software.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "error/error.hpp"
#include "geometry/rect.hpp"
#include "index/chunks.hpp"
#include "index/sqlite.hpp"

namespace quarrix_core::index::writer {

inline constexpr const char* kDefaultTable = "tiles";
inline constexpr const char* kGeometryColumn = "geom";

// One row of gpkg_spatial_ref_sys: the coordinate reference system of every tile. The default is
// the standard's undefined Cartesian system (srs_id -1).
struct SpatialRef {
  std::int32_t srs_id = -1;
  std::string name = "Undefined Cartesian SRS";
  std::string organization = "NONE";
  std::int32_t organization_coordsys_id = -1;
  std::string definition = "undefined";

  friend bool operator==(const SpatialRef&, const SpatialRef&) = default;
};

// One tile as the feature table holds it.
struct TileRow {
  std::string location;
  geometry::Rect extent{};
  std::optional<std::string> srs;  // the `srs` column: the CRS as text, NULL when unknown
  std::uint64_t point_count = 0;
  std::uint8_t point_format = 0;
  std::string las_version;  // "1.4"
  std::uint64_t file_size = 0;
  std::int64_t mtime_ns = 0;  // modification time, nanoseconds since the Unix epoch

  friend bool operator==(const TileRow&, const TileRow&) = default;
};

// What an existing index says about a tile, enough to tell whether it changed.
struct StoredTile {
  std::int64_t fid = 0;
  std::string location;
  std::uint64_t file_size = 0;
  std::int64_t mtime_ns = 0;
};

// Owns one SQLite connection with one open transaction. Nothing reaches the index's path before
// commit(): a new index is written under a temporary name beside it and renamed into place; an
// existing one is changed inside the transaction. Destroying a writer that was not committed
// rolls everything back and removes the temporary file. Move-only; one thread at a time.
// Failures are OutputError (a missing or foreign index to update: GeoPackageOpen / TileQuery).
class TileIndexWriter {
 public:
  // Starts a new index at `path` with an empty feature table `table` in `srs`. An existing file
  // at `path` is refused unless `replace` (it is then replaced at commit, not before).
  [[nodiscard]] static error::Result<TileIndexWriter> create(const std::string& path,
                                                             const SpatialRef& srs,
                                                             const std::string& table,
                                                             bool replace);

  // Opens an index this writer made, to change it in place: its first feature table must have
  // the `location`, `file_size` and `mtime` columns.
  [[nodiscard]] static error::Result<TileIndexWriter> open_existing(const std::string& path);

  TileIndexWriter(TileIndexWriter&& other) noexcept;
  TileIndexWriter& operator=(TileIndexWriter&&) = delete;
  TileIndexWriter(const TileIndexWriter&) = delete;
  TileIndexWriter& operator=(const TileIndexWriter&) = delete;
  ~TileIndexWriter();

  [[nodiscard]] const std::string& table() const { return table_; }
  [[nodiscard]] const SpatialRef& spatial_ref() const { return srs_; }

  // The rows already in the table, by fid.
  [[nodiscard]] error::Result<std::vector<StoredTile>> stored_tiles() const;

  // Adds a row; returns its fid.
  [[nodiscard]] error::Result<std::int64_t> add(const TileRow& row);
  // Rewrites the row `fid` (its fid and R-tree entry are kept up to date by the triggers). Chunk
  // bounds stored for the tile are dropped: they described the file as it was.
  [[nodiscard]] error::Result<void> replace(std::int64_t fid, const TileRow& row);
  // Removes the row `fid` with any chunk bounds stored for it.
  [[nodiscard]] error::Result<void> remove(std::int64_t fid);

  // Whether the index has the chunk bounds tables.
  [[nodiscard]] bool has_chunk_tables() const { return chunk_tables_; }
  // Creates the two chunk bounds tables, registered in gpkg_contents as attributes, unless the
  // index has them.
  [[nodiscard]] error::Result<void> create_chunk_tables();
  // Stores the bounds of `tile.fid`, replacing whatever was stored for it; creates the tables
  // when needed.
  [[nodiscard]] error::Result<void> write_chunks(const chunks::TileChunks& tile);
  // Drops the chunk bounds of the tile `fid` (nothing to do without the tables).
  [[nodiscard]] error::Result<void> remove_chunks(std::int64_t fid);

  // Sets the table's extent in gpkg_contents to the union of its rows, commits, closes and (for a
  // new index) renames the file into place. The writer is spent afterwards, whatever the outcome.
  [[nodiscard]] error::Result<void> commit();

 private:
  TileIndexWriter(sqlite::Connection db, std::string path, std::string temp_path, std::string table,
                  SpatialRef srs, bool replace, bool chunk_tables);

  [[nodiscard]] error::Result<void> write_row(const std::string& sql, const TileRow& row,
                                              std::optional<std::int64_t> fid);
  [[nodiscard]] error::TileIndexError failure(const std::string& what) const;
  void abandon() noexcept;

  sqlite::Connection db_;
  std::string path_;       // where the index lives after commit
  std::string temp_path_;  // the file being written; empty when the index is changed in place
  std::string table_;
  SpatialRef srs_;
  bool replace_ = false;
  bool chunk_tables_ = false;
};

}  // namespace quarrix_core::index::writer

namespace quarrix_core::index {
using writer::TileIndexWriter;
}  // namespace quarrix_core::index
