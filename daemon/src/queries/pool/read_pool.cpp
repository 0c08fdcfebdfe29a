#include "queries/pool/read_pool_internal.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <thread>
#include <utility>

#include "queries/pool/call_scope_internal.hpp"
#include "queries/pool/read_transaction_internal.hpp"
#include "queries/snapshot/content_revision_internal.hpp"
#include "queries/text/trigram_snippet_internal.hpp"
#include "vossik/platform/utf8.hpp"

namespace vossik::daemon {

namespace {

// Readers map the whole index: SQLite's cap of 2 GiB, which the shared map
// takes for the whole file. Past a map a page is copied by a read call into
// the connection's small page cache; on an index of a few hundred thousand
// symbols a quarter of a symbol search's time went to those copies and
// their evictions. The file never shrinks (nothing vacuums it), so no mapped
// page falls off its end.
constexpr const char* kReadMapPragma = "PRAGMA mmap_size=2147418112";

// Prepared statements each connection keeps: the texts of every query kind
// a client asks in turn, so none of them is parsed again on every call.
constexpr std::size_t kKeptStatements = 128;

int stop_at_deadline(void* context) { return static_cast<CallContext*>(context)->deadline_passed() ? 1 : 0; }

}  // namespace

Result<std::shared_ptr<ReadPool>> ReadPool::open(const std::filesystem::path& db_path, std::size_t count) {
  std::vector<indexer::db::Connection> connections;
  const std::size_t k = std::max<std::size_t>(count, 1);
  connections.reserve(k);
  for (std::size_t i = 0; i < k; ++i) {
    // A lease hands a connection to one thread at a time.
    auto conn = indexer::db::Connection::open(db_path, indexer::db::OpenMode::ReadOnlyOneThread);
    if (!conn.ok()) return std::move(conn).to_result().error();  // the opened ones close on return
    // Pages read through the index's own memory map instead of a copy per
    // read; a connection without it still answers, only slower.
    (void)conn.value().execute_batch(kReadMapPragma);
    conn.value().set_statement_cache_capacity(kKeptStatements);
    // The text search's excerpts without tokenising whole files; where it
    // cannot be installed FTS5's own `snippet()` gives the same text.
    (void)install_trigram_snippet(conn.value().raw());
    connections.push_back(std::move(conn).value());
  }
  return std::shared_ptr<ReadPool>(new ReadPool(std::move(connections)));
}

std::shared_ptr<ReadPool> ReadPool::with_connection(indexer::db::Connection connection) {
  (void)install_trigram_snippet(connection.raw());
  std::vector<indexer::db::Connection> connections;
  connections.push_back(std::move(connection));
  return std::shared_ptr<ReadPool>(new ReadPool(std::move(connections)));
}

// One connection per processor up to eight; past eight processors all but
// three, the rest left to the callers' and the network's threads and the
// writer, at most sixteen. 64 clients each asking about a symbol of its own
// on the mixed corpus, 15 processors: with 8 connections the calls waited
// for one (p50 3.8 to 4.1 ms, the machine 61 % busy), with 12 p50 2.5 to
// 2.8 ms at 83 % busy, with 14 and 15 no better (2.6 to 2.7 ms, 86 to 87 %
// busy). A connection keeps a small page cache and maps the shared file.
std::size_t ReadPool::daemon_pool_size(std::optional<std::size_t> processors) {
  const std::size_t n = processors.value_or(4);
  if (n <= 8) return std::max<std::size_t>(n, 2);
  return std::clamp<std::size_t>(n - 3, 8, 16);
}

std::size_t ReadPool::daemon_pool_size() {
  unsigned n = std::thread::hardware_concurrency();
  return daemon_pool_size(n == 0 ? std::nullopt : std::optional<std::size_t>(n));
}

// A quarter of the connections, at least one once there are two: 32 clients
// cycling long calls over the mixed corpus otherwise held every connection,
// and a client's symbol lookup waited behind them for one (p99 1.2 s, 8 ms
// with three of twelve kept).
std::size_t ReadPool::short_read_share(std::size_t size) {
  if (size < 2) return 0;
  return std::max<std::size_t>(1, size / 4);
}

ReadPool::ReadPool(std::vector<indexer::db::Connection> connections)
    : size_(connections.size()), permits_(connections.size()), idle_(std::move(connections)) {
  if (const std::size_t kept = short_read_share(size_); kept > 0) {
    long_turns_ = std::make_unique<FifoSemaphore>(size_ - kept);
  }
}

void ReadPool::set_label(std::string label) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!label_) label_ = std::move(label);
}

std::optional<std::string> ReadPool::label() const {
  std::lock_guard<std::mutex> lock(mu_);
  return label_;
}

std::size_t ReadPool::idle_count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return idle_.size();
}

