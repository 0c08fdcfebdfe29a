// `vossik watch` end to end: a spawned program on a small project, edits
// reaching its index, Ctrl-C, the daemon guard and the configuration rules.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli_test_support.hpp"
#include "dispatch_internal.hpp"
#include "vossik/indexer/db/open.hpp"
#include "vossik/platform/gcc12_string_warnings.hpp"

namespace vossik::cli {
namespace {

using testing::FakeDaemon;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A running `vossik watch` whose output is collected as it comes.
class WatchChild {
 public:
  // A failed spawn is recorded with `ADD_FAILURE`, because fatal assertions cannot be used in a
  // constructor. `child_` then stays empty and no reader starts, so a test must assert
  // `wait_for_out` before it calls `interrupt` or `finish`, which dereference `child_`.
  WatchChild(const fs::path& root, const fs::path& home, std::vector<std::string> extra = {}) {
    platform::SpawnOptions o;
    o.argv = {std::string(VOSSIK_BINARY_DIR) + "/bin/vossik", "watch", "--root", root.string()};
    o.argv.insert(o.argv.end(), extra.begin(), extra.end());
    o.env = std::vector<std::string>{"HOME=" + home.string(), "NO_COLOR=1", "VOSSIK_LOG=info"};
    o.stdin_mode = platform::StdioMode::kNull;
    o.stdout_mode = platform::StdioMode::kPipe;
    o.stderr_mode = platform::StdioMode::kPipe;
    auto child = platform::spawn_process(o);
    if (!child.ok()) {
      ADD_FAILURE() << child.error().one_line();
      return;
    }
    // `child_` has to be set before the readers start, since both reach their pipe through it.
    child_.emplace(std::move(child).value());
    // Each stream has its own reader, so the program cannot block on a full pipe while the other
    // one is being read.
    out_reader_ = std::thread([this] {
      pump(child_->stdout_pipe(), out_);
      // Set after the last bytes are stored: once `exited()` is true, `out()` is complete.
      out_eof_.store(true);
    });
    err_reader_ = std::thread([this] { pump(child_->stderr_pipe(), err_); });
  }
  // Serves tests that a failed assertion ended before `finish`. The kill comes first because the
  // readers return only when the pipes close, and the joins are needed because destroying a
  // joinable `std::thread` terminates the test program.
  ~WatchChild() {
    if (child_ && !exited_) {
      (void)child_->signal(SIGKILL);
      (void)child_->wait();
    }
    if (out_reader_.joinable()) out_reader_.join();
    if (err_reader_.joinable()) err_reader_.join();
  }

  // An early end of the program stops the wait instead of using up the full minute. The second
  // search decides the result, so text printed just before the exit still counts.
  bool wait_for_out(const std::string& needle) {
    return eventually([&] { return out().find(needle) != std::string::npos || exited(); }) &&
           out().find(needle) != std::string::npos;
  }
  // Ctrl-C, then the exit status.
  std::optional<int> interrupt() {
    (void)child_->signal(SIGINT);
    return finish();
  }
  // Joins the readers after the exit, so `out()` and `err()` are complete afterwards. Call it once
  // per child, directly or through `interrupt`: joining a thread a second time throws.
  std::optional<int> finish() {
    auto st = child_->wait();
    // Keeps the destructor from signalling a process that has already been waited for.
    exited_ = true;
    out_reader_.join();
    err_reader_.join();
    // `!st->code` asks whether there is an exit code, not whether it is zero: a clean exit returns
    // 0, an end without a code returns nothing.
    if (!st.ok() || !st->code) return std::nullopt;
    return *st->code;
  }
  // Returns a copy made under the lock, as a reader may be appending at the same moment.
  std::string out() {
    std::lock_guard<std::mutex> lock(mu_);
    return out_;
  }
  std::string err() {
    std::lock_guard<std::mutex> lock(mu_);
    return err_;
  }
  // Its standard output is closed: the program has ended.
  bool exited() { return out_eof_.load(); }

  // Tries the condition every 20 ms for up to 60 seconds. It is tested before the clock, so one
  // that already holds returns at once.
  static bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

 private:
  void pump(platform::UniqueFd& fd, std::string& into) {
    char buf[4096];
    for (;;) {
      // The read happens outside the lock; holding it here would block `out()` and `err()` until
      // the program printed again.
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard<std::mutex> lock(mu_);
      into.append(buf, static_cast<std::size_t>(n));
    }
  }

