// The tree observation the daemon keeps for its root: its wire form, two
// fresh clients of a real daemon sharing one observation, and the calls that
// come while a new one is being made answered at once from the one before.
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
  // A change seen since it was made; from a daemon that predates the member,
  // none; anything but a boolean is refused.
  const Json changed = tree_state_to_wire({cases[1], 9ms, true});
  EXPECT_EQ(changed.dump(),
            R"({"head":"0123456789ab","uncommitted_changes":true,"sibling_worktrees":3,"age_ms":9,"changed_since":true})");
  auto back = tree_state_from_wire(changed);
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(back->changed_since);
  EXPECT_FALSE(tree_state_from_wire(Json::parse(R"({"unavailable":"x","age_ms":1})"))->changed_since);
  EXPECT_FALSE(tree_state_from_wire(Json::parse(R"({"unavailable":"x","age_ms":1,"changed_since":1})")).ok());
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

// A `git` first on the search path that counts its runs in a file, then runs
// the real one; PATH points at it for the life of the object. While the file
// `hold()` names exists, a `status` waits for it to go, having created
// `holding()` first.
class CountingGit {
 public:
  explicit CountingGit(const fs::path& dir)
      : count_(dir / "git-runs"), hold_(dir / "git-hold"), holding_(dir / "git-holding") {
    std::string real;
    for (const char* bin : {"/usr/bin", "/usr/local/bin", "/bin"})
      if (real.empty() && fs::exists(fs::path(bin) / "git")) real = (fs::path(bin) / "git").string();
    if (real.empty()) throw std::runtime_error("no git program");
    write_file(dir / "bin" / "git", "#!/bin/sh\necho x >> '" + count_.string() +
                                        "'\ncase \" $* \" in *\" status \"*)\n  if [ -e '" + hold_.string() +
                                        "' ]; then : > '" + holding_.string() + "'; while [ -e '" + hold_.string() +
                                        "' ]; do sleep 0.02; done; fi;;\nesac\nexec " + real + " \"$@\"\n");
    ::chmod((dir / "bin" / "git").c_str(), 0755);
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "/usr/bin:/bin";
    ::setenv("PATH", ((dir / "bin").string() + ":" + old_path_).c_str(), 1);
  }
  ~CountingGit() { ::setenv("PATH", old_path_.c_str(), 1); }
  int runs() const {
    std::ifstream in(count_);
    return static_cast<int>(std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
  }
  const fs::path& hold() const { return hold_; }
  const fs::path& holding() const { return holding_; }

 private:
  fs::path count_;
  fs::path hold_;
  fs::path holding_;
  std::string old_path_;
};

bool tree_state_git(const fs::path& root, const std::string& args) {
  const std::string command = "git -C '" + root.string() +
                              "' -c user.name=t -c user.email=t@example.com -c commit.gpgsign=false " + args +
                              " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

TEST(TreeStateDaemon, FreshClientsShareOneObservationUntilTheyAllowNoAge) {
  DaemonProject project;
  const fs::path& root = project.root();
  ASSERT_TRUE(tree_state_git(root, "init -q"));
  write_file(root / ".git" / "info" / "exclude", ".vossik/\n");
  ASSERT_TRUE(tree_state_git(root, "add -A"));
  ASSERT_TRUE(tree_state_git(root, "commit -q --no-verify -m first"));

  // The daemon inherits the counting PATH; this process runs git no more.
  const CountingGit counter(project.base());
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

  // Another fresh client: the kept observation, no git run.
  auto second = connect();
  ASSERT_TRUE(second.ok()) << second.error().one_line();
  auto kept = second.value()->tree_state(60s);
  ASSERT_TRUE(kept.ok() && kept->has_value());
  EXPECT_TRUE((*kept)->observation == (*made)->observation);
  EXPECT_FALSE((*kept)->changed_since);
  EXPECT_EQ(counter.runs(), before + one);

  // No age allowed: observed afresh in the call, and the fresh one is what
  // is kept.
  write_file(root / "new.py", "x = 1\n");
  auto fresh = second.value()->tree_state(0ms);
  ASSERT_TRUE(fresh.ok() && fresh->has_value());
  EXPECT_EQ((*fresh)->age, 0ms);
  const auto* dirty = std::get_if<TreeObservation::Measured>(&(*fresh)->observation.head);
  ASSERT_NE(dirty, nullptr);
  EXPECT_TRUE(dirty->uncommitted_changes);
  EXPECT_GE(counter.runs(), before + 2 * one);
}

// After a change the watcher saw, the observation is made again behind the
// calls: while its `git status` is under way, every client's call answers
// at once with the observation before it, its age and the change since, and
// runs no git itself; once it is done the calls get it, and the calls and
// changes that came meanwhile cost no further observation each.
TEST(TreeStateDaemon, WhileAnObservationIsUnderWayCallsAnswerWithTheLastOneAndTheChangeSince) {
  DaemonProject project;
  const fs::path& root = project.root();
  ASSERT_TRUE(tree_state_git(root, "init -q"));
  write_file(root / ".git" / "info" / "exclude", ".vossik/\n");
  ASSERT_TRUE(tree_state_git(root, "add -A"));
  ASSERT_TRUE(tree_state_git(root, "commit -q --no-verify -m first"));

  const CountingGit counter(project.base());
  DaemonProcess process(std::vector<std::string>{"--root", root.string()});
  ASSERT_FALSE(process.wait_ready().empty());
  ASSERT_TRUE(eventually([&] {
    return slurp(project.state("daemon.log")).find("initial reconciliation complete; watcher armed") != std::string::npos;
  }));
  auto connect = [&] { return connect_daemon_backend(root, root / ".vossik" / "index.db", VOSSIK_DAEMON_PROGRAM); };
  auto client = connect();
  ASSERT_TRUE(client.ok()) << client.error().one_line();
  const int before = counter.runs();
  auto clean = client.value()->tree_state(60s);
  ASSERT_TRUE(clean.ok() && clean->has_value());
  ASSERT_NE(std::get_if<TreeObservation::Measured>(&(*clean)->observation.head), nullptr);
  EXPECT_FALSE(std::get<TreeObservation::Measured>((*clean)->observation.head).uncommitted_changes);
  const int one = counter.runs() - before;

  // The next status waits; a change under the root starts it.
  write_file(counter.hold(), "");
  write_file(root / "added.py", "def added():\n    return 2\n");
  ASSERT_TRUE(eventually([&] { return fs::exists(counter.holding()); }));
  const int under_way = counter.runs();
  for (int i = 0; i < 3; ++i) {
    auto other = i == 0 ? std::move(client) : connect();
    ASSERT_TRUE(other.ok()) << other.error().one_line();
    auto answered = other.value()->tree_state(60s);
    ASSERT_TRUE(answered.ok() && answered->has_value()) << (answered.ok() ? "none" : answered.error().one_line());
    EXPECT_TRUE((*answered)->observation == (*clean)->observation) << i;
    EXPECT_TRUE((*answered)->changed_since) << i;
    if (i == 0) client = std::move(other);
  }
  write_file(root / "added.py", "def added():\n    return 3\n");  // another change meanwhile
  EXPECT_EQ(counter.runs(), under_way);
  ASSERT_TRUE(fs::exists(counter.hold()));  // still under way: no call waited for it

  fs::remove(counter.hold());
  std::optional<AgedTreeObservation> seen;
  ASSERT_TRUE(eventually([&] {
    auto now = client.value()->tree_state(60s);
    if (!now.ok() || !now->has_value() || (*now)->changed_since) return false;
    seen = **now;
    return true;
  }));
  const auto* dirty = std::get_if<TreeObservation::Measured>(&seen->observation.head);
  ASSERT_NE(dirty, nullptr);
  EXPECT_TRUE(dirty->uncommitted_changes);
  // The one held, and at most one more for the changes that came while it ran.
  EXPECT_LE(counter.runs() - under_way, 2 * one);
}

}  // namespace
}  // namespace vossik::daemon::testing
