// The writer loop and its busy retry, driven through a fake commit and a fake
// resolve so that batching, back-off and stopping can be observed exactly.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "pipeline/pipeline_test_support.hpp"
#include "pipeline/writer_internal.hpp"
#include "vossik/platform/gcc12_string_warnings.hpp"

namespace vossik::indexer::pipeline {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;

db::IndexError busy_error() { return db::IndexError::sqlite(SQLITE_BUSY, "database is locked"); }

// Records what the loop asks of the database.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> events;  // "commit:<n>", "busy:<n>", "resolve"
  std::vector<std::size_t> committed_sizes;
  int busy_left = 0;
  std::optional<db::IndexError> fail_with;
  std::size_t max_batch = 0;

  BatchCommitFn commit() {
    return [this](db::Connection&, std::span<const FileUpdate> m) -> db::IndexResult<BatchStats> {
      std::lock_guard<std::mutex> lock(mu);
      max_batch = std::max(max_batch, m.size());
      if (busy_left > 0) {
        --busy_left;
        events.push_back("busy:" + std::to_string(m.size()));
        return busy_error();
      }
      if (fail_with) return *fail_with;
      events.push_back("commit:" + std::to_string(m.size()));
      committed_sizes.push_back(m.size());
      BatchStats s;
      for (const auto& u : m) {
        if (u.kind == FileUpdate::Kind::Facts) s.written += 1;
        if (u.kind == FileUpdate::Kind::Deleted) s.deleted += 1;
      }
      return s;
    };
  }
  std::vector<std::string> snapshot() {
    std::lock_guard<std::mutex> lock(mu);
    return events;
  }
};

class WriterLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = db::Connection::open_in_memory();
    ASSERT_TRUE(c.ok());
    conn_.emplace(std::move(c).value());
    control_ = ResolveControl::create();
    opts_.control = control_;
    opts_.commit = rec_.commit();
    opts_.resolve = [this](db::Connection&, ResolveControl&, const ResolveYield&) -> db::IndexResult<ResolveOutcome> {
      {
        std::lock_guard<std::mutex> lock(rec_.mu);
        rec_.events.push_back("resolve");
      }
      resolves_ += 1;
      if (resolve_hook_) return resolve_hook_();
      return ResolveOutcome{0, 0, ResolveScope::Scoped};
    };
    opts_.clock.sleep = [this](std::chrono::milliseconds d) { sleeps_.push_back(d); };
  }

  db::IndexResult<WriterTotals> run(UpdateReceiver& rx) { return writer_loop(*conn_, rx, opts_); }

  std::optional<db::Connection> conn_;
  std::shared_ptr<ResolveControl> control_;
  WriterOptions opts_;
  Recorder rec_;
  std::atomic<int> resolves_{0};
  std::function<db::IndexResult<ResolveOutcome>()> resolve_hook_;
  std::vector<std::chrono::milliseconds> sleeps_;
};

FileUpdate deleted(int i) { return FileUpdate::make_deleted("f" + std::to_string(i)); }

TEST_F(WriterLoopTest, RapidMessagesAreBatchedByHundreds) {
  auto [tx, rx] = platform::bounded_channel<FileUpdate>(64);
  std::thread producer([tx = std::move(tx)]() mutable {
    for (int i = 0; i < 250; ++i) tx.send(deleted(i));
  });
  auto r = run(rx);
  producer.join();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(rec_.committed_sizes, (std::vector<std::size_t>{100, 100, 50}));
  EXPECT_EQ(r->deleted, 250u);
}

TEST_F(WriterLoopTest, LoneMessageIsCommittedAfterTheWindow) {
  auto [tx, rx] = platform::bounded_channel<FileUpdate>(64);
  std::atomic<bool> committed{false};
  auto inner = opts_.commit;
  opts_.commit = [&](db::Connection& c, std::span<const FileUpdate> m) {
    committed = true;
    return inner(c, m);
  };
  const auto sent_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(tx.send(deleted(1)));
  std::thread closer([&, tx = std::move(tx)]() mutable {
    while (!committed.load()) std::this_thread::sleep_for(5ms);
    const auto waited = std::chrono::steady_clock::now() - sent_at;
    EXPECT_GE(waited, 450ms) << "committed before the batch window closed";
    tx.close();
  });
  auto r = run(rx);
  closer.join();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(rec_.committed_sizes, (std::vector<std::size_t>{1}));
}

TEST_F(WriterLoopTest, DisconnectWithoutMessagesDoesNothing) {
  opts_.per_batch_resolve = true;
  auto [tx, rx] = platform::bounded_channel<FileUpdate>(4);
  tx.close();
  auto r = run(rx);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->written + r->deleted + r->touched + r->batch_resolves, 0u);
  EXPECT_TRUE(rec_.snapshot().empty());
}

TEST_F(WriterLoopTest, FailedExtractionCountsAtReceiptAndWhenWritten) {
  auto [tx, rx] = platform::bounded_channel<FileUpdate>(4);
  FileFacts f;
  f.path = "a.py";
  f.extraction = std::string("parser returned None");
  ASSERT_TRUE(tx.send(FileUpdate::make_facts(std::move(f))));
  tx.close();
  auto r = run(rx);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->parse_errors, 1u);
  EXPECT_EQ(r->written, 1u);
}

