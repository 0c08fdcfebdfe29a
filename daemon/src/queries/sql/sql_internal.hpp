// The thin statement layer every read query and analysis engine goes
// through: prepare, bind by position, step, and typed column getters. Its
// failure texts reach RPC clients inside error messages, so they are fixed:
//
//   SQLite's own message            (prepare, bind or step failed)
//   "<message> in <sql> at offset <n>"   (prepare failed at a known offset)
//   "Error code 18: <SQLite's text>"     (a text or blob of 2^31-1 bytes or more)
//   "Wrong number of parameters passed to query. Got <g>, needed <n>"
//   "Query returned no rows"
//   "Invalid column index: <i>"
//   "Invalid column type <Class> at index: <i>, name: <column>"
//   "Conversion error from type Text at index: <i>, <UTF-8 error>"
//   "Integer <v> out of range at index <i>"
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vossik/indexer/db/connection.hpp"
#include "vossik/platform/error.hpp"

struct sqlite3_stmt;

namespace vossik::daemon::sql {

using indexer::db::Connection;
using Blob = std::vector<std::uint8_t>;
using Value = std::variant<std::nullptr_t, std::int64_t, double, std::string, Blob>;

// The storage class of a column's value in the current row.
enum class ColumnClass { Null, Integer, Real, Text, Blob };

class Stmt {
 public:
  // Taken from the connection's statement cache when it holds the text (or
  // prepared and kept there); a text the cache refuses is prepared afresh,
  // so the failure is SQLite's own.
  static Result<Stmt> prepare(Connection& conn, std::string_view sql);

  Stmt(Stmt&& other) noexcept;
  Stmt& operator=(Stmt&& other) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  // Binds positions 1, 2, ... in order, then requires the count to match.
  Status bind(std::span<const Value> values);
  template <class... A>
  Status bind_values(A&&... args) {
    std::vector<Value> values;
    values.reserve(sizeof...(A));
    (values.emplace_back(to_value(std::forward<A>(args))), ...);
    return bind(values);
  }

  // True when a row is ready; false at the end (the statement is then reset).
  Result<bool> step();

  int parameter_count() const;
  int column_count() const;

  Result<std::string> text(int col) const;
  Result<std::optional<std::string>> opt_text(int col) const;
  Result<std::int64_t> i64(int col) const;
  Result<std::optional<std::int64_t>> opt_i64(int col) const;
  Result<std::uint64_t> u64(int col) const;
  Result<std::uint32_t> u32(int col) const;
  Result<bool> boolean(int col) const;
  Result<double> f64(int col) const;
  Result<std::optional<Blob>> opt_blob(int col) const;
  Result<Blob> blob(int col) const;
  // What the column holds, for readers whose rule depends on it.
  ColumnClass column_class(int col) const;
  // A TEXT value's bytes as stored, without the UTF-8 check.
  std::string raw_text(int col) const;
  // The same bytes without a copy, valid until the next step; for scans
  // that read millions of rows.
  std::string_view raw_view(int col) const;
  // An INTEGER column the statement computes itself (never NULL), read
  // without the checks of `i64`.
  std::int64_t raw_i64(int col) const;

 private:
  Stmt(Connection& conn, sqlite3_stmt* stmt, std::optional<indexer::db::Statement> cached);
  Error failure() const;  // SQLite's message for the connection
  Status check_column(int col) const;
  Error type_failure(int col) const;

  template <class T>
  static Value to_value(T&& v) {
    using D = std::decay_t<T>;
    if constexpr (std::is_same_v<D, std::nullptr_t>) {
      return Value(nullptr);
    } else if constexpr (std::is_same_v<D, bool>) {
      return Value(static_cast<std::int64_t>(v));
    } else if constexpr (std::is_integral_v<D>) {
      return Value(static_cast<std::int64_t>(v));
    } else if constexpr (std::is_floating_point_v<D>) {
      return Value(static_cast<double>(v));
    } else if constexpr (std::is_same_v<D, Value> || std::is_same_v<D, Blob>) {
      return Value(std::forward<T>(v));
    } else {
      return Value(std::string(std::string_view(v)));
    }
  }

  Connection* conn_;
  sqlite3_stmt* stmt_;
  std::optional<indexer::db::Statement> cached_;  // set when the statement belongs to the cache
};

// The single-row read: prepare, bind, step once; no row is the
// no-rows failure; otherwise `map(const Stmt&)` gives the value.
template <class F>
auto query_row(Connection& conn, std::string_view sql, std::span<const Value> values, F&& map)
    -> decltype(map(std::declval<const Stmt&>())) {
  VOSSIK_TRY_ASSIGN(Stmt st, Stmt::prepare(conn, sql));
  VOSSIK_TRY(st.bind(values));
  VOSSIK_TRY_ASSIGN(bool row, st.step());
  if (!row) return Error("Query returned no rows");
  return map(static_cast<const Stmt&>(st));
}

// A prepared statement with `values` bound.
inline Result<Stmt> prepare_bound(Connection& conn, std::string_view sql, std::span<const Value> values) {
  VOSSIK_TRY_ASSIGN(Stmt st, Stmt::prepare(conn, sql));
  VOSSIK_TRY(st.bind(values));
  return st;
}

// Steps `st` to its end, handing each row to `on_row(const Stmt&) -> Status`;
// the first failure ends it.
template <class F>
Status each_row(Stmt& st, F&& on_row) {
  for (;;) {
    VOSSIK_TRY_ASSIGN(bool row, st.step());
    if (!row) return {};
    VOSSIK_TRY(on_row(static_cast<const Stmt&>(st)));
  }
}

// "?1,?2,...": `count` numbered marks from `first`, for an `IN` list or a
// row of values.
inline std::string numbered_marks(std::size_t count, std::size_t first = 1) {
  std::string out;
  for (std::size_t k = 0; k < count; ++k) {
    if (k) out += ',';
    out += '?';
    out += std::to_string(first + k);
  }
  return out;
}

// Pads the values of an `IN` list with its last value, their count rounded
// up to a power of two (at least 8, at most `most`, never fewer than given):
// a repeated value changes nothing an `IN` selects, and the statement's text
// is then one of a few the connection keeps instead of one per count, parsed
// again on nearly every call (a reference page's 50 or 500 marks).
inline void pad_in_list(std::vector<Value>& values, std::size_t most) {
  if (values.empty()) return;
  std::size_t n = 8;
  while (n < values.size()) n *= 2;
  n = std::max(values.size(), std::min(n, most));
  const Value last = values.back();
  values.resize(n, last);
}

// The failure texts, for code that checks for them.
inline constexpr std::string_view kNoRows = "Query returned no rows";
inline constexpr std::string_view kInterrupted = "interrupted";

}  // namespace vossik::daemon::sql
