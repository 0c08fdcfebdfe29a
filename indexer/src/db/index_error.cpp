/*
 * Builds the errors of the database layer and answers questions about them. Each factory puts a
 * prefix for its kind before the text shown to users and keeps the bare text as the detail, which
 * `debug` prints. The SQLite-like cases (no rows, interrupted, refusal) go through `sqlite`, so
 * they share its kind and carry a result code that the predicates can test.
 */
#include "vossik/indexer/db/index_error.hpp"
#include "vossik/platform/ascii.hpp"

#include <sqlite3.h>

#include <cstring>

namespace vossik::indexer::db {

// The display text is the whole chain: it already ends with the cause's text
// (SQLite's message, the system's error), so the cause is not repeated below it.
IndexError::IndexError(IndexErrorKind kind, std::string display, std::string detail, int sys_errno)
    : vossik::Error(std::move(display), sys_errno), kind_(kind), detail_(std::move(detail)) {}

IndexError IndexError::sqlite(int extended_code, std::string text) {
  IndexError e(IndexErrorKind::Sqlite, "sqlite error: " + text, text);
  e.extended_code_ = extended_code;
  return e;
}

// SQLITE_DONE is no failure to SQLite, so the flag is what marks this error as a missing row.
IndexError IndexError::no_rows() {
  IndexError e = sqlite(SQLITE_DONE, "Query returned no rows");
  e.no_rows_ = true;
  return e;
}

IndexError IndexError::interrupted() { return sqlite(SQLITE_INTERRUPT, "interrupted"); }

IndexError IndexError::refusal(std::string text) { return sqlite(SQLITE_MISUSE, std::move(text)); }

// Version 7 with message "x" displays as "schema migration failed at version 7: x", while the
// detail stays "x" and the version is kept as a number of its own.
IndexError IndexError::migration(std::int64_t version, std::string message) {
  IndexError e(IndexErrorKind::Migration,
               "schema migration failed at version " + std::to_string(version) + ": " + message,
               message);
  e.version_ = version;
  return e;
}

IndexError IndexError::plugin_contract(std::string text) {
  return IndexError(IndexErrorKind::PluginContract, "plugin contract violated: " + text, text);
}

IndexError IndexError::integrity(std::string text) {
  return IndexError(IndexErrorKind::Integrity, "integrity check failed: " + text, text);
}

// With ENOENT and "open a" the text is "open a: No such file or directory"; without `what` the
// system's message stands alone. The error number goes to the base class, so callers can still
// test it.
IndexError IndexError::io(int err, const std::string& what) {
  std::string text = what.empty() ? std::string(std::strerror(err)) : what + ": " + std::strerror(err);
  return IndexError(IndexErrorKind::Io, "io error: " + text, text, err);
}

IndexError IndexError::io(const vossik::Error& cause) {
  std::string text = cause.one_line();
  return IndexError(IndexErrorKind::Io, "io error: " + text, text, cause.sys_errno());
}

// Compares the primary code, which SQLite keeps in the low byte of an extended one:
// SQLITE_BUSY_SNAPSHOT, 517, is 5 (SQLITE_BUSY) there. The kind is tested first because the other
// factories set no code.
bool IndexError::is_busy() const {
  return kind_ == IndexErrorKind::Sqlite && primary_code() == SQLITE_BUSY;
}

bool IndexError::is_interrupted() const {
  return kind_ == IndexErrorKind::Sqlite && primary_code() == SQLITE_INTERRUPT;
}

namespace {
// Escapes quotes and backslashes only, so a"b becomes "a\"b"; a line break goes through unchanged.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}
}  // namespace

std::string IndexError::debug() const {
  switch (kind_) {
    case IndexErrorKind::Sqlite:
      return "Sqlite(" + std::to_string(extended_code_) + ", " + quoted(detail_) + ")";
    case IndexErrorKind::Migration:
      return "Migration { version: " + std::to_string(version_) + ", message: " + quoted(detail_) + " }";
    case IndexErrorKind::PluginContract:
      return "PluginContract(" + quoted(detail_) + ")";
    case IndexErrorKind::Integrity:
      return "Integrity(" + quoted(detail_) + ")";
    case IndexErrorKind::Io:
      return "Io(" + quoted(detail_) + ")";
  }
  return {};
}

// The search words are lower case, so the text is lowered first. `check_index_integrity` uses this
// to leave out rows that report a lock rather than damage.
bool not_lock_message(std::string_view text) {
  const std::string lower = platform::ascii_lower(text);
  return lower.find("database is locked") == std::string::npos &&
         lower.find("database table is locked") == std::string::npos;
}

}  // namespace vossik::indexer::db
