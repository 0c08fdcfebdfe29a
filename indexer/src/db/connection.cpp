#include "vossik/indexer/db/connection.hpp"

#include <sqlite3.h>

#include <atomic>
#include <list>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "db/path_links_internal.hpp"
#include "db/cache_neutral_internal.hpp"
#include "db/shared_map_internal.hpp"
#include "db/utf8_path_internal.hpp"

namespace vossik::indexer::db {

namespace detail {

struct InterruptState {
  std::mutex mu;
  sqlite3* db = nullptr;
  // Counts every request, so a request that lands between two statements
  // (which SQLite forgets) can still be noticed by whoever watches the count.
  std::atomic<std::uint64_t> requests{0};
  static constexpr std::uint64_t kNoRun = ~std::uint64_t{0};
  std::atomic<std::uint64_t> run_start{kNoRun};
};

// The handle and its statement cache. Statements hold a weak reference, so a
// statement that outlives its connection finalizes itself instead of
// returning to a cache that no longer exists.
struct ConnectionImpl {
  sqlite3* db = nullptr;
  std::shared_ptr<InterruptState> interrupt = std::make_shared<InterruptState>();
  std::size_t capacity = DEFAULT_STATEMENT_CACHE;
  // Most recently used first.
  std::list<std::pair<std::string, sqlite3_stmt*>> lru;
  std::unordered_map<std::string, std::list<std::pair<std::string, sqlite3_stmt*>>::iterator> index;
  std::unordered_map<std::string, std::shared_ptr<void>> kept;

  sqlite3_stmt* take(const std::string& sql) {
    auto it = index.find(sql);
    if (it == index.end()) return nullptr;
    sqlite3_stmt* stmt = it->second->second;
    lru.erase(it->second);
    index.erase(it);
    return stmt;
  }

  void give_back(std::string sql, sqlite3_stmt* stmt) {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    if (capacity == 0 || db == nullptr) {
      sqlite3_finalize(stmt);
      return;
    }
    if (auto it = index.find(sql); it != index.end()) {
      sqlite3_finalize(it->second->second);
      lru.erase(it->second);
      index.erase(it);
    }
    lru.emplace_front(std::move(sql), stmt);
    index[lru.front().first] = lru.begin();
    trim();
  }

  void trim() {
    while (lru.size() > capacity) {
      sqlite3_finalize(lru.back().second);
      index.erase(lru.back().first);
      lru.pop_back();
    }
  }

  void close() {
    if (db == nullptr) return;
    {
      std::lock_guard<std::mutex> lock(interrupt->mu);
      interrupt->db = nullptr;
    }
    for (auto& [sql, stmt] : lru) sqlite3_finalize(stmt);
    lru.clear();
    index.clear();
    kept.clear();
    // close_v2: a statement still borrowed keeps the handle alive until it is finalized.
    sqlite3_close_v2(db);
    db = nullptr;
  }