TEST_F(WriterLoopTest, FinalFlushRetriesBusyTwice) {
  struct Case {
    int busy;
    bool ok;
    std::size_t warnings;
  };
  for (Case c : {Case{2, true, 2}, Case{3, false, 2}}) {
    SCOPED_TRACE(c.busy);
    rec_.events.clear();
    sleeps_.clear();
    rec_.busy_left = c.busy;
    LogCapture logs("warn");
    auto [tx, rx] = platform::bounded_channel<FileUpdate>(4);
    ASSERT_TRUE(tx.send(deleted(1)));
    tx.close();
    auto r = run(rx);
    EXPECT_EQ(r.ok(), c.ok);
    if (!r.ok()) {
      EXPECT_TRUE(r.error().is_busy());
    }
    EXPECT_EQ(logs.count("final flush busy; retrying"), c.warnings);
    EXPECT_EQ(logs.count("attempts=1"), 1u);
    EXPECT_EQ(logs.count("attempts=2"), 1u);
    EXPECT_EQ(sleeps_, (std::vector<std::chrono::milliseconds>{100ms, 100ms}));
  }
}

FileUpdate text_update(int i, std::size_t bytes) {
  FileFacts f;
  f.path = "t" + std::to_string(i) + ".txt";
  f.content.assign(bytes, 'x');
  f.size = bytes;
  f.text_only = true;
  f.extraction = plugins::ExtractOutput{};
  return FileUpdate::make_facts(std::move(f));
}

TEST_F(WriterLoopTest, ColdRunBatchesCloseBySize) {
  opts_.limits = BatchLimits{SIZE_MAX, 1000, std::chrono::milliseconds(60000)};
  auto [tx, rx] = platform::bounded_channel<FileUpdate>(64);
  std::thread producer([tx = std::move(tx)]() mutable {
    // 400 + 400 + 300 closes the first batch; 999 + 1 the second.
    for (std::size_t bytes : {400, 400, 300, 999, 1, 10}) tx.send(text_update(static_cast<int>(bytes), bytes));
  });
  auto r = run(rx);
  producer.join();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(rec_.committed_sizes, (std::vector<std::size_t>{3, 2, 1}));
  EXPECT_EQ(r->written, 6u);
}

TEST_F(WriterLoopTest, WaitingFinalFlushOutlastsALongBlockage) {
  opts_.final_flush_waits = true;
  rec_.busy_left = 6;
  auto [tx, rx] = platform::bounded_channel<FileUpdate>(4);
  ASSERT_TRUE(tx.send(deleted(1)));
  tx.close();
  auto r = run(rx);
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(rec_.committed_sizes, (std::vector<std::size_t>{1}));
  EXPECT_EQ(sleeps_.size(), 6u) << "each refusal backs off";
  EXPECT_FALSE(control_->writer_blocked_snapshot()) << "the landed batch clears the blocked state";
}

TEST_F(WriterLoopTest, LoneBatchInWatchModeIsResolvedInTheSameTurn) {
  opts_.per_batch_resolve = true;
  auto [tx, rx] = platform::bounded_channel<FileUpdate>(4);
  ASSERT_TRUE(tx.send(deleted(1)));
  std::thread closer([&, tx = std::move(tx)]() mutable {
    while (resolves_.load() == 0) std::this_thread::sleep_for(5ms);
    tx.close();
  });
  auto r = run(rx);
  closer.join();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(rec_.snapshot(), (std::vector<std::string>{"commit:1", "resolve"}));
  EXPECT_EQ(r->batch_resolves, 1u);
}

