// The tree observation the daemon keeps for its root: its wire form, and two
// fresh clients of a real daemon sharing one observation while it is as
// young as they allow.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include "daemon_process_test_support.hpp"
#include "git/tree_state_wire_internal.hpp"
#include "vossik/daemon/index_backend.hpp"
#include "vossik/daemon/rpc_index.hpp"
#include "vossik/testing/git_repo.hpp"

namespace vossik::daemon::testing {
namespace {

using namespace std::chrono_literals;

TEST(TreeStateWire, EveryFormReadsBackAsItWasWritten) {
  const TreeObservation cases[] = {
      {TreeObservation::Measured{"0123456789ab", false}, TreeObservation::Counted{0}},
      {TreeObservation::Measured{"0123456789ab", true}, TreeObservation::Counted{3}},
      {TreeObservation::ComparisonUnmeasured{"0123456789ab", "fatal: index file corrupt"},
       TreeObservation::WorktreesUnmeasured{"git failed: Broken pipe"}},
      {TreeObservation::Unavailable{"not_a_git_checkout"}, TreeObservation::NotAsked{}},
  };
  for (const auto& observation : cases) {
    const Json wire = tree_state_to_wire({observation, 42ms});
    auto back = tree_state_from_wire(Json::parse(wire.dump()));
    ASSERT_TRUE(back.ok()) << wire.dump();
    EXPECT_TRUE(back->observation == observation) << wire.dump();
    EXPECT_EQ(back->age, 42ms);
  }
  EXPECT_EQ(tree_state_to_wire({cases[0], 5ms}).dump(),
            R"({"head":"0123456789ab","uncommitted_changes":false,"sibling_worktrees":0,"age_ms":5})");
  EXPECT_EQ(tree_state_to_wire({cases[3], 0ms}).dump(), R"({"unavailable":"not_a_git_checkout","age_ms":0})");
}

// An observation its time limit cut short holds the cache's lock no longer
// than that, and the calls queued behind it, and every later one, take its
// failure instead of each waiting the whole limit again: neither the age a
// caller allows nor a change seen since makes it ask git again.
TEST(TreeStateCache, AnObservationStoppedAtTheTimeLimitIsKeptForEveryLaterCall) {
  TreeStateCache cache;
  TreeObservation stopped{TreeObservation::Unavailable{"git failed: `git config` did not end within its time limit"},
                          TreeObservation::NotAsked{}};
  stopped.stopped_at_time_limit = true;
  const TreeObservation measured{TreeObservation::Measured{"0123456789ab", false}, TreeObservation::Counted{0}};
  std::atomic<int> made{0};
  auto make_measured = [&](std::chrono::milliseconds) {
    ++made;
    return AgedTreeObservation{measured, {}};
  };

  std::promise<void> started;
  std::promise<void> release;
  std::thread first([&] {
    cache.observe("k", 0ms, [&](std::chrono::milliseconds) {
      ++made;
      started.set_value();
      release.get_future().wait();
      return AgedTreeObservation{stopped, {}};
    });
  });
  started.get_future().wait();
  // Whether this call queues before the first ends or comes just after, it
  // gets the first one's observation.
  AgedTreeObservation behind;
  std::thread second([&] { behind = cache.observe("k", 0ms, make_measured); });
  release.set_value();
  first.join();
  second.join();
  EXPECT_EQ(made.load(), 1);
  EXPECT_TRUE(behind.observation == stopped);

  cache.end("k");
  std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(cache.observe("k", 0ms, make_measured).observation == stopped);
  EXPECT_TRUE(cache.observe("k", 1ms, make_measured).observation == stopped);
  EXPECT_EQ(made.load(), 1);

  // A measured one is kept only as long as the caller allows.
  EXPECT_TRUE(cache.observe("other", 0ms, make_measured).observation == measured);
  cache.observe("other", 0ms, make_measured);
  EXPECT_EQ(made.load(), 3);
}

TEST(TreeStateDaemon, FreshClientsShareOneObservationUntilTheyAllowNoAge) {
  DaemonProject project;
  const fs::path& root = project.root();
  const vossik::testing::GitRepo repo(root);
  write_file(root / ".git" / "info" / "exclude", ".vossik/\n");
  ASSERT_TRUE(repo.git("add -A"));
  ASSERT_TRUE(repo.git("commit -q --no-verify -m first"));

  // The daemon inherits the counting PATH; this process runs git no more.
  const vossik::testing::CountingGit counter(project.base());
  DaemonProcess process(std::vector<std::string>{"--root", root.string()});
  ASSERT_FALSE(process.wait_ready().empty());
  auto connect = [&] { return connect_daemon_backend(root, root / ".vossik" / "index.db", VOSSIK_DAEMON_PROGRAM); };

  auto first = connect();
  ASSERT_TRUE(first.ok()) << first.error().one_line();
  const int before = counter.runs();
  auto made = first.value()->tree_state(60s);
  ASSERT_TRUE(made.ok() && made->has_value()) << (made.ok() ? "none" : made.error().one_line());
  const int one = counter.runs() - before;
  EXPECT_GE(one, 3);
  const auto* clean = std::get_if<TreeObservation::Measured>(&(*made)->observation.head);
  ASSERT_NE(clean, nullptr);
  EXPECT_EQ(clean->head.size(), 12u);
  EXPECT_FALSE(clean->uncommitted_changes);
  const auto* others = std::get_if<TreeObservation::Counted>(&(*made)->observation.worktrees);
  ASSERT_NE(others, nullptr);
  EXPECT_EQ(others->others, 0u);

  // A change git would see, then another fresh client: the kept observation,
  // no git run.
  write_file(root / "new.py", "x = 1\n");
  auto second = connect();
  ASSERT_TRUE(second.ok()) << second.error().one_line();
  auto kept = second.value()->tree_state(60s);
  ASSERT_TRUE(kept.ok() && kept->has_value());
  EXPECT_TRUE((*kept)->observation == (*made)->observation);
  EXPECT_EQ(counter.runs(), before + one);

  // No age allowed: observed afresh, and the fresh one is what is kept.
  auto fresh = second.value()->tree_state(0ms);
  ASSERT_TRUE(fresh.ok() && fresh->has_value());
  EXPECT_EQ((*fresh)->age, 0ms);
  const auto* dirty = std::get_if<TreeObservation::Measured>(&(*fresh)->observation.head);
  ASSERT_NE(dirty, nullptr);
  EXPECT_TRUE(dirty->uncommitted_changes);
  EXPECT_EQ(counter.runs(), before + 2 * one);
  auto again = first.value()->tree_state(60s);
  ASSERT_TRUE(again.ok() && again->has_value());
  EXPECT_TRUE((*again)->observation == (*fresh)->observation);
  EXPECT_EQ(counter.runs(), before + 2 * one);
}

}  // namespace
}  // namespace vossik::daemon::testing