  ~ConnectionImpl() { close(); }
};

}  // namespace detail

namespace {

// Process-wide settings, made once before the first connection opens (SQLite
// takes them only before it initialises). Its memory statistics take one
// global mutex around every allocation and free, which every reader thread of
// the daemon then queues on; nothing here reads those statistics. The
// statement journals keep SQLite's own spill size: with one of 64 MiB an
// update of every reference of the mixed corpus failed with "database or disk
// is full" once its journal passed the size.
void configure_sqlite_once() {
  static std::once_flag once;
  std::call_once(once, [] { (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

// `vossik_last_segment(text)`: what follows the text's last '.', the text
// itself when it holds none; NULL for NULL. In plain SQL it is
// REPLACE(t, RTRIM(t, REPLACE(t, '.', '')), ''), whose RTRIM tests each
// trailing character against every other character of the text: over the
// 51,848 aliased imports of the mixed corpus, 77 ms against 11 ms for the scan
// alone, in every pass that changes an outline.
void last_segment(sqlite3_context* context, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return sqlite3_result_null(context);
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  if (text == nullptr) return sqlite3_result_null(context);
  const std::string_view t(text, static_cast<std::size_t>(sqlite3_value_bytes(argv[0])));
  const std::size_t dot = t.rfind('.');
  const std::string_view tail = dot == std::string_view::npos ? t : t.substr(dot + 1);
  sqlite3_result_text(context, tail.data(), static_cast<int>(tail.size()), SQLITE_TRANSIENT);
}

// `vossik_type_arity(text, name, line, col)`: how many type arguments the
// type written `name` at byte `col` of line `line` (from 0) of `text` takes
// (`ISubject<T, T>` 2, `AuditRule` 0); with `line` NULL, those of the
// declaration `text` heads: its first `name` outside attributes and
// parentheses (`[Serializable] class AuditRule<T> : AuditRule` 1). NULL
// when `name` does not stand there as a whole word, or its argument list
// does not close within the text. The resolver reads a class's header
// (its signature) with it: the stored reference keeps no arity, and a
// supertype of another arity than its class (`class AuditRule<T> :
// AuditRule`) is another declaration.
bool is_word_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

std::optional<std::size_t> word_at(std::string_view t, std::string_view name, std::size_t at) {
  if (name.empty() || at > t.size() || t.size() - at < name.size() || t.compare(at, name.size(), name) != 0)
    return std::nullopt;
  if (at > 0 && is_word_byte(t[at - 1])) return std::nullopt;
  const std::size_t end = at + name.size();
  if (end < t.size() && is_word_byte(t[end])) return std::nullopt;
  return end;
}

std::optional<std::int64_t> arity_after(std::string_view t, std::size_t i) {
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\r' || t[i] == '\n')) ++i;
  if (i >= t.size() || t[i] != '<') return 0;
  std::int64_t args = 1;
  int depth = 0;
  for (; i < t.size(); ++i) {
    const char c = t[i];
    if (c == '<' || c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == '>' && i > 0 && t[i - 1] == '=') {
      continue;  // TypeScript's `() => R` inside an argument
    } else if (c == '>' || c == ')' || c == ']' || c == '}') {
      if (--depth == 0) return args;
    } else if (c == ',' && depth == 1) {
      ++args;
    }
  }
  return std::nullopt;
}

void type_arity(sqlite3_context* context, int, sqlite3_value** argv) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  const auto* name = reinterpret_cast<const char*>(sqlite3_value_text(argv[1]));
  if (text == nullptr || name == nullptr) return sqlite3_result_null(context);
  const std::string_view t(text, static_cast<std::size_t>(sqlite3_value_bytes(argv[0])));
  const std::string_view n(name, static_cast<std::size_t>(sqlite3_value_bytes(argv[1])));
  std::optional<std::size_t> end;
  if (sqlite3_value_type(argv[2]) == SQLITE_NULL) {
    int depth = 0;
    for (std::size_t i = 0; i < t.size() && !end; ++i) {
      const char c = t[i];
      if (c == '[' || c == '(') {
        ++depth;
      } else if ((c == ']' || c == ')') && depth > 0) {
        --depth;
      } else if (depth == 0) {
        end = word_at(t, n, i);
      }
    }
  } else {
    const sqlite3_int64 line = sqlite3_value_int64(argv[2]);
    const sqlite3_int64 col = sqlite3_value_int64(argv[3]);
    if (line < 0 || col < 0) return sqlite3_result_null(context);
    std::size_t at = 0;
    for (sqlite3_int64 l = 0; l < line; ++l) {
      const std::size_t nl = t.find('\n', at);
      if (nl == std::string_view::npos) return sqlite3_result_null(context);
      at = nl + 1;
    }
    end = word_at(t, n, at + static_cast<std::size_t>(col));
  }
  if (!end) return sqlite3_result_null(context);
  const std::optional<std::int64_t> arity = arity_after(t, *end);
  if (!arity) return sqlite3_result_null(context);
  sqlite3_result_int64(context, *arity);
}

IndexError error_of(sqlite3* db, int rc) {
  if (db == nullptr) return IndexError::sqlite(rc, sqlite3_errstr(rc));
  int ext = sqlite3_extended_errcode(db);
  if ((ext & 0xff) != (rc & 0xff)) ext = rc;
  return IndexError::sqlite(ext, sqlite3_errmsg(db));
}

}  // namespace

// --- InterruptHandle ------------------------------------------------------------

void InterruptHandle::interrupt() const {
  if (!state_) return;
  state_->requests.fetch_add(1);
  std::lock_guard<std::mutex> lock(state_->mu);
  if (state_->db != nullptr) sqlite3_interrupt(state_->db);
}

std::uint64_t InterruptHandle::request_count() const { return state_ ? state_->requests.load() : 0; }

void InterruptHandle::begin_run() const {
  if (state_) state_->run_start.store(state_->requests.load());
}

void InterruptHandle::end_run() const {
  if (state_) state_->run_start.store(detail::InterruptState::kNoRun);
}

std::uint64_t InterruptHandle::baseline() const {
  if (!state_) return 0;
  const std::uint64_t start = state_->run_start.load();
  return start == detail::InterruptState::kNoRun ? state_->requests.load() : start;
}

// --- Statement --------------------------------------------------------------------

Statement::Statement(Statement&& other) noexcept
    : owner_(std::move(other.owner_)), sql_(std::move(other.sql_)), stmt_(other.stmt_) {
  other.stmt_ = nullptr;
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::move(other.owner_);
    sql_ = std::move(other.sql_);
    stmt_ = other.stmt_;
    other.stmt_ = nullptr;
  }
  return *this;
}

Statement::~Statement() { release(); }

void Statement::release() {
  if (stmt_ == nullptr) return;
  if (auto owner = owner_.lock(); owner && owner->db != nullptr) {
    owner->give_back(std::move(sql_), stmt_);
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
}

static IndexStatus bind_rc(sqlite3_stmt* stmt, int rc) {
  if (rc == SQLITE_OK) return {};
  return error_of(sqlite3_db_handle(stmt), rc);
}

IndexStatus Statement::bind(int index, std::int64_t value) {
  return bind_rc(stmt_, sqlite3_bind_int64(stmt_, index, value));
}
IndexStatus Statement::bind(int index, double value) {
  return bind_rc(stmt_, sqlite3_bind_double(stmt_, index, value));
}
IndexStatus Statement::bind(int index, std::string_view value) {
  return bind_rc(stmt_, sqlite3_bind_text64(stmt_, index, value.data(), value.size(),
                                            SQLITE_TRANSIENT, SQLITE_UTF8));
}
IndexStatus Statement::bind(int index, BlobView value) {
  static const char empty = 0;
  const void* data = value.data != nullptr ? value.data : &empty;
  return bind_rc(stmt_, sqlite3_bind_blob64(stmt_, index, data, value.size, SQLITE_TRANSIENT));
}
IndexStatus Statement::bind_static(int index, std::string_view value) {
  // A null data pointer would bind NULL; an empty view is still text.
  static const char empty = 0;
  const char* data = value.data() != nullptr ? value.data() : &empty;
  return bind_rc(stmt_, sqlite3_bind_text64(stmt_, index, data, value.size(), SQLITE_STATIC, SQLITE_UTF8));
}
IndexStatus Statement::bind_static(int index, BlobView value) {
  static const char empty = 0;
  const void* data = value.data != nullptr ? value.data : &empty;
  return bind_rc(stmt_, sqlite3_bind_blob64(stmt_, index, data, value.size, SQLITE_STATIC));
}
IndexStatus Statement::bind(int index, std::nullptr_t) {
  return bind_rc(stmt_, sqlite3_bind_null(stmt_, index));
}

IndexError Statement::parameter_count_error(int given) const {
  return IndexError::refusal("Wrong number of parameters passed to query. Got " +
                             std::to_string(given) + ", needed " +
                             std::to_string(parameter_count()));
}

IndexResult<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  IndexError err = error_of(sqlite3_db_handle(stmt_), rc);
  sqlite3_reset(stmt_);
  return err;
}

IndexResult<std::int64_t> Statement::run() {
  for (;;) {
    VOSSIK_TRY_ASSIGN(bool row, step());
    if (!row) break;
  }
  return static_cast<std::int64_t>(sqlite3_changes64(sqlite3_db_handle(stmt_)));
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int Statement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }
int Statement::column_count() const { return sqlite3_column_count(stmt_); }
bool Statement::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
std::int64_t Statement::column_int64(int col) const { return sqlite3_column_int64(stmt_, col); }
double Statement::column_double(int col) const { return sqlite3_column_double(stmt_, col); }

std::string Statement::column_text(int col) const { return std::string(column_text_view(col)); }

std::string_view Statement::column_text_view(int col) const {
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  if (p == nullptr) return {};
  return std::string_view(reinterpret_cast<const char*>(p),
                          static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::optional<std::string> Statement::column_optional_text(int col) const {
  if (is_null(col)) return std::nullopt;
  return column_text(col);
}

std::optional<std::int64_t> Statement::column_optional_int64(int col) const {
  if (is_null(col)) return std::nullopt;
  return column_int64(col);
}

std::vector<std::uint8_t> Statement::column_blob(int col) const {
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, col));
  int n = sqlite3_column_bytes(stmt_, col);
  if (p == nullptr || n <= 0) return {};
  return std::vector<std::uint8_t>(p, p + n);
}

// --- Connection -------------------------------------------------------------------

IndexResult<Connection> Connection::open(const std::filesystem::path& path, OpenMode mode) {
  const std::string& native = path.native();
  VOSSIK_TRY(check_db_path_text(native));
  // Debian's SQLite reads "file:" names as URIs even without the URI flag;
  // a leading "./" keeps such a name a plain relative path.
  std::string name = native;
  if (name.rfind("file:", 0) == 0) name = "./" + name;

  int flags = SQLITE_OPEN_NOFOLLOW;
  if (mode == OpenMode::ReadWriteCreate) {
    flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  } else if (mode == OpenMode::ReadOnlyOneThread) {
    flags |= SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX;
  } else {
    flags |= SQLITE_OPEN_READONLY;
  }
  IndexResult<Connection> opened = open_name(name, flags, mode);
  // SQLite's own text for this refusal names neither the path nor the reason.
  if (!opened.ok() && opened.error().extended_code() == SQLITE_CANTOPEN_SYMLINK) {
    if (std::optional<std::filesystem::path> link = first_symlink_component(path)) return symlink_open_error(*link);
  }
  return opened;
}

IndexResult<Connection> Connection::open_in_memory() {
  return open_name(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
}

IndexResult<Connection> Connection::open_name(const std::string& name, int flags, OpenMode mode) {
  configure_sqlite_once();
  // Registering a VFS initialises SQLite, after which its configuration can
  // no longer change: the shared map's is looked up only once configured.
  const char* vfs = mode == OpenMode::ReadOnlyOneThread ? detail::shared_map_vfs()
                    : mode == OpenMode::ReadOnlyWholeFile ? detail::cache_neutral_vfs()
                                                          : nullptr;
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &db, flags, vfs);
  if (rc != SQLITE_OK) {
    IndexError err = error_of(db, rc);
    sqlite3_close_v2(db);  // a failed open still hands out a handle
    return err;
  }
  auto impl = std::make_shared<detail::ConnectionImpl>();
  impl->db = db;
  impl->interrupt->db = db;
  sqlite3_extended_result_codes(db, 1);
  // Before anything else runs: a second process opening the same fresh file
  // must wait for the lock rather than fail at once.
  sqlite3_busy_timeout(db, DEFAULT_BUSY_TIMEOUT_MS);
  Connection conn(std::move(impl));
  // A database file from a repository must not run functions through its schema.
  VOSSIK_TRY(conn.execute_batch("PRAGMA trusted_schema=OFF"));
  // Not innocuous: the schema of a file from elsewhere never calls it.
  if (int added = sqlite3_create_function_v2(db, "vossik_last_segment", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                             &last_segment, nullptr, nullptr, nullptr);
      added != SQLITE_OK)
    return error_of(db, added);
  if (int added = sqlite3_create_function_v2(db, "vossik_type_arity", 4, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                             &type_arity, nullptr, nullptr, nullptr);
      added != SQLITE_OK)
    return error_of(db, added);
  return conn;
}

Connection::Connection(Connection&& other) noexcept = default;
Connection& Connection::operator=(Connection&& other) noexcept = default;
Connection::~Connection() = default;

bool Connection::is_open() const { return impl_ && impl_->db != nullptr; }

void Connection::close() {
  if (impl_) impl_->close();
}

IndexStatus Connection::execute_batch(std::string_view sql) {
  if (!is_open()) return IndexError::refusal("connection is closed");
  std::string text(sql);
  char* errmsg = nullptr;
  int rc = sqlite3_exec(impl_->db, text.c_str(), nullptr, nullptr, &errmsg);
  if (rc == SQLITE_OK) return {};
  int ext = sqlite3_extended_errcode(impl_->db);
  if ((ext & 0xff) != (rc & 0xff)) ext = rc;
  std::string message = errmsg != nullptr ? errmsg : sqlite3_errstr(rc);
  sqlite3_free(errmsg);
  return IndexError::sqlite(ext, message);
}

IndexResult<Statement> Connection::prepare(std::string_view sql) {
  if (!is_open()) return IndexError::refusal("connection is closed");
  std::string key(sql);
  if (sqlite3_stmt* cached = impl_->take(key)) {
    return Statement(impl_, std::move(key), cached);
  }
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v3(impl_->db, key.data(), static_cast<int>(key.size()),
                              SQLITE_PREPARE_PERSISTENT, &stmt, &tail);
  if (rc != SQLITE_OK) return error_of(impl_->db, rc);
  if (stmt == nullptr) return IndexError::refusal("SQL text holds no statement");
  // One statement per prepared text: trailing statements would be dropped silently.
  for (; tail != nullptr && *tail != '\0'; ++tail) {
    char c = *tail;
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r' && c != ';') {
      sqlite3_finalize(stmt);
      return IndexError::refusal("Multiple statements provided");
    }
  }
  return Statement(impl_, std::move(key), stmt);
}

std::int64_t Connection::last_insert_rowid() const {
  return is_open() ? sqlite3_last_insert_rowid(impl_->db) : 0;
}
std::int64_t Connection::changes() const { return is_open() ? sqlite3_changes64(impl_->db) : 0; }
IndexResult<std::int64_t> Connection::free_page_bytes() {
  VOSSIK_TRY_ASSIGN(std::int64_t pages, query_int64("PRAGMA freelist_count"));
  VOSSIK_TRY_ASSIGN(std::int64_t page_size, query_int64("PRAGMA page_size"));
  return pages * page_size;
}
bool Connection::is_autocommit() const { return is_open() && sqlite3_get_autocommit(impl_->db) != 0; }

InterruptHandle Connection::interrupt_handle() const {
  return impl_ ? InterruptHandle(impl_->interrupt) : InterruptHandle();
}

void Connection::set_statement_cache_capacity(std::size_t capacity) {
  if (!impl_) return;
  impl_->capacity = capacity;
  impl_->trim();
}
std::size_t Connection::statement_cache_capacity() const { return impl_ ? impl_->capacity : 0; }

std::string Connection::main_filename() const {
  if (!is_open()) return {};
  const char* name = sqlite3_db_filename(impl_->db, "main");
  return name != nullptr ? std::string(name) : std::string();
}

IndexError Connection::last_error() const {
  if (!is_open()) return IndexError::refusal("connection is closed");
  return IndexError::sqlite(sqlite3_extended_errcode(impl_->db), sqlite3_errmsg(impl_->db));
}

sqlite3* Connection::raw() const { return impl_ ? impl_->db : nullptr; }

std::shared_ptr<void> Connection::kept_state(std::string_view name) const {
  if (!impl_) return nullptr;
  auto it = impl_->kept.find(std::string(name));
  return it == impl_->kept.end() ? nullptr : it->second;
}

void Connection::keep_state(std::string_view name, std::shared_ptr<void> state) {
  if (!impl_ || impl_->db == nullptr) return;
  if (state) impl_->kept.insert_or_assign(std::string(name), std::move(state));
  else impl_->kept.erase(std::string(name));
}

// --- Transaction ------------------------------------------------------------------

IndexResult<Transaction> Transaction::begin(Connection& conn, bool immediate) {
  VOSSIK_TRY(conn.execute_batch(immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED"));
  return Transaction(conn);
}

Transaction::~Transaction() {
  if (conn_ != nullptr && !conn_->is_autocommit()) (void)conn_->execute_batch("ROLLBACK");
}

IndexStatus Transaction::commit() {
  Connection* conn = conn_;
  conn_ = nullptr;
  IndexStatus st = conn->execute_batch("COMMIT");
  if (!st.ok() && !conn->is_autocommit()) (void)conn->execute_batch("ROLLBACK");
  return st;
}

IndexStatus Transaction::rollback() {
  Connection* conn = conn_;
  conn_ = nullptr;
  if (conn->is_autocommit()) return {};
  return conn->execute_batch("ROLLBACK");
}

}  // namespace vossik::indexer::db