  std::optional<platform::Child> child_;
  std::thread out_reader_, err_reader_;
  std::mutex mu_;
  std::string out_, err_;
  // Used by the test's thread alone, unlike `out_eof_`, which a reader sets and which therefore is
  // atomic. `exited()` reports the latter.
  bool exited_ = false;
  std::atomic<bool> out_eof_{false};
};

// Gives -1 when the index cannot be opened or queried. No expected count is negative, so a polling
// caller simply tries again, with a new connection each time.
std::int64_t count(const fs::path& root, const std::string& sql) {
  auto c = indexer::db::open_index_db_read_only(root / ".vossik" / "index.db");
  if (!c.ok()) return -1;
  auto v = c->query_int64(sql);
  return v.ok() ? *v : -1;
}

TEST(WatchProgram, KeepsTheIndexCurrentUntilCtrlC) {
  TempDir tmp;
  const fs::path root = tmp.path() / "proj";
  write_file(root / "src" / "a.py", "def alpha():\n    return 1\n");
  write_file(root / "src" / "gone.py", "def gone():\n    return 1\n");
  WatchChild w(root, tmp.path(), {"--debounce-ms", "50"});
  ASSERT_TRUE(w.wait_for_out("watcher armed; initial pass: parsed=2 stat_skipped=0 hash_skipped=0 deleted=0\n"))
      << w.out() << w.err();
  EXPECT_EQ(w.out().rfind("activation          builtins only (no plugin package is active)\n", 0), 0u) << w.out();

  // The edits wait for the armed message; made earlier, they could be picked up by the initial
  // pass and prove nothing about watching.
  write_file(root / "src" / "b.py", "def beta():\n    return 2\n");
  write_file(root / "src" / "a.py", "def alpha2():\n    return 1\n");
  fs::remove(root / "src" / "gone.py");
  fs::create_directories(root / "pkg" / "sub");
  write_file(root / "pkg" / "sub" / "c.py", "def gamma():\n    return 3\n");
  auto q = [&](const std::string& sql) { return count(root, sql); };
  // One name for each kind of change: `beta` from a new file, `alpha2` from an edited one, `gamma`
  // from a directory created after the watcher was armed.
  EXPECT_TRUE(WatchChild::eventually([&] {
    return q("SELECT COUNT(*) FROM symbols WHERE name IN ('beta', 'alpha2', 'gamma')") == 3 &&
           q("SELECT COUNT(*) FROM files WHERE path = 'src/gone.py'") == 0;
  })) << w.err();
  // Moving the directory changes the path of `c.py` without touching the file, so the index must
  // follow the move itself.
  fs::rename(root / "pkg", root / "lib");
  fs::rename(root / "src" / "b.py", root / "src" / "b2.py");
  EXPECT_TRUE(WatchChild::eventually([&] {
    return q("SELECT COUNT(*) FROM files WHERE path IN ('lib/sub/c.py', 'src/b2.py')") == 2 &&
           q("SELECT COUNT(*) FROM files WHERE path IN ('pkg/sub/c.py', 'src/b.py')") == 0;
  })) << w.err();

  // Comes before the output is read, since the closing message is complete only after the readers
  // are joined.
  EXPECT_EQ(w.interrupt(), 0) << w.err();
  const std::string out = w.out();
  EXPECT_GE(out.size(), 16u);
  EXPECT_EQ(out.substr(out.size() - std::string("\n\nshutting down\u2026\n").size()), "\n\nshutting down\u2026\n")
      << out;
}

TEST(WatchProgram, RefusesADatabaseADaemonServes) {
  TempDir tmp;
  const fs::path root = tmp.path() / "proj";
  write_file(root / "a.py", "x = 1\n");
  // Has to stay alive during the run below, which must find it serving this project.
  FakeDaemon daemon(root);
  const auto pid = daemon.pid();
  auto r = testing::run_vossik({"watch", "--root", root.string()}, tmp.path(), tmp.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: a vossik daemon is already serving this project (pid " + std::to_string(pid) +
                       ", port " + std::to_string(daemon.port()) +
                       "); stop it before running a direct watcher against its database, or pass --db with a "
                       "separate path\n");
  // The refusal comes before the database is created.
  EXPECT_FALSE(fs::exists(root / ".vossik" / "index.db"));
}

TEST(WatchProgram, ConfigurationDebounceAndObsoleteKeys) {
  TempDir tmp;
  const fs::path root = tmp.path() / "proj";
  write_file(root / "a.py", "x = 1\n");
  write_file(root / ".vossik.toml", "[watcher]\ndebounce_ms = 500\nmode = \"poll\"\npoll_interval_ms = 10\n");
  {
    WatchChild w(root, tmp.path());
    ASSERT_TRUE(w.wait_for_out("watcher armed;")) << w.err();
    EXPECT_EQ(w.interrupt(), 0);
    const std::string err = w.err();
    EXPECT_NE(err.find("debounce_ms=500"), std::string::npos) << err;
    const auto mode = err.find("`[watcher] mode` in .vossik.toml is accepted for compatibility and DOES NOTHING. "
                               "There is no polling watcher backend");
    const auto poll = err.find("`[watcher] poll_interval_ms` in .vossik.toml is accepted for compatibility");
    ASSERT_NE(mode, std::string::npos) << err;
    ASSERT_NE(poll, std::string::npos) << err;
    EXPECT_LT(mode, poll);
  }
  {
    // 201 and not 200: a flag equal to the default counts as not given, and the file's 500 would
    // win.
    WatchChild w(root, tmp.path(), {"--debounce-ms", "201"});
    ASSERT_TRUE(w.wait_for_out("watcher armed;")) << w.err();
    EXPECT_EQ(w.interrupt(), 0);
    EXPECT_NE(w.err().find("debounce_ms=201"), std::string::npos) << w.err();
  }
  // The unclosed table header makes the file invalid TOML. The watcher still starts, with the
  // default of 200 and not the 500 written there.
  write_file(root / ".vossik.toml", "[watcher\ndebounce_ms = 500\n");
  {
    WatchChild w(root, tmp.path());
    ASSERT_TRUE(w.wait_for_out("watcher armed;")) << w.err();
    EXPECT_EQ(w.interrupt(), 0);
    EXPECT_NE(w.err().find("debounce_ms=200"), std::string::npos) << w.err();
    EXPECT_EQ(w.err().find("DOES NOTHING"), std::string::npos);
  }
}

TEST(WatchDebounceRule, TheFlagsDefaultGivesWayToTheConfiguration) {
  // An explicit 200 cannot be told from the default, so the configured 500 wins.
  EXPECT_EQ(effective_debounce_ms(200, 500), 500u);
  EXPECT_EQ(effective_debounce_ms(201, 500), 201u);
  EXPECT_EQ(effective_debounce_ms(200, std::nullopt), 200u);
  // Zero is a value like any other, not a sign for unset, and overrides the configuration.
  EXPECT_EQ(effective_debounce_ms(0, 500), 0u);
}

}  // namespace
}  // namespace vossik::cli
