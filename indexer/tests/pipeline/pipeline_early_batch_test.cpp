// The writer applying each update as it arrives (watch mode): what it commits
// equals a batch written whole, nothing is seen before the batch commits, and
// a busy database or a failing update falls back to the whole-batch commit.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "pipeline/pipeline_test_support.hpp"
#include "pipeline/batch_commit_internal.hpp"
#include "pipeline/tasks_internal.hpp"
#include "pipeline/writer_internal.hpp"
#include "vossik/platform/gcc12_string_warnings.hpp"

namespace vossik::indexer::pipeline {
namespace {

using namespace std::chrono_literals;
using testing::ProjectTest;

plugins::RawSymbol early_sym(std::string name, std::optional<std::size_t> parent = std::nullopt,
                             std::uint32_t line = 1) {
  plugins::RawSymbol s;
  s.name = std::move(name);
  s.kind = "function";
  s.parent = parent;
  s.start_line = line;
  s.start_col = 1;
  s.end_line = line + 1;
  s.end_col = 2;
  s.visibility = plugins::Visibility::Exported;
  return s;
}

plugins::ExtractedRef early_ref(std::string name, std::uint32_t line) {
  plugins::ExtractedRef r;
  r.name = std::move(name);
  r.kind = "call";
  r.start_line = line;
  r.start_col = 3;
  r.end_line = line;
  r.end_col = 9;
  return r;
}

FileUpdate early_facts(std::string path, plugins::ExtractOutput out, std::string content) {
  FileFacts f;
  f.path = std::move(path);
  f.lang = "python";
  f.content = std::move(content);
  f.size = f.content.size();
  f.mtime_ns = 1;
  f.ctime_ns = 2;
  f.content_hash = files::xxh3_128(f.content);
  f.outline_hash = outline_hash(out);
  f.extraction = std::move(out);
  return FileUpdate::make_facts(std::move(f));
}

// A batch that replaces, deletes and re-creates files, with references bound
// across files by the first batch: every cascade and full-text path runs.
std::vector<FileUpdate> early_first_batch() {
  std::vector<FileUpdate> b;
  b.push_back(early_facts("lib.py", {{early_sym("helper"), early_sym("inner", 0, 1)}, {}, {}}, "def helper"));
  b.push_back(early_facts("old.py", {{early_sym("old")}, {early_ref("helper", 4)}, {}}, "old words"));
  b.push_back(early_facts("kept.py", {{}, {early_ref("old", 2), early_ref("helper", 3)}, {}}, "kept words"));
  return b;
}
std::vector<FileUpdate> early_second_batch() {
  std::vector<FileUpdate> b;
  b.push_back(early_facts("a.py", {{early_sym("alpha")}, {early_ref("helper", 2)}, {}}, "first alpha"));
  b.push_back(early_facts("a.py", {{early_sym("beta")}, {early_ref("old", 2)}, {}}, "second beta"));
  b.push_back(early_facts("lib.py", {{early_sym("helper")}, {early_ref("beta", 5)}, {}}, "def helper again"));
  b.push_back(early_facts("gone.py", {{early_sym("gamma")}, {}, {}}, "gamma soon deleted"));
  b.push_back(FileUpdate::make_deleted("gone.py"));
  b.push_back(FileUpdate::make_deleted("old.py"));
  b.push_back(early_facts("old.py", {{early_sym("delta")}, {early_ref("helper", 1)}, {}}, "reborn delta"));
  return b;
}

// Everything a batch stores, row by row (the write time aside).
std::vector<std::string> early_dump(db::Connection& c) {
  static const char* const kQueries[] = {
      "SELECT id, path, lang, kind, size, hex(hash), hex(outline_hash), parse_error FROM files ORDER BY id",
      "SELECT * FROM symbols ORDER BY id",
      "SELECT * FROM refs ORDER BY id",
      "SELECT * FROM imports ORDER BY id",
      "SELECT * FROM file_contributions ORDER BY id",
      "SELECT * FROM refs_rollup",
      "SELECT * FROM file_refs_rollup",
      "SELECT rowid, path, content FROM files_fts ORDER BY rowid",
      "SELECT * FROM resolve_scope_files",
      "SELECT * FROM stale_outline_names",
      "SELECT * FROM stale_path_evidence",
      "SELECT revision FROM index_content_revision",
  };
  std::vector<std::string> out;
  for (const char* sql : kQueries) {
    out.push_back(std::string("-- ") + sql);
    auto st = c.for_each_row(sql, [&](const db::Statement& row) {
      std::string line;
      for (int i = 0; i < row.column_count(); ++i) line += (row.is_null(i) ? "NULL" : row.column_text(i)) + "|";
      out.push_back(line);
    });
    EXPECT_TRUE(st.ok()) << sql;
  }
  return out;
}

class EarlyBatchWriterTest : public ProjectTest {
 protected:
  void SetUp() override {
    ProjectTest::SetUp();
    opts_.apply_on_arrival = true;
    opts_.limits.window = 300ms;
    auto other = db::open_index_db(root_ / ".vossik" / "index.db");
    ASSERT_TRUE(other.ok());
    other_.emplace(std::move(other).value());
  }
  void TearDown() override {
    other_.reset();
    ProjectTest::TearDown();
  }

