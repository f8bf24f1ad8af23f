// Reads the GeoPackage tile index through SQLite's C API (owners and helpers in index/sqlite).
#include "index/reader.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "index/gpkg_blob.hpp"

namespace quarrix_core::index::reader {

namespace {

using error::TileIndexError;
using geometry::Rect;
using tile::TileInfo;

// SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX: a missing file is never created.
constexpr int kOpenFlags = 0x8041;
static_assert(kOpenFlags == (SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX));
constexpr int kBusyTimeoutMs = 5000;

constexpr std::string_view kListTablesSql =
    "SELECT table_name FROM gpkg_contents WHERE data_type = 'features'";
constexpr std::string_view kGeometryColumnSql =
    "SELECT column_name FROM gpkg_geometry_columns WHERE table_name = ?1";

using sqlite::column_blob;
using sqlite::column_text;
using sqlite::prepare;
using sqlite::step;

std::string sqlite_message(sqlite3* db) { return sqlite::message(db); }
std::string utf8_lossy(std::string_view s) { return sqlite::lossy_text(s); }

// Compiled without threads, or configured for single-thread use: in the latter case SQLite's
// mutex allocator is its no-op one, which hands out a fixed non-null token (the address 8)
// instead of a real mutex.
bool sqlite_is_single_threaded() {
  if (sqlite3_threadsafe() == 0) return true;
  sqlite3_mutex* mutex = sqlite3_mutex_alloc(SQLITE_MUTEX_FAST);
  if (mutex == nullptr || reinterpret_cast<std::uintptr_t>(mutex) == 8) return true;
  sqlite3_mutex_free(mutex);
  return false;
}

// `path` as the path part of a "file:" URI: every byte but unreserved ones and '/' escaped.
std::string uri_path(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    const bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                       (byte >= '0' && byte <= '9') || c == '-' || c == '.' || c == '_' ||
                       c == '~' || c == '/';
    if (plain) {
      out += c;
    } else {
      out += fmt::format("%{:02X}", byte);
    }
  }
  return out;
}

// A WAL-mode index in a folder this process may not write cannot get the shared-memory file that
// readers of such a database need (SQLITE_READONLY_DIRECTORY at the first read). When no
// write-ahead log exists beside it, the database file holds every committed row: the full path
// of the file to reopen as immutable, which needs no shared memory. Otherwise nothing, and any
// failure of the probe shows again, unchanged, at the first query. The probe runs before the
// busy timeout is set, so a locked index costs no wait here.
std::optional<std::string> immutable_fallback(sqlite3* db) {
  if (sqlite3_exec(db, "PRAGMA schema_version", nullptr, nullptr, nullptr) == SQLITE_OK ||
      sqlite3_extended_errcode(db) != SQLITE_READONLY_DIRECTORY) {
    return std::nullopt;
  }
  const char* file = sqlite3_db_filename(db, "main");
  if (file == nullptr || *file == '\0') return std::nullopt;
  const char* wal = sqlite3_filename_wal(file);
  struct stat info {};
  if (wal == nullptr || *wal == '\0' || ::stat(wal, &info) == 0 || errno != ENOENT) {
    return std::nullopt;
  }
  return fmt::format("file:{}?immutable=1", uri_path(file));
}

// One row of a tile query (column 0 the location, column 1 the geometry blob, and the row's id
// in `fid_column` when the query has it) as a TileInfo, or the failure that fails the whole
// query: the location must be text, the geometry a blob with a readable envelope.
error::Result<TileInfo> tile_from_row(sqlite3_stmt* stmt, std::optional<int> fid_column) {
  auto location = column_text(stmt, 0);
  if (!location) return error::fail(TileIndexError::tile_query(std::move(location.error())));
  auto blob = column_blob(stmt, 1);
  if (!blob) return error::fail(TileIndexError::tile_query(std::move(blob.error())));
  auto bounds = gpkg_blob::read_extent(*blob);
  if (!bounds) return error::fail(TileIndexError::tile_query(bounds.error().message()));
  std::optional<std::int64_t> fid;
  if (fid_column && sqlite3_column_type(stmt, *fid_column) == SQLITE_INTEGER) {
    fid = sqlite3_column_int64(stmt, *fid_column);
  }
  return TileInfo{std::move(*location), *bounds, fid};
}

std::string column_name(sqlite3_stmt* stmt, int column) {
  const char* name = sqlite3_column_name(stmt, column);
  return name != nullptr ? std::string(name) : std::string();
}

// More than the rounding of `value` to single precision, in which the R-tree keeps its boxes.
// SQLite rounds a box outwards; the slack also covers a writer that rounded to nearest.
double single_precision_slack(double value) { return std::fabs(value) * 0x1p-22 + 1e-37; }

// A rectangle that every tile extent the geometry's intersects_rect accepts meets (bounds
// included), widened by the boxes' rounding: the R-tree's search window. The comparisons the
// R-tree makes with it mirror the geometry's own rectangle test, so an inverted box passes
// through. nullopt when a bound is NaN: the R-tree could not be asked the same question.
std::optional<Rect> checked_window(const Rect& r) {
  const Rect window{
      r.min_x - single_precision_slack(r.min_x), r.min_y - single_precision_slack(r.min_y),
      r.max_x + single_precision_slack(r.max_x), r.max_y + single_precision_slack(r.max_y)};
  if (std::isnan(window.min_x) || std::isnan(window.min_y) || std::isnan(window.max_x) ||
      std::isnan(window.max_y)) {
    return std::nullopt;
  }
  return window;
}

std::optional<Rect> search_window(const geometry::BoundingBox& box) {
  return checked_window(Rect{box.min_x, box.min_y, box.max_x, box.max_y});
}

// The disc's square, widened far beyond the rounding of the distance test (which may accept a
// rectangle a few ulps beyond the radius); extra candidates cost nothing, they are tested.
std::optional<Rect> search_window(const geometry::cylinder::VerticalCylinder& cylinder) {
  const double reach = std::fabs(cylinder.radius) * (1.0 + 1e-9) +
                       (std::fabs(cylinder.center_x) + std::fabs(cylinder.center_y)) * 1e-12;
  return checked_window(Rect{cylinder.center_x - reach, cylinder.center_y - reach,
                             cylinder.center_x + reach, cylinder.center_y + reach});
}

std::optional<Rect> search_window(const geometry::frustum::Frustum& frustum) {
  return checked_window(frustum.compute_bounding_box());
}

// A statement with text parameters ?1, ?2, ... bound; nullopt when SQLite refuses it.
std::optional<sqlite::Statement> prepare_bound(sqlite3* db, std::string_view sql,
                                               std::initializer_list<std::string_view> texts) {
  auto stmt = prepare(db, sql);
  if (!stmt || !*stmt) return std::nullopt;
  int index = 0;
  for (const std::string_view text : texts) {
    if (sqlite3_bind_text(stmt->get(), ++index, text.data(), static_cast<int>(text.size()),
                          SQLITE_TRANSIENT) != SQLITE_OK) {
      return std::nullopt;
    }
  }
  return std::move(*stmt);
}

// The column names the full scan reports in its failure texts, given to the R-tree query too.
struct ColumnNames {
  std::string location;
  std::string geometry;
};

// The feature table's GeoPackage R-tree (the spatial index extension: "rtree_<table>_<column>",
// registered in gpkg_extensions), asked for the rows whose box meets `window`. Those rows are
// read and checked like the full scan reads them, in the same order (rowid order, which is the
// scan's order while no index covers both columns), and the caller applies the same exact test.
//
// The R-tree answers only when it provably lists every row of the table: its ids are exactly
// the integers from the table's first to its last fid (both ends and the count compared, no
// scan). A row without an entry (a NULL or empty geometry, which the standard's triggers leave
// out, or a row added without them) would then show as a missing id, and the table is scanned
// instead, so such a row still fails the query. A candidate whose envelope does not lie inside
// its R-tree box shows an R-tree out of step with its table (changed without the triggers): the
// table is scanned instead. The same goes for anything unusual or unreadable: no registration,
// no R-tree table or module, a table without rowid, a primary key that is not the rowid, an
// index that covers both columns (the scan's order could then differ), any SQLite failure.
//
// What the R-tree cannot vouch for: a row whose entry lies outside the window is never read, so
// its location (not text, say) and its blob are not checked, and a box left stale by a writer
// without the triggers can hide a row whose new extent meets the window.
//
// nullopt: scan the table. Otherwise the candidates, or the failure of the first bad one.
std::optional<error::Result<std::vector<TileInfo>>> read_through_rtree(sqlite3* db,
                                                                       const std::string& table,
                                                                       const std::string& column,
                                                                       const ColumnNames& names,
                                                                       const Rect& window) {
  // Registered as the table's spatial index.
  {
    auto stmt = prepare_bound(
        db,
        "SELECT 1 FROM gpkg_extensions WHERE table_name = ?1 COLLATE NOCASE AND column_name = ?2 "
        "COLLATE NOCASE AND extension_name = 'gpkg_rtree_index'",
        {table, column});
    if (!stmt) return std::nullopt;
    auto row = step(db, stmt->get());
    if (!row || !*row) return std::nullopt;
  }

  // The primary key: one INTEGER column that is the rowid (no index of its own), and no index the
  // scan could read the two columns from.
  std::string key;
  {
    auto stmt =
        prepare_bound(db, "SELECT name, upper(type), pk FROM pragma_table_info(?1)", {table});
    if (!stmt) return std::nullopt;
    int keys = 0;
    bool integer_key = false;
    while (true) {
      auto row = step(db, stmt->get());
      if (!row) return std::nullopt;
      if (!*row) break;
      if (sqlite3_column_int(stmt->get(), 2) == 0) continue;
      ++keys;
      auto name = column_text(stmt->get(), 0);
      auto type = column_text(stmt->get(), 1);
      integer_key = name && type && *type == "INTEGER";
      if (integer_key) key = std::move(*name);
    }
    if (keys != 1 || !integer_key) return std::nullopt;
  }
  {
    auto stmt = prepare_bound(
        db,
        "SELECT 1 FROM pragma_index_list(?1) AS l WHERE l.origin = 'pk' OR (l.partial = 0 AND "
        "(SELECT count(*) FROM pragma_index_info(l.name) AS i WHERE i.name = 'location' COLLATE "
        "NOCASE OR i.name = ?2 COLLATE NOCASE) >= 2)",
        {table, column});
    if (!stmt) return std::nullopt;
    auto row = step(db, stmt->get());
    if (!row || *row) return std::nullopt;
  }

  const std::string rtree = fmt::format("rtree_{}_{}", table, column);
  const std::string feature_table = sqlite::quoted(table);
  const std::string quoted_key = sqlite::quoted(key);

  // Every fid of the table has an entry: the R-tree's ids (its rowid shadow table, read through
  // its primary key) span exactly the table's first to last fid, one id for each.
  {
    auto stmt = prepare(
        db, fmt::format("SELECT (SELECT min(rowid) FROM {r}), (SELECT max(rowid) FROM {r}), "
                        "(SELECT count(*) FROM {r}), (SELECT min({k}) FROM {t}), "
                        "(SELECT max({k}) FROM {t})",
                        fmt::arg("r", sqlite::quoted(rtree + "_rowid")), fmt::arg("k", quoted_key),
                        fmt::arg("t", feature_table)));
    if (!stmt || !*stmt) return std::nullopt;
    auto row = step(db, stmt->get());
    if (!row || !*row) return std::nullopt;
    const auto integer = [&](int i) -> std::optional<std::int64_t> {
      if (sqlite3_column_type(stmt->get(), i) != SQLITE_INTEGER) return std::nullopt;
      return sqlite3_column_int64(stmt->get(), i);
    };
    const auto first_id = integer(0), last_id = integer(1), ids = integer(2);
    const auto first_fid = integer(3), last_fid = integer(4);
    sqlite3_reset(stmt->get());
    if (first_fid || last_fid) {  // an empty table has nothing to miss
      if (!first_id || !last_id || !ids || !first_fid || !last_fid || *first_id != *first_fid ||
          *last_id != *last_fid || *ids < 1) {
        return std::nullopt;
      }
      const auto span =
          static_cast<std::uint64_t>(*last_fid) - static_cast<std::uint64_t>(*first_fid);
      if (*last_fid < *first_fid || span != static_cast<std::uint64_t>(*ids) - 1) {
        return std::nullopt;
      }
    }
  }

  // The candidates in fid order; the R-tree drives the join (CROSS JOIN keeps it outside), each
  // row found through its rowid.
  auto stmt = prepare(
      db, fmt::format(
              "SELECT t.location AS {ln}, t.{g} AS {gn}, r.id, r.minx, r.maxx, r.miny, r.maxy "
              "FROM {r} AS r CROSS JOIN {t} AS t ON t.{k} = r.id "
              "WHERE r.maxx >= ?1 AND r.minx <= ?2 AND r.maxy >= ?3 AND r.miny <= ?4 "
              "ORDER BY r.id",
              fmt::arg("ln", sqlite::quoted(names.location)), fmt::arg("g", sqlite::quoted(column)),
              fmt::arg("gn", sqlite::quoted(names.geometry)), fmt::arg("r", sqlite::quoted(rtree)),
              fmt::arg("t", feature_table), fmt::arg("k", quoted_key)));
  if (!stmt || !*stmt) return std::nullopt;
  const double bounds[4] = {window.min_x, window.max_x, window.min_y, window.max_y};
  for (int i = 0; i < 4; ++i) {
    if (sqlite3_bind_double(stmt->get(), i + 1, bounds[i]) != SQLITE_OK) return std::nullopt;
  }
  std::vector<TileInfo> tiles;
  while (true) {
    auto row = step(db, stmt->get());
    if (!row) return std::nullopt;
    if (!*row) break;
    auto tile = tile_from_row(stmt->get(), 2);
    if (!tile) {
      sqlite3_reset(stmt->get());
      return error::Result<std::vector<TileInfo>>(error::fail(std::move(tile.error())));
    }
    // The envelope lies in its box, give or take the box's rounding to single precision.
    const Rect& extent = tile->bounds;
    const auto at_least = [&](double value, int box_column) {
      const double bound = sqlite3_column_double(stmt->get(), box_column);
      return value >= bound - single_precision_slack(bound);
    };
    const auto at_most = [&](double value, int box_column) {
      const double bound = sqlite3_column_double(stmt->get(), box_column);
      return value <= bound + single_precision_slack(bound);
    };
    const bool inside = at_least(extent.min_x, 3) && at_most(extent.max_x, 4) &&
                        at_least(extent.min_y, 5) && at_most(extent.max_y, 6);
    if (!inside) {
      sqlite3_reset(stmt->get());
      return std::nullopt;
    }
    tiles.push_back(std::move(*tile));
  }
  return error::Result<std::vector<TileInfo>>(std::move(tiles));
}

// One read transaction around a query, so that the R-tree and the table are read as one
// snapshot (and a writer's lock is waited for once). Takes no lock by itself; ends with the
// query.
class ReadSnapshot {
 public:
  explicit ReadSnapshot(sqlite3* db) : db_(db) {
    if (sqlite3_get_autocommit(db_) != 0 &&
        sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK) {
      began_ = true;
    }
  }
  ~ReadSnapshot() {
    if (began_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  ReadSnapshot(const ReadSnapshot&) = delete;
  ReadSnapshot& operator=(const ReadSnapshot&) = delete;

 private:
  sqlite3* db_;
  bool began_ = false;
};

}  // namespace

error::Result<TileIndexReader> TileIndexReader::open(const std::string& path) {
  if (const auto nul = path.find('\0'); nul != std::string::npos) {
    return error::fail(TileIndexError::geo_package_open(
        fmt::format("nul byte found in provided data at position: {}", nul)));
  }
  if (sqlite_is_single_threaded()) {
    return error::fail(TileIndexError::geo_package_open(
        "SQLite was compiled or configured for single-threaded use only"));
  }

  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, kOpenFlags, nullptr);
  Connection db(raw);  // closes any handle on every path below
  if (rc != SQLITE_OK) {
    if (!db) return error::fail(TileIndexError::geo_package_open(utf8_lossy(path)));
    // Opened read-only, a folder gets as far as the first read of its header (EISDIR); it is
    // reported as any other path that names no database file.
    const bool folder = (rc & 0xff) == SQLITE_IOERR && sqlite3_system_errno(db.get()) == EISDIR;
    std::string message =
        folder ? std::string(sqlite3_errstr(SQLITE_CANTOPEN)) : sqlite_message(db.get());
    if ((rc & 0xff) == SQLITE_CANTOPEN || folder) {
      message = fmt::format("{}: {}", message, utf8_lossy(path));
    }
    return error::fail(TileIndexError::geo_package_open(std::move(message)));
  }
  sqlite3_extended_result_codes(db.get(), 1);
  if (const auto immutable = immutable_fallback(db.get())) {
    raw = nullptr;
    const int again = sqlite3_open_v2(immutable->c_str(), &raw, kOpenFlags, nullptr);
    Connection reopened(raw);
    if (again == SQLITE_OK) {
      db = std::move(reopened);
      sqlite3_extended_result_codes(db.get(), 1);
    }
  }
  if (sqlite3_busy_timeout(db.get(), kBusyTimeoutMs) != SQLITE_OK) {
    return error::fail(TileIndexError::geo_package_open(sqlite_message(db.get())));
  }
  return TileIndexReader(std::move(db));
}

std::string TileIndexReader::file_path() const {
  const char* name = sqlite3_db_filename(db_.get(), "main");
  return name == nullptr ? std::string() : std::string(name);
}

error::Result<std::vector<std::string>> TileIndexReader::list_tables() const {
  auto stmt = prepare(db_.get(), kListTablesSql);
  if (!stmt) return error::fail(TileIndexError::tile_query(std::move(stmt.error())));
  std::vector<std::string> tables;
  while (true) {
    auto row = step(db_.get(), stmt->get());
    if (!row) return error::fail(TileIndexError::tile_query(std::move(row.error())));
    if (!*row) break;
    auto name = column_text(stmt->get(), 0);
    if (!name) {
      sqlite3_reset(stmt->get());
      return error::fail(TileIndexError::tile_query(std::move(name.error())));
    }
    tables.push_back(std::move(*name));
  }
  return tables;
}

error::Result<std::string> TileIndexReader::find_geometry_column(const std::string& table) const {
  auto stmt = prepare(db_.get(), kGeometryColumnSql);
  if (!stmt) return error::fail(TileIndexError::tile_query(std::move(stmt.error())));
  const auto no_column = [&](const std::string& why) {
    return error::fail(TileIndexError::tile_query(
        fmt::format("No geometry column found for table '{}': {}", table, why)));
  };
  if (sqlite3_bind_text(stmt->get(), 1, table.data(), static_cast<int>(table.size()),
                        SQLITE_TRANSIENT) != SQLITE_OK) {
    return no_column(sqlite_message(db_.get()));
  }
  auto row = step(db_.get(), stmt->get());
  if (!row) return no_column(row.error());
  if (!*row) return no_column("Query returned no rows");
  auto column = column_text(stmt->get(), 0);
  sqlite3_reset(stmt->get());
  if (!column) return no_column(column.error());
  return std::move(*column);
}

error::Result<Rect> TileIndexReader::extract_bounds_from_blob(std::span<const std::uint8_t> blob) {
  return gpkg_blob::read_extent(blob);
}

error::Result<std::vector<TileInfo>> TileIndexReader::read_rows(
    const std::optional<std::string>& table, const std::optional<Rect>& window) const {
  const ReadSnapshot snapshot(db_.get());
  std::string table_name;
  if (table) {
    table_name = *table;
  } else {
    auto tables = list_tables();
    if (!tables) return error::fail(std::move(tables.error()));
    if (tables->empty()) {
      return error::fail(TileIndexError::tile_query("No feature tables found"));
    }
    table_name = std::move(tables->front());
  }
  auto column = find_geometry_column(table_name);
  if (!column) return error::fail(std::move(column.error()));

  // Names go between the quotes exactly as read, nothing escaped. The row id comes along where
  // the table has one; a table without rowid is read without it.
  const std::string select = fmt::format("SELECT location, \"{}\"", *column);
  const std::string from = fmt::format(" FROM \"{}\"", table_name);
  auto stmt = prepare(db_.get(), select + ", rowid" + from);
  const bool with_fid = stmt.has_value();
  if (!with_fid) stmt = prepare(db_.get(), select + from);
  if (!stmt) {
    return error::fail(
        TileIndexError::tile_query(fmt::format("Failed to prepare query: {}", stmt.error())));
  }
  if (const int count = sqlite3_bind_parameter_count(stmt->get()); count != 0) {
    return error::fail(TileIndexError::tile_query(
        fmt::format("Wrong number of parameters passed to query. Got {}, needed {}", 0, count)));
  }

  // The statement above prepared, so the query is well formed; the R-tree may now answer it.
  if (window) {
    const ColumnNames names{column_name(stmt->get(), 0), column_name(stmt->get(), 1)};
    if (auto candidates = read_through_rtree(db_.get(), table_name, *column, names, *window)) {
      return std::move(*candidates);
    }
  }

  std::vector<TileInfo> tiles;
  while (true) {
    auto row = step(db_.get(), stmt->get());
    if (!row) return error::fail(TileIndexError::tile_query(std::move(row.error())));
    if (!*row) break;
    // The first bad row fails the whole call; the statement is finalized on the way out.
    auto tile = tile_from_row(stmt->get(), with_fid ? std::optional<int>(2) : std::nullopt);
    if (!tile) return error::fail(std::move(tile.error()));
    tiles.push_back(std::move(*tile));
  }
  return tiles;
}

namespace {

// A non-negative INTEGER column of a chunk table.
std::optional<std::uint64_t> count_column(sqlite3_stmt* stmt, int column) {
  if (sqlite3_column_type(stmt, column) != SQLITE_INTEGER) return std::nullopt;
  const sqlite3_int64 value = sqlite3_column_int64(stmt, column);
  if (value < 0) return std::nullopt;
  return static_cast<std::uint64_t>(value);
}

// A REAL column of a chunk table (an INTEGER is a whole number stored compactly).
std::optional<double> real_column(sqlite3_stmt* stmt, int column) {
  const int type = sqlite3_column_type(stmt, column);
  if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) return std::nullopt;
  return sqlite3_column_double(stmt, column);
}

std::string unreadable_column(sqlite3_stmt* stmt, int column) {
  const char* name = sqlite3_column_name(stmt, column);
  return fmt::format("unreadable {}", name != nullptr ? name : "value");
}

// The fids as a JSON array, for json_each(): one statement whatever their number.
std::string json_fids(std::span<const std::int64_t> fids) {
  std::string text = "[";
  for (std::size_t i = 0; i < fids.size(); ++i) {
    if (i != 0) text += ',';
    text += fmt::format("{}", fids[i]);
  }
  text += ']';
  return text;
}

}  // namespace

