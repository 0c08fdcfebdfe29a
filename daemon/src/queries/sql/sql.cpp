/*
 * Wraps SQLite prepared statements so that a query yields typed values or one of the fixed failure
 * texts instead of raw result codes. A statement is prepared, bound by position and stepped, and
 * the getters then read the row on which the last step returned true. The checked getters test the
 * column index and storage class first and do not let SQLite convert between text, numbers and
 * blobs, while `column_class` and the raw readers leave those checks to the caller. Ownership
 * hangs on `cached_`: when set, that handle answers for the statement, otherwise the Stmt
 * finalizes it itself.
 */
#include "queries/sql/sql_internal.hpp"

#include <sqlite3.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

namespace vossik::daemon::sql {

namespace {

// Sizes from here up are refused before the casts to int below, so a length handed to SQLite
// cannot wrap negative.
constexpr std::size_t kTooBig = 2147483647;

const char* class_name(int type) {
  switch (type) {
    case SQLITE_NULL: return "Null";
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    default: return "Blob";
  }
}

Error too_big() { return Error("Error code " + std::to_string(SQLITE_TOOBIG) + ": " + sqlite3_errstr(SQLITE_TOOBIG)); }

Error wrong_count(std::size_t given, int needed) {
  return Error("Wrong number of parameters passed to query. Got " + std::to_string(given) + ", needed " +
               std::to_string(needed));
}

Error prepare_failure(sqlite3* db, std::string_view sql) {
  std::string message = sqlite3_errmsg(db);
  // Negative when SQLite cannot tie the error to a place in the text; the message then stands
  // alone.
  int offset = sqlite3_error_offset(db);
  if (offset >= 0) message += " in " + std::string(sql) + " at offset " + std::to_string(offset);
  return Error(std::move(message));
}

// Where UTF-8 goes wrong, described as the standard decoders of the wire's
// readers describe it: "invalid utf-8 sequence of N bytes from index I", or
// "incomplete utf-8 byte sequence from index I" when the text ends inside
// a sequence. Empty when the text is valid.
std::string utf8_problem(std::string_view s) {
  // Plain char may be signed, and a byte such as 0xC3 would then compare as negative.
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](std::size_t i) { return (byte(i) & 0xC0) == 0x80; };
  std::size_t i = 0;
  while (i < s.size()) {
    // Most text is ASCII: eight bytes at a time while no high bit is set.
    while (i + 8 <= s.size()) {
      std::uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      // The mask tests the top bit of all eight bytes at once, so the byte order of the machine
      // does not matter. On a hit the code below takes one character and the outer loop tries
      // whole words again.
      if ((word & 0x8080808080808080ULL) != 0) break;
      i += 8;
    }
    if (i == s.size()) break;
    unsigned char b = byte(i);
    if (b < 0x80) {
      ++i;
      continue;
    }
    // Width 0 covers the bytes that cannot start a sequence: stray continuations (0x80 to 0xBF),
    // 0xC0 and 0xC1, which could only give overlong forms, and 0xF5 upwards, beyond U+10FFFF.
    std::size_t width = b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
    auto invalid = [&](std::size_t n) {
      return "invalid utf-8 sequence of " + std::to_string(n) + " bytes from index " + std::to_string(i);
    };
    auto incomplete = [&] { return "incomplete utf-8 byte sequence from index " + std::to_string(i); };
    if (width == 0) return invalid(1);
    if (i + 1 >= s.size()) return incomplete();
    unsigned char second = byte(i + 1);
    // Four lead bytes narrow the second byte: E0 and F0 to exclude overlong forms, ED to exclude
    // surrogates, F4 to stay within U+10FFFF. ED A0 80 at index 5 fails because A0 is above 9F,
    // giving "invalid utf-8 sequence of 1 bytes from index 5".
    unsigned char lo = b == 0xE0 ? 0xA0 : b == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = b == 0xED ? 0x9F : b == 0xF4 ? 0x8F : 0xBF;
    if (second < lo || second > hi) return invalid(1);
    if (width >= 3) {
      // The end of the text is tested before each further byte, so E2 82 at the end reads as
      // incomplete, while E2 82 41 is invalid with 2 bytes.
      if (i + 2 >= s.size()) return incomplete();
      if (!cont(i + 2)) return invalid(2);
    }
    if (width == 4) {
      if (i + 3 >= s.size()) return incomplete();
      if (!cont(i + 3)) return invalid(3);
    }
    i += width;
  }
  return {};
}

}  // namespace

Stmt::Stmt(Connection& conn, sqlite3_stmt* stmt, std::optional<indexer::db::Statement> cached)
    : conn_(&conn), stmt_(stmt), cached_(std::move(cached)) {}

// A moved-from optional stays engaged, hence the explicit reset; with `stmt_` null as well, the
// destructor of `other` has nothing to release.
Stmt::Stmt(Stmt&& other) noexcept
    : conn_(other.conn_), stmt_(std::exchange(other.stmt_, nullptr)), cached_(std::move(other.cached_)) {
  other.cached_.reset();
}