// The dispatcher ends each debounced batch with a `BatchEnd`: what the batch
// holds then is committed (and resolved) without waiting out the window,
// which here would last an hour; a second marker finds nothing to commit.
TEST_F(WriterLoopTest, ABatchEndCommitsWhatTheBatchHoldsWithoutWaitingOutTheWindow) {
  opts_.per_batch_resolve = true;
  opts_.limits.window = std::chrono::hours(1);
  auto [tx, rx] = platform::bounded_channel<FileUpdate>(8);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(tx.send(deleted(i)));
  ASSERT_TRUE(tx.send(FileUpdate::make_batch_end()));
  ASSERT_TRUE(tx.send(FileUpdate::make_batch_end()));
  std::atomic<bool> resolved_before_close{false};
  std::thread closer([&, tx = std::move(tx)]() mutable {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (resolves_.load() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    resolved_before_close = resolves_.load() > 0;
    tx.close();
  });
  auto r = run(rx);
  closer.join();
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(resolved_before_close.load()) << "the batch waited for its window";
  EXPECT_EQ(rec_.snapshot(), (std::vector<std::string>{"commit:3", "resolve"}));
  EXPECT_EQ(r->deleted, 3u);
}

// Pieces of work already queued behind a batch end (saves that waited
// behind a pass) join that batch in one commit, up to the batch's size.
TEST_F(WriterLoopTest, PiecesQueuedBehindABatchEndJoinItsCommit) {
  struct Case {
    std::size_t max_files;
    std::vector<std::string> expected;
  };
  for (const Case& c : {Case{100, {"commit:8", "resolve"}}, Case{3, {"commit:3", "commit:3", "commit:2", "resolve"}}}) {
    SCOPED_TRACE(c.max_files);
    rec_.events.clear();
    opts_.per_batch_resolve = true;
    opts_.limits.window = std::chrono::hours(1);
    opts_.limits.max_files = c.max_files;
    auto [tx, rx] = platform::bounded_channel<FileUpdate>(64);
    for (int i = 0; i < 8; ++i) {
      ASSERT_TRUE(tx.send(deleted(i)));
      ASSERT_TRUE(tx.send(FileUpdate::make_batch_end()));
    }
    tx.close();
    auto r = run(rx);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(rec_.snapshot(), c.expected);
    EXPECT_EQ(r->deleted, 8u);
  }
}

// Saves every 100 ms (on the fake clock), each its own piece, the writer
// idle between them, and three saves arriving during each pass in step (the
// pass waits until the producer has queued them, so that they are queued
// when it ends however the threads are scheduled): the first pass begun
// gives way to the next save, and from then on no pass that may give way is
// begun while the saves keep coming (not one after every save), only the
// passes in step, each once the oldest change has waited a second (each
// lasts a second), and the last one after the stream.
TEST_F(WriterLoopTest, NoPassThatWouldGiveWayIsBegunWhileSavesKeepComing) {
  std::atomic<std::int64_t> elapsed_ms{0};
  opts_.clock.steady_now = [&] { return SteadyTime() + std::chrono::milliseconds(elapsed_ms.load()); };
  opts_.per_batch_resolve = true;
  opts_.resolve_yields = true;
  opts_.limits.window = 5ms;
  std::atomic<int> yielding_passes{0}, passes_in_step{0}, arriving_during_pass{0};
  std::atomic<bool> done{false}, arrived{false};
  opts_.resolve = [&](db::Connection&, ResolveControl&, const ResolveYield& yield) -> db::IndexResult<ResolveOutcome> {
    if (!yield) {
      passes_in_step += 1;
      elapsed_ms += 1000;
      arrived = false;
      arriving_during_pass = 3;
      for (int i = 0; i < 20000 && !arrived.load() && !done.load(); ++i) std::this_thread::sleep_for(1ms);
      return ResolveOutcome{0, 0, ResolveScope::Scoped};
    }
    yielding_passes += 1;
    for (int i = 0; i < 20000 && !yield() && !done.load(); ++i) std::this_thread::sleep_for(1ms);
    if (yield()) return db::IndexError::interrupted();
    return ResolveOutcome{0, 0, ResolveScope::Scoped};
  };
  const auto committed_files = [&] {
    std::lock_guard<std::mutex> lock(rec_.mu);
    std::size_t n = 0;
    for (std::size_t m : rec_.committed_sizes) n += m;
    return static_cast<int>(n);
  };
  constexpr int kSaves = 25;
  auto [tx, rx] = platform::bounded_channel<FileUpdate>(64);
  std::thread producer([&, tx = std::move(tx)]() mutable {
    int sent = 0;
    const auto save = [&] {
      (void)tx.send(deleted(sent++));
      (void)tx.send(FileUpdate::make_batch_end());
    };
    // The saves a pass in step asked for, queued before it ends.
    const auto answer_pass = [&] {
      const int queued = arriving_during_pass.exchange(0);
      if (queued == 0) return false;
      for (int i = 0; i < queued && sent < kSaves; ++i) save();
      arrived = true;
      return true;
    };
    // Until what was sent is committed, or a pass waits for saves.
    const auto all_committed = [&] {
      for (int i = 0; i < 20000 && committed_files() < sent && arriving_during_pass.load() == 0; ++i)
        std::this_thread::sleep_for(1ms);
    };
    save();
    while (sent < kSaves) {
      all_committed();
      // The writer is idle again (or in a pass) before the next save comes.
      std::this_thread::sleep_for(10ms);
      if (!answer_pass()) {
        elapsed_ms += 100;
        save();
      }
    }
    do all_committed();
    while (answer_pass());
    done = true;
    tx.close();
  });
  auto r = run(rx);
  producer.join();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->deleted, static_cast<std::uint64_t>(kSaves));
  EXPECT_GE(passes_in_step.load(), 1);
  EXPECT_LE(yielding_passes.load(), 2);
}

