// The WAL thread's compaction rule against scripted measures, the schema
// guard on a real index, and the main loop's health checks on a fake watcher.
#include <gtest/gtest.h>

#include <deque>

#include "lifecycle/maintenance_internal.hpp"
#include "lifecycle/run_internal.hpp"
#include "server_test_support.hpp"

namespace vossik::daemon {
namespace {

namespace db = indexer::db;
using Clock = std::chrono::steady_clock;
using testing::ProcessLog;

// Stands in for the index operations of the compaction rule. The functions from ops() hold a
// pointer to this object, so it must outlive them and stay in place; in return, a changed flag
// takes effect on the next call.
struct ScriptedFts {
  std::deque<std::optional<FtsMeasure>> measures;  // nullopt entry: no table
  bool measure_fails = false;
  int begin_code = 0;  // SQLite primary code of a failing BEGIN, 0 = success
  bool optimize_fails = false;
  int optimizes = 0;

  FtsOps ops() {
    FtsOps o;
    o.measure = [this]() -> db::IndexResult<std::optional<FtsMeasure>> {
      if (measure_fails) return db::IndexError::sqlite(1, "disk I/O error");
      auto m = measures.front();
      // The last entry stays in the queue and answers all further calls, so one entry is enough
      // for a steady index. The queue must not be empty when a measure is taken, because front()
      // needs an element.
      if (measures.size() > 1) measures.pop_front();
      return m;
    };
    o.begin_immediate = [this]() -> db::IndexStatus {
      if (begin_code) return db::IndexError::sqlite(begin_code, "database is locked");
      return {};
    };
    o.optimize_and_commit = [this]() -> db::IndexStatus {
      // Counted before the failure check, so a failed attempt counts as well.
      ++optimizes;
      if (optimize_fails) return db::IndexError::sqlite(1, "boom");
      return {};
    };
    return o;
  }
};

// The first number is the one the rule calls unfragmented at 1. The second is the count it
// compares from cycle to cycle.
FtsMeasure m(std::uint64_t s, std::uint64_t r) { return {s, r}; }

TEST(CompactionRule, NeedsTwoEqualCountsThenSpacingAndGrowth) {
  ScriptedFts fts;
  CompactionMemory mem;
  Clock::time_point t0 = Clock::now();
  // Runs the rule once with a fresh script while the memory carries over between calls. The
  // optional second measure is what the rule sees after it has optimized.
  auto cycle = [&](FtsMeasure x, Clock::time_point at, std::optional<FtsMeasure> after = std::nullopt) {
    fts.measures = {x};
    if (after) fts.measures.push_back(*after);
    return apply_compaction_rule(mem, fts.ops(), at);
  };
  EXPECT_EQ(cycle(m(5, 100), t0), CompactionOutcome::StillWritten);  // first cycle: no previous count
  EXPECT_EQ(cycle(m(5, 120), t0), CompactionOutcome::StillWritten);
  // The count 120 equals that of the cycle before, so the rule optimizes. It then measures again
  // and keeps 110 as the base for the growth test.
  EXPECT_EQ(cycle(m(5, 120), t0, m(1, 110)), CompactionOutcome::Compacted);
  EXPECT_EQ(fts.optimizes, 1);
  EXPECT_EQ(mem.rows_after_last, 110u);
  // Unchanged index: never again until it doubles and 600 s passed.
  EXPECT_EQ(cycle(m(3, 110), t0 + std::chrono::seconds(700)), CompactionOutcome::TooSoon);
  // 220 is twice 110 and more than 600 s have passed, but the count differs from the one before,
  // so the index still counts as being written.
  EXPECT_EQ(cycle(m(3, 220), t0 + std::chrono::seconds(800)), CompactionOutcome::StillWritten);
  // The time is an argument, so the test can step back to 100 s. The count is now steady and has
  // doubled, which leaves the spacing as the reason to hold off.
  EXPECT_EQ(cycle(m(3, 220), t0 + std::chrono::seconds(100)), CompactionOutcome::TooSoon);  // < 600 s
  // All three conditions hold at last: an equal count, double the base and 900 s since the last
  // compaction.
  EXPECT_EQ(cycle(m(3, 220), t0 + std::chrono::seconds(900), m(1, 200)), CompactionOutcome::Compacted);
  EXPECT_EQ(fts.optimizes, 2);
}

TEST(CompactionRule, SingleSegmentNoTableAndFailures) {
  ScriptedFts fts;
  CompactionMemory mem;
  auto now = Clock::now();
  fts.measures = {m(1, 50)};
  EXPECT_EQ(apply_compaction_rule(mem, fts.ops(), now), CompactionOutcome::NotFragmented);
  // A cycle that finds nothing to compact still remembers its count. The missing table after it
  // leaves that count at 50.
  EXPECT_EQ(mem.prev, 50u);
  fts.measures = {std::nullopt};
  EXPECT_EQ(apply_compaction_rule(mem, fts.ops(), now), CompactionOutcome::NoTable);
  EXPECT_EQ(mem.prev, 50u);
  fts.measure_fails = true;
  EXPECT_EQ(apply_compaction_rule(mem, fts.ops(), now), CompactionOutcome::MeasureFailed);
  fts.measure_fails = false;

  // A busy write lock clears the memory: two more cycles before a try.
  fts.measures = {m(4, 50)};
  fts.begin_code = 5;  // SQLITE_BUSY
  // The remembered 50 matches this measure, so the rule gets as far as BEGIN and meets the busy
  // lock there.
  EXPECT_EQ(apply_compaction_rule(mem, fts.ops(), now), CompactionOutcome::LockBusy);
  EXPECT_FALSE(mem.prev);
  EXPECT_EQ(apply_compaction_rule(mem, fts.ops(), now), CompactionOutcome::StillWritten);
  fts.begin_code = 1;
  // The cycle before stored 50 again, so this one reaches BEGIN. Code 1 is not a busy lock and
  // keeps the memory, which is why the very next call gets through to the optimize step.
  EXPECT_EQ(apply_compaction_rule(mem, fts.ops(), now), CompactionOutcome::BeginFailed);
  fts.begin_code = 0;
  fts.optimize_fails = true;
  EXPECT_EQ(apply_compaction_rule(mem, fts.ops(), now), CompactionOutcome::OptimizeFailed);
  // No compaction has succeeded, so there is no base count, and spacing and growth do not yet hold
  // back another try.
  EXPECT_FALSE(mem.rows_after_last);
}

TEST(WalCheckpoint, TruncatesAndMeasuresARealIndex) {
  testing::ScratchProject project;
  auto conn = open_wal_maintenance_connection(project.db_path());
  ASSERT_TRUE(conn.ok()) << conn.error().one_line();
  auto ck = wal_checkpoint_truncate(*conn);
  ASSERT_TRUE(ck.ok()) << ck.error().one_line();
  auto measure = measure_fts_fragmentation(*conn);
  ASSERT_TRUE(measure.ok()) << measure.error().one_line();
  // A missing table would be an empty optional inside a successful result, so the check on ok()
  // alone would not notice it.
  EXPECT_TRUE(measure->has_value());
}

// Truncating an empty log starts a new one, which readers take for a change
// to the index: the periodic checkpoint must leave such a log alone.
TEST(WalCheckpoint, AnEmptyLogIsLeftAloneAndALogWithFramesIsTruncated) {
  testing::ScratchProject project;
  auto conn = open_wal_maintenance_connection(project.db_path());
  ASSERT_TRUE(conn.ok()) << conn.error().one_line();
  // SQLite keeps the write-ahead log next to the database, under the same name with "-wal" added.
  const std::filesystem::path log = project.db_path().string() + "-wal";
  project.commit();
  auto emptied = wal_checkpoint_unless_empty(*conn);
  ASSERT_TRUE(emptied.ok()) << emptied.error().one_line();
  EXPECT_EQ(std::filesystem::file_size(log), 0u);

  auto reader = db::Connection::open(project.db_path(), db::OpenMode::ReadOnly);
  ASSERT_TRUE(reader.ok()) << reader.error().one_line();
  // SQLite changes this number on a connection when another connection has changed the database.
  // Values from different connections cannot be compared, so both readings use the same reader.
  auto seen = reader->query_int64("PRAGMA data_version");
  ASSERT_TRUE(seen.ok());
  for (int round = 0; round < 2; ++round) {
    auto idle = wal_checkpoint_unless_empty(*conn);
    ASSERT_TRUE(idle.ok()) << idle.error().one_line();
    // Success with an empty optional means that the checkpoint was skipped, as opposed to one that
    // ran and reports its result.
    EXPECT_FALSE(idle->has_value());
  }
  EXPECT_EQ(reader->query_int64("PRAGMA data_version").value(), *seen);

  // The commit puts frames into the log again, so the same call now runs the checkpoint and
  // returns a value.
  project.commit();
  auto written = wal_checkpoint_unless_empty(*conn);
  ASSERT_TRUE(written.ok()) << written.error().one_line();
  ASSERT_TRUE(written->has_value());
  EXPECT_EQ(std::filesystem::file_size(log), 0u);
}

// The periodic checkpoint must not keep the writer out while a reader
// holds an older state: with a busy timeout that would outlast the test's
// own, a waiting checkpoint would hang here.
TEST(WalCheckpoint, APeriodicTruncateGivesUpWhereAReaderHoldsAnOlderState) {
  testing::ScratchProject project;
  auto conn = open_wal_maintenance_connection(project.db_path());
  ASSERT_TRUE(conn.ok()) << conn.error().one_line();
  ASSERT_TRUE(conn->execute_batch("PRAGMA busy_timeout = 3600000").ok());
  project.commit();
  auto reader = db::Connection::open(project.db_path(), db::OpenMode::ReadOnly);
  ASSERT_TRUE(reader.ok()) << reader.error().one_line();
  ASSERT_TRUE(reader->execute_batch("BEGIN").ok());
  // A plain BEGIN takes no snapshot in SQLite; the first read does. Without this query the reader
  // would hold nothing back and the checkpoint below would succeed.
  ASSERT_TRUE(reader->query_int64("SELECT COUNT(*) FROM files").ok());
  // These frames are newer than the reader's snapshot, so the log cannot be emptied while that
  // reader is open.
  project.commit();

  auto given_up = wal_checkpoint_unless_empty(*conn, /*may_wait=*/false);
  ASSERT_TRUE(given_up.ok()) << given_up.error().one_line();
  ASSERT_TRUE(given_up->has_value());
  // Giving up is an ordinary result with the busy mark set, not an error.
  EXPECT_TRUE((*given_up)->busy);
  // The connection must still have its own timeout of one hour after the call.
  EXPECT_EQ(conn->query_int64("PRAGMA busy_timeout").value(), 3600000);

  // Ending the transaction releases the snapshot, and the same call can now cut the log to zero
  // bytes.
  ASSERT_TRUE(reader->execute_batch("COMMIT").ok());
  auto truncated = wal_checkpoint_unless_empty(*conn, /*may_wait=*/false);
  ASSERT_TRUE(truncated.ok()) << truncated.error().one_line();
  ASSERT_TRUE(truncated->has_value());
  EXPECT_FALSE((*truncated)->busy);
  EXPECT_EQ(std::filesystem::file_size(project.db_path().string() + "-wal"), 0u);
}

TEST(SchemaGuard, CompatibleAtTheSupportedVersionAndSkewOneAbove) {
  testing::ScratchProject project;
  auto guard = open_schema_guard_connection(project.db_path());
  ASSERT_TRUE(guard.ok()) << guard.error().one_line();
  auto v = read_schema_version(*guard);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, SUPPORTED_SCHEMA_VERSION);