error::Result<chunks::ChunkLookup> TileIndexReader::read_chunks(
    std::span<const std::int64_t> fids) const {
  const auto query_failure = [](const std::string& why) {
    return error::fail(
        TileIndexError::tile_query(fmt::format("Cannot read the chunk bounds: {}", why)));
  };
  chunks::ChunkLookup lookup;
  auto present = sqlite::has_tables(db_.get(), {chunks::kTileTable, chunks::kChunkTable});
  if (!present) return query_failure(present.error());
  lookup.tiles.resize(fids.size());
  lookup.present = *present;
  if (!lookup.present || fids.empty()) return lookup;

  // Per fid asked: its tile as read so far, or why it cannot be used.
  struct Found {
    chunks::TileChunks tile;
    std::uint64_t chunk_count = 0;
    std::string unusable;
  };
  std::unordered_map<std::int64_t, Found> found;
  const std::string fid_list = json_fids(fids);
  const auto bind_fids = [&](sqlite3_stmt* stmt) {
    return sqlite3_bind_text(stmt, 1, fid_list.data(), static_cast<int>(fid_list.size()),
                             SQLITE_TRANSIENT) == SQLITE_OK;
  };

  auto tiles = prepare(
      db_.get(), fmt::format("SELECT tile_fid, file_size, mtime_ns, point_count, guid, chunk_count "
                             "FROM {} WHERE tile_fid IN (SELECT value FROM json_each(?1))",
                             sqlite::quoted(chunks::kTileTable)));
  if (!tiles) return query_failure(tiles.error());
  if (!bind_fids(tiles->get())) return query_failure(sqlite_message(db_.get()));
  while (true) {
    auto row = step(db_.get(), tiles->get());
    if (!row) return query_failure(row.error());
    if (!*row) break;
    sqlite3_stmt* t = tiles->get();
    Found entry;
    entry.tile.fid = sqlite3_column_int64(t, 0);
    const auto file_size = count_column(t, 1);
    const auto point_count = count_column(t, 3);
    const auto chunk_count = count_column(t, 5);
    std::optional<std::array<std::uint8_t, 16>> guid;
    if (sqlite3_column_type(t, 4) == SQLITE_TEXT) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(t, 4));
      guid = chunks::parse_guid(std::string_view(
          text != nullptr ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(t, 4))));
    }
    if (!file_size)
      entry.unusable = unreadable_column(t, 1);
    else if (sqlite3_column_type(t, 2) != SQLITE_INTEGER)
      entry.unusable = unreadable_column(t, 2);
    else if (!point_count)
      entry.unusable = unreadable_column(t, 3);
    else if (!guid)
      entry.unusable = unreadable_column(t, 4);
    else if (!chunk_count)
      entry.unusable = unreadable_column(t, 5);
    if (entry.unusable.empty()) {
      entry.tile.identity =
          chunks::TileIdentity{*file_size, sqlite3_column_int64(t, 2), *point_count, *guid};
      entry.chunk_count = *chunk_count;
    }
    found.insert_or_assign(entry.tile.fid, std::move(entry));
  }

  auto parts = prepare(
      db_.get(),
      fmt::format("SELECT tile_fid, chunk, first_point, point_count, byte_offset, byte_count, "
                  "min_x, min_y, min_z, max_x, max_y, max_z FROM {} "
                  "WHERE tile_fid IN (SELECT value FROM json_each(?1)) ORDER BY tile_fid, chunk",
                  sqlite::quoted(chunks::kChunkTable)));
  if (!parts) return query_failure(parts.error());
  if (!bind_fids(parts->get())) return query_failure(sqlite_message(db_.get()));
  while (true) {
    auto row = step(db_.get(), parts->get());
    if (!row) return query_failure(row.error());
    if (!*row) break;
    sqlite3_stmt* c = parts->get();
    const auto it = found.find(sqlite3_column_int64(c, 0));
    if (it == found.end() || !it->second.unusable.empty()) continue;
    Found& entry = it->second;
    std::optional<std::uint64_t> integers[5];
    for (int i = 0; i < 5; ++i) integers[i] = count_column(c, 1 + i);
    std::optional<double> reals[6];
    for (int i = 0; i < 6; ++i) reals[i] = real_column(c, 6 + i);
    for (int i = 0; i < 11 && entry.unusable.empty(); ++i) {
      if (i < 5 ? !integers[i] : !reals[i - 5]) entry.unusable = unreadable_column(c, 1 + i);
    }
    if (!entry.unusable.empty()) continue;
    entry.tile.chunks.push_back(
        chunks::ChunkBounds{*integers[0], *integers[1], *integers[2], *integers[3], *integers[4],
                            *reals[0], *reals[1], *reals[2], *reals[3], *reals[4], *reals[5]});
  }

  for (auto& [fid, entry] : found) {
    if (!entry.unusable.empty()) continue;
    if (entry.chunk_count != entry.tile.chunks.size()) {
      entry.unusable = fmt::format("{} parts stored for a tile of {}", entry.tile.chunks.size(),
                                   entry.chunk_count);
    } else if (auto why = chunks::implausible(entry.tile)) {
      entry.unusable = std::move(*why);
    }
  }
  for (std::size_t i = 0; i < fids.size(); ++i) {
    const auto it = found.find(fids[i]);
    if (it == found.end()) continue;
    if (it->second.unusable.empty()) {
      lookup.tiles[i].tile = it->second.tile;
    } else {
      lookup.tiles[i].unusable = it->second.unusable;
    }
  }
  return lookup;
}