// Saves queued back to back, each its own batch (a window of 0: no piece
// joins another), 300 ms of commit each: the queue never empties, yet once
// the first change committed has waited a second its pass runs (after the
// fifth commit), before the updates behind it.
TEST_F(WriterLoopTest, AQueueThatNeverEmptiesStillGetsItsPassInStep) {
  std::chrono::milliseconds elapsed{0};
  opts_.clock.steady_now = [&] { return SteadyTime() + elapsed; };
  opts_.commit = [&, inner = rec_.commit()](db::Connection& conn, std::span<const FileUpdate> m) {
    elapsed += 300ms;
    return inner(conn, m);
  };
  opts_.per_batch_resolve = true;
  opts_.resolve_yields = true;
  opts_.limits.window = 0ms;
  auto [tx, rx] = platform::bounded_channel<FileUpdate>(64);
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(tx.send(deleted(i)));
    ASSERT_TRUE(tx.send(FileUpdate::make_batch_end()));
  }
  tx.close();
  auto r = run(rx);
  ASSERT_TRUE(r.ok());
  std::vector<std::string> expected(5, "commit:1");
  expected.push_back("resolve");
  expected.insert(expected.end(), 3, "commit:1");
  expected.push_back("resolve");
  EXPECT_EQ(rec_.snapshot(), expected);
}

// Saves 200 ms apart on the fake clock, each let in by a pass that gives way,
// until the first change has waited a second: that pass runs in step and a
// save queues behind it. The save counts as pending since that pass began:
// once it is committed, the next pass runs in step at once when the pass it
// waited behind lasted a second, and after four more saves let in when it
// lasted 300 ms. The next pass in step ends with nothing behind it, and the
// save after it is taken as any other: its pass may give way again.
TEST_F(WriterLoopTest, ChangesQueuedBehindAPassArePendingSinceItBegan) {
  struct Case {
    int pass_ms;
    int yields_between;
  };
  for (const Case& c : {Case{1000, 0}, Case{300, 4}}) {
    SCOPED_TRACE(c.pass_ms);
    rec_.events.clear();
    std::atomic<std::int64_t> elapsed_ms{0};
    opts_.clock.steady_now = [&] { return SteadyTime() + std::chrono::milliseconds(elapsed_ms.load()); };
    opts_.per_batch_resolve = true;
    opts_.resolve_yields = true;
    opts_.limits.window = 5ms;
    auto [tx, rx] = platform::bounded_channel<FileUpdate>(64);
    int sent = 0;
    const auto save = [&](platform::Sender<FileUpdate>& to) {
      ASSERT_TRUE(to.send(deleted(sent++)));
      ASSERT_TRUE(to.send(FileUpdate::make_batch_end()));
    };
    const auto note = [&](const char* event) {
      std::lock_guard<std::mutex> lock(rec_.mu);
      rec_.events.push_back(event);
    };
    save(tx);
    // The last save, once the second pass in step is over.
    std::atomic<bool> after_pass{false};
    std::thread later([&, to = tx]() mutable {
      for (int i = 0; i < 20000 && !after_pass.load(); ++i) std::this_thread::sleep_for(1ms);
      for (int i = 0; i < 20000 && control_->resolution_pending.load(); ++i) std::this_thread::sleep_for(1ms);
      save(to);
      to.close();
    });
    int steps = 0;
    opts_.resolve = [&](db::Connection&, ResolveControl&, const ResolveYield& yield) -> db::IndexResult<ResolveOutcome> {
      if (yield && after_pass.load()) {
        note("ran");
        tx.close();
        return ResolveOutcome{0, 0, ResolveScope::Scoped};
      }
      if (yield) {
        note("yield");
        elapsed_ms += 200;
        save(tx);
        EXPECT_TRUE(yield());
        return db::IndexError::interrupted();
      }
      note("step");
      elapsed_ms += c.pass_ms;
      steps += 1;
      if (steps == 1) save(tx);
      if (steps == 2) after_pass = true;
      if (steps > 2) tx.close();
      return ResolveOutcome{0, 0, ResolveScope::Scoped};
    };
    auto r = run(rx);
    later.join();
    ASSERT_TRUE(r.ok()) << r.error().display();
    std::vector<std::string> expected;
    for (int i = 0; i < 5; ++i) expected.insert(expected.end(), {"commit:1", "yield"});
    expected.insert(expected.end(), {"commit:1", "step"});
    for (int i = 0; i < c.yields_between; ++i) expected.insert(expected.end(), {"commit:1", "yield"});
    expected.insert(expected.end(), {"commit:1", "step", "commit:1", "ran"});
    EXPECT_EQ(rec_.snapshot(), expected);
  }
}