Stmt& Stmt::operator=(Stmt&& other) noexcept {
  if (this != &other) {
    // An owned statement must be finalized before its pointer is overwritten; a cached one is let
    // go when `cached_` is assigned below.
    if (!cached_ && stmt_ != nullptr) sqlite3_finalize(stmt_);
    conn_ = other.conn_;
    stmt_ = std::exchange(other.stmt_, nullptr);
    cached_ = std::move(other.cached_);
    other.cached_.reset();
  }
  return *this;
}

Stmt::~Stmt() {
  // A cached statement goes back to the cache when `cached_` is destroyed.
  if (!cached_ && stmt_ != nullptr) sqlite3_finalize(stmt_);
}

Result<Stmt> Stmt::prepare(Connection& conn, std::string_view sql) {
  if (sql.size() >= kTooBig) return too_big();
  // The same texts come back call after call (the request's values are
  // bound, never written in), and parsing them again was a large share of a
  // point query's processor time: the connection's cache keeps the recent
  // ones. A text it refuses is prepared afresh below, for SQLite's own text.
  if (auto cached = conn.prepare(sql); cached.ok()) {
    // Read before the handle is moved out: as arguments of one call, the two could be evaluated in
    // either order.
    sqlite3_stmt* raw = cached->raw();
    return Stmt(conn, raw, std::move(cached).value());
  }
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(conn.raw(), sql.data(), static_cast<int>(sql.size()), 0, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    // The message is built before the finalize, another SQLite call. After a failed prepare `stmt`
    // is null, and finalizing null does nothing.
    Error err = prepare_failure(conn.raw(), sql);
    sqlite3_finalize(stmt);
    return err;
  }
  // SQLite accepts an empty or comment-only text but returns no statement for it; the other
  // methods need a non-null `stmt_`.
  if (stmt == nullptr) return Error("not an SQL statement: " + std::string(sql));
  return Stmt(conn, stmt, std::nullopt);
}

// The message belongs to the connection, not the statement, so this must run before any other
// SQLite call on that connection.
Error Stmt::failure() const { return Error(sqlite3_errmsg(sqlite3_db_handle(stmt_))); }

int Stmt::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }
int Stmt::column_count() const { return sqlite3_column_count(stmt_); }

Status Stmt::bind(std::span<const Value> values) {
  const int needed = parameter_count();
  for (std::size_t i = 0; i < values.size(); ++i) {
    int index = static_cast<int>(i) + 1;
    // Too many values are reported at the first one over: 5 values for 3 parameters give "Got 4,
    // needed 3". Too few are found only after the loop, so 2 values for 3 give "Got 2, needed 3".
    if (index > needed) return wrong_count(i + 1, needed);
    const Value& v = values[i];
    int rc = SQLITE_OK;
    if (std::holds_alternative<std::nullptr_t>(v)) {
      rc = sqlite3_bind_null(stmt_, index);
    } else if (const auto* n = std::get_if<std::int64_t>(&v)) {
      rc = sqlite3_bind_int64(stmt_, index, *n);
    } else if (const auto* d = std::get_if<double>(&v)) {
      rc = sqlite3_bind_double(stmt_, index, *d);
    } else if (const auto* s = std::get_if<std::string>(&v)) {
      // SQLITE_TRANSIENT makes SQLite copy the bytes, so the values may be destroyed once `bind`
      // returns; `bind_values` relies on this for its local vector.
      if (s->size() >= kTooBig) return too_big();
      // A non-null pointer: an empty text binds as "", never as NULL.
      rc = sqlite3_bind_text(stmt_, index, s->empty() ? "" : s->data(), static_cast<int>(s->size()),
                             SQLITE_TRANSIENT);
    } else {
      const Blob& b = std::get<Blob>(v);
      if (b.size() >= kTooBig) return too_big();
      // An empty vector may have a null data pointer, which SQLite would bind as NULL; a
      // zero-length zeroblob keeps the value a BLOB.
      rc = b.empty() ? sqlite3_bind_zeroblob(stmt_, index, 0)
                     : sqlite3_bind_blob(stmt_, index, b.data(), static_cast<int>(b.size()), SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK) return failure();
  }
  if (values.size() != static_cast<std::size_t>(needed)) return wrong_count(values.size(), needed);
  return {};
}

Result<bool> Stmt::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) {
    // The reset ends the read the statement holds open but keeps the bound values, so a further
    // `step` would run the query again from its first row.
    sqlite3_reset(stmt_);
    return false;
  }
  Error err = failure();
  sqlite3_reset(stmt_);
  return err;
}

Status Stmt::check_column(int col) const {
  // SQLite leaves the result undefined for an index out of range.
  if (col < 0 || col >= column_count()) return Error("Invalid column index: " + std::to_string(col));
  return {};
}