Result<ReadLease> ReadPool::checkout() {
  CallContext* call = current_call();
  const auto asked = std::chrono::steady_clock::now();
  const auto deadline = call ? call->deadline() : std::nullopt;
  const std::atomic<bool>* stop = call ? call->stop_signal() : nullptr;
  const bool long_turn = call != nullptr && call->share() == ReadShare::Long && long_turns_ != nullptr;
  const auto gave_up = [&] {
    call->deadline_passed();
    return Error(call->stopped() ? "the call was stopped while waiting for a read connection"
                                 : "call deadline passed while waiting for a read connection");
  };
  if (long_turn && !long_turns_->acquire(deadline, stop)) return gave_up();
  if (!permits_.acquire(deadline, stop)) {
    if (long_turn) long_turns_->release();
    return gave_up();
  }
  return lease_granted(asked, long_turn);
}

std::optional<ReadLease> ReadPool::try_checkout() {
  const CallContext* call = current_call();
  const auto asked = std::chrono::steady_clock::now();
  const bool long_turn = call != nullptr && call->share() == ReadShare::Long && long_turns_ != nullptr;
  if (long_turn && !long_turns_->try_acquire()) return std::nullopt;
  if (!permits_.try_acquire()) {
    if (long_turn) long_turns_->release();
    return std::nullopt;
  }
  return lease_granted(asked, long_turn);
}

ReadLease ReadPool::lease_granted(std::chrono::steady_clock::time_point asked, bool long_turn) {
  CallContext* call = current_call();
  const auto granted = std::chrono::steady_clock::now();
  checkouts_.fetch_add(1, std::memory_order_relaxed);
  wait_ns_.fetch_add(static_cast<std::uint64_t>(std::chrono::nanoseconds(granted - asked).count()),
                     std::memory_order_relaxed);
  std::optional<indexer::db::Connection> conn;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A held permit implies an idle connection: returns put the connection
    // back before they free the permit.
    conn.emplace(std::move(idle_.back()));
    idle_.pop_back();
  }
  ReadLease lease(shared_from_this(), std::move(*conn));
  lease.long_turn_ = long_turn;
  if (call == nullptr) return lease;

  indexer::db::Connection& c = lease.connection();
  if (call->stoppable()) {
    sqlite3_progress_handler(c.raw(), kDeadlineCheckSteps, stop_at_deadline, call);
    lease.deadline_watch_ = true;
  }
  // Both ends of the transaction run as kept statements: parsing them on
  // every checkout cost more than the short reads between them.
  lease.began_ = c.execute("BEGIN DEFERRED").ok();
  std::string key;
  if (auto l = label(); l && platform::is_valid_utf8(*l)) {
    key = *l;
  } else if (std::string file = c.main_filename(); !file.empty() && platform::is_valid_utf8(file)) {
    key = file;
  } else {
    key = ":memory:";
  }
  // The first read of the transaction: it fixes the snapshot every later
  // statement of the query sees, and names it.
  std::optional<ContentRevision> revision = lease.began_ ? load_content_revision(c) : std::nullopt;
  // Read, the revision fixes the snapshot: what the transaction reads once
  // holds until its end.
  if (revision) begin_read_transaction(c, *revision);
  call->record_read(key, std::move(revision));
  return lease;
}

ReadPoolStats ReadPool::stats() const {
  return ReadPoolStats{checkouts_.load(std::memory_order_relaxed), wait_ns_.load(std::memory_order_relaxed),
                       held_ns_.load(std::memory_order_relaxed)};
}

void ReadPool::give_back(indexer::db::Connection connection) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    idle_.push_back(std::move(connection));
  }
  permits_.release();
}

ReadLease::ReadLease(std::shared_ptr<ReadPool> pool, indexer::db::Connection connection)
    : pool_(std::move(pool)), connection_(std::move(connection)), taken_at_(std::chrono::steady_clock::now()) {}

ReadLease::ReadLease(ReadLease&& other) noexcept
    : pool_(std::move(other.pool_)),
      connection_(std::move(other.connection_)),
      taken_at_(other.taken_at_),
      began_(other.began_),
      deadline_watch_(other.deadline_watch_),
      long_turn_(other.long_turn_) {
  other.connection_.reset();
}

ReadLease::~ReadLease() {
  if (!connection_ || !pool_) return;
  if (deadline_watch_) sqlite3_progress_handler(connection_->raw(), 0, nullptr, nullptr);
  end_read_transaction(*connection_);
  if (began_) (void)connection_->execute("ROLLBACK");
  const std::chrono::nanoseconds held = std::chrono::steady_clock::now() - taken_at_;
  pool_->held_ns_.fetch_add(static_cast<std::uint64_t>(held.count()), std::memory_order_relaxed);
  pool_->give_back(std::move(*connection_));
  if (long_turn_) pool_->long_turns_->release();
}

}  // namespace vossik::daemon
