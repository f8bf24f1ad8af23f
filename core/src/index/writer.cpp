// The GeoPackage tile index writer. The layout follows the OGC GeoPackage standard 1.3: the
// application id and user version pragmas, gpkg_spatial_ref_sys with its three required rows,
// gpkg_contents, gpkg_geometry_columns, the feature table and the R-tree spatial index extension
// (gpkg_extensions row, virtual table and the triggers that keep it in step with the table).
#include "index/writer.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "index/gpkg_blob.hpp"

namespace quarrix_core::index::writer {

namespace {

using error::TileIndexError;

// The number of milliseconds a statement waits for another connection's lock before it fails with
// a busy error.
constexpr int kBusyTimeoutMs = 5000;
constexpr std::int32_t kApplicationId = 0x47504B47;  // "GPKG"
constexpr int kUserVersion = 10300;                  // GeoPackage 1.3.0

// The definition text stored in the srs_id 4326 row of gpkg_spatial_ref_sys.
constexpr const char* kWgs84Wkt =
    "GEOGCS[\"WGS 84\",DATUM[\"WGS_1984\",SPHEROID[\"WGS 84\",6378137,298.257223563,"
    "AUTHORITY[\"EPSG\",\"7030\"]],AUTHORITY[\"EPSG\",\"6326\"]],PRIMEM[\"Greenwich\",0,"
    "AUTHORITY[\"EPSG\",\"8901\"]],UNIT[\"degree\",0.0174532925199433,AUTHORITY[\"EPSG\","
    "\"9122\"]],AXIS[\"Latitude\",NORTH],AXIS[\"Longitude\",EAST],AUTHORITY[\"EPSG\",\"4326\"]]";

// These three rows are always written by create(). kRequiredDescriptions is read by the same
// index, so both arrays must keep the same order and length.
const SpatialRef kRequiredRefs[] = {
    {-1, "Undefined Cartesian SRS", "NONE", -1, "undefined"},
    {0, "Undefined geographic SRS", "NONE", 0, "undefined"},
    {4326, "WGS 84 geodetic", "EPSG", 4326, kWgs84Wkt},
};
const char* const kRequiredDescriptions[] = {
    "undefined Cartesian coordinate reference system",
    "undefined geographic coordinate reference system",
    "longitude/latitude coordinates in decimal degrees on the WGS 84 spheroid",
};

// Creates the metadata tables empty. Their rows are added later in the same batch, with the
// spatial reference rows inserted before the gpkg_contents and gpkg_geometry_columns rows that
// refer to them.
constexpr const char* kMetadataSql = R"sql(
CREATE TABLE gpkg_spatial_ref_sys (
  srs_name TEXT NOT NULL,
  srs_id INTEGER NOT NULL PRIMARY KEY,
  organization TEXT NOT NULL,
  organization_coordsys_id INTEGER NOT NULL,
  definition TEXT NOT NULL,
  description TEXT);
CREATE TABLE gpkg_contents (
  table_name TEXT NOT NULL PRIMARY KEY,
  data_type TEXT NOT NULL,
  identifier TEXT UNIQUE,
  description TEXT DEFAULT '',
  last_change DATETIME NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')),
  min_x DOUBLE, min_y DOUBLE, max_x DOUBLE, max_y DOUBLE,
  srs_id INTEGER,
  CONSTRAINT fk_gc_r_srs_id FOREIGN KEY (srs_id) REFERENCES gpkg_spatial_ref_sys(srs_id));
CREATE TABLE gpkg_geometry_columns (
  table_name TEXT NOT NULL,
  column_name TEXT NOT NULL,
  geometry_type_name TEXT NOT NULL,
  srs_id INTEGER NOT NULL,
  z TINYINT NOT NULL,
  m TINYINT NOT NULL,
  CONSTRAINT pk_geom_cols PRIMARY KEY (table_name, column_name),
  CONSTRAINT uk_gc_table_name UNIQUE (table_name),
  CONSTRAINT fk_gc_tn FOREIGN KEY (table_name) REFERENCES gpkg_contents(table_name),
  CONSTRAINT fk_gc_srs FOREIGN KEY (srs_id) REFERENCES gpkg_spatial_ref_sys (srs_id));
CREATE TABLE gpkg_extensions (
  table_name TEXT,
  column_name TEXT,
  extension_name TEXT NOT NULL,
  definition TEXT NOT NULL,
  scope TEXT NOT NULL,
  CONSTRAINT ge_tce UNIQUE (table_name, column_name, extension_name));
)sql";

// The feature table, its R-tree and the standard's triggers. {t}: the table's name quoted, {r}:
// the R-tree's name quoted, {n}: the bare R-tree name to prefix trigger names, {q}: the table's
// name as an SQL string literal.
constexpr const char* kFeatureTableSql = R"sql(
CREATE TABLE {t} (
  fid INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,
  geom POLYGON,
  location TEXT NOT NULL,
  srs TEXT,
  point_count INTEGER,
  point_format INTEGER,
  las_version TEXT,
  file_size INTEGER,
  mtime INTEGER);
CREATE VIRTUAL TABLE {r} USING rtree(id, minx, maxx, miny, maxy);
CREATE TRIGGER "{n}_insert" AFTER INSERT ON {t}
  WHEN (new.geom NOT NULL AND NOT ST_IsEmpty(NEW.geom))
BEGIN
  INSERT OR REPLACE INTO {r} VALUES (
    NEW.fid, ST_MinX(NEW.geom), ST_MaxX(NEW.geom), ST_MinY(NEW.geom), ST_MaxY(NEW.geom));
END;
CREATE TRIGGER "{n}_update1" AFTER UPDATE OF geom ON {t}
  WHEN OLD.fid = NEW.fid AND (NEW.geom NOTNULL AND NOT ST_IsEmpty(NEW.geom))
BEGIN
  INSERT OR REPLACE INTO {r} VALUES (
    NEW.fid, ST_MinX(NEW.geom), ST_MaxX(NEW.geom), ST_MinY(NEW.geom), ST_MaxY(NEW.geom));
END;
CREATE TRIGGER "{n}_update2" AFTER UPDATE OF geom ON {t}
  WHEN OLD.fid = NEW.fid AND (NEW.geom ISNULL OR ST_IsEmpty(NEW.geom))
BEGIN
  DELETE FROM {r} WHERE id = OLD.fid;
END;
CREATE TRIGGER "{n}_update3" AFTER UPDATE ON {t}
  WHEN OLD.fid != NEW.fid AND (NEW.geom NOTNULL AND NOT ST_IsEmpty(NEW.geom))
BEGIN
  DELETE FROM {r} WHERE id = OLD.fid;
  INSERT OR REPLACE INTO {r} VALUES (
    NEW.fid, ST_MinX(NEW.geom), ST_MaxX(NEW.geom), ST_MinY(NEW.geom), ST_MaxY(NEW.geom));
END;
CREATE TRIGGER "{n}_update4" AFTER UPDATE ON {t}
  WHEN OLD.fid != NEW.fid AND (NEW.geom ISNULL OR ST_IsEmpty(NEW.geom))
BEGIN
  DELETE FROM {r} WHERE id IN (OLD.fid, NEW.fid);
END;
CREATE TRIGGER "{n}_delete" AFTER DELETE ON {t}
  WHEN old.geom NOT NULL
BEGIN
  DELETE FROM {r} WHERE id = OLD.fid;
END;
INSERT INTO gpkg_extensions (table_name, column_name, extension_name, definition, scope)
  VALUES ({q}, 'geom', 'gpkg_rtree_index', 'http://www.geopackage.org/spec120/#extension_rtree',
          'write-only');
)sql";