  // Runs the writer over `batches`, each sent at once and followed by a wait
  // until the other connection sees it committed; the channel closes after.
  db::IndexResult<WriterTotals> run_batches(std::vector<std::vector<FileUpdate>> batches) {
    auto [tx, rx] = platform::bounded_channel<FileUpdate>(64);
    std::thread producer([&, tx = std::move(tx)]() mutable {
      for (auto& b : batches) {
        const std::int64_t before = revision();
        for (auto& u : b) tx.send(std::move(u));
        for (auto t = std::chrono::steady_clock::now(); revision() == before;) {
          if (std::chrono::steady_clock::now() - t > 10s) break;
          std::this_thread::sleep_for(5ms);
        }
      }
      tx.close();
    });
    auto r = writer_loop(conn(), rx, opts_);
    producer.join();
    return r;
  }
  std::int64_t revision() {
    auto r = other_->query_optional_int64("SELECT revision FROM index_content_revision");
    return r.ok() && *r ? **r : -1;
  }
  // Whether another connection could take the write lock right now.
  bool lock_free() {
    auto r = other_->execute_batch("BEGIN IMMEDIATE");
    if (!r.ok()) return false;
    (void)other_->execute_batch("ROLLBACK");
    return true;
  }

  WriterOptions opts_;
  std::optional<db::Connection> other_;
};

TEST_F(EarlyBatchWriterTest, StoresWhatTheWholeBatchCommitStores) {
  std::vector<std::vector<FileUpdate>> batches;
  batches.push_back(early_first_batch());
  batches.push_back(early_second_batch());
  auto r = run_batches(std::move(batches));
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->written, 8u);
  EXPECT_EQ(r->deleted, 2u);

