// The error of every index-database operation. It is a `vossik::Error` (so it
// slides into any `Result<T>`), and keeps which kind of failure it was, so the
// writer can tell a busy database from a broken one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "vossik/platform/error.hpp"

namespace vossik::indexer::db {

enum class IndexErrorKind { Sqlite, Migration, PluginContract, Integrity, Io };

class IndexError : public vossik::Error {
 public:
  // An SQLite failure: `extended_code` is SQLite's (extended) result code and
  // `text` its message. Displayed "sqlite error: <text>".
  static IndexError sqlite(int extended_code, std::string text);
  // A query that had to return a row returned none.
  static IndexError no_rows();
  // A stop that was asked for (Ctrl-C, SIGTERM, a watcher's stop), as SQLite
  // reports an interrupted statement: `is_interrupted()` holds.
  static IndexError interrupted();
  // One of the connection layer's own refusals (bad path, wrong parameter
  // count, ...), reported as an `Sqlite` error with SQLITE_MISUSE.
  static IndexError refusal(std::string text);
  // "schema migration failed at version <version>: <message>". The version is
  // kept as 64 bits: a stored version is never narrowed before it is compared.
  static IndexError migration(std::int64_t version, std::string message);
  static IndexError plugin_contract(std::string text);
  static IndexError integrity(std::string text);
  // "io error: <what>: <strerror(err)>" (without "<what>: " when `what` is empty).
  static IndexError io(int err, const std::string& what = {});
  // "io error: <the cause's one-line text>", keeping its errno: for a failure
  // that already carries the system's text, which is not added a second time.
  static IndexError io(const vossik::Error& cause);

  IndexErrorKind kind() const { return kind_; }
  // SQLite's primary result code (extended code & 0xff); 0 for other kinds.
  int primary_code() const { return extended_code_ & 0xff; }
  int extended_code() const { return extended_code_; }
  bool is_busy() const;
  bool is_no_rows() const { return no_rows_; }
  bool is_interrupted() const;
  std::int64_t migration_version() const { return version_; }
  // The text after the kind's prefix (SQLite's message, the migration message, ...).
  const std::string& detail() const { return detail_; }
  // The display form: the kind's prefix followed by the detail.
  const std::string& display() const { return message(); }
  // Names the variant and its payload, e.g. `Migration { version: 72, message: "…" }`.
  std::string debug() const;

 private:
  IndexError(IndexErrorKind kind, std::string display, std::string detail, int sys_errno = 0);

  IndexErrorKind kind_;
  std::string detail_;
  int extended_code_ = 0;
  std::int64_t version_ = 0;
  bool no_rows_ = false;
};

// A value or an `IndexError`; `to_result()` hands the error on to code that
// speaks plain `Result<T>`.
template <class T>
using IndexResult = vossik::Result<T, IndexError>;
using IndexStatus = IndexResult<void>;

// False when the text (ASCII-lower-cased) mentions "database is locked" or
// "database table is locked": such integrity rows report contention, not damage.
bool not_lock_message(std::string_view text);

}  // namespace vossik::indexer::db