// The chunk bounds tables. {tiles}, {chunks}: their names quoted.
constexpr const char* kChunkTablesSql = R"sql(
CREATE TABLE IF NOT EXISTS {tiles} (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  tile_fid INTEGER NOT NULL UNIQUE,
  file_size INTEGER NOT NULL, mtime_ns INTEGER NOT NULL,
  point_count INTEGER NOT NULL,
  guid TEXT NOT NULL,
  chunk_count INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS {chunks} (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  tile_fid INTEGER NOT NULL,
  chunk INTEGER NOT NULL,
  first_point INTEGER NOT NULL, point_count INTEGER NOT NULL,
  byte_offset INTEGER NOT NULL, byte_count INTEGER NOT NULL,
  min_x REAL NOT NULL, min_y REAL NOT NULL, min_z REAL NOT NULL,
  max_x REAL NOT NULL, max_y REAL NOT NULL, max_z REAL NOT NULL,
  UNIQUE (tile_fid, chunk));
INSERT OR IGNORE INTO gpkg_contents (table_name, data_type, identifier, description)
  VALUES ({tiles_literal}, 'attributes', {tiles_literal},
          'what identifies each tile file its chunk bounds were computed from');
INSERT OR IGNORE INTO gpkg_contents (table_name, data_type, identifier, description)
  VALUES ({chunks_literal}, 'attributes', {chunks_literal},
          'the box of the points of each chunk of each tile');
)sql";

// The eight columns bound as ?1 to ?8 in this order by add() and write_row(). fid is left out so
// AUTOINCREMENT assigns it.
constexpr const char* kRowColumns =
    "geom, location, srs, point_count, point_format, las_version, file_size, mtime";