Error Stmt::type_failure(int col) const {
  const char* name = sqlite3_column_name(stmt_, col);
  return Error(std::string("Invalid column type ") + class_name(sqlite3_column_type(stmt_, col)) +
               " at index: " + std::to_string(col) + ", name: " + (name ? name : ""));
}

Result<std::string> Stmt::text(int col) const {
  VOSSIK_TRY(check_column(col));
  // The class is tested before the text is fetched, because fetching text from a number would
  // convert it; an INTEGER 5 is therefore a failure here, not "5".
  if (sqlite3_column_type(stmt_, col) != SQLITE_TEXT) return type_failure(col);
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  // The length comes from SQLite rather than from a terminator, so text with embedded NUL bytes is
  // kept whole.
  std::string value(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
  if (std::string problem = utf8_problem(value); !problem.empty()) {
    return Error("Conversion error from type Text at index: " + std::to_string(col) + ", " + problem);
  }
  return value;
}

Result<std::optional<std::string>> Stmt::opt_text(int col) const {
  VOSSIK_TRY(check_column(col));
  // Only NULL becomes none; a value of another wrong class still fails in `text`.
  if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::optional<std::string>();
  VOSSIK_TRY_ASSIGN(std::string v, text(col));
  return std::optional<std::string>(std::move(v));
}

Result<std::int64_t> Stmt::i64(int col) const {
  VOSSIK_TRY(check_column(col));
  // A REAL is refused even when whole, such as 3.0.
  if (sqlite3_column_type(stmt_, col) != SQLITE_INTEGER) return type_failure(col);
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, col));
}

Result<std::optional<std::int64_t>> Stmt::opt_i64(int col) const {
  VOSSIK_TRY(check_column(col));
  if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::optional<std::int64_t>();
  VOSSIK_TRY_ASSIGN(std::int64_t v, i64(col));
  return std::optional<std::int64_t>(v);
}

Result<std::uint64_t> Stmt::u64(int col) const {
  VOSSIK_TRY_ASSIGN(std::int64_t v, i64(col));
  if (v < 0) return Error("Integer " + std::to_string(v) + " out of range at index " + std::to_string(col));
  return static_cast<std::uint64_t>(v);
}

Result<std::uint32_t> Stmt::u32(int col) const {
  VOSSIK_TRY_ASSIGN(std::int64_t v, i64(col));
  // The range is tested on the 64-bit value, before narrowing: 4294967295 passes, and 4294967296
  // fails instead of wrapping to 0.
  if (v < 0 || v > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) {
    return Error("Integer " + std::to_string(v) + " out of range at index " + std::to_string(col));
  }
  return static_cast<std::uint32_t>(v);
}

Result<bool> Stmt::boolean(int col) const {
  VOSSIK_TRY_ASSIGN(std::int64_t v, i64(col));
  return v != 0;
}

Result<double> Stmt::f64(int col) const {
  VOSSIK_TRY(check_column(col));
  int type = sqlite3_column_type(stmt_, col);
  if (type == SQLITE_FLOAT) return sqlite3_column_double(stmt_, col);
  // Integers beyond 2^53 in magnitude may be rounded here.
  if (type == SQLITE_INTEGER) return static_cast<double>(sqlite3_column_int64(stmt_, col));
  return type_failure(col);
}

Result<std::optional<Blob>> Stmt::opt_blob(int col) const {
  VOSSIK_TRY(check_column(col));
  int type = sqlite3_column_type(stmt_, col);
  if (type == SQLITE_NULL) return std::optional<Blob>();
  if (type != SQLITE_BLOB) return type_failure(col);
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, col));
  int n = sqlite3_column_bytes(stmt_, col);
  // For a zero-length blob SQLite returns a null pointer with size 0, which gives an empty Blob,
  // distinct from the none of NULL.
  return std::optional<Blob>(Blob(p, p + n));
}

Result<Blob> Stmt::blob(int col) const {
  VOSSIK_TRY(check_column(col));
  if (sqlite3_column_type(stmt_, col) != SQLITE_BLOB) return type_failure(col);
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, col));
  int n = sqlite3_column_bytes(stmt_, col);
  return Blob(p, p + n);
}

ColumnClass Stmt::column_class(int col) const {
  switch (sqlite3_column_type(stmt_, col)) {
    case SQLITE_NULL: return ColumnClass::Null;
    case SQLITE_INTEGER: return ColumnClass::Integer;
    case SQLITE_FLOAT: return ColumnClass::Real;
    case SQLITE_TEXT: return ColumnClass::Text;
    default: return ColumnClass::Blob;
  }
}

// With no class check, NULL reads as an empty string and a number as its decimal text; call
// `column_class` first where that matters.
std::string Stmt::raw_text(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

// The view points into SQLite's own memory. `load_file_claim_census` compares such views with the
// pairs it has already met and copies through `text` only for a new pair.
std::string_view Stmt::raw_view(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  if (!p) return {};
  return std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

// A NULL would read as 0 here, indistinguishable from a stored zero.
std::int64_t Stmt::raw_i64(int col) const { return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, col)); }

}  // namespace vossik::daemon::sql
