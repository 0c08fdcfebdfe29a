// A connection to an index database over the system SQLite: prepared-statement
// cache keyed by SQL text, bound parameters only, a thread-safe interrupt
// handle, and errors as `IndexError` values.
//
// A connection is used by one thread at a time (it is opened without SQLite's
// own mutex); only its `InterruptHandle` may be used from another thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "vossik/indexer/db/index_error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace vossik::indexer::db {

// A byte string to bind as a BLOB.
struct BlobView {
  const void* data = nullptr;
  std::size_t size = 0;
};
inline BlobView blob(const std::vector<std::uint8_t>& bytes) {
  return BlobView{bytes.data(), bytes.size()};
}

enum class OpenMode {
  // Read-write, created when missing, no SQLite-internal mutex.
  ReadWriteCreate,
  // Read-only; never creates, applies nothing but the per-connection defaults.
  ReadOnly,
  // As ReadOnly, for a connection only one thread uses at a time (a pool's):
  // no SQLite-internal mutex around every call, and the pages it maps are
  // mapped once for every such connection of the process to the same file.
  ReadOnlyOneThread,
  // As ReadOnly, for a connection that reads the whole file once (the
  // integrity check): the pages its reads bring into the page cache leave it
  // again, so that the process's other connections keep theirs.
  ReadOnlyWholeFile,
};

// Statements a fresh connection caches, and what the write connection of an
// opened index caches after its pragmas.
inline constexpr std::size_t DEFAULT_STATEMENT_CACHE = 16;
inline constexpr std::size_t INDEX_STATEMENT_CACHE = 32;
inline constexpr int DEFAULT_BUSY_TIMEOUT_MS = 5000;

class Connection;
namespace detail {
struct ConnectionImpl;
struct InterruptState;
}  // namespace detail

// Interrupts whatever statement runs on the connection at that moment. Safe
// from any thread; does nothing once the connection is closed.
class InterruptHandle {
 public:
  InterruptHandle() = default;
  void interrupt() const;
  // How many interrupts were ever requested through any handle of this
  // connection; lets a long operation notice a request that fell between
  // two of its statements.
  std::uint64_t request_count() const;
  // A run marks where it began, so that a request landing before one of its
  // passes has started still stops that pass. `baseline` is the count at the
  // mark, or the current count when no run is marked.
  void begin_run() const;
  void end_run() const;
  std::uint64_t baseline() const;
  // Whether an interrupt was requested since the baseline.
  bool stop_requested() const { return request_count() != baseline(); }

 private:
  friend class Connection;
  explicit InterruptHandle(std::shared_ptr<detail::InterruptState> state)
      : state_(std::move(state)) {}
  std::shared_ptr<detail::InterruptState> state_;
};