// Builds an SQL string literal with inner single quotes doubled, so a'b becomes 'a''b'.
std::string literal(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

// For table tiles this gives rtree_tiles_geom. create() quotes it where it names the virtual table
// and uses it bare where it prefixes trigger names.
std::string rtree_name(const std::string& table) { return fmt::format("rtree_{}_geom", table); }

// The SQL functions the R-tree triggers call, answered from the blob's header and envelope. A
// blob without a readable envelope gives NULL, which the R-tree refuses: no such blob is written.
template <int Field>
void envelope_function(sqlite3_context* context, int, sqlite3_value** args) {
  // Any argument that is not a blob, NULL included, yields NULL from all five functions.
  if (sqlite3_value_type(args[0]) != SQLITE_BLOB) {
    sqlite3_result_null(context);
    return;
  }
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_value_blob(args[0]));
  const auto size = static_cast<std::size_t>(sqlite3_value_bytes(args[0]));
  // sqlite3_value_blob returns a null pointer for a zero-length blob; the size is forced to 0
  // then, so no byte is read through it.
  const std::span<const std::uint8_t> blob(data, data != nullptr ? size : 0);
  // Field 4 is ST_IsEmpty. It answers 1 or 0 from gpkg_blob::is_empty and needs no readable
  // extent.
  if constexpr (Field == 4) {
    sqlite3_result_int(context, gpkg_blob::is_empty(blob) ? 1 : 0);
  } else {
    const auto extent = gpkg_blob::read_extent(blob);
    if (!extent) {
      sqlite3_result_null(context);
      return;
    }
    // The index matches the template argument: 0 gives min_x, 1 gives max_x, 2 gives min_y and 3
    // gives max_y. For example, ST_MaxY is envelope_function<3> and returns values[3].
    const double values[4] = {extent->min_x, extent->max_x, extent->min_y, extent->max_y};
    sqlite3_result_double(context, values[Field]);
  }
}

// The functions are registered on this connection only, each with one argument and flagged
// deterministic. They must exist before the R-tree triggers fire or commit()'s extent query runs,
// and connect() registers them on every connection it opens.
sqlite::Outcome<void> register_functions(sqlite3* db) {
  const struct {
    const char* name;
    void (*function)(sqlite3_context*, int, sqlite3_value**);
  } functions[] = {{"ST_MinX", envelope_function<0>},
                   {"ST_MaxX", envelope_function<1>},
                   {"ST_MinY", envelope_function<2>},
                   {"ST_MaxY", envelope_function<3>},
                   {"ST_IsEmpty", envelope_function<4>}};
  for (const auto& f : functions) {
    if (sqlite3_create_function_v2(db, f.name, 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                   f.function, nullptr, nullptr, nullptr) != SQLITE_OK) {
      return tl::unexpected(sqlite::message(db));
    }
  }
  return {};
}

// sqlite3_open_v2 can hand back a handle even on failure, so the handle is owned first. A null
// handle means SQLite could not allocate one. Extended result codes make later messages finer.
sqlite::Outcome<sqlite::Connection> connect(const std::string& path, int flags) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  sqlite::Connection db(raw);
  if (rc != SQLITE_OK) return tl::unexpected(db ? sqlite::message(db.get()) : "out of memory");
  sqlite3_extended_result_codes(db.get(), 1);
  if (sqlite3_busy_timeout(db.get(), kBusyTimeoutMs) != SQLITE_OK) {
    return tl::unexpected(sqlite::message(db.get()));
  }
  if (auto registered = register_functions(db.get()); !registered) {
    return tl::unexpected(std::move(registered.error()));
  }
  return db;
}

// The comparison ignores case, so GPKG_x or Rtree_x is refused as well.
bool has_reserved_prefix(const std::string& table) {
  for (const char* prefix : {"gpkg_", "rtree_", "sqlite_"}) {
    if (table.size() >= std::strlen(prefix) &&
        strncasecmp(table.c_str(), prefix, std::strlen(prefix)) == 0) {
      return true;
    }
  }
  return false;
}

// A fresh empty file beside `path`, created by this process alone, with the permissions a new
// file gets (the umask applies).
tl::expected<std::string, std::string> make_temp_file(const std::string& path) {
  // A bare file name has no parent, so "." is used. The temporary file then sits in the same
  // folder as the target, which lets commit() rename it into place.
  const std::filesystem::path target(path);
  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
  // The counter is shared by every writer in the process, and together with the pid it makes names
  // differ across calls and processes, for example .idx.gpkg.4242-0.part for idx.gpkg.
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0;; ++attempt) {
    const std::string name =
        fmt::format(".{}.{}-{}.part", target.filename().string(), ::getpid(), counter.fetch_add(1));
    std::string candidate = (folder / name).string();
    // O_EXCL fails with EEXIST when the name is taken, so the file is never one that already
    // existed. It is closed at once because SQLite opens it by name.
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      return candidate;
    }
    // Another name is tried only on EEXIST, for at most 101 attempts (0 to 100). Any other errno
    // fails at once.
    if (errno != EEXIST || attempt == 100) return tl::unexpected(std::string(std::strerror(errno)));
  }
}