  auto whole = db::open_index_db(base_ / "whole" / ".vossik" / "index.db");
  ASSERT_TRUE(whole.ok());
  ASSERT_TRUE(commit_batch(*whole, early_first_batch()).ok());
  ASSERT_TRUE(commit_batch(*whole, early_second_batch()).ok());
  const auto expected = early_dump(*whole);
  EXPECT_EQ(early_dump(conn()), expected);
  EXPECT_GT(expected.size(), 40u) << "the batches stored too little to compare";
}

TEST_F(EarlyBatchWriterTest, NothingIsSeenBeforeTheBatchCommits) {
  // A long window leaves a loaded machine time to see the lock held.
  opts_.limits.window = 3s;
  ASSERT_TRUE(other_->execute_batch("PRAGMA busy_timeout = 0").ok());
  // The probe takes the write lock for a moment; should that moment meet the
  // writer's own zero-wait start, the writer rightly falls back to the
  // whole-batch commit and the round proves nothing, so it is run again with
  // another file. A writer that never starts early fails every round.
  bool held = false;
  std::int64_t files_while_held = -1;
  std::int64_t files_before = 0;
  for (int round = 0; round < 3 && !held; ++round) {
    files_before = *other_->query_int64("SELECT COUNT(*) FROM files");
    auto [tx, rx] = platform::bounded_channel<FileUpdate>(4);
    const std::int64_t before = revision();
    const std::string name = "alpha" + std::to_string(round);
    std::thread watcher_side([&, tx = std::move(tx)]() mutable {
      tx.send(early_facts(name + ".py", {{early_sym(name)}, {}, {}}, name));
      // The writer takes the lock when the update arrives, well before the window ends.
      std::this_thread::sleep_for(50ms);
      for (auto t = std::chrono::steady_clock::now(); std::chrono::steady_clock::now() - t < 2s;) {
        if (!lock_free()) {
          held = true;
          files_while_held = *other_->query_int64("SELECT COUNT(*) FROM files");
          break;
        }
        std::this_thread::sleep_for(2ms);
      }
      for (auto t = std::chrono::steady_clock::now(); revision() == before && std::chrono::steady_clock::now() - t < 5s;)
        std::this_thread::sleep_for(5ms);
      tx.close();
    });
    auto r = writer_loop(conn(), rx, opts_);
    watcher_side.join();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*other_->query_int64("SELECT COUNT(*) FROM symbols WHERE name = '" + name + "'"), 1);
  }
  EXPECT_TRUE(held);
  EXPECT_EQ(files_while_held, files_before);
  EXPECT_TRUE(lock_free());
}

// Another connection holds the write lock past the window's end: the update
// is not applied early, and the whole-batch commit waits for the lock with the
// connection's busy time-out (not the zero one of the early start).
TEST_F(EarlyBatchWriterTest, BusyAtArrivalLandsOnceTheLockIsFree) {
  testing::LogCapture logs;
  ASSERT_TRUE(other_->execute_batch("BEGIN IMMEDIATE").ok());
  auto [tx, rx] = platform::bounded_channel<FileUpdate>(4);
  const std::int64_t before = revision();
  tx.send(early_facts("a.py", {{early_sym("alpha")}, {}, {}}, "alpha"));
  std::thread release([&, tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(opts_.limits.window + 200ms);
    (void)other_->execute_batch("ROLLBACK");
    for (auto t = std::chrono::steady_clock::now(); revision() == before && std::chrono::steady_clock::now() - t < 5s;)
      std::this_thread::sleep_for(5ms);
    tx.close();
  });
  auto r = writer_loop(conn(), rx, opts_);
  release.join();
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->written, 1u);
  EXPECT_EQ(*other_->query_int64("SELECT COUNT(*) FROM symbols WHERE name = 'alpha'"), 1);
  EXPECT_EQ(logs.count("batch commit busy"), 0u) << logs.text();
}

// A failing update rolls back what the batch applied before it, and the loop
// reports the error the whole-batch commit gives.
TEST_F(EarlyBatchWriterTest, FailingUpdateFailsTheWholeBatch) {
  auto [tx, rx] = platform::bounded_channel<FileUpdate>(4);
  tx.send(early_facts("ok.py", {{early_sym("fine")}, {}, {}}, "fine"));
  tx.send(early_facts("bad.py", {{early_sym("a"), early_sym("b", 1)}, {}, {}}, "bad"));
  tx.send(early_facts("late.py", {{early_sym("late")}, {}, {}}, "late"));
  std::thread closer([&, tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(opts_.limits.window * 2);
    tx.close();
  });
  auto r = writer_loop(conn(), rx, opts_);
  closer.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), db::IndexErrorKind::PluginContract);
  EXPECT_EQ(*other_->query_int64("SELECT COUNT(*) FROM files"), 0);
  EXPECT_TRUE(lock_free());
}