// Full batches with updates waiting behind them: every eighth commit starts
// a pass, unless that pass would give way at once. Such a pass is not begun
// but counts as having given way, so that a queue that never empties still
// gets its pass once the limit of giving way has passed (30 s here: 100
// files every 20 s is no burst).
TEST_F(WriterLoopTest, FullBatchesAreResolvedEveryEighthCommitUnlessThePassWouldGiveWay) {
  struct Case {
    bool yields;
    std::chrono::seconds per_commit;
    std::vector<int> resolved_after;  // commits
  };
  for (const Case& c : {Case{false, 1s, {8, 16}}, Case{true, 1s, {16}}, Case{true, 20s, {10, 16}}}) {
    SCOPED_TRACE(::testing::Message() << c.yields << " " << c.per_commit.count());
    rec_.events.clear();
    std::chrono::milliseconds elapsed{0};
    opts_.clock.steady_now = [&] { return SteadyTime() + elapsed; };
    opts_.commit = [&, inner = rec_.commit()](db::Connection& conn, std::span<const FileUpdate> m) {
      elapsed += c.per_commit;
      return inner(conn, m);
    };
    opts_.per_batch_resolve = true;
    opts_.resolve_yields = c.yields;
    auto [tx, rx] = platform::bounded_channel<FileUpdate>(2000);
    for (int i = 0; i < 1600; ++i) ASSERT_TRUE(tx.send(deleted(i)));
    tx.close();
    auto r = run(rx);
    ASSERT_TRUE(r.ok());
    std::vector<std::string> expected;
    for (int i = 1; i <= 16; ++i) {
      expected.push_back("commit:100");
      if (std::find(c.resolved_after.begin(), c.resolved_after.end(), i) != c.resolved_after.end())
        expected.push_back("resolve");
    }
    EXPECT_EQ(rec_.snapshot(), expected);
    EXPECT_EQ(r->batch_resolves, c.resolved_after.size());
  }
}

// Changes arriving one commit a second of the files listed, each pass
// lasting a second: a pass runs to its end once the oldest change has waited
// a second for it, while at most 100 files wait (saves, a rename made file
// by file: the passes keep in step); more is a burst, which gives way until
// the burst's own limit.
TEST_F(WriterLoopTest, ResolutionKeepsInStepWithSavesAndGivesWayToABurst) {
  struct Case {
    int files_a_second;
    int ran_to_end_at_s;  // on the fake clock
  };
  for (const Case& c : {Case{1, 1}, Case{9, 1}, Case{50, 1}, Case{60, 181}}) {
    SCOPED_TRACE(c.files_a_second);
    std::chrono::milliseconds elapsed{0};
    opts_.clock.steady_now = [&] { return SteadyTime() + elapsed; };
    opts_.per_batch_resolve = true;
    opts_.resolve_yields = true;
    opts_.limits.window = std::chrono::hours(1);
    auto [tx, rx] = platform::bounded_channel<FileUpdate>(1000);
    int next = 0;
    const auto arrive = [&] {
      for (int i = 0; i < c.files_a_second; ++i) ASSERT_TRUE(tx.send(deleted(next++)));
      ASSERT_TRUE(tx.send(FileUpdate::make_batch_end()));
    };
    arrive();
    std::optional<int> ran_to_end_at;
    opts_.resolve = [&](db::Connection&, ResolveControl&, const ResolveYield& yield) -> db::IndexResult<ResolveOutcome> {
      // Each pass lasts a second: the first gave way at 1 s.
      if (!yield || elapsed > 400s) {
        ran_to_end_at = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
        tx.close();
        return ResolveOutcome{0, 0, ResolveScope::Scoped};
      }
      elapsed += 1s;
      arrive();
      EXPECT_TRUE(yield());
      return db::IndexError::interrupted();
    };
    auto r = run(rx);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(ran_to_end_at, c.ran_to_end_at_s);
  }
}