// Renames without ever replacing a file that appeared at `to` meanwhile, where the file system
// allows; elsewhere a check just before the rename.
int rename_no_replace(const std::string& from, const std::string& to) {
  // With RENAME_NOREPLACE the call fails with EEXIST when `to` exists. EINVAL or ENOSYS mean the
  // flag is unsupported, and the fallback then checks with lstat and renames; a file that appears
  // between those two steps can still be replaced.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  struct stat info {};
  // lstat makes a symlink at `to`, even a dangling one, count as existing.
  if (::lstat(to.c_str(), &info) == 0) {
    errno = EEXIST;
    return -1;
  }
  return ::rename(from.c_str(), to.c_str());
}

}  // namespace

// An empty temp_path means edits go straight into `path`, as open_existing() does. Otherwise
// create() builds the temporary file and commit() renames it to `path`.
TileIndexWriter::TileIndexWriter(sqlite::Connection db, std::string path, std::string temp_path,
                                 std::string table, SpatialRef srs, bool replace, bool chunk_tables)
    : db_(std::move(db)),
      path_(std::move(path)),
      temp_path_(std::move(temp_path)),
      table_(std::move(table)),
      srs_(std::move(srs)),
      replace_(replace),
      chunk_tables_(chunk_tables) {}

TileIndexWriter::TileIndexWriter(TileIndexWriter&& other) noexcept
    : db_(std::move(other.db_)),
      path_(std::move(other.path_)),
      temp_path_(std::move(other.temp_path_)),
      table_(std::move(other.table_)),
      srs_(std::move(other.srs_)),
      replace_(other.replace_),
      chunk_tables_(other.chunk_tables_) {
  // Clearing the moved-from path stops that writer's destructor from deleting the file this writer
  // now owns; its db_ is already null after the move.
  other.temp_path_.clear();
}

// An uncommitted writer rolls back and deletes any temporary file. After a successful commit both
// members are empty, so nothing happens.
TileIndexWriter::~TileIndexWriter() { abandon(); }

void TileIndexWriter::abandon() noexcept {
  if (db_) {
    // The result is ignored because a transaction may not be open.
    sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    db_.reset();
  }
  if (!temp_path_.empty()) {
    ::unlink(temp_path_.c_str());
    // Also removes the rollback journal, WAL and shared-memory files SQLite may leave beside the
    // database.
    for (const char* suffix : {"-journal", "-wal", "-shm"}) ::unlink((temp_path_ + suffix).c_str());
    temp_path_.clear();
  }
}

// Prefixes the index path, as in out.gpkg: disk I/O error.
error::TileIndexError TileIndexWriter::failure(const std::string& what) const {
  return TileIndexError::output_error(fmt::format("{}: {}", sqlite::lossy_text(path_), what));
}