// Updates waiting behind a full batch (a checkout) make it grow up to the
// burst's bound, and the pass after the burst finds the connection's page
// cache and the full-text merge setting as they were.
TEST_F(EarlyBatchWriterTest, ABurstGrowsItsBatchesAndPutsTheSettingsBack) {
  struct Case {
    bool burst;
    std::vector<std::size_t> sizes;
  };
  const std::string sizes_logged = "batch committed files=";
  for (const Case& c : {Case{false, std::vector<std::size_t>(25, 100)}, Case{true, {1000, 1000, 500}}}) {
    SCOPED_TRACE(c.burst);
    ASSERT_TRUE(conn().execute_batch("DELETE FROM files; DELETE FROM files_fts").ok());
    testing::LogCapture logs;
    opts_.burst_batches = c.burst;
    opts_.per_batch_resolve = true;
    // The age bound never ends a batch here, however slow the machine.
    opts_.clock.steady_now = [] { return SteadyTime(); };
    std::vector<std::pair<std::int64_t, std::int64_t>> seen_by_passes;  // cache size, merge setting
    opts_.resolve = [&](db::Connection& c, ResolveControl&, const ResolveYield&) -> db::IndexResult<ResolveOutcome> {
      VOSSIK_TRY_ASSIGN(const std::int64_t cache, c.query_int64("PRAGMA cache_size"));
      VOSSIK_TRY_ASSIGN(const std::int64_t merge,
                        c.query_int64("SELECT COALESCE((SELECT v FROM files_fts_config WHERE k = 'automerge'), 4)"));
      seen_by_passes.emplace_back(cache, merge);
      return ResolveOutcome{0, 0, ResolveScope::Scoped};
    };
    auto [tx, rx] = platform::bounded_channel<FileUpdate>(4000);
    for (int i = 0; i < 2500; ++i) {
      const std::string name = "s" + std::to_string(i);
      ASSERT_TRUE(tx.send(early_facts(name + ".py", {{early_sym(name)}, {}, {}}, "def " + name)));
    }
    tx.close();
    auto r = writer_loop(conn(), rx, opts_);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(r->written, 2500u);
    std::vector<std::size_t> sizes;
    const std::string text = logs.text();
    for (auto at = text.find(sizes_logged); at != std::string::npos; at = text.find(sizes_logged, at + 1))
      sizes.push_back(std::stoul(text.substr(at + sizes_logged.size())));
    EXPECT_EQ(sizes, c.sizes);
    ASSERT_FALSE(seen_by_passes.empty());
    for (const auto& [cache, merge] : seen_by_passes) {
      EXPECT_EQ(cache, -65536);
      EXPECT_EQ(merge, 4);
    }
    EXPECT_EQ(*other_->query_int64("SELECT COUNT(*) FROM files"), 2500);
  }
}

// A writer killed during a burst leaves the full-text merge setting of the
// burst in the index; the next writer with bursts puts it back before its
// first pass. Any other setting is left as it is.
TEST_F(EarlyBatchWriterTest, AWriterStartedAfterAKilledBurstPutsTheMergeSettingBack) {
  struct Case {
    std::int64_t stored;
    std::int64_t seen;
  };
  for (const Case& c : {Case{kBurstFtsAutomerge, kFtsDefaultAutomerge}, Case{2, 2}, Case{12, 12}}) {
    SCOPED_TRACE(c.stored);
    ASSERT_TRUE(conn().execute("INSERT INTO files_fts (files_fts, rank) VALUES ('automerge', ?1)", c.stored).ok());
    opts_.burst_batches = true;
    opts_.per_batch_resolve = true;
    std::optional<std::int64_t> seen;
    opts_.resolve = [&](db::Connection& conn, ResolveControl&, const ResolveYield&) -> db::IndexResult<ResolveOutcome> {
      VOSSIK_TRY_ASSIGN(seen, conn.query_int64("SELECT v FROM files_fts_config WHERE k = 'automerge'"));
      return ResolveOutcome{0, 0, ResolveScope::Scoped};
    };
    auto [tx, rx] = platform::bounded_channel<FileUpdate>(4);
    ASSERT_TRUE(tx.send(early_facts("one.py", {{early_sym("one")}, {}, {}}, "def one")));
    tx.close();
    auto r = writer_loop(conn(), rx, opts_);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(seen, c.seen);
    EXPECT_EQ(*other_->query_int64("SELECT v FROM files_fts_config WHERE k = 'automerge'"), c.seen);
  }
}

}  // namespace
}  // namespace vossik::indexer::pipeline
