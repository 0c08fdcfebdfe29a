// A watched project whose resolution is slow: a change that arrives while
// the writer resolves an older one is committed first, and resolution then
// catches up with both; a tree that keeps changing still gets resolved.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "vossik/indexer/bench_hooks.hpp"
#include "watch/watch_test_support.hpp"

namespace vossik::indexer::watch {
namespace {

using pipeline::testing::ProjectTest;
using testing::eventually;
namespace fs = std::filesystem;

class WatchResolveYieldTest : public ProjectTest {
 protected:
  void TearDown() override {
    bench_hooks::set_resolve_stage_observer({});
    ProjectTest::TearDown();
  }
  fs::path db_path() const { return root_ / ".vossik" / "index.db"; }
  Result<WatcherHandle, pipeline::IndexRunError> arm(
      std::chrono::milliseconds head_poll = std::chrono::seconds(2)) {
    WatchOptions o;
    o.debounce = std::chrono::milliseconds(20);
    o.head_poll_interval = head_poll;
    o.resolve_control = pipeline::ResolveControl::create();
    return start_watcher(db_path(), root_, plugins::builtin_extractors(), o);
  }
  std::int64_t count(const std::string& sql) {
    auto c = db::open_index_db_read_only(db_path());
    if (!c.ok()) return -1;
    auto v = c->query_int64(sql);
    return v.ok() ? *v : -1;
  }
};

// Holds a pass inside SQL, statement after statement, until the pass is asked
// to give way (each statement then fails with the interrupt error) or `for_`
// (by default a safety limit) passes.
db::IndexStatus hold_in_sql(db::Connection& conn, std::atomic<bool>& gave_way,
                            std::chrono::milliseconds for_ = std::chrono::seconds(120)) {
  const auto limit = std::chrono::steady_clock::now() + for_;
  while (std::chrono::steady_clock::now() < limit) {
    auto r = conn.query_int64(
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 200000) SELECT COUNT(*) FROM c");
    if (!r.ok()) {
      gave_way = r.error().is_interrupted();
      return std::move(r).error();
    }
  }
  return {};
}

TEST_F(WatchResolveYieldTest, AChangeArrivingDuringAResolveIsCommittedBeforeThatResolveEnds) {
  write("app/lib.py", "def helper():\n    return 1\n");
  write("app/main.py", "from app.lib import helper\n\ndef run():\n    return helper()\n");
  auto h = arm();
  ASSERT_TRUE(h.ok()) << h.error().message();

  // The first pass after the first change is held; every pass that reaches
  // its last stage records whether the second change was already committed.
  std::mutex mu;
  std::atomic<bool> holding{false}, held_once{false}, gave_way{false};
  std::vector<bool> ended_seeing_second;
  bench_hooks::set_resolve_stage_observer([&](db::Connection& c, std::string_view stage) -> db::IndexStatus {
    if (stage == "tier1a" && !held_once.exchange(true)) {
      holding = true;
      auto st = hold_in_sql(c, gave_way);
      holding = false;
      return st;
    }
    if (stage == "resolution_influence") {
      auto seen = c.exists("SELECT 1 FROM symbols WHERE name = 'second'");
      std::lock_guard lock(mu);
      ended_seeing_second.push_back(seen.ok() && *seen);
    }
    return {};
  });

  write("app/first.py", "from app.lib import helper\n\ndef first():\n    return helper()\n");
  ASSERT_TRUE(eventually([&] { return holding.load(); }));
  write("app/second.py", "from app.lib import helper\n\ndef second():\n    return helper()\n");
  // The second change reaches readers while the first change's pass is held.
  EXPECT_TRUE(eventually([&] { return count("SELECT COUNT(*) FROM symbols WHERE name = 'second'") == 1; }));
  // Resolution catches up with both changes once they stop.
  EXPECT_TRUE(eventually([&] {
    return count("SELECT (SELECT COUNT(*) FROM resolve_scope_files) + (SELECT COUNT(*) FROM stale_outline_names)") == 0;
  }));
  EXPECT_TRUE(gave_way.load());
  {
    std::lock_guard lock(mu);
    ASSERT_FALSE(ended_seeing_second.empty());
    // No pass ended before the second change was committed.
    EXPECT_TRUE(ended_seeing_second.front());
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM refs r JOIN files f ON f.id = r.file_id JOIN symbols t ON t.id = r.target_id"
                  " WHERE r.name = 'helper' AND r.kind = 'call' AND f.path IN ('app/first.py', 'app/second.py')"),
            2);
  EXPECT_TRUE(stop_watcher(std::move(*h)).ok());
}

// The dispatcher's periodic turns (the HEAD poll, here every 10 ms) find
// nothing new and must not make a running pass give way: on a large project
// every pass longer than the poll gave way again and again until its limit.
TEST_F(WatchResolveYieldTest, APassIsNotAskedToGiveWayWhenNothingChanged) {
  write("app/lib.py", "def helper():\n    return 1\n");
  auto h = arm(std::chrono::milliseconds(10));
  ASSERT_TRUE(h.ok()) << h.error().message();

  std::atomic<bool> held{false}, interrupted{false}, done{false};
  bench_hooks::set_resolve_stage_observer([&](db::Connection& c, std::string_view stage) -> db::IndexStatus {
    if (stage != "tier1a" || held.exchange(true)) return {};
    // Statement after statement for half a second: fifty polls.
    auto st = hold_in_sql(c, interrupted, std::chrono::milliseconds(500));
    done = true;
    return st;
  });

  write("app/main.py", "from app.lib import helper\n\ndef run():\n    return helper()\n");
  ASSERT_TRUE(eventually([&] { return done.load(); }));
  EXPECT_FALSE(interrupted.load());
  EXPECT_TRUE(eventually([&] {
    return count("SELECT COUNT(*) FROM refs r JOIN files f ON f.id = r.file_id"
                 " WHERE r.name = 'helper' AND r.kind = 'call' AND r.target_id IS NOT NULL AND f.path = 'app/main.py'") == 1;
  }));
  EXPECT_TRUE(stop_watcher(std::move(*h)).ok());
}

}  // namespace
}  // namespace vossik::indexer::watch
