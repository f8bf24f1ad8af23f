// RAII owners of SQLite's connection and statement handles and the few helpers the GeoPackage
// reader and writer share: preparing, stepping, reading a column by its storage class, SQLite's
// message. sqlite3.h stays in the index's .cpp files.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

struct sqlite3;
struct sqlite3_stmt;

namespace quarrix_core::index::sqlite {

struct CloseConnection {
  void operator()(sqlite3* db) const noexcept;
};
// One open connection; closing it is the deleter's job.
using Connection = std::unique_ptr<sqlite3, CloseConnection>;

struct FinalizeStatement {
  void operator()(sqlite3_stmt* stmt) const noexcept;
};
// One prepared statement, finalized by its owner whatever the outcome.
using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

// A failure's text: SQLite's own message, or one of ours.
template <class T>
using Outcome = tl::expected<T, std::string>;

// SQLite's message for the connection's last failure, invalid UTF-8 replaced by U+FFFD.
[[nodiscard]] std::string message(sqlite3* db);

// Replaces each invalid UTF-8 sequence by U+FFFD (for paths and SQLite's texts in messages).
[[nodiscard]] std::string lossy_text(std::string_view bytes);

// Compiles the first statement of `sql`; the tail is ignored. The statement may be null when
// `sql` holds only a comment or white space.
[[nodiscard]] Outcome<Statement> prepare(sqlite3* db, std::string_view sql);

// true for a row, false when the rows are done; the statement is reset at the end and on
// failure. A null statement yields no rows.
[[nodiscard]] Outcome<bool> step(sqlite3* db, sqlite3_stmt* stmt);

// Runs every statement of `sql` (no rows expected).
[[nodiscard]] Outcome<void> exec(sqlite3* db, const std::string& sql);

// A column that must hold text: only the TEXT storage class, and only valid UTF-8.
[[nodiscard]] Outcome<std::string> column_text(sqlite3_stmt* stmt, int column);

// A column that must hold a blob; the bytes live until the statement steps again.
[[nodiscard]] Outcome<std::span<const std::uint8_t>> column_blob(sqlite3_stmt* stmt, int column);

// Whether the database has a table of each of these names.
[[nodiscard]] Outcome<bool> has_tables(sqlite3* db, std::initializer_list<std::string_view> names);

// A name between double quotes for SQL, inner double quotes doubled.
[[nodiscard]] std::string quoted(std::string_view name);

}  // namespace quarrix_core::index::sqlite