// A producer's piece of more than 100 updates (a branch switch sent a few
// hundred files at a time) is resolved once it has ended, not in the waits
// between its parts; a piece whose producer stopped part way is resolved
// once none of it has come for two seconds.
TEST_F(WriterLoopTest, ABurstStillArrivingBeginsNoPassUntilItEnds) {
  struct Case {
    int updates;
    bool stalls;  // no end comes: the clock moves past the gap instead
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {300, false, {"commit:100", "commit:100", "commit:100", "end", "resolve"}},
      {300, true, {"commit:100", "commit:100", "commit:100", "resolve", "end"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.updates << (c.stalls ? " stalls" : ""));
    rec_.events.clear();
    std::atomic<std::int64_t> elapsed_ms{0};
    opts_.clock.steady_now = [&] { return SteadyTime() + std::chrono::milliseconds(elapsed_ms.load()); };
    opts_.commit = rec_.commit();
    opts_.per_batch_resolve = true;
    opts_.resolve_yields = true;
    opts_.limits.window = 5ms;
    auto [tx, rx] = platform::bounded_channel<FileUpdate>(1000);
    for (int i = 0; i < c.updates; ++i) ASSERT_TRUE(tx.send(deleted(i)));
    std::thread producer([&, tx = std::move(tx)]() mutable {
      const auto waited = [&](auto done) {
        for (int i = 0; i < 20000 && !done(); ++i) std::this_thread::sleep_for(1ms);
      };
      const std::size_t commits = static_cast<std::size_t>((c.updates + 99) / 100);
      waited([&] { return rec_.snapshot().size() >= commits; });
      if (c.stalls) {
        elapsed_ms += 2000;
        waited([&] { return rec_.snapshot().size() > commits; });
      } else {
        // Long enough for a pass the writer would begin at once.
        std::this_thread::sleep_for(50ms);
      }
      {
        std::lock_guard<std::mutex> lock(rec_.mu);
        rec_.events.push_back("end");
      }
      (void)tx.send(FileUpdate::make_batch_end());
      tx.close();
    });
    auto r = run(rx);
    producer.join();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(rec_.snapshot(), c.expected);
  }
}

// The warm-up runs once, the first time the writer would wait with nothing
// to do, and an update that arrives meanwhile goes first: the warm-up is
// asked to give way, and is not tried again once the update's pass ran.
// Updates waiting at the start are written and resolved first, and their
// pass leaves nothing to warm.
TEST_F(WriterLoopTest, TheWarmUpRunsOnceAtTheFirstIdleMomentAndGivesWayToAnUpdate) {
  opts_.per_batch_resolve = true;
  opts_.warm_when_idle = true;
  {
    auto [tx, rx] = platform::bounded_channel<FileUpdate>(8);
    bool gave_way = false;
    opts_.warm = [&](db::Connection&, ResolveControl&, const ResolveYield& yield) -> db::IndexResult<bool> {
      {
        std::lock_guard<std::mutex> lock(rec_.mu);
        rec_.events.push_back("warm");
      }
      EXPECT_FALSE(yield());
      EXPECT_TRUE(tx.send(deleted(1)));
      EXPECT_TRUE(tx.send(FileUpdate::make_batch_end()));
      gave_way = yield();
      return db::IndexError::interrupted();
    };
    std::thread closer([&, tx = &tx] {
      while (resolves_.load() == 0) std::this_thread::sleep_for(5ms);
      tx->close();
    });
    auto r = run(rx);
    closer.join();
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_TRUE(gave_way);
    EXPECT_EQ(rec_.snapshot(), (std::vector<std::string>{"warm", "commit:1", "resolve"}));
  }
  {
    rec_.events.clear();
    resolves_ = 0;
    auto [tx, rx] = platform::bounded_channel<FileUpdate>(8);
    opts_.warm = [&](db::Connection&, ResolveControl&, const ResolveYield&) -> db::IndexResult<bool> {
      std::lock_guard<std::mutex> lock(rec_.mu);
      rec_.events.push_back("warm");
      return true;
    };
    ASSERT_TRUE(tx.send(deleted(1)));
    ASSERT_TRUE(tx.send(FileUpdate::make_batch_end()));
    std::thread closer([&, tx = &tx] {
      while (resolves_.load() == 0) std::this_thread::sleep_for(5ms);
      std::this_thread::sleep_for(50ms);
      tx->close();
    });
    auto r = run(rx);
    closer.join();
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(rec_.snapshot(), (std::vector<std::string>{"commit:1", "resolve"}));
  }
}

// A full pass keeps none of the tables a warm-up builds (the import
// relation's inputs go with it), so the writer warms again at its next idle
// moment; a scoped pass keeps them, and nothing is warmed after it (above).
TEST_F(WriterLoopTest, AFullPassIsFollowedByAWarmUpAtTheNextIdleMoment) {
  opts_.per_batch_resolve = true;
  opts_.warm_when_idle = true;
  std::atomic<bool> warmed{false};
  opts_.warm = [&](db::Connection&, ResolveControl&, const ResolveYield&) -> db::IndexResult<bool> {
    {
      std::lock_guard<std::mutex> lock(rec_.mu);
      rec_.events.push_back("warm");
    }
    warmed = true;
    return true;
  };
  resolve_hook_ = []() -> db::IndexResult<ResolveOutcome> { return ResolveOutcome{0, 0, ResolveScope::Full}; };
  auto [tx, rx] = platform::bounded_channel<FileUpdate>(8);
  ASSERT_TRUE(tx.send(deleted(1)));
  ASSERT_TRUE(tx.send(FileUpdate::make_batch_end()));
  std::thread closer([&, tx = &tx] {
    for (int i = 0; i < 600 && !warmed.load(); ++i) std::this_thread::sleep_for(5ms);
    tx->close();
  });
  auto r = run(rx);
  closer.join();
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(rec_.snapshot(), (std::vector<std::string>{"commit:1", "resolve", "warm"}));
}

// A reconcile whose resolution gave way leaves its work pending: the writer
// resolves it at its first quiet moment though no batch of its own came (the
// change that made the reconcile give way may write nothing), and warms
// nothing first.
TEST_F(WriterLoopTest, WorkPendingFromBeforeTheLoopIsResolvedWithoutABatch) {
  opts_.per_batch_resolve = true;
  opts_.resolve_at_start = true;
  opts_.warm_when_idle = true;
  opts_.warm = [&](db::Connection&, ResolveControl&, const ResolveYield&) -> db::IndexResult<bool> {
    std::lock_guard<std::mutex> lock(rec_.mu);
    rec_.events.push_back("warm");
    return true;
  };
  auto [tx, rx] = platform::bounded_channel<FileUpdate>(4);
  std::thread closer([&, tx = std::move(tx)]() mutable {
    for (int i = 0; i < 600 && resolves_.load() == 0; ++i) std::this_thread::sleep_for(5ms);
    tx.close();
  });
  auto r = run(rx);
  closer.join();
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(rec_.snapshot(), (std::vector<std::string>{"resolve"}));
  EXPECT_EQ(r->batch_resolves, 1u);
}

TEST_F(WriterLoopTest, FailedResolveIsRetriedAtTheFinalFlush) {
  opts_.per_batch_resolve = true;
  int calls = 0;
  resolve_hook_ = [&]() -> db::IndexResult<ResolveOutcome> {
    if (++calls == 1) return db::IndexError::sqlite(SQLITE_ERROR, "boom");
    return ResolveOutcome{};
  };
  auto [tx, rx] = platform::bounded_channel<FileUpdate>(4);
  ASSERT_TRUE(tx.send(deleted(1)));
  std::thread closer([&, tx = std::move(tx)]() mutable {
    while (resolves_.load() == 0) std::this_thread::sleep_for(5ms);
    tx.close();
  });
  LogCapture logs("warn");
  auto r = run(rx);
  closer.join();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(resolves_.load(), 2);
  EXPECT_EQ(r->batch_resolves, 1u);
  EXPECT_EQ(logs.count("per-batch resolve failed; pending work retained, will retry"), 1u);
}

TEST_F(WriterLoopTest, FailingResolveBacksOff) {
  opts_.per_batch_resolve = true;
  resolve_hook_ = []() -> db::IndexResult<ResolveOutcome> { return db::IndexError::sqlite(SQLITE_ERROR, "boom"); };
  auto [tx, rx] = platform::bounded_channel<FileUpdate>(4);
  ASSERT_TRUE(tx.send(deleted(1)));
  std::thread closer([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(2700ms);
    tx.close();
  });
  auto r = run(rx);
  closer.join();
  ASSERT_TRUE(r.ok());
  // Every quiet moment (each 500 ms) would give 5 tries plus the final one;
  // the back-off (0.5 s, 1 s, ...) leaves 3 plus the final one.
  EXPECT_LE(resolves_.load(), 4);
  EXPECT_GE(resolves_.load(), 3);
}

TEST_F(WriterLoopTest, CancelDuringResolveStopsWithTotals) {
  opts_.per_batch_resolve = true;
  resolve_hook_ = [&]() -> db::IndexResult<ResolveOutcome> {
    control_->cancel_requested = true;
    return db::IndexError::sqlite(SQLITE_INTERRUPT, "interrupted");
  };
  auto [tx, rx] = platform::bounded_channel<FileUpdate>(64);
  std::atomic<bool> stop{false};
  std::thread producer([&, tx = std::move(tx)]() mutable {
    for (int i = 0; !stop.load(); ++i) {
      if (!tx.send(deleted(i))) break;
    }
  });
  LogCapture logs;
  auto r = run(rx);
  rx.close();
  stop = true;
  producer.join();
  ASSERT_TRUE(r.ok());
  EXPECT_GE(r->deleted, 100u);
  EXPECT_EQ(logs.count("resolve cancelled; pending work is durable"), 1u);
  EXPECT_EQ(logs.count("writer loop stopping: resolve cancelled"), 1u);
}

TEST_F(WriterLoopTest, KeptBatchStopsDrainingOnceFull) {
  rec_.busy_left = 5;
  auto [tx, rx] = platform::bounded_channel<FileUpdate>(64);
  std::thread producer([tx = std::move(tx)]() mutable {
    for (int i = 0; i < 300; ++i) tx.send(deleted(i));
  });
  auto r = run(rx);
  producer.join();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(rec_.max_batch, kBatchMax) << "a kept batch must not grow while the database is busy";
  EXPECT_EQ(r->deleted, 300u);
  EXPECT_EQ(rec_.committed_sizes, (std::vector<std::size_t>{100, 100, 100}));
}

TEST_F(WriterLoopTest, WatchModeStopsWhileBlocked) {
  opts_.per_batch_resolve = true;
  rec_.busy_left = 1 << 30;
  int attempts = 0;
  opts_.clock.sleep = [&](std::chrono::milliseconds) {
    if (++attempts == 3) control_->cancel_requested = true;
  };
  auto [tx, rx] = platform::bounded_channel<FileUpdate>(200);
  for (int i = 0; i < 150; ++i) ASSERT_TRUE(tx.send(deleted(i)));
  auto r = run(rx);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(attempts, 3);
  EXPECT_EQ(r->deleted, 0u);
}

// --- commit_batch_with_retry --------------------------------------------------

class BusyRetryTest : public WriterLoopTest {
 protected:
  void SetUp() override {
    WriterLoopTest::SetUp();
    // A fake clock: each refusal costs the busy time-out, each sleep its length.
    opts_.clock.steady_now = [this] { return SteadyTime() + elapsed_; };
    opts_.clock.wall_now = [this] { return WallTime() + std::chrono::hours(24 * 365 * 50) + elapsed_; };
    opts_.clock.sleep = [this](std::chrono::milliseconds d) {
      sleeps_.push_back(d);
      elapsed_ += d;
    };
    batch_.push_back(deleted(1));
  }
  db::IndexResult<bool> attempt() {
    auto r = commit_batch_with_retry(*conn_, batch_, totals_, state_, *control_, opts_);
    elapsed_ += busy_wait_;
    return r;
  }

  std::chrono::milliseconds elapsed_{0};
  std::chrono::milliseconds busy_wait_{0};
  std::vector<FileUpdate> batch_;
  WriterTotals totals_;
  BlockedState state_;
};

TEST_F(BusyRetryTest, LandingAtOnceLogsNothing) {
  LogCapture logs;
  auto r = attempt();
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*r);
  EXPECT_TRUE(batch_.empty());
  EXPECT_EQ(totals_.deleted, 1u);
  EXPECT_EQ(logs.text(), "");
  EXPECT_FALSE(control_->writer_blocked_snapshot());
}