error::Result<IndexDescription> TileIndexReader::describe() const {
  IndexDescription out;
  auto tables = list_tables();
  if (!tables) return error::fail(std::move(tables.error()));
  if (tables->empty()) return error::fail(TileIndexError::tile_query("No feature tables found"));
  out.table = std::move(tables->front());

  auto srs = prepare(db_.get(),
                     "SELECT g.srs_id, s.srs_name, s.organization, s.organization_coordsys_id "
                     "FROM gpkg_geometry_columns g LEFT JOIN gpkg_spatial_ref_sys s "
                     "ON s.srs_id = g.srs_id WHERE g.table_name = ?1");
  if (!srs) return error::fail(TileIndexError::tile_query(std::move(srs.error())));
  if (sqlite3_bind_text(srs->get(), 1, out.table.data(), static_cast<int>(out.table.size()),
                        SQLITE_TRANSIENT) != SQLITE_OK) {
    return error::fail(TileIndexError::tile_query(sqlite_message(db_.get())));
  }
  auto srs_row = step(db_.get(), srs->get());
  if (!srs_row) return error::fail(TileIndexError::tile_query(std::move(srs_row.error())));
  if (*srs_row) {
    out.srs_id = sqlite3_column_int64(srs->get(), 0);
    if (auto name = column_text(srs->get(), 1)) out.srs_name = std::move(*name);
    if (auto organization = column_text(srs->get(), 2)) {
      out.srs_organization = std::move(*organization);
    }
    out.srs_code = sqlite3_column_int64(srs->get(), 3);
    sqlite3_reset(srs->get());
  }

  // Tables written by other programs may lack the point count.
  const std::string table = sqlite::quoted(out.table);
  bool counted = true;
  auto rows = prepare(db_.get(), fmt::format("SELECT rowid, location, point_count FROM {} "
                                             "ORDER BY rowid",
                                             table));
  if (!rows) {
    counted = false;
    rows = prepare(db_.get(), fmt::format("SELECT rowid, location FROM {} ORDER BY rowid", table));
  }
  if (!rows) return error::fail(TileIndexError::tile_query(std::move(rows.error())));
  while (true) {
    auto row = step(db_.get(), rows->get());
    if (!row) return error::fail(TileIndexError::tile_query(std::move(row.error())));
    if (!*row) break;
    IndexDescription::Row tile;
    tile.fid = sqlite3_column_int64(rows->get(), 0);
    auto location = column_text(rows->get(), 1);
    if (!location) return error::fail(TileIndexError::tile_query(std::move(location.error())));
    tile.location = std::move(*location);
    if (counted && sqlite3_column_type(rows->get(), 2) == SQLITE_INTEGER &&
        sqlite3_column_int64(rows->get(), 2) >= 0) {
      tile.point_count = static_cast<std::uint64_t>(sqlite3_column_int64(rows->get(), 2));
    }
    out.rows.push_back(std::move(tile));
  }
  return out;
}

