// The WAL checkpoint thread and the files_fts compaction rule.
#include <sqlite3.h>

#include <limits>

#include "lifecycle/maintenance_internal.hpp"
#include "vossik/platform/log.hpp"

namespace vossik::daemon {

namespace db = indexer::db;

namespace {

constexpr std::string_view kTarget = "vossik_daemon::wal_maintenance";
// Counted from the start of one compacting cycle to the start of another, not from the end of the
// optimize.
constexpr std::chrono::seconds kMinBetweenCompactions{600};

log::Field optional_field(std::string_view name, const std::optional<std::uint64_t>& v) {
  return log::debug(name, v ? "Some(" + std::to_string(*v) + ")" : std::string("None"));
}

db::IndexResult<WalCheckpoint> run_wal_checkpoint(db::Connection& conn, const char* pragma) {
  VOSSIK_TRY_ASSIGN(db::Statement st, conn.prepare(pragma));
  VOSSIK_TRY_ASSIGN(bool row, st.step());
  if (!row) return db::IndexError::no_rows();
  WalCheckpoint out{st.column_int64(0) != 0, st.column_int64(1), st.column_int64(2)};
  st.reset();
  return out;
}

}  // namespace

void StopSignal::stop() {
  {
    // Set under the mutex, so a waiter between testing the flag and going to sleep cannot miss the
    // notification.
    std::lock_guard lk(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

// True means stopped, false means the timeout passed. The flag is never cleared, so a wait begun
// after `stop` returns true at once.
bool StopSignal::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  // Adding a huge timeout to the clock's current time could overflow, so a century or more waits
  // for the stop alone.
  if (timeout >= std::chrono::hours(24 * 365 * 100)) {
    cv_.wait(lk, [&] { return stopped_; });
    return true;
  }
  return cv_.wait_for(lk, timeout, [&] { return stopped_; });
}

// The stop has to come before the join, or the thread would keep going round its loop. The join
// also waits for the round in progress and the final checkpoint.
void MaintenanceThread::stop_and_join() {
  if (stop_signal) stop_signal->stop();
  if (thread.joinable()) (void)thread.join();
}

db::IndexResult<WalCheckpoint> wal_checkpoint_truncate(db::Connection& conn) {
  return run_wal_checkpoint(conn, "PRAGMA wal_checkpoint(TRUNCATE)");
}

// The passive checkpoint waits for nobody and reports the log's size; an empty optional means
// there was nothing to truncate. After a truncation that succeeds SQLite reports zero frames, so
// zeros in that result are not a skipped run.
db::IndexResult<std::optional<WalCheckpoint>> wal_checkpoint_unless_empty(db::Connection& conn, bool may_wait) {
  VOSSIK_TRY_ASSIGN(WalCheckpoint passive, run_wal_checkpoint(conn, "PRAGMA wal_checkpoint(PASSIVE)"));
  if (passive.wal_frames == 0) return std::optional<WalCheckpoint>();
  if (may_wait) {
    VOSSIK_TRY_ASSIGN(WalCheckpoint truncated, wal_checkpoint_truncate(conn));
    return std::optional<WalCheckpoint>(truncated);
  }
  // A truncating checkpoint keeps new writers out while it waits for the
  // readers of older states, up to the connection's 5 s busy timeout: a
  // writer's commit of one deleted file was seen taking 4.7 s beside a 3 s
  // read (the name-fallback groups) while agents saved back to back. Without
  // waiting it reports busy and the log is truncated at a later round.
  VOSSIK_TRY_ASSIGN(const std::int64_t timeout_ms, conn.query_int64("PRAGMA busy_timeout"));
  ::sqlite3_busy_timeout(conn.raw(), 0);
  // Kept in a variable rather than returned early on error, because the connection's busy timeout
  // must be restored first.
  auto truncated = wal_checkpoint_truncate(conn);
  ::sqlite3_busy_timeout(conn.raw(), static_cast<int>(timeout_ms));
  if (!truncated.ok()) return std::move(truncated).error();
  return std::optional<WalCheckpoint>(*truncated);
}

void checkpoint_wal(db::Connection& conn, std::string_view reason, bool may_wait) {
  auto r = wal_checkpoint_unless_empty(conn, may_wait);
  if (r.ok() && !*r) {
    VOSSIK_DEBUG(kTarget, "WAL checkpoint skipped: the log holds no frames", log::field("reason", reason));
  } else if (r.ok()) {
    const WalCheckpoint& ck = **r;
    VOSSIK_DEBUG(kTarget, "WAL checkpoint(TRUNCATE)", log::field("reason", reason), log::field("busy", ck.busy),
                 log::field("wal_frames", ck.wal_frames), log::field("checkpointed", ck.checkpointed));
  } else {
    VOSSIK_WARN(kTarget, "WAL checkpoint failed; continuing", log::field("reason", reason),
                log::field("error", r.error()));
  }
}

// Each row of FTS5's `_idx` shadow table belongs to a segment, so distinct ids count the segments.
// A missing table gives an empty optional, not an error.
db::IndexResult<std::optional<FtsMeasure>> measure_fts_fragmentation(db::Connection& conn) {
  auto no_table = [](const db::IndexError& e) { return e.message().find("no such table") != std::string::npos ||
                                                       e.one_line().find("no such table") != std::string::npos; };
  auto st = conn.prepare("SELECT COUNT(DISTINCT segid), COUNT(*) FROM files_fts_idx");
  if (!st.ok()) {
    if (no_table(st.error())) return std::optional<FtsMeasure>();
    return std::move(st).error();
  }
  // SQLite may notice only at the step that the schema changed after the prepare, hence the second
  // test for a missing table.
  auto row = st->step();
  if (!row.ok()) {
    if (no_table(row.error())) return std::optional<FtsMeasure>();
    return std::move(row).error();
  }
  if (!*row) return db::IndexError::no_rows();
  FtsMeasure m{static_cast<std::uint64_t>(st->column_int64(0)), static_cast<std::uint64_t>(st->column_int64(1))};
  st->reset();
  return std::optional<FtsMeasure>(m);
}

// The closures hold the connection by reference, so it must outlive the returned operations.
FtsOps connection_fts_ops(db::Connection& conn) {
  FtsOps ops;
  ops.measure = [&conn] { return measure_fts_fragmentation(conn); };
  // Takes the write lock up front and without waiting, so a lock held elsewhere is reported at
  // once instead of after the busy timeout.
  ops.begin_immediate = [&conn]() -> db::IndexStatus {
    ::sqlite3_busy_timeout(conn.raw(), 0);
    db::IndexStatus begun = conn.execute_batch("BEGIN IMMEDIATE");
    // The timeout call stands first in the condition so that it runs even when BEGIN failed. If
    // restoring fails after a successful BEGIN, the transaction is rolled back rather than left
    // open.
    if (::sqlite3_busy_timeout(conn.raw(), 5000) != SQLITE_OK && begun.ok()) {
      (void)conn.execute_batch("ROLLBACK");
      return conn.last_error();
    }
    return begun;
  };
  ops.optimize_and_commit = [&conn]() -> db::IndexStatus {
    // The inner lambda gathers every failure, a refused COMMIT included, at the single ROLLBACK
    // below.
    db::IndexStatus st = [&]() -> db::IndexStatus {
      VOSSIK_TRY_ASSIGN(db::Statement s, conn.prepare("INSERT INTO files_fts(files_fts) VALUES('optimize')"));
      VOSSIK_TRY_ASSIGN(bool row, s.step());
      s.reset();
      if (row) return db::IndexError::refusal("the optimize statement returned a row");
      return conn.execute_batch("COMMIT");
    }();
    if (!st.ok()) (void)conn.execute_batch("ROLLBACK");
    return st;
  };
  return ops;
}

// Compacts only an index that is fragmented, unchanged since the previous cycle, grown enough and
// not compacted recently. With 5 segments and 400 rows, the first cycle stores 400 and defers; a
// second one that finds 400 again goes on.
CompactionOutcome apply_compaction_rule(CompactionMemory& m, const FtsOps& ops,
                                        std::chrono::steady_clock::time_point cycle_start) {
  auto measured = ops.measure();
  if (!measured.ok()) {
    VOSSIK_WARN(kTarget, "could not measure files_fts fragmentation; skipping compaction",
                log::field("error", measured.error()));
    return CompactionOutcome::MeasureFailed;
  }
  if (!*measured) return CompactionOutcome::NoTable;
  const std::uint64_t s = (*measured)->segments;
  const std::uint64_t r = (*measured)->index_rows;
  if (s < 2) {
    m.prev = r;
    return CompactionOutcome::NotFragmented;
  }
  if (!m.prev || *m.prev != r) {
    VOSSIK_DEBUG(kTarget, "files_fts is fragmented but still being written; deferring compaction",
                 log::field("segments", s), log::field("index_rows", r), optional_field("prev", m.prev));
    m.prev = r;
    return CompactionOutcome::StillWritten;
  }
  if (m.rows_after_last) {
    std::uint64_t a = *m.rows_after_last;
    // Doubling saturates instead of wrapping round. After a compaction that left 100 rows, 199 is
    // too soon and 200 passes.
    std::uint64_t twice = a > std::numeric_limits<std::uint64_t>::max() / 2 ? std::numeric_limits<std::uint64_t>::max()
                                                                             : a * 2;
    if (r < twice) {
      m.prev = r;
      return CompactionOutcome::TooSoon;
    }
  }
  if (m.last_compaction && (cycle_start < *m.last_compaction || cycle_start - *m.last_compaction < kMinBetweenCompactions)) {
    m.prev = r;
    return CompactionOutcome::TooSoon;
  }
  db::IndexStatus begun = ops.begin_immediate();
  if (!begun.ok()) {
    int code = begun.error().primary_code();
    if (code == SQLITE_BUSY || code == SQLITE_LOCKED) {
      VOSSIK_DEBUG(kTarget, "another connection holds the write lock; deferring files_fts compaction",
                   log::field("segments", s));
      // Another writer is active, so the count just taken proves no quiet: two further equal
      // measurements are needed. The failures below keep the count, and an unchanged index is
      // tried again next cycle.
      m.prev.reset();
      return CompactionOutcome::LockBusy;
    }
    VOSSIK_WARN(kTarget, "could not begin the files_fts compaction; continuing", log::field("error", begun.error()));
    m.prev = r;
    return CompactionOutcome::BeginFailed;
  }
  auto started = std::chrono::steady_clock::now();
  db::IndexStatus done = ops.optimize_and_commit();
  if (!done.ok()) {
    VOSSIK_WARN(kTarget, "files_fts optimize failed; continuing", log::field("error", done.error()),
                log::field("segments", s));
    m.prev = r;
    return CompactionOutcome::OptimizeFailed;
  }
  std::optional<std::uint64_t> s2, r2;
  if (auto again = ops.measure(); again.ok() && *again) {
    s2 = (*again)->segments;
    r2 = (*again)->index_rows;
  }
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  VOSSIK_INFO(kTarget, "files_fts optimize complete", log::field("segments_before", s), optional_field("segments_after", s2),
              log::field("index_rows_before", r), optional_field("index_rows_after", r2),
              log::field("elapsed_ms", static_cast<std::uint64_t>(elapsed.count())));
  // If the second measurement failed, both counts become empty: the growth test is skipped next
  // time and the quiet test starts anew, while the time limit still holds.
  m.rows_after_last = r2;
  m.last_compaction = cycle_start;
  m.prev = r2;
  return CompactionOutcome::Compacted;
}

// The 5000 ms set here is the value `begin_immediate` puts back, so the two must agree.
db::IndexResult<db::Connection> open_wal_maintenance_connection(const std::filesystem::path& path) {
  VOSSIK_TRY_ASSIGN(db::Connection conn, db::Connection::open(path, db::OpenMode::ReadWriteCreate));
  VOSSIK_TRY(conn.execute_batch("PRAGMA busy_timeout = 5000; PRAGMA synchronous = NORMAL;"));
  return conn;
}

Result<MaintenanceThread> spawn_wal_checkpoint_thread(db::Connection conn, std::chrono::milliseconds interval) {
  auto stop = std::make_shared<StopSignal>();
  auto shared_conn = std::make_shared<db::Connection>(std::move(conn));
  auto thread = platform::Thread::spawn("vossik-wal-checkpoint", [stop, shared_conn, interval] {
    CompactionMemory memory;
    FtsOps ops = connection_fts_ops(*shared_conn);
    // The first round comes one interval after the start, and a stop cuts the wait short.
    while (!stop->wait_for(interval)) {
      // Compaction goes first so that the frames it writes are covered by the checkpoint of the
      // same round.
      apply_compaction_rule(memory, ops, std::chrono::steady_clock::now());
      checkpoint_wal(*shared_conn, "periodic", /*may_wait=*/false);
    }
    checkpoint_wal(*shared_conn, "shutdown", /*may_wait=*/true);
    // Closed on this thread before it ends, so once the join returns the connection is closed too.
    shared_conn->close();
  });
  if (!thread.ok()) return std::move(thread).error();
  return MaintenanceThread{stop, std::move(thread).value()};
}

}  // namespace vossik::daemon
