// The SQLite owners and helpers of the GeoPackage reader and writer.
#include "index/sqlite.hpp"

#include <sqlite3.h>

#include <utility>

#include <fmt/format.h>

#include "las/text.hpp"

namespace quarrix_core::index::sqlite {

namespace {

// Views the characters as bytes without copying, so the span is valid only while the storage
// behind `text` lives.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Maps a code from sqlite3_column_type to the word used in messages; any other code, SQLITE_NULL
// included, reads as "Null".
std::string_view storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}

// Builds the message for a column whose storage class is not the one the caller requires; a null
// column name is printed as empty.
std::string invalid_column_type(sqlite3_stmt* stmt, int column, int type) {
  const char* name = sqlite3_column_name(stmt, column);
  return fmt::format("Invalid column type {} at index: {}, name: {}", storage_class_name(type),
                     column, name != nullptr ? name : "");
}

}  // namespace

// sqlite3_close leaves the connection open while any of its statements is unfinalized, and its
// result is ignored here, so each Statement should be destroyed before its Connection.
void CloseConnection::operator()(sqlite3* db) const noexcept { sqlite3_close(db); }

void FinalizeStatement::operator()(sqlite3_stmt* stmt) const noexcept { sqlite3_finalize(stmt); }

std::string lossy_text(std::string_view bytes) {
  return las::text::decode_utf8_lossy(bytes_of(bytes));
}

// A null message pointer becomes an empty string, so the result is always valid UTF-8 text.
std::string message(sqlite3* db) {
  const char* text = sqlite3_errmsg(db);
  return lossy_text(text != nullptr ? text : "");
}

// The handle is owned before rc is checked, so anything prepare hands back on failure is still
// finalized. The byte length is passed, so `sql` need not end in a nul.
Outcome<Statement> prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, &tail);
  Statement stmt(raw);
  if (rc != SQLITE_OK) return tl::unexpected(message(db));
  return stmt;
}

// Resetting on SQLITE_DONE lets the caller rebind and run the statement again. On failure the
// message is read before sqlite3_reset, which may change the connection's error state.
Outcome<bool> step(sqlite3* db, sqlite3_stmt* stmt) {
  if (stmt == nullptr) return false;
  const int rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) {
    sqlite3_reset(stmt);
    return false;
  }
  std::string text = message(db);
  sqlite3_reset(stmt);
  return tl::unexpected(std::move(text));
}

// SQLite allocates the error text; it is copied first and then released with sqlite3_free.
Outcome<void> exec(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    std::string text = lossy_text(error != nullptr ? error : "");
    sqlite3_free(error);
    return tl::unexpected(std::move(text));
  }
  return {};
}

// The type is checked before sqlite3_column_text, which would otherwise convert a number or blob
// to text. The length is read after the pointer, as SQLite requires, and embedded nul bytes are
// kept.
Outcome<std::string> column_text(sqlite3_stmt* stmt, int column) {
  const int type = sqlite3_column_type(stmt, column);
  if (type != SQLITE_TEXT) return tl::unexpected(invalid_column_type(stmt, column, type));
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
  const int length = sqlite3_column_bytes(stmt, column);
  std::string text =
      bytes != nullptr ? std::string(bytes, static_cast<std::size_t>(length)) : std::string();
  if (const auto status = las::text::check_utf8(bytes_of(text)); !status.ok()) {
    return tl::unexpected(fmt::format("Conversion error from type {} at index: {}, {}", "Text",
                                      column, las::text::utf8_error_text(status)));
  }
  return text;
}

// An empty blob comes back as a null pointer or zero length and is returned as an empty span
// rather than an error.
Outcome<std::span<const std::uint8_t>> column_blob(sqlite3_stmt* stmt, int column) {
  const int type = sqlite3_column_type(stmt, column);
  if (type != SQLITE_BLOB) return tl::unexpected(invalid_column_type(stmt, column, type));
  const void* data = sqlite3_column_blob(stmt, column);
  const int length = sqlite3_column_bytes(stmt, column);
  if (data == nullptr || length <= 0) return std::span<const std::uint8_t>();
  return std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(data),
                                       static_cast<std::size_t>(length));
}

// One statement is reused for every name, and the loop stops at the first missing table. With an
// empty list the result is true.
Outcome<bool> has_tables(sqlite3* db, std::initializer_list<std::string_view> names) {
  auto stmt = prepare(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1");
  if (!stmt) return tl::unexpected(std::move(stmt.error()));
  for (const std::string_view name : names) {
    if (sqlite3_bind_text(stmt->get(), 1, name.data(), static_cast<int>(name.size()),
                          SQLITE_TRANSIENT) != SQLITE_OK) {
      return tl::unexpected(message(db));
    }
    auto row = step(db, stmt->get());
    if (!row) return tl::unexpected(std::move(row.error()));
    if (!*row) return false;
    // A found row leaves the statement mid-result, and step() resets only on SQLITE_DONE, so this
    // reset is needed before the next bind.
    sqlite3_reset(stmt->get());
  }
  return true;
}

// Doubles each inner quote, so a"b becomes "a""b".
std::string quoted(std::string_view name) {
  std::string out = "\"";
  for (const char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace quarrix_core::index::sqlite