  // Still supported: the guard keeps checking until stopped.
  StopSignal stop;
  // The check below blocks, looking every 5 ms, so a second thread has to end it. An empty result
  // then means it was stopped without finding a newer version.
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop.stop();
  });
  EXPECT_EQ(check_schema_skew(*guard, std::chrono::milliseconds(5), stop), std::nullopt);
  stopper.join();

  const auto above = static_cast<std::uint64_t>(SUPPORTED_SCHEMA_VERSION + 1);
  // The row is added after the guard's connection was opened, so the guard must notice a version
  // committed by another connection.
  ASSERT_TRUE(project.writer().execute_batch("INSERT INTO schema_version(version) VALUES (" + std::to_string(above) + ")").ok());
  // Nothing triggers this signal, so the call can return only by finding the skew.
  StopSignal never;
  EXPECT_EQ(check_schema_skew(*guard, std::chrono::milliseconds(5), never), above);
}

// A watcher whose answers are public fields, so the test can change its health between two checks.
class FakeWatcher : public ArmedWatcher {
 public:
  bool writer = true, dispatcher = true;
  std::uint64_t refused = 0;
  bool writer_alive() const override { return writer; }
  bool dispatcher_alive() const override { return dispatcher; }
  std::uint64_t watches_refused() const override { return refused; }
  bool rewalk_in_progress() const override { return false; }
  std::string initial_stats() const override { return "IndexStats { }"; }
  Status stop() override { return ok_status(); }
};

