// The soft re-walk on a real index: suppression and the re-timing of the
// deferred walk, stale and newly ignored rows, a stop, a failing SELECT.
#include <gtest/gtest.h>

#include <algorithm>

#include "watch/watch_test_support.hpp"

namespace vossik::indexer::watch {
namespace {

using testing::LogCapture;
using testing::WatchContextTest;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class RewalkTest : public WatchContextTest {
 protected:
  bool walk(std::string_view reason = kReasonPeriodic) {
    return soft_rewalk(ctx_.rewalk, *ctx_.conn, root_, ctx_.ex, ctx_.writer, *ctx_.stop, reason);
  }
  static std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
};

TEST_F(RewalkTest, AtMostOneWalkInFiveSeconds) {
  ASSERT_TRUE(walk(kReasonHead));
  const SteadyTime first = *ctx_.rewalk.last_walk;
  LogCapture logs;
  EXPECT_FALSE(walk(kReasonPeriodic));
  EXPECT_NE(logs.text().find("soft re-walk suppressed (previous walk < 5s ago)"), std::string::npos) << logs.text();
  EXPECT_EQ(*ctx_.rewalk.last_walk, first);
  EXPECT_FALSE(ctx_.rewalk.pending.has_value());
  EXPECT_EQ(ctx_.rewalk.reason->reason, kReasonHead);

  // A pending walk is moved to five seconds after the last one.
  ctx_.rewalk.pending = std::chrono::steady_clock::now();
  EXPECT_FALSE(walk(kReasonBurst));
  EXPECT_EQ(*ctx_.rewalk.pending, first + 5s);

  // A lost-events signal is owed a walk even when none was pending.
  ctx_.rewalk.pending.reset();
  EXPECT_FALSE(walk(kReasonRescan));
  ASSERT_TRUE(ctx_.rewalk.pending.has_value());
  EXPECT_EQ(*ctx_.rewalk.pending, first + 5s);

  // Five seconds on, a walk runs and clears what was pending.
  ctx_.rewalk.last_walk = std::chrono::steady_clock::now() - 5s;
  EXPECT_TRUE(walk(kReasonRescan));
  EXPECT_FALSE(ctx_.rewalk.pending.has_value());
  EXPECT_EQ(ctx_.rewalk.walks_done->load(), 2u);
  EXPECT_EQ(ctx_.rewalk.reason->reason, kReasonRescan);
}

TEST_F(RewalkTest, StaleAndNewlyIgnoredRowsAreDeleted) {
  // A repository, so that .gitignore counts.
  write(".git/HEAD", "ref: refs/heads/main\n");
  ctx_.rewalk.ignore_filter = files::build_ignore_context(root_);
  write("keep.py", "x = 1\n");
  write("gone.py", "x = 1\n");
  write("hidden/skip.py", "x = 1\n");
  run_ok();
  remove("gone.py");
  write(".gitignore", "hidden/\n");
  write("new.py", "y = 2\n");
  LogCapture logs;
  ASSERT_TRUE(walk());
  EXPECT_NE(logs.text().find("soft re-walk"), std::string::npos);
  Sent sent = drain();
  EXPECT_EQ(sorted(sent.deleted), (std::vector<std::string>{"gone.py", "hidden/skip.py"}));
  EXPECT_EQ(sent.written, std::vector<std::string>{"new.py"});
  EXPECT_FALSE(ctx_.rewalk.in_progress->load());
}

TEST_F(RewalkTest, AWalkThatSeesNothingDeletesEveryRow) {
  write("a.py", "x = 1\n");
  write("b/c.py", "x = 1\n");
  run_ok();
  remove("a.py");
  fs::remove_all(path("b"));
  ASSERT_TRUE(walk());
  EXPECT_EQ(sorted(drain().deleted), (std::vector<std::string>{"a.py", "b/c.py"}));
}

TEST_F(RewalkTest, AStopCancelsTheWalkWithoutDeletes) {
  write("a.py", "x = 1\n");
  run_ok();
  remove("a.py");
  write("b.py", "x = 1\n");
  ctx_.stop->store(true);
  LogCapture logs;
  EXPECT_TRUE(walk());
  EXPECT_NE(logs.text().find("soft re-walk cancelled (shutdown)"), std::string::npos);
  Sent sent = drain();
  EXPECT_TRUE(sent.deleted.empty());
  EXPECT_FALSE(ctx_.rewalk.in_progress->load());
  EXPECT_EQ(ctx_.rewalk.walks_done->load(), 1u);
}

TEST_F(RewalkTest, AFailingSelectIsWarnedOnceAndDeletesNothing) {
  write("a.py", "x = 1\n");
  auto mem = db::Connection::open_in_memory();  // no `files` table at all
  ASSERT_TRUE(mem.ok());
  LogCapture logs;
  EXPECT_TRUE(soft_rewalk(ctx_.rewalk, *mem, root_, ctx_.ex, ctx_.writer, *ctx_.stop, kReasonPeriodic));
  EXPECT_EQ(logs.count("soft-rewalk: stale-row SELECT failed; skipping delete-reconcile"), 1u) << logs.text();
  Sent sent = drain();
  EXPECT_TRUE(sent.deleted.empty());
  EXPECT_EQ(sent.written, std::vector<std::string>{"a.py"});
  EXPECT_EQ(ctx_.rewalk.walks_done->load(), 1u);
}

}  // namespace
}  // namespace vossik::indexer::watch
