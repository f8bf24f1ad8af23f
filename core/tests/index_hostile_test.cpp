// The tile index and the tile reader against hostile GeoPackages: names that break out of their
// quotes, locations that are folders, devices or hold a NUL byte, a database locked by another
// connection, a WAL-mode file and files cut short. Every case ends in an error value.
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gpkg_fixture.hpp"
#include "index/reader.hpp"
#include "pointcloud/reader.hpp"

namespace quarrix_core::index::reader {
namespace {

using error::ErrorKind;
using geometry::BoundingBox;
using testing::GpkgWriter;
using testing::TempDir;

constexpr double kInf = std::numeric_limits<double>::infinity();
const BoundingBox kEverything{-kInf, kInf, -kInf, kInf, std::nullopt, std::nullopt};

error::Result<std::vector<tile::TileInfo>> read_all(const std::string& path) {
  auto reader = TileIndexReader::open(path);
  if (!reader) return error::fail(std::move(reader.error()));
  return reader->read_tiles(std::nullopt, kEverything);
}

// A blob as an SQL literal, X'...'.
std::string blob_literal(const testing::Blob& blob) {
  std::string hex = "X'";
  for (const std::uint8_t b : blob) {
    const char* digits = "0123456789ABCDEF";
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  return hex + "'";
}

// A plain connection of the test's own, for what the fixture writer does not do.
struct Connection {
  explicit Connection(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) ADD_FAILURE() << "cannot open " << path;
  }
  ~Connection() { sqlite3_close(db); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  void exec(const std::string& sql) const {
    char* message = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      ADD_FAILURE() << "SQL failed: " << (message ? message : "?") << "\n" << sql;
    }
    sqlite3_free(message);
  }
  sqlite3* db = nullptr;
};

// The names stored in the metadata are pasted between the query's double quotes as they are:
// a quote inside one ends the identifier early, and what follows is read as SQL.
TEST(TileIndexHostile, NamesWithQuotes) {
  const struct {
    const char* name;
    std::string table;       // as registered in the metadata tables
    std::string real_table;  // the table that exists (created with proper quoting)
    std::string column;      // geometry column, registered and real
    std::string message;     // empty: the tiles are read
  } kCases[] = {
      {"single quotes are harmless", "it's", "it's", "ge'om", ""},
      {"double quote in the table name", "ti\"les", "ti\"les", "geom",
       "Failed to query tiles: Failed to prepare query: unrecognized token: \"\"\""},
      {"double quote in the column name", "tiles", "tiles", "ge\"om",
       "Failed to query tiles: Failed to prepare query: near \"\" FROM \"\": syntax error"},
      {"a parameter smuggled in", "t\" WHERE location = ?1 OR \"x", "t", "geom",
       "Failed to query tiles: Wrong number of parameters passed to query. Got 0, needed 1"},
      {"a second statement is never run", "t\"; DROP TABLE t; --", "t", "geom", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("index.gpkg");
    {
      GpkgWriter w(path);
      w.metadata();
      auto quoted = [](const std::string& s) {
        std::string out = "\"";
        for (const char ch : s) out += ch == '"' ? std::string("\"\"") : std::string(1, ch);
        return out + "\"";
      };
      w.exec("CREATE TABLE " + quoted(c.real_table) + " (fid INTEGER PRIMARY KEY, " +
             quoted(c.column) + ", location)");
      w.contents(c.table);
      w.geometry_column(c.table, c.column);
      w.exec("INSERT INTO " + quoted(c.real_table) + " (location, " + quoted(c.column) +
             ") VALUES ('a.laz', " + blob_literal(testing::xy_blob(0, 1, 0, 1)) + ")");
    }
    const auto tiles = read_all(path);
    if (c.message.empty()) {
      ASSERT_TRUE(tiles.has_value()) << tiles.error().message();
      ASSERT_EQ(tiles->size(), 1u);
      EXPECT_EQ((*tiles)[0].path, "a.laz");
    } else {
      ASSERT_FALSE(tiles.has_value());
      EXPECT_EQ(tiles.error().kind(), ErrorKind::TileQuery);
      EXPECT_EQ(tiles.error().message(), c.message);
    }
    // Only SELECTs ever run: the table is still there.
    Connection check(path);
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(
        sqlite3_prepare_v2(check.db, "SELECT count(*) FROM t", -1, &stmt, nullptr) == SQLITE_OK,
        c.real_table == "t");
    sqlite3_finalize(stmt);
  }
}

// Locations are paths taken verbatim; what cannot be a tile fails when the tile is opened, with
// the tile reader's message, and never hangs or reads without end.
TEST(TileIndexHostile, LocationsThatAreNoTiles) {
  TempDir dir;
  const std::string folder = dir.path().string();
  const std::string with_nul = std::string("tile.las\0/../other.las", 22);
  const std::string path = dir.file("index.gpkg");
  {
    GpkgWriter w(path);
    w.metadata().feature_table("tiles");
    w.tile("tiles", folder, 0, 1, 0, 1);
    w.tile("tiles", "/dev/zero", 0, 1, 0, 1);
    w.tile("tiles", with_nul, 0, 1, 0, 1);
  }
  const auto tiles = read_all(path);
  ASSERT_TRUE(tiles.has_value()) << tiles.error().message();
  ASSERT_EQ(tiles->size(), 3u);
  EXPECT_EQ((*tiles)[0].path, folder);
  EXPECT_EQ((*tiles)[1].path, "/dev/zero");
  EXPECT_EQ((*tiles)[2].path, with_nul);

  // A file named like the part before the NUL must not be the one opened.
  testing::GpkgWriter(dir.file("tile.las")).close();
  const std::string cwd = std::filesystem::current_path().string();
  std::filesystem::current_path(dir.path());
  const struct {
    std::string path;
    std::string message;
  } kCases[] = {
      {folder, "LAS/LAZ file error: Is a directory (os error 21)"},
      {"/dev/zero", "LAS/LAZ file error: the file signature is not 'LASF': [0, 0, 0, 0]"},
      {with_nul, "LAS/LAZ file error: file name contained an unexpected NUL byte"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    const auto tile = pointcloud::reader::PointCloudReader::open(c.path);
    ASSERT_FALSE(tile.has_value());
    EXPECT_EQ(tile.error().kind(), ErrorKind::PointCloudIO);
    EXPECT_EQ(tile.error().message(), c.message);
  }
  std::filesystem::current_path(cwd);
}

// The index itself named by a folder or a device.
TEST(TileIndexHostile, IndexPathsThatAreNoDatabases) {
  TempDir dir;
  const struct {
    std::string path;
    ErrorKind kind;
    std::string message;
  } kCases[] = {
      {dir.path().string(), ErrorKind::GeoPackageOpen,
       "Failed to open GeoPackage: unable to open database file: " + dir.path().string()},
      {"/dev/zero", ErrorKind::TileQuery, "Failed to query tiles: no such table: gpkg_contents"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    const auto tiles = read_all(c.path);
    ASSERT_FALSE(tiles.has_value());
    EXPECT_EQ(tiles.error().kind(), c.kind);
    EXPECT_EQ(tiles.error().message(), c.message);
  }
}

// Another connection holds the database's exclusive lock: the reader waits out its 5 s busy
// timeout, then fails with SQLite's message. (The only slow test here.)
TEST(TileIndexHostile, LockedDatabase) {
  TempDir dir;
  const std::string path = dir.file("index.gpkg");
  {
    GpkgWriter w(path);
    w.metadata().feature_table("tiles").tile("tiles", "a.laz", 0, 1, 0, 1);
  }
  Connection holder(path);
  holder.exec(
      "PRAGMA journal_mode = DELETE; BEGIN EXCLUSIVE; INSERT INTO tiles (location) VALUES ('x')");
  const auto tiles = read_all(path);
  ASSERT_FALSE(tiles.has_value());
  EXPECT_EQ(tiles.error().kind(), ErrorKind::TileQuery);
  EXPECT_EQ(tiles.error().message(), "Failed to query tiles: database is locked");
  holder.exec("ROLLBACK");
  const auto again = read_all(path);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(again->size(), 1u);
}

// A WAL-mode index whose rows are still only in the write-ahead log is read in full.
TEST(TileIndexHostile, WalModeFile) {
  TempDir dir;
  const std::string path = dir.file("index.gpkg");
  {
    GpkgWriter w(path);
    w.metadata().feature_table("tiles");
  }
  Connection writer(path);
  writer.exec("PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0");
  for (int i = 0; i < 50; ++i) {
    writer.exec("INSERT INTO tiles (location, geom) VALUES ('t" + std::to_string(i) + ".laz', " +
                blob_literal(testing::xy_blob(i, i + 1, 0, 1)) + ")");
  }
  ASSERT_TRUE(std::filesystem::exists(path + "-wal"));
  const auto tiles = read_all(path);
  ASSERT_TRUE(tiles.has_value()) << tiles.error().message();
  ASSERT_EQ(tiles->size(), 50u);
  EXPECT_EQ(tiles->back().path, "t49.laz");
}

// An index of one tile, a.laz, in `dir`; its path.
std::string one_tile_index(const TempDir& dir) {
  const std::string path = dir.file("index.gpkg");
  GpkgWriter w(path);
  w.metadata().feature_table("tiles").tile("tiles", "a.laz", 0, 1, 0, 1);
  return path;
}

const std::string kInsertSecondTile = "INSERT INTO tiles (location, geom) VALUES ('b.laz', " +
                                      blob_literal(testing::xy_blob(1, 2, 0, 1)) + ")";

// A writer that lets go of its lock within the busy timeout is waited for, and the rows it
// committed are read.
TEST(TileIndexHostile, LockReleasedWithinTheBusyTimeout) {
  TempDir dir;
  const std::string path = one_tile_index(dir);
  Connection holder(path);
  holder.exec("PRAGMA journal_mode = DELETE; BEGIN EXCLUSIVE; " + kInsertSecondTile);
  std::thread release([&holder] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    holder.exec("COMMIT");
  });
  const auto tiles = read_all(path);
  release.join();
  ASSERT_TRUE(tiles.has_value()) << tiles.error().message();
  ASSERT_EQ(tiles->size(), 2u);
  EXPECT_EQ((*tiles)[1].path, "b.laz");
}

// In WAL mode a writer in the middle of a transaction never blocks the reader, which sees the
// committed rows only.
TEST(TileIndexHostile, WalModeWriterInTheMiddleOfATransaction) {
  TempDir dir;
  const std::string path = one_tile_index(dir);
  Connection writer(path);
  writer.exec("PRAGMA journal_mode = WAL; BEGIN IMMEDIATE; " + kInsertSecondTile);
  const auto start = std::chrono::steady_clock::now();
  const auto tiles = read_all(path);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  ASSERT_TRUE(tiles.has_value()) << tiles.error().message();
  ASSERT_EQ(tiles->size(), 1u);
  EXPECT_EQ((*tiles)[0].path, "a.laz");
  writer.exec("COMMIT");
}

// Whether this process can read as a user without root's power over permissions: true when it
// is not root, or when a child may drop to the unprivileged user `kNobody`.
constexpr uid_t kNobody = 65534;
bool can_test_permissions() {
  if (geteuid() != 0) return true;
  const pid_t child = fork();
  if (child == 0) _exit(setgid(kNobody) == 0 && setuid(kNobody) == 0 ? 0 : 1);
  int status = 0;
  return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// Each case names a folder that ends read-only; its files and what reading them must give.
struct ReadOnlyFolderCase {
  std::string name;
  std::string folder;
  std::size_t tiles;    // rows expected; 0: the read fails
  std::string message;  // the failure's message when `tiles` is 0
};

// Reads every case as an unprivileged user (this runs in a fresh copy of the test program) and
// ends the process: 0 when every case reads as expected, 1 with the differences on stderr.
[[noreturn]] void read_as_unprivileged_user(const std::vector<ReadOnlyFolderCase>& cases) {
  if (geteuid() == 0 && (setgid(kNobody) != 0 || setuid(kNobody) != 0)) {
    std::fputs("cannot drop root\n", stderr);
    std::_Exit(2);
  }
  bool all_good = true;
  for (const auto& c : cases) {
    const auto before = std::filesystem::directory_iterator(c.folder);
    const std::size_t files_before =
        static_cast<std::size_t>(std::distance(before, std::filesystem::directory_iterator()));
    const auto tiles = read_all(c.folder + "/index.gpkg");
    std::string got = tiles.has_value() ? std::to_string(tiles->size()) + " tiles"
                                        : "error: " + tiles.error().message();
    const std::string expected =
        c.tiles != 0 ? std::to_string(c.tiles) + " tiles" : "error: " + c.message;
    const auto after = std::filesystem::directory_iterator(c.folder);
    const std::size_t files_after =
        static_cast<std::size_t>(std::distance(after, std::filesystem::directory_iterator()));
    if (got != expected || files_before != files_after) {
      all_good = false;
      std::fprintf(stderr, "%s: got %s (%zu files, then %zu), expected %s\n", c.name.c_str(),
                   got.c_str(), files_before, files_after, expected.c_str());
    }
  }
  if (all_good) std::fputs("every read-only folder read as expected\n", stderr);
  std::_Exit(all_good ? 0 : 1);
}

// Indexes in folders this process may not write. A WAL-mode index whose last writer closed
// cleanly has no write-ahead log: SQLite cannot create the shared-memory file it wants, so the
// reader falls back to reading the file as immutable. A log that still holds rows is read when
// its shared-memory file is there; without it the rows cannot be reached and the read fails.
TEST(TileIndexHostileDeathTest, IndexInAFolderWithoutWritePermission) {
  if (!can_test_permissions()) {
    GTEST_SKIP() << "running as root without the power to drop to an unprivileged user, for "
                    "whom folder permissions would be checked";
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  std::filesystem::permissions(
      dir.path(), std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                      std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                      std::filesystem::perms::others_exec);
  // A folder holding one index of three rows, in the given journal mode; with `keep_log` two of
  // the rows stay in the write-ahead log (copied while the writer still has it open).
  const auto make = [&](const std::string& name, const char* journal, bool keep_log,
                        bool drop_shm) {
    const std::string source = dir.file(name + "-source");
    const std::string folder = dir.file(name);
    std::filesystem::create_directory(source);
    {
      GpkgWriter w(source + "/index.gpkg");
      w.metadata().feature_table("tiles").tile("tiles", "a.laz", 0, 1, 0, 1);
    }
    {
      Connection writer(source + "/index.gpkg");
      writer.exec(std::string("PRAGMA journal_mode = ") + journal);
      if (keep_log) writer.exec("PRAGMA wal_autocheckpoint = 0");
      for (const char* location : {"b.laz", "c.laz"}) {
        writer.exec(std::string("INSERT INTO tiles (location, geom) VALUES ('") + location + "', " +
                    blob_literal(testing::xy_blob(0, 1, 0, 1)) + ")");
      }
      if (keep_log) {
        std::filesystem::copy(source, folder);
        if (drop_shm) std::filesystem::remove(folder + "/index.gpkg-shm");
      }
    }
    if (!keep_log) std::filesystem::copy(source, folder);
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_read |
                                                     std::filesystem::perms::group_read |
                                                     std::filesystem::perms::others_read);
    }
    std::filesystem::permissions(
        folder, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec |
                    std::filesystem::perms::group_read | std::filesystem::perms::group_exec |
                    std::filesystem::perms::others_read | std::filesystem::perms::others_exec);
    return folder;
  };
  const std::vector<ReadOnlyFolderCase> cases = {
      {"rollback journal", make("delete", "DELETE", false, false), 3, ""},
      {"WAL, closed cleanly", make("wal", "WAL", false, false), 3, ""},
      {"WAL, rows in the log", make("wal-log", "WAL", true, false), 3, ""},
      {"WAL, rows in the log, no shared memory", make("wal-no-shm", "WAL", true, true), 0,
       "Failed to query tiles: unable to open database file"},
  };
  EXPECT_EXIT(read_as_unprivileged_user(cases), ::testing::ExitedWithCode(0),
              "every read-only folder read as expected");
  // TempDir removes it all; give the write permission back first.
  for (const auto& c : cases) {
    std::filesystem::permissions(c.folder, std::filesystem::perms::owner_all);
  }
}

// An index file cut short, inside its header or in the middle of a page.
TEST(TileIndexHostile, TruncatedFile) {
  TempDir dir;
  const std::string whole = dir.file("whole.gpkg");
  {
    GpkgWriter w(whole);
    w.exec("PRAGMA page_size = 4096");
    w.metadata().feature_table("tiles");
    w.exec("BEGIN");
    for (int i = 0; i < 2000; ++i) {
      w.tile("tiles", "some/long/folder/name/tile_" + std::to_string(i) + ".laz", i, i + 1, 0, 1);
    }
    w.exec("COMMIT");
  }
  const auto size = std::filesystem::file_size(whole);
  ASSERT_GT(size, 10u * 4096u);
  const struct {
    const char* name;
    std::uintmax_t length;
    std::string message;
  } kCases[] = {
      {"inside the file header", 50, "Failed to query tiles: database disk image is malformed"},
      {"in the middle of a page", size / 2 + 1000,
       "Failed to query tiles: database disk image is malformed"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(std::string("cut") + std::to_string(c.length) + ".gpkg");
    std::filesystem::copy_file(whole, path);
    std::filesystem::resize_file(path, c.length);
    const auto tiles = read_all(path);
    ASSERT_FALSE(tiles.has_value());
    EXPECT_EQ(tiles.error().kind(), ErrorKind::TileQuery);
    EXPECT_EQ(tiles.error().message(), c.message);
  }
}

}  // namespace
}  // namespace quarrix_core::index::reader