// Validates the path and table, then creates the temporary file and connects. It then runs the
// whole schema in one batch that ends inside an open transaction, which add() fills and commit()
// ends.
error::Result<TileIndexWriter> TileIndexWriter::create(const std::string& path,
                                                       const SpatialRef& srs,
                                                       const std::string& table, bool replace) {
  const auto fail_with = [&](const std::string& why) {
    return error::fail(
        TileIndexError::output_error(fmt::format("{}: {}", sqlite::lossy_text(path), why)));
  };
  // A nul byte would cut the path short in the C calls and name a different file.
  if (path.find('\0') != std::string::npos) return fail_with("the path holds a nul byte");
  // rtree_name(table) is placed bare inside double quotes for the trigger names, so a double quote
  // in the table name is refused rather than escaped.
  if (table.empty() || table.find('"') != std::string::npos || has_reserved_prefix(table)) {
    return fail_with(fmt::format("'{}' cannot name a feature table", sqlite::lossy_text(table)));
  }
  std::error_code ec;
  if (!replace &&
      std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found) {
    return fail_with("the file exists");
  }
  // This check runs even when `replace` is set.
  if (std::filesystem::is_directory(path, ec)) return fail_with("a folder has that name");
  auto temp = make_temp_file(path);
  if (!temp) return fail_with(fmt::format("cannot create a file beside it: {}", temp.error()));

  // The temporary file exists but is empty, and SQLite treats an empty file as a new database.
  auto db = connect(*temp, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
  // From here the writer owns the temporary file and removes it on every failure.
  TileIndexWriter writer(db ? std::move(*db) : sqlite::Connection(), path, *temp, table, srs,
                         replace, false);
  // The writer is built before this check, so its destructor removes the temporary file on this
  // failure too.
  if (!db) return error::fail(writer.failure(db.error()));

  // journal_mode MEMORY keeps the rollback journal out of the folder while building. BEGIN opens
  // the transaction that commit() ends, so every row goes into one transaction.
  std::string sql = fmt::format(
      "PRAGMA application_id = {}; PRAGMA user_version = {}; PRAGMA journal_mode = MEMORY;"
      "BEGIN;",
      kApplicationId, kUserVersion);
  sql += kMetadataSql;
  // For table tiles the arguments are {t} "tiles", {r} "rtree_tiles_geom", {n} rtree_tiles_geom
  // and {q} 'tiles'.
  sql += fmt::format(fmt::runtime(kFeatureTableSql), fmt::arg("t", sqlite::quoted(table)),
                     fmt::arg("r", sqlite::quoted(rtree_name(table))),
                     fmt::arg("n", rtree_name(table)), fmt::arg("q", literal(table)));
  std::vector<std::pair<SpatialRef, std::string>> refs;
  for (std::size_t i = 0; i < std::size(kRequiredRefs); ++i) {
    refs.emplace_back(kRequiredRefs[i], kRequiredDescriptions[i]);
  }
  // The requested reference is appended only when its srs_id is not -1, 0 or 4326. For example,
  // srs_id 4326 keeps the built-in row and ignores srs's own name and definition, while srs_id
  // 1234 is appended with a NULL description.
  bool listed = false;
  for (const auto& ref : refs) listed = listed || ref.first.srs_id == srs.srs_id;
  if (!listed) refs.emplace_back(srs, "");
  for (const auto& [ref, description] : refs) {
    sql += fmt::format(
        "INSERT INTO gpkg_spatial_ref_sys (srs_name, srs_id, organization, "
        "organization_coordsys_id, definition, description) VALUES ({}, {}, {}, {}, {}, {});",
        literal(ref.name), ref.srs_id, literal(ref.organization), ref.organization_coordsys_id,
        literal(ref.definition), description.empty() ? "NULL" : literal(description));
  }
  // Registers the feature table with data_type 'features' and a POLYGON geom column without z or
  // m, in the requested srs_id.
  sql += fmt::format(
      "INSERT INTO gpkg_contents (table_name, data_type, identifier, description, srs_id) "
      "VALUES ({0}, 'features', {0}, '', {1});"
      "INSERT INTO gpkg_geometry_columns (table_name, column_name, geometry_type_name, srs_id, "
      "z, m) VALUES ({0}, 'geom', 'POLYGON', {1}, 0, 0);",
      literal(table), srs.srs_id);
  // On failure the returned error destroys `writer`, which rolls back and deletes the temporary
  // file.
  if (auto done = sqlite::exec(writer.db_.get(), sql); !done) {
    return error::fail(writer.failure(done.error()));
  }
  return writer;
}

// Edits an existing index in place: there is no temporary file and `replace` is false. It reads
// the first feature table, checks its columns, takes the write lock and notes whether the chunk
// tables exist.
error::Result<TileIndexWriter> TileIndexWriter::open_existing(const std::string& path) {
  const auto fail_with = [&](TileIndexError (*kind)(std::string), const std::string& why) {
    return error::fail(kind(fmt::format("{}: {}", sqlite::lossy_text(path), why)));
  };
  if (path.find('\0') != std::string::npos) {
    return fail_with(TileIndexError::geo_package_open, "the path holds a nul byte");
  }
  // Without SQLITE_OPEN_CREATE, a missing file fails here instead of being created empty.
  auto db = connect(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
  if (!db) return fail_with(TileIndexError::geo_package_open, db.error());
  sqlite3* raw = db->get();

  // The first feature table with its geometry column and spatial reference.
  auto stmt =
      sqlite::prepare(raw,
                      "SELECT c.table_name, g.column_name, s.srs_id, s.srs_name, s.organization, "
                      "s.organization_coordsys_id, s.definition FROM gpkg_contents c "
                      "JOIN gpkg_geometry_columns g ON g.table_name = c.table_name "
                      "JOIN gpkg_spatial_ref_sys s ON s.srs_id = g.srs_id "
                      "WHERE c.data_type = 'features' ORDER BY c.rowid LIMIT 1");
  // ORDER BY c.rowid picks the earliest features row in gpkg_contents. create() writes only one
  // such row.
  if (!stmt) return fail_with(TileIndexError::tile_query, stmt.error());
  auto row = sqlite::step(raw, stmt->get());
  if (!row) return fail_with(TileIndexError::tile_query, row.error());
  if (!*row) return fail_with(TileIndexError::tile_query, "no feature table");
  auto table = sqlite::column_text(stmt->get(), 0);
  auto column = sqlite::column_text(stmt->get(), 1);
  if (!table || !column) return fail_with(TileIndexError::tile_query, "unreadable metadata");
  SpatialRef srs;
  // sqlite3_column_int converts any storage class, so the two integer columns are not type-checked
  // the way the text columns are.
  srs.srs_id = sqlite3_column_int(stmt->get(), 2);
  auto name = sqlite::column_text(stmt->get(), 3);
  auto organization = sqlite::column_text(stmt->get(), 4);
  srs.organization_coordsys_id = sqlite3_column_int(stmt->get(), 5);
  auto definition = sqlite::column_text(stmt->get(), 6);
  if (!name || !organization || !definition) {
    return fail_with(TileIndexError::tile_query, "unreadable spatial reference");
  }
  srs.name = std::move(*name);
  srs.organization = std::move(*organization);
  srs.definition = std::move(*definition);
  // Resetting ends this read before the write transaction below begins.
  stmt->reset();

  // Only a table laid out as create() lays it out can be changed row by row.
  auto columns = sqlite::prepare(raw, fmt::format("SELECT fid, {}, location, srs, point_count, "
                                                  "point_format, las_version, file_size, mtime "
                                                  "FROM {} LIMIT 0",
                                                  sqlite::quoted(*column), sqlite::quoted(*table)));
  // Preparing the LIMIT 0 select fails if any column that write_row binds is missing, without
  // reading a row. The geometry column must also be named geom, because kRowColumns and the
  // triggers use that name.
  if (!columns || *column != kGeometryColumn) {
    return fail_with(
        TileIndexError::tile_query,
        fmt::format("table '{}' was not written by quarrix index ({}); rebuild the "
                    "index instead of updating it",
                    *table, columns ? "its geometry column is not geom" : columns.error()));
  }
  columns->reset();
  // BEGIN IMMEDIATE takes the write lock now, so a competing writer is refused here after the busy
  // timeout rather than midway through updates. The transaction stays open until commit().
  if (auto begun = sqlite::exec(raw, "BEGIN IMMEDIATE"); !begun) {
    return fail_with(TileIndexError::output_error, begun.error());
  }
  // This check runs inside the write transaction, so no other connection can create the chunk
  // tables between it and write_chunks().
  auto chunk_tables = sqlite::has_tables(raw, {chunks::kTileTable, chunks::kChunkTable});
  if (!chunk_tables) return fail_with(TileIndexError::tile_query, chunk_tables.error());
  return TileIndexWriter(std::move(*db), path, std::string(), std::move(*table), std::move(srs),
                         false, *chunk_tables);
}

// Lists rows in fid order. A location that is not valid text fails the whole listing, and
// file_size is read back as unsigned.
error::Result<std::vector<StoredTile>> TileIndexWriter::stored_tiles() const {
  auto stmt = sqlite::prepare(
      db_.get(), fmt::format("SELECT fid, location, file_size, mtime FROM {} ORDER BY fid",
                             sqlite::quoted(table_)));
  if (!stmt) return error::fail(failure(stmt.error()));
  std::vector<StoredTile> tiles;
  while (true) {
    auto row = sqlite::step(db_.get(), stmt->get());
    if (!row) return error::fail(failure(row.error()));
    if (!*row) break;
    auto location = sqlite::column_text(stmt->get(), 1);
    if (!location) return error::fail(failure(location.error()));
    tiles.push_back(StoredTile{sqlite3_column_int64(stmt->get(), 0), std::move(*location),
                               static_cast<std::uint64_t>(sqlite3_column_int64(stmt->get(), 2)),
                               sqlite3_column_int64(stmt->get(), 3)});
  }
  return tiles;
}

// Prepares `sql`, binds the row to ?1 through ?8 (and ?9 for an UPDATE's fid) and steps it once.
// The statement is finalized on return.
error::Result<void> TileIndexWriter::write_row(const std::string& sql, const TileRow& row,
                                               std::optional<std::int64_t> fid) {
  auto stmt = sqlite::prepare(db_.get(), sql);
  if (!stmt) return error::fail(failure(stmt.error()));
  sqlite3_stmt* s = stmt->get();
  const auto blob = gpkg_blob::encode_polygon(row.extent, srs_.srs_id);
  const auto text = [&](int index, const std::string& value) {
    return sqlite3_bind_text(s, index, value.data(), static_cast<int>(value.size()),
                             SQLITE_TRANSIENT);
  };
  // Clamps values above INT64_MAX, because SQLite integers are signed 64-bit; 2^64-1, for example,
  // is stored as 9223372036854775807.
  const auto to_int64 = [](std::uint64_t v) {
    return static_cast<sqlite3_int64>(
        std::min<std::uint64_t>(v, std::numeric_limits<std::int64_t>::max()));
  };
  // SQLITE_TRANSIENT makes SQLite copy each value when it is bound. Each later bind runs only
  // while the previous ones succeeded.
  int rc = sqlite3_bind_blob(s, 1, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
  if (rc == SQLITE_OK) rc = text(2, row.location);
  if (rc == SQLITE_OK) rc = row.srs ? text(3, *row.srs) : sqlite3_bind_null(s, 3);
  if (rc == SQLITE_OK) rc = sqlite3_bind_int64(s, 4, to_int64(row.point_count));
  if (rc == SQLITE_OK) rc = sqlite3_bind_int(s, 5, row.point_format);
  if (rc == SQLITE_OK) rc = text(6, row.las_version);
  if (rc == SQLITE_OK) rc = sqlite3_bind_int64(s, 7, to_int64(row.file_size));
  if (rc == SQLITE_OK) rc = sqlite3_bind_int64(s, 8, row.mtime_ns);
  if (rc == SQLITE_OK && fid) rc = sqlite3_bind_int64(s, 9, *fid);
  if (rc != SQLITE_OK) return error::fail(failure(sqlite::message(db_.get())));
  // The R-tree triggers run during this step, so a row the R-tree refuses fails here, with the
  // location in the message.
  if (auto done = sqlite::step(db_.get(), s); !done) {
    return error::fail(
        failure(fmt::format("{}: {}", sqlite::lossy_text(row.location), done.error())));
  }
  return {};
}

error::Result<std::int64_t> TileIndexWriter::add(const TileRow& row) {
  if (!db_) return error::fail(failure("the writer is closed"));
  auto done = write_row(fmt::format("INSERT INTO {} ({}) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                                    sqlite::quoted(table_), kRowColumns),
                        row, std::nullopt);
  if (!done) return error::fail(std::move(done.error()));
  // fid is the INTEGER PRIMARY KEY, so the last insert rowid is the new row's fid.
  return static_cast<std::int64_t>(sqlite3_last_insert_rowid(db_.get()));
}

error::Result<void> TileIndexWriter::replace(std::int64_t fid, const TileRow& row) {
  if (!db_) return error::fail(failure("the writer is closed"));
  // Chunk rows for this fid are dropped first because they describe the file being replaced. An
  // fid that is not in the table updates nothing and still succeeds.
  if (auto dropped = remove_chunks(fid); !dropped) return dropped;
  return write_row(fmt::format("UPDATE {} SET (geom, location, srs, point_count, point_format, "
                               "las_version, file_size, mtime) = (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) "
                               "WHERE fid = ?9",
                               sqlite::quoted(table_)),
                   row, fid);
}

error::Result<void> TileIndexWriter::remove(std::int64_t fid) {
  if (!db_) return error::fail(failure("the writer is closed"));
  if (auto dropped = remove_chunks(fid); !dropped) return dropped;
  // fid is an integer, so formatting it into the SQL needs no binding. The delete trigger removes
  // its R-tree entry.
  auto done = sqlite::exec(
      db_.get(), fmt::format("DELETE FROM {} WHERE fid = {}", sqlite::quoted(table_), fid));
  if (!done) return error::fail(failure(done.error()));
  return {};
}

error::Result<void> TileIndexWriter::create_chunk_tables() {
  if (!db_) return error::fail(failure("the writer is closed"));
  // The flag skips the batch once the tables are known to exist. IF NOT EXISTS and INSERT OR
  // IGNORE keep a rerun harmless.
  if (chunk_tables_) return {};
  const std::string sql = fmt::format(fmt::runtime(kChunkTablesSql),
                                      fmt::arg("tiles", sqlite::quoted(chunks::kTileTable)),
                                      fmt::arg("chunks", sqlite::quoted(chunks::kChunkTable)),
                                      fmt::arg("tiles_literal", literal(chunks::kTileTable)),
                                      fmt::arg("chunks_literal", literal(chunks::kChunkTable)));
  if (auto done = sqlite::exec(db_.get(), sql); !done) return error::fail(failure(done.error()));
  chunk_tables_ = true;
  return {};
}

error::Result<void> TileIndexWriter::remove_chunks(std::int64_t fid) {
  if (!db_) return error::fail(failure("the writer is closed"));
  // The call does nothing when the chunk tables do not exist.
  if (!chunk_tables_) return {};
  auto done = sqlite::exec(db_.get(), fmt::format("DELETE FROM {0} WHERE tile_fid = {2};"
                                                  "DELETE FROM {1} WHERE tile_fid = {2};",
                                                  sqlite::quoted(chunks::kTileTable),
                                                  sqlite::quoted(chunks::kChunkTable), fid));
  if (!done) return error::fail(failure(done.error()));
  return {};
}

// Creates the tables on first use and replaces the rows of tile.fid with one tile row and one row
// per chunk. Everything happens in the open transaction, so a failure midway is rolled back by
// abandon().
error::Result<void> TileIndexWriter::write_chunks(const chunks::TileChunks& tile) {
  if (auto created = create_chunk_tables(); !created) return created;
  if (auto dropped = remove_chunks(tile.fid); !dropped) return dropped;
  const auto to_int64 = [](std::uint64_t v) {
    return static_cast<sqlite3_int64>(
        std::min<std::uint64_t>(v, std::numeric_limits<std::int64_t>::max()));
  };
  const auto fail_here = [&] { return error::fail(failure(sqlite::message(db_.get()))); };

  auto tile_stmt = sqlite::prepare(
      db_.get(), fmt::format("INSERT INTO {} (tile_fid, file_size, mtime_ns, point_count, guid, "
                             "chunk_count) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                             sqlite::quoted(chunks::kTileTable)));
  if (!tile_stmt) return error::fail(failure(tile_stmt.error()));
  sqlite3_stmt* t = tile_stmt->get();
  const std::string guid = chunks::guid_text(tile.identity.guid);
  int rc = sqlite3_bind_int64(t, 1, tile.fid);
  if (rc == SQLITE_OK) rc = sqlite3_bind_int64(t, 2, to_int64(tile.identity.file_size));
  if (rc == SQLITE_OK) rc = sqlite3_bind_int64(t, 3, tile.identity.mtime_ns);
  if (rc == SQLITE_OK) rc = sqlite3_bind_int64(t, 4, to_int64(tile.identity.point_count));
  if (rc == SQLITE_OK) {
    rc = sqlite3_bind_text(t, 5, guid.data(), static_cast<int>(guid.size()), SQLITE_TRANSIENT);
  }
  if (rc == SQLITE_OK) rc = sqlite3_bind_int64(t, 6, to_int64(tile.chunks.size()));
  if (rc != SQLITE_OK) return fail_here();
  if (auto done = sqlite::step(db_.get(), t); !done) return error::fail(failure(done.error()));

  auto chunk_stmt = sqlite::prepare(
      db_.get(),
      fmt::format("INSERT INTO {} (tile_fid, chunk, first_point, point_count, byte_offset, "
                  "byte_count, min_x, min_y, min_z, max_x, max_y, max_z) VALUES "
                  "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)",
                  sqlite::quoted(chunks::kChunkTable)));
  if (!chunk_stmt) return error::fail(failure(chunk_stmt.error()));
  sqlite3_stmt* c = chunk_stmt->get();
  // The same statement is used for every chunk. sqlite::step resets it after SQLITE_DONE, and all
  // twelve parameters are bound again each time.
  for (const chunks::ChunkBounds& chunk : tile.chunks) {
    rc = sqlite3_bind_int64(c, 1, tile.fid);
    const std::uint64_t integers[] = {chunk.number, chunk.first_point, chunk.point_count,
                                      chunk.byte_offset, chunk.byte_count};
    for (int i = 0; i < 5 && rc == SQLITE_OK; ++i) {
      rc = sqlite3_bind_int64(c, 2 + i, to_int64(integers[i]));
    }
    const double reals[] = {chunk.min_x, chunk.min_y, chunk.min_z,
                            chunk.max_x, chunk.max_y, chunk.max_z};
    for (int i = 0; i < 6 && rc == SQLITE_OK; ++i) rc = sqlite3_bind_double(c, 7 + i, reals[i]);
    if (rc != SQLITE_OK) return fail_here();
    if (auto done = sqlite::step(db_.get(), c); !done) return error::fail(failure(done.error()));
  }
  return {};
}

error::Result<void> TileIndexWriter::commit() {
  if (!db_) return error::fail(failure("the writer is closed"));
  // The contents extent is the R-tree's root: the union of every row's (float-rounded) box, so
  // it is computed from the rows themselves instead.
  const std::string t = sqlite::quoted(table_);
  // The extent and COMMIT run in one batch. An empty table makes min() and max() NULL, so the
  // extent columns become NULL.
  const std::string sql = fmt::format(
      "UPDATE gpkg_contents SET (min_x, min_y, max_x, max_y, last_change) = "
      "(SELECT min(ST_MinX(geom)), min(ST_MinY(geom)), max(ST_MaxX(geom)), max(ST_MaxY(geom)), "
      "strftime('%Y-%m-%dT%H:%M:%fZ','now') FROM {}) WHERE table_name = {};"
      "COMMIT;",
      t, literal(table_));
  auto done = sqlite::exec(db_.get(), sql);
  // The error is built first, then abandon() rolls back and deletes any temporary file.
  if (!done) {
    auto error = failure(done.error());
    abandon();
    return error::fail(std::move(error));
  }
  // open_existing() writers have no file to move, so closing the connection finishes them.
  if (temp_path_.empty()) {
    db_.reset();
    return {};
  }
  // Make the file durable before it takes the index's name.
  (void)sqlite::exec(db_.get(), "PRAGMA journal_mode = DELETE");
  db_.reset();
  // fsync runs after the connection closes, so every page SQLite wrote is flushed before the
  // rename makes the file visible under the index's name.
  if (const int fd = ::open(temp_path_.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
  // When `replace` is set, a plain rename overwrites any existing index in one step.
  const int renamed =
      replace_ ? ::rename(temp_path_.c_str(), path_.c_str()) : rename_no_replace(temp_path_, path_);
  if (renamed != 0) {
    const int code = errno;
    // EEXIST comes from rename_no_replace() when a file appeared at the path after create()
    // checked it.
    auto error = failure(code == EEXIST ? std::string("the file exists") : std::strerror(code));
    abandon();
    return error::fail(std::move(error));
  }
  // Cleared so the destructor no longer deletes the file, which now lives at path_.
  temp_path_.clear();
  return {};
}

}  // namespace quarrix_core::index::writer