TEST_F(BusyRetryTest, ThreeRefusalsThenLanding) {
  rec_.busy_left = 3;
  LogCapture logs;
  for (int i = 0; i < 3; ++i) {
    auto r = attempt();
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(*r);
    EXPECT_EQ(batch_.size(), 1u) << "a refused batch is kept whole";
  }
  auto snap = control_->writer_blocked_snapshot(SteadyTime() + elapsed_);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->attempts, 3u);
  EXPECT_EQ(snap->error, "sqlite error: database is locked");
  EXPECT_EQ(snap->holder_unmeasured, kWriterHolderUnmeasured);
  auto r = attempt();
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*r);
  EXPECT_EQ(sleeps_, (std::vector<std::chrono::milliseconds>{25ms, 50ms, 100ms}));
  EXPECT_EQ(logs.count("batch commit busy; keeping batch, will retry"), 2u);
  EXPECT_EQ(logs.count("attempt=3"), 0u);
  EXPECT_EQ(logs.count("batch commit landed; the writer is no longer blocked"), 1u);
  EXPECT_EQ(logs.count("attempts=3"), 1u);
  EXPECT_FALSE(control_->writer_blocked_snapshot());
  EXPECT_EQ(state_.blocked_attempts, 0u);
}

TEST_F(BusyRetryTest, LongBlockageEscalatesOnce) {
  rec_.busy_left = 1 << 30;
  busy_wait_ = 5000ms;
  LogCapture logs;
  std::optional<std::uint32_t> escalated_at;
  for (std::uint32_t i = 1; i <= 40; ++i) {
    ASSERT_TRUE(attempt().ok());
    if (!escalated_at && logs.count("blocked by another process's write lock for over a minute")) escalated_at = i;
  }
  EXPECT_EQ(logs.count("for over a minute"), 1u);
  ASSERT_TRUE(escalated_at);
  // The first refusal is at 0; each later one 5 s plus the back-off further:
  // 25+50+100+200+400+800 ms, then 1 s each. Attempt 11 comes at 55.575 s,
  // attempt 12 at 61.575 s.
  EXPECT_EQ(*escalated_at, 12u);
  EXPECT_EQ(logs.count("blocked_s=61"), 1u);
  EXPECT_EQ(logs.count("batch commit busy; keeping batch, will retry"), 6u) << "attempts 1, 2, 4, 8, 16, 32";
  EXPECT_EQ(sleeps_.back(), 1000ms);
  auto snap = control_->writer_blocked_snapshot(SteadyTime() + elapsed_);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->since_unix_ms, static_cast<std::uint64_t>(
                                     std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::hours(24 * 365 * 50))
                                         .count()));
  EXPECT_EQ(snap->attempts, 40u);
}

