// Reads the tile list of a GeoPackage tile index: the first feature table's `location` paths and
// the extents in the envelopes of their geometry blobs, filtered by an extraction geometry.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "error/error.hpp"
#include "geometry/bounding_box.hpp"
#include "geometry/cylinder.hpp"
#include "geometry/frustum.hpp"
#include "geometry/rect.hpp"
#include "geometry/traits.hpp"
#include "index/chunks.hpp"
#include "index/sqlite.hpp"
#include "index/tile.hpp"

namespace quarrix_core::index::reader {

// What an index holds, for describing it: its first feature table, that table's spatial
// reference, and every row's fid, location and point count.
struct IndexDescription {
  struct Row {
    std::int64_t fid = 0;
    std::string location;
    std::optional<std::uint64_t> point_count;  // none when the table has no such column
  };
  std::string table;
  std::int64_t srs_id = 0;
  std::string srs_name;          // empty when gpkg_spatial_ref_sys has no row for srs_id
  std::string srs_organization;  // "EPSG", "NONE", ...
  std::int64_t srs_code = 0;     // the organization's code
  std::vector<Row> rows;         // in fid order
};

// Owns one SQLite connection and nothing else: every operation prepares its own statements and
// finalizes them before returning, so a failed call leaves the reader usable. Move-only. The
// connection is opened without SQLite's own mutex: use a reader from one thread at a time.
// Only SELECT statements are run; the index is never written.
class TileIndexReader {
 public:
  // Opens read-only ("file:" URIs honoured; a missing file fails here and is never created) with
  // a 5000 ms busy timeout. A WAL-mode index without a write-ahead log, in a folder this process
  // may not write, is read as immutable. Nothing is checked about the content: a missing table
  // shows at the first query. Fails with GeoPackageOpen.
  [[nodiscard]] static error::Result<TileIndexReader> open(const std::string& path);

  // The file SQLite opened for the index, as an absolute path (a "file:" URI resolved to its
  // file); empty for an in-memory or temporary database.
  [[nodiscard]] std::string file_path() const;

  // The feature tables named by gpkg_contents, in the order SQLite returns them (maybe none).
  // Fails with TileQuery.
  [[nodiscard]] error::Result<std::vector<std::string>> list_tables() const;

  // The geometry column of `table` from gpkg_geometry_columns. Fails with TileQuery.
  [[nodiscard]] error::Result<std::string> find_geometry_column(const std::string& table) const;

  // The x/y extent from the envelope in a GeoPackageBinary header; the WKB is never decoded and
  // the envelope is read little-endian whatever the byte-order flag says. Fails with
  // InvalidGeometry.
  [[nodiscard]] static error::Result<geometry::Rect> extract_bounds_from_blob(
      std::span<const std::uint8_t> blob);

  // The rows of `table` (or of the first feature table when none is given) are read, then the
  // tiles whose extent the geometry's intersects_rect accepts are kept in row order. Never empty
  // on success. Fails with TileQuery (an unreadable row fails the whole call) or NoTilesFound.
  // When the table has its GeoPackage R-tree, only the rows whose box meets the geometry's
  // rectangle are read (same tiles, same order); rows the R-tree does not list are still read
  // (reader.cpp says which rows it vouches for). Instantiated for BoundingBox, VerticalCylinder
  // and Frustum.
  template <geometry::traits::ExtractGeometry G>
  [[nodiscard]] error::Result<std::vector<tile::TileInfo>> read_tiles(
      const std::optional<std::string>& table, const G& geometry) const;

  // The chunk bounds stored for the tiles `fids` (feature table fids), one entry per fid in the
  // order given, read in two queries whatever the number of fids. An index without the chunk
  // tables answers `present == false` at the cost of one catalogue lookup. Rows that cannot be
  // used (values of the wrong type or out of range, parts that do not number, cover or box the
  // tile's points plausibly, a part count that disagrees with the parts) make that tile's entry
  // empty with the reason in `unusable`; other tiles are not affected. Fails with TileQuery only
  // when the tables exist but cannot be queried (columns missing, a step error).
  [[nodiscard]] error::Result<chunks::ChunkLookup> read_chunks(
      std::span<const std::int64_t> fids) const;

  // The first feature table's name, spatial reference and rows. Fails with TileQuery.
  [[nodiscard]] error::Result<IndexDescription> describe() const;

 private:
  using Connection = sqlite::Connection;

  explicit TileIndexReader(Connection db) : db_(std::move(db)) {}

  // The rows as TileInfo values, before any filtering: every row of the table, or, given a
  // search window and a feature table with a usable R-tree, the rows whose R-tree box meets it.
  [[nodiscard]] error::Result<std::vector<tile::TileInfo>> read_rows(
      const std::optional<std::string>& table, const std::optional<geometry::Rect>& window) const;

  Connection db_;
};

extern template error::Result<std::vector<tile::TileInfo>>
TileIndexReader::read_tiles<geometry::BoundingBox>(const std::optional<std::string>&,
                                                   const geometry::BoundingBox&) const;
extern template error::Result<std::vector<tile::TileInfo>>
TileIndexReader::read_tiles<geometry::cylinder::VerticalCylinder>(
    const std::optional<std::string>&, const geometry::cylinder::VerticalCylinder&) const;
extern template error::Result<std::vector<tile::TileInfo>>
TileIndexReader::read_tiles<geometry::frustum::Frustum>(const std::optional<std::string>&,
                                                        const geometry::frustum::Frustum&) const;

}  // namespace quarrix_core::index::reader

namespace quarrix_core::index {
using reader::TileIndexReader;
}  // namespace quarrix_core::index