template <geometry::traits::ExtractGeometry G>
error::Result<std::vector<TileInfo>> TileIndexReader::read_tiles(
    const std::optional<std::string>& table, const G& geometry) const {
  // The R-tree only narrows the rows read; every tile is tested here, exactly as in a full scan.
  auto tiles = read_rows(table, search_window(geometry));
  if (!tiles) return tiles;
  // In place and in row order: survivors move down, no second list.
  std::erase_if(*tiles, [&](const TileInfo& t) { return !geometry.intersects_rect(t.bounds); });
  if (tiles->empty()) return error::fail(TileIndexError::no_tiles_found());
  return tiles;
}

template error::Result<std::vector<TileInfo>> TileIndexReader::read_tiles<geometry::BoundingBox>(
    const std::optional<std::string>&, const geometry::BoundingBox&) const;
template error::Result<std::vector<TileInfo>>
TileIndexReader::read_tiles<geometry::cylinder::VerticalCylinder>(
    const std::optional<std::string>&, const geometry::cylinder::VerticalCylinder&) const;
template error::Result<std::vector<TileInfo>>
TileIndexReader::read_tiles<geometry::frustum::Frustum>(const std::optional<std::string>&,
                                                        const geometry::frustum::Frustum&) const;

}  // namespace quarrix_core::index::reader