TEST(MainLoopHealth, ChecksInOrderAndWarnsOncePerRefusalIncrease) {
  ProcessLog& log = ProcessLog::get();
  const std::string refused_head = "the OS refused ";
  // The log is shared by the whole process, so warnings are counted as the difference from this
  // starting number.
  std::size_t before = log.count(refused_head);
  HealthChecks checks;
  FakeWatcher w;
  const std::chrono::seconds idle{1800};
  // Having no watcher matters only when the second argument is true; with false the same null
  // pointer is fine.
  EXPECT_EQ(checks.check(nullptr, true, false, idle), WatcherHealth::NoWatcher);
  EXPECT_EQ(checks.check(nullptr, false, false, idle), WatcherHealth::Fine);
  // The rise from 0 to 3 warns, the repeated 3 does not, and the rise to 5 warns again, which
  // makes two. The message names the total of 5, not the increase of 2.
  for (std::uint64_t n : {3, 3, 5}) {
    w.refused = n;
    EXPECT_EQ(checks.check(&w, true, false, idle), WatcherHealth::Fine);
  }
  EXPECT_EQ(log.count(refused_head) - before, 2u);
  EXPECT_EQ(log.count("the OS refused 5 watch registration(s)"), 1u);
  EXPECT_EQ(checks.check(&w, true, true, idle), WatcherHealth::Idle);
  // The conditions pile up without being reset, so each result shows which one wins: an exited
  // writer comes before idleness, and an exited dispatcher before both.
  w.writer = false;
  EXPECT_EQ(checks.check(&w, true, true, idle), WatcherHealth::WriterExited);
  w.dispatcher = false;
  EXPECT_EQ(checks.check(&w, true, true, idle), WatcherHealth::DispatcherExited);
}

}  // namespace
}  // namespace vossik::daemon