// A prepared statement borrowed from the connection's cache; it goes back
// (reset, bindings cleared) when this object is destroyed. It must not
// outlive its connection's use on the owning thread.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are 1-based.
  IndexStatus bind(int index, std::int64_t value);
  IndexStatus bind(int index, double value);
  IndexStatus bind(int index, std::string_view value);
  IndexStatus bind(int index, BlobView value);
  IndexStatus bind(int index, std::nullptr_t);
  // Text or blob bound without a copy: the bytes must stay alive and unchanged
  // until the statement has been stepped to its end and rebound or reset.
  IndexStatus bind_static(int index, std::string_view value);
  IndexStatus bind_static(int index, const std::string& value) { return bind_static(index, std::string_view(value)); }
  IndexStatus bind_static(int index, const std::optional<std::string>& value) {
    return value ? bind_static(index, std::string_view(*value)) : bind(index, nullptr);
  }
  IndexStatus bind_static(int index, BlobView value);
  IndexStatus bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
  IndexStatus bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  IndexStatus bind(int index, const std::vector<std::uint8_t>& value) { return bind(index, blob(value)); }
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, std::int64_t>, int> = 0>
  IndexStatus bind(int index, I value) {
    return bind(index, static_cast<std::int64_t>(value));
  }
  template <class T>
  IndexStatus bind(int index, const std::optional<T>& value) {
    if (!value) return bind(index, nullptr);
    return bind(index, *value);
  }
  // Binds every argument in order from parameter 1; refuses a count that
  // differs from the statement's parameter count.
  template <class... A>
  IndexStatus bind_all(const A&... args) {
    if (static_cast<int>(sizeof...(A)) != parameter_count())
      return parameter_count_error(static_cast<int>(sizeof...(A)));
    int i = 0;
    IndexStatus st;
    ((st.ok() ? (st = bind(++i, args), 0) : 0), ...);
    return st;
  }

  // Advances: true when a row is ready, false when the statement is done.
  IndexResult<bool> step();
  // Steps to the end; returns the number of rows changed.
  IndexResult<std::int64_t> run();
  void reset();

  int parameter_count() const;
  int column_count() const;
  bool is_null(int col) const;
  std::int64_t column_int64(int col) const;
  double column_double(int col) const;
  // NULL reads as "".
  std::string column_text(int col) const;
  // The same text without a copy, valid until the next step or reset.
  std::string_view column_text_view(int col) const;
  std::optional<std::string> column_optional_text(int col) const;
  std::optional<std::int64_t> column_optional_int64(int col) const;
  std::vector<std::uint8_t> column_blob(int col) const;
  sqlite3_stmt* raw() const { return stmt_; }

 private:
  friend class Connection;
  Statement(std::weak_ptr<detail::ConnectionImpl> owner, std::string sql, sqlite3_stmt* stmt)
      : owner_(std::move(owner)), sql_(std::move(sql)), stmt_(stmt) {}
  IndexError parameter_count_error(int given) const;
  void release();

  std::weak_ptr<detail::ConnectionImpl> owner_;
  std::string sql_;
  sqlite3_stmt* stmt_ = nullptr;
};

class Connection {
 public:
  // Opens `path` as a file path (never as a URI), refusing a symlink. A path
  // that is not valid UTF-8 or holds a NUL is refused as an `Sqlite` error.
  // Every connection starts with a 5000 ms busy timeout, a 16-statement cache
  // and `trusted_schema` off, before anything else runs on it.
  static IndexResult<Connection> open(const std::filesystem::path& path, OpenMode mode);
  // A private in-memory database (tests, scratch work).
  static IndexResult<Connection> open_in_memory();

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  bool is_open() const;
  // Finalizes cached statements and closes the handle; interrupt handles go quiet.
  void close();

  // Runs SQL text of one or more statements with no parameters (schema batches).
  IndexStatus execute_batch(std::string_view sql);
  // A cached prepared statement for exactly this text.
  IndexResult<Statement> prepare(std::string_view sql);