TEST_F(BusyRetryTest, OtherErrorAfterRefusalsKeepsTheSlot) {
  rec_.busy_left = 2;
  rec_.fail_with = db::IndexError::sqlite(SQLITE_CORRUPT, "database disk image is malformed");
  ASSERT_TRUE(attempt().ok());
  ASSERT_TRUE(attempt().ok());
  auto r = attempt();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().primary_code(), SQLITE_CORRUPT);
  EXPECT_EQ(state_.blocked_attempts, 2u);
  EXPECT_TRUE(control_->writer_blocked_snapshot());
  EXPECT_EQ(batch_.size(), 1u);
}

TEST(BusyClassification, OnlyPrimaryBusyCodesAreBusy) {
  EXPECT_TRUE(db::IndexError::sqlite(SQLITE_BUSY, "x").is_busy());
  EXPECT_TRUE(db::IndexError::sqlite(SQLITE_BUSY_SNAPSHOT, "x").is_busy());
  EXPECT_TRUE(db::IndexError::sqlite(SQLITE_BUSY_TIMEOUT, "x").is_busy());
  EXPECT_FALSE(db::IndexError::sqlite(SQLITE_LOCKED, "x").is_busy());
  EXPECT_FALSE(db::IndexError::plugin_contract("x").is_busy());
}

TEST(BusyBackoff, DoublesFromTwentyFiveUpToOneSecond) {
  const std::vector<long> want = {25, 50, 100, 200, 400, 800, 1000, 1000};
  for (std::uint32_t i = 1; i <= want.size(); ++i) EXPECT_EQ(busy_backoff(i).count(), want[i - 1]) << i;
  EXPECT_EQ(busy_backoff(100).count(), 1000);
}

}  // namespace
}  // namespace vossik::indexer::pipeline
