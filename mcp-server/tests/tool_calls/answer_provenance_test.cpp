#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "git/git_test_support.hpp"
#include "main/index_server_internal.hpp"
#include "server/answer_provenance_internal.hpp"
#include "support/project_slots_internal.hpp"
#include "test_index_backend.hpp"
#include "vossik/core/json_writer.hpp"

namespace vossik::mcp_server {
namespace {

using namespace testing_git;

// Sets an environment variable for the life of the object.
class EnvVar {
 public:
  EnvVar(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~EnvVar() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

std::string member_text(const TreeObservation& o) { return core::to_json_text(tree_observation_json(o)); }

class Provenance : public ::testing::Test {
 protected:
  TreeObservation observe(const fs::path& root, const std::string& name = "primary") {
    return observe_tree_state(server_, name, root).observation;
  }
  TempTree tree_;
  IndexServer server_;
};

TEST_F(Provenance, ANonCheckoutAndAMissingGitAreUnavailableWithTheirReason) {
  EnvVar ttl("VOSSIK_TREE_STATE_TTL_MS", "0");
  fs::create_directories(tree_.path() / "plain");
  EXPECT_EQ(member_text(observe(tree_.path() / "plain")), R"({"unavailable":"not_a_git_checkout"})");
  GitRepo repo(tree_.path() / "repo");
  repo.write("a.txt", "a\n");
  repo.commit_all();
  EnvVar path("PATH", (tree_.path() / "empty-bin").string());
  EXPECT_EQ(member_text(observe(repo.dir())), R"({"unavailable":"git executable not found on PATH"})");
}

TEST_F(Provenance, HeadChangesAndSiblingWorktrees) {
  EnvVar ttl("VOSSIK_TREE_STATE_TTL_MS", "0");
  GitRepo repo(tree_.path() / "repo");
  repo.write("a.txt", "a\n");
  repo.commit_all();
  const std::string clean = member_text(observe(repo.dir()));
  EXPECT_TRUE(clean.starts_with(R"({"head":")")) << clean;
  EXPECT_TRUE(clean.ends_with(R"(","uncommitted_changes":false})")) << clean;
  EXPECT_EQ(tree_observation_json(observe(repo.dir()))["head"].get<std::string>().size(), 12u);

  repo.write("untracked.txt", "u\n");  // an untracked file alone
  EXPECT_EQ(tree_observation_json(observe(repo.dir()))["uncommitted_changes"], true);

  ASSERT_TRUE(repo.git("worktree add -q " + shell_quote((tree_.path() / "wt1").string())));
  ASSERT_TRUE(repo.git("worktree add -q " + shell_quote((tree_.path() / "wt2").string())));
  EXPECT_EQ(tree_observation_json(observe(repo.dir()))["sibling_worktrees"], 2);
  EXPECT_EQ(tree_observation_json(observe(tree_.path() / "wt1", "wt1"))["sibling_worktrees"], 2);
}

TEST_F(Provenance, TheCacheHoldsForTheTimeToLiveAndZeroTurnsItOff) {
  GitRepo repo(tree_.path() / "repo");
  repo.write("a.txt", "a\n");
  repo.commit_all();
  // A `git` first on PATH that counts its runs, then runs the real one.
  const fs::path bin = tree_.path() / "bin";
  const fs::path count = tree_.path() / "count";
  std::string real_git;
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"})
    if (fs::exists(fs::path(dir) / "git")) {
      real_git = (fs::path(dir) / "git").string();
      break;
    }
  ASSERT_FALSE(real_git.empty());
  write_file(bin / "git", "#!/bin/sh\necho x >> " + shell_quote(count.string()) + "\nexec " + real_git + " \"$@\"\n");
  ::chmod((bin / "git").c_str(), 0755);
  EnvVar path("PATH", bin.string() + ":" + std::getenv("PATH"));
  auto runs = [&] {
    std::ifstream in(count);
    return static_cast<int>(std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
  };
  {
    EnvVar ttl("VOSSIK_TREE_STATE_TTL_MS", "0");
    observe(repo.dir());
    const int one = runs();
    EXPECT_GE(one, 3);
    observe(repo.dir());
    EXPECT_EQ(runs(), 2 * one);
  }
  {
    EnvVar ttl("VOSSIK_TREE_STATE_TTL_MS", std::nullopt);
    const int before = runs();
    observe(repo.dir());  // the entry stored above is young: no git at all
    EXPECT_EQ(runs(), before);
  }
}

// A daemon-backed index whose daemon keeps a tree observation (or has none
// to give), recording the ages it was asked for.
class ObservationKeepingBackend : public testing_backend::TestBackend {
 public:
  Result<std::optional<daemon::AgedTreeObservation>> tree_state(std::chrono::milliseconds max_age) override {
    asked.push_back(max_age);
    return answer;
  }
  Result<std::optional<daemon::AgedTreeObservation>> answer = std::optional<daemon::AgedTreeObservation>();
  std::vector<std::chrono::milliseconds> asked;
};

TEST_F(Provenance, AnAttachedDaemonAnswersForTheTreeAndAnyFailureFallsBackToGit) {
  using namespace std::chrono_literals;
  fs::create_directories(tree_.path() / "plain");  // git itself says: no checkout
  const fs::path plain = tree_.path() / "plain";
  auto backend = std::make_shared<ObservationKeepingBackend>();
  server_.projects["primary"] = new_attach_slot();
  set_attach_state(server_.projects["primary"], Attached{backend});
  const daemon::AgedTreeObservation kept{
      {TreeObservation::Measured{"0123456789ab", true}, TreeObservation::Counted{2}}, 0ms};
  const std::string kept_text = R"({"head":"0123456789ab","uncommitted_changes":true,"sibling_worktrees":2})";
  const std::string git_text = R"({"unavailable":"not_a_git_checkout"})";

  EnvVar ttl("VOSSIK_TREE_STATE_TTL_MS", "0");
  backend->answer = std::optional(kept);
  EXPECT_EQ(member_text(observe(plain)), kept_text);
  backend->answer = std::optional<daemon::AgedTreeObservation>();  // a daemon without the method
  EXPECT_EQ(member_text(observe(plain)), git_text);
  backend->answer = Error("rpc tree_state failed: [-1] index busy");
  EXPECT_EQ(member_text(observe(plain)), git_text);
  backend->daemon_backed = false;  // an in-process index is never asked
  backend->answer = std::optional(kept);
  EXPECT_EQ(member_text(observe(plain)), git_text);
  EXPECT_EQ(backend->asked, (std::vector<std::chrono::milliseconds>{0ms, 0ms, 0ms}));

  // The daemon keeps the observation, and its watcher ends it: the server
  // asks every time, with its own time-to-live, and keeps no copy.
  backend->daemon_backed = true;
  backend->asked.clear();
  server_.projects["second"] = new_attach_slot();
  set_attach_state(server_.projects["second"], Attached{backend});
  EnvVar longer("VOSSIK_TREE_STATE_TTL_MS", "60000");
  backend->answer = std::optional(daemon::AgedTreeObservation{kept.observation, 500ms});
  EXPECT_EQ(member_text(observe(plain, "second")), kept_text);
  EXPECT_EQ(member_text(observe(plain, "second")), kept_text);
  EXPECT_EQ(backend->asked, (std::vector<std::chrono::milliseconds>{60000ms, 60000ms}));
  // Current: reported as the block has it, without an age.
  EXPECT_EQ(core::to_json_text(tree_observation_json(observe_tree_state(server_, "second", plain))), kept_text);
  // Right after a tool ended the project's observation (it diffed the
  // working tree), the daemon is asked for one made since, and the one it
  // still has says that it predates the end.
  end_tree_observation(server_, "second");
  const std::string predates =
      R"({"head":"0123456789ab","uncommitted_changes":true,"sibling_worktrees":2,"observed_ms_ago":500,)"
      R"("changed_since_observed":true})";
  EXPECT_EQ(core::to_json_text(tree_observation_json(observe_tree_state(server_, "second", plain))), predates);
  EXPECT_LT(backend->asked.back(), 1000ms);
  // The change the daemon saw itself, and an age past the time-to-live.
  EnvVar third_ttl("VOSSIK_TREE_STATE_TTL_MS", "60000");
  server_.projects["third"] = new_attach_slot();
  set_attach_state(server_.projects["third"], Attached{backend});
  backend->answer = std::optional(daemon::AgedTreeObservation{kept.observation, 700ms, true});
  EXPECT_EQ(core::to_json_text(tree_observation_json(observe_tree_state(server_, "third", plain))),
            R"({"head":"0123456789ab","uncommitted_changes":true,"sibling_worktrees":2,"observed_ms_ago":700,)"
            R"("changed_since_observed":true})");
  backend->answer = std::optional(daemon::AgedTreeObservation{kept.observation, 61000ms, false});
  EXPECT_EQ(core::to_json_text(tree_observation_json(observe_tree_state(server_, "third", plain))),
            R"({"head":"0123456789ab","uncommitted_changes":true,"sibling_worktrees":2,"observed_ms_ago":61000})");
}

// A make that stops at a gate while it is closed, and tells when it got there.
class Gate {
 public:
  void close() {
    std::lock_guard lock(mu_);
    open_ = false;
    waiting_ = 0;
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void pass() {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  void wait_for_one() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return waiting_ > 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
  int waiting_ = 0;
};

// What the cache hands out as git sees it: an observation once the tree is
// known to have changed (or once it is older than allowed) is handed out at
// once, with its age and that change, while one new observation is made
// behind the calls; no call makes one itself while it is under way, and the
// ends that come meanwhile ask for one more, not one each.
TEST(TreeStateCacheEnd, AnEndedObservationIsHandedOutWhileOneNewIsMadeBehindTheCalls) {
  using namespace std::chrono_literals;
  std::atomic<int> made{0};
  Gate gate;
  auto make = [&](std::chrono::milliseconds) {
    const int n = ++made;
    gate.pass();
    return daemon::AgedTreeObservation{
        {TreeObservation::Measured{"0123456789ab", n > 1}, TreeObservation::Counted{static_cast<std::uint64_t>(n)}}, 0ms};
  };
  const auto number = [](const daemon::AgedTreeObservation& a) {
    return std::get<TreeObservation::Counted>(a.observation.worktrees).others;
  };
  // Each call on a thread of its own, waited for well past any load: a call
  // that waited for the gate would not come back while it is closed.
  const auto call = [&](daemon::TreeStateCache& cache, const std::string& key, std::chrono::milliseconds max_age) {
    auto answer = std::async(std::launch::async, [&, key, max_age] { return cache.observe(key, max_age, make); });
    if (answer.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "the call waited for git";
      gate.open();
    }
    return answer.get();
  };

  daemon::TreeStateCache cache;
  EXPECT_EQ(cache.limit("p", 60000ms), 60000ms);
  const auto first = cache.observe("p", 60000ms, make);  // the first is waited for
  EXPECT_EQ(number(first), 1u);
  EXPECT_FALSE(first.changed_since);
  EXPECT_EQ(number(cache.observe("p", 60000ms, make)), 1u);
  EXPECT_EQ(made.load(), 1);

  gate.close();
  cache.end("p");
  gate.wait_for_one();  // the new one is under way, behind the calls
  EXPECT_LT(cache.limit("p", 60000ms), 60000ms);
  EXPECT_GE(cache.limit("p", 60000ms), 1ms);  // shortened, never turned off
  for (int i = 0; i < 5; ++i) {
    const auto kept = call(cache, "p", 60000ms);
    EXPECT_EQ(number(kept), 1u);
    EXPECT_TRUE(kept.changed_since);
  }
  EXPECT_EQ(made.load(), 2);
  // More ends while it is made: it may have missed them, so one more follows.
  for (int i = 0; i < 3; ++i) cache.end("p");
  gate.open();
  cache.settle();
  EXPECT_EQ(made.load(), 3);
  const auto fresh = cache.observe("p", 60000ms, make);
  EXPECT_EQ(number(fresh), 3u);
  EXPECT_FALSE(fresh.changed_since);
  EXPECT_TRUE(std::get<TreeObservation::Measured>(fresh.observation.head).uncommitted_changes);
  EXPECT_EQ(made.load(), 3);

  // Older than a caller allows: handed out with its age, made again behind it.
  std::this_thread::sleep_for(5ms);
  const auto old = call(cache, "p", 2ms);
  EXPECT_EQ(number(old), 3u);
  EXPECT_GE(old.age, 2ms);
  EXPECT_FALSE(old.changed_since);
  cache.settle();
  EXPECT_EQ(made.load(), 4);

  // A time-to-live of zero observes in the call, but only once the one
  // under way is done.
  EXPECT_EQ(number(cache.observe("p", 60000ms, make)), 4u);
  gate.close();
  cache.end("p");
  gate.wait_for_one();
  auto off = std::async(std::launch::async, [&] { return cache.observe("p", 0ms, make); });
  EXPECT_EQ(off.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(made.load(), 5);
  gate.open();
  EXPECT_EQ(number(off.get()), 6u);

  // Another key's end leaves this one; a key nobody reads is not observed.
  cache.settle();
  const int before = made.load();
  cache.end("other");
  cache.settle();
  EXPECT_EQ(made.load(), before);
  EXPECT_FALSE(cache.observe("p", 60000ms, make).changed_since);
}

TEST(TreeStateTtl, ParsesMillisecondsWithTheDefaultForAnythingElse) {
  using std::chrono::milliseconds;
  const std::vector<std::pair<std::optional<std::string>, milliseconds>> cases = {
      {std::nullopt, milliseconds(60000)}, {"0", milliseconds(0)},      {"+1500", milliseconds(1500)},
      {" 250 ", milliseconds(250)},        {"abc", milliseconds(60000)}, {"-5", milliseconds(60000)},
      {"", milliseconds(60000)},           {"+", milliseconds(60000)},   {"99999999999999999999", milliseconds(60000)},
  };
  for (const auto& [value, expected] : cases) {
    EnvVar ttl("VOSSIK_TREE_STATE_TTL_MS", value);
    EXPECT_EQ(tree_state_ttl(), expected) << (value ? *value : "unset");
  }
}

TEST_F(Provenance, ObservingNeverTakesTheIndexLockFromAUsersCommit) {
  EnvVar ttl("VOSSIK_TREE_STATE_TTL_MS", "0");
  GitRepo repo(tree_.path() / "repo");
  repo.write("a.txt", "0\n");
  repo.commit_all();
  std::atomic<bool> done{false};
  std::thread observer([&] {
    while (!done) observe(repo.dir());
  });
  int failed = 0;
  for (int i = 1; i <= 25; ++i) {
    repo.write("a.txt", std::to_string(i) + "\n");
    if (!repo.git("add -A") || !repo.git("commit -q --no-verify -m c")) ++failed;
  }
  done = true;
  observer.join();
  EXPECT_EQ(failed, 0);
}

TEST_F(Provenance, TheBlockListsEveryProjectByNameAndTheOtherCheckoutsNote) {
  EnvVar ttl("VOSSIK_TREE_STATE_TTL_MS", "0");
  GitRepo repo(tree_.path() / "repo");
  repo.write("a.txt", "a\n");
  repo.commit_all();
  fs::create_directories(tree_.path() / "plain");
  server_.roots["primary"] = repo.dir();
  server_.roots["docs"] = tree_.path() / "plain";
  Json block = build_answer_provenance(server_);
  EXPECT_EQ(block["build"], build_text());
  ASSERT_EQ(block["indexed_trees"].size(), 2u);
  EXPECT_EQ(block["indexed_trees"].begin().key(), "docs");
  EXPECT_FALSE(block.contains("daemon_build"));  // the primary is not attached
  EXPECT_FALSE(block.contains("daemon_restarted"));

  // No other checkout anywhere, none unmeasured: nothing to disclose.
  EXPECT_FALSE(other_checkouts_disclosure(server_, {"primary", "docs", "primary", "unknown"}));
  ASSERT_TRUE(repo.git("worktree add -q " + shell_quote((tree_.path() / "wt").string())));
  auto note = other_checkouts_disclosure(server_, {"primary"});
  ASSERT_TRUE(note);
  EXPECT_EQ((*note)["searched_roots"].dump(),
            R"([{"project":"primary","root":")" + repo.dir().string() + R"(","other_checkouts":1}])");
  EXPECT_TRUE((*note)["note"].get<std::string>().starts_with(
      "1 other checkout(s) of the root(s) named here exist and were NOT searched \u2014 a worktree is not indexed"));
}

}  // namespace
}  // namespace vossik::mcp_server