  // Prepares (cached), binds `args` and runs to the end; the rows changed.
  template <class... A>
  IndexResult<std::int64_t> execute(std::string_view sql, const A&... args) {
    VOSSIK_TRY_ASSIGN(Statement st, prepare(sql));
    VOSSIK_TRY(st.bind_all(args...));
    return st.run();
  }
  // Column 0 of the first row as an integer; no row is the no-rows error.
  template <class... A>
  IndexResult<std::int64_t> query_int64(std::string_view sql, const A&... args) {
    VOSSIK_TRY_ASSIGN(std::optional<std::int64_t> v, query_optional_int64(sql, args...));
    if (!v) return IndexError::no_rows();
    return *v;
  }
  // Column 0 of the first row, or nothing when there is no row (NULL reads 0).
  template <class... A>
  IndexResult<std::optional<std::int64_t>> query_optional_int64(std::string_view sql, const A&... args) {
    VOSSIK_TRY_ASSIGN(Statement st, prepare(sql));
    VOSSIK_TRY(st.bind_all(args...));
    VOSSIK_TRY_ASSIGN(bool row, st.step());
    if (!row) return std::optional<std::int64_t>();
    return std::optional<std::int64_t>(st.column_int64(0));
  }
  // Column 0 of the first row as text; no row is the no-rows error.
  template <class... A>
  IndexResult<std::string> query_text(std::string_view sql, const A&... args) {
    VOSSIK_TRY_ASSIGN(Statement st, prepare(sql));
    VOSSIK_TRY(st.bind_all(args...));
    VOSSIK_TRY_ASSIGN(bool row, st.step());
    if (!row) return IndexError::no_rows();
    return st.column_text(0);
  }
  // Whether the query yields at least one row.
  template <class... A>
  IndexResult<bool> exists(std::string_view sql, const A&... args) {
    VOSSIK_TRY_ASSIGN(Statement st, prepare(sql));
    VOSSIK_TRY(st.bind_all(args...));
    return st.step();
  }
  // Calls `on_row(const Statement&)` for every row; `on_row` may return
  // `IndexStatus` to stop with an error, or nothing.
  template <class F, class... A>
  IndexStatus for_each_row(std::string_view sql, F&& on_row, const A&... args) {
    VOSSIK_TRY_ASSIGN(Statement st, prepare(sql));
    VOSSIK_TRY(st.bind_all(args...));
    for (;;) {
      VOSSIK_TRY_ASSIGN(bool row, st.step());
      if (!row) return {};
      if constexpr (std::is_same_v<std::invoke_result_t<F&, const Statement&>, IndexStatus>) {
        VOSSIK_TRY(on_row(static_cast<const Statement&>(st)));
      } else {
        on_row(static_cast<const Statement&>(st));
      }
    }
  }

  std::int64_t last_insert_rowid() const;
  std::int64_t changes() const;
  // Bytes in the pages the database file holds free (freelist pages times the page size).
  IndexResult<std::int64_t> free_page_bytes();
  // True outside an explicit transaction.
  bool is_autocommit() const;
  InterruptHandle interrupt_handle() const;
  void set_statement_cache_capacity(std::size_t capacity);
  std::size_t statement_cache_capacity() const;
  // The file name of the `main` database; "" for an in-memory or temporary one.
  std::string main_filename() const;
  // The error SQLite reports for the last failed call on this connection.
  IndexError last_error() const;
  sqlite3* raw() const;
  // State a caller keeps in memory beside the connection's TEMP tables, by
  // name, dropped when the connection closes (none on a closed one). It does
  // not follow a rollback: a keeper checks it against a mark it writes into
  // the connection's tables in the same transaction.
  std::shared_ptr<void> kept_state(std::string_view name) const;
  // Sets (or with a null `state` drops) the state kept under `name`.
  void keep_state(std::string_view name, std::shared_ptr<void> state);

 private:
  explicit Connection(std::shared_ptr<detail::ConnectionImpl> impl) : impl_(std::move(impl)) {}
  // Opens `name` with SQLite's `flags` (through the VFS `mode` names) and
  // sets up what every connection starts with.
  static IndexResult<Connection> open_name(const std::string& name, int flags,
                                           OpenMode mode = OpenMode::ReadWriteCreate);
  std::shared_ptr<detail::ConnectionImpl> impl_;
};

// Rolls back an open transaction when it goes out of scope without `commit`.
class Transaction {
 public:
  // "BEGIN IMMEDIATE" when `immediate`, else "BEGIN DEFERRED".
  static IndexResult<Transaction> begin(Connection& conn, bool immediate = true);
  Transaction(Transaction&& other) noexcept : conn_(other.conn_) { other.conn_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  IndexStatus commit();
  IndexStatus rollback();
  Connection& connection() { return *conn_; }

 private:
  explicit Transaction(Connection& conn) : conn_(&conn) {}
  Connection* conn_;
};

}  // namespace vossik::indexer::db
