// One writer of a project's index at a time, across the real programs: a
// daemon or a watcher started while a cold `vossik index` runs waits for it
// and then parses nothing again; a writer beside a watcher is refused at
// once, naming it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli_test_support.hpp"
#include "vossik/daemon/client.hpp"
#include "vossik/platform/gcc12_string_warnings.hpp"

namespace vossik::cli::testing {
namespace {

using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 90s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A program started now, both outputs collected as they come.
class Running {
 public:
  Running(std::vector<std::string> argv, std::vector<std::string> env) {
    platform::SpawnOptions o;
    o.argv = std::move(argv);
    o.env = std::move(env);
    o.stdin_mode = platform::StdioMode::kNull;
    o.stdout_mode = platform::StdioMode::kPipe;
    o.stderr_mode = platform::StdioMode::kPipe;
    auto child = platform::spawn_process(o);
    if (!child.ok()) throw std::runtime_error(child.error().one_line());
    child_.emplace(std::move(child).value());
    out_reader_ = std::thread([this] { pump(child_->stdout_pipe(), out_); });
    err_reader_ = std::thread([this] { pump(child_->stderr_pipe(), err_); });
  }
  ~Running() {
    if (!finished_) {
      (void)child_->signal(SIGKILL);
      (void)finish();
    }
  }

  pid_t pid() const { return child_->pid(); }
  void signal(int signo) { (void)child_->signal(signo); }
  bool out_has(const std::string& text) { return eventually([&] { return out().find(text) != std::string::npos; }); }
  bool err_has(const std::string& text) { return eventually([&] { return err().find(text) != std::string::npos; }); }
  // The exit code once both outputs ended; -1 for a signal, and for a
  // program that did not end within the limit (it is killed then).
  int finish(std::chrono::seconds limit = 120s) {
    if (auto ended = child_->wait_for(limit); !ended.ok() || !*ended) (void)child_->signal(SIGKILL);
    out_reader_.join();
    err_reader_.join();
    finished_ = true;
    auto st = child_->wait();
    return st.ok() && st->code ? *st->code : -1;
  }
  std::string out() {
    std::lock_guard lock(mu_);
    return out_;
  }
  std::string err() {
    std::lock_guard lock(mu_);
    return err_;
  }

 private:
  void pump(platform::UniqueFd& fd, std::string& into) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard lock(mu_);
      into.append(buf, static_cast<std::size_t>(n));
    }
  }

  std::optional<platform::Child> child_;
  std::thread out_reader_, err_reader_;
  std::mutex mu_;
  std::string out_, err_;
  bool finished_ = false;
};

constexpr int kFiles = 300;

// A project of `kFiles` Python files whose calls cross files.
class Project {
 public:
  Project() : root_(tmp_.path() / "proj") {
    for (int i = 0; i < kFiles; ++i) {
      const std::string n = std::to_string(i), next = std::to_string((i + 1) % kFiles);
      write_file(root_ / "pkg" / ("m" + n + ".py"),
                 "from pkg.m" + next + " import f" + next + "\n\ndef f" + n + "():\n    return f" + next + "()\n");
    }
  }
  const fs::path& root() const { return root_; }
  const fs::path& home() const { return tmp_.path(); }
  fs::path db() const { return root_ / ".vossik" / "index.db"; }
  std::string daemon_log() const { return read_file(root_ / ".vossik" / "daemon.log"); }

  std::vector<std::string> env(std::vector<std::string> extra = {}) const {
    std::vector<std::string> env = {"HOME=" + home().string(), "NO_COLOR=1", "PATH=/usr/bin:/bin"};
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }
  std::vector<std::string> vossik(std::vector<std::string> args) const {
    std::vector<std::string> argv = {std::string(VOSSIK_BINARY_DIR) + "/bin/vossik"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"--root", root_.string()});
    return argv;
  }
  std::vector<std::string> daemon() const {
    return {std::string(VOSSIK_BINARY_DIR) + "/bin/vossik-daemon", "--root", root_.string()};
  }

 private:
  TempDir tmp_;
  fs::path root_;
};

// A cold `vossik index` that has written every file and is held in its
// resolution (the index's own test hold) until `release()`.
class HeldColdIndex {
 public:
  explicit HeldColdIndex(const Project& p)
      : hold_(p.home() / "hold"),
        run_((write_file(hold_, ""), p.vossik({"index", "--log", "info"})),
             p.env({"VOSSIK_TEST_RESOLVE_HOLD=" + hold_.string()})) {}
  // Whether it reached the hold.
  bool held() { return run_.err_has("resolve pass held in a loop while the test hold file exists"); }
  void release() { fs::remove(hold_); }
  Running& run() { return run_; }

 private:
  fs::path hold_;
  Running run_;
};

std::string index_text(const Project& p, pid_t pid) {
  return "`vossik index` (pid " + std::to_string(pid) + ") is writing " + p.db().string();
}

TEST(OneWriter, ADaemonStartedDuringAColdIndexWaitsForItAndParsesNothingAgain) {
  Project p;
  HeldColdIndex cold(p);
  ASSERT_TRUE(cold.held()) << cold.run().err();

  Running daemon(p.daemon(), p.env({"VOSSIK_LOG=info"}));
  const std::string holder = "`vossik index` (pid " + std::to_string(cold.run().pid()) + ")";
  ASSERT_TRUE(eventually([&] {
    return p.daemon_log().find("another program is writing the index; waiting for it to finish before opening it") !=
           std::string::npos;
  })) << p.daemon_log();
  EXPECT_NE(p.daemon_log().find(holder), std::string::npos) << p.daemon_log();
  // What a client reads of the daemon while it waits.
  EXPECT_TRUE(eventually([&] {
    auto read = daemon::read_registration(p.root());
    return read.ok() && read->registration.startup_phase ==
                            std::optional<std::string>("waiting for " + holder + " to finish writing the index");
  }));

  // A second run, waiting too, finds the daemon and leaves the work to it.
  Running second(p.vossik({"index", "--log", "off"}), p.env());
  EXPECT_EQ(second.finish(), 0) << second.err();
  EXPECT_EQ(second.out().rfind("a vossik daemon is already serving this project (pid " + std::to_string(daemon.pid()),
                               0),
            0u)
      << second.out();

  cold.release();
  ASSERT_EQ(cold.run().finish(), 0) << cold.run().err();
  EXPECT_NE(cold.run().out().find("indexed " + std::to_string(kFiles) + " files: parsed=" + std::to_string(kFiles) +
                                  " "),
            std::string::npos)
      << cold.run().out();

  ASSERT_TRUE(daemon.out_has("vossik-daemon ready: pid=")) << daemon.err();
  ASSERT_TRUE(eventually([&] {
    return p.daemon_log().find("initial reconciliation complete; watcher armed") != std::string::npos;
  })) << p.daemon_log();
  const std::string log = p.daemon_log();
  EXPECT_NE(log.find("parse_count: 0, stat_skipped: " + std::to_string(kFiles)), std::string::npos) << log;
  EXPECT_EQ(log.find("interrupted first index"), std::string::npos) << log;
  EXPECT_EQ(log.find("another writer holds the index"), std::string::npos) << log;
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.finish(), 0) << daemon.err();
}

TEST(OneWriter, AWatcherStartedDuringAColdIndexWaitsForItAndParsesNothingAgain) {
  Project p;
  HeldColdIndex cold(p);
  ASSERT_TRUE(cold.held()) << cold.run().err();

  Running watch(p.vossik({"watch"}), p.env());
  ASSERT_TRUE(watch.err_has(index_text(p, cold.run().pid()) + "; waiting for it to finish, then watching\n"))
      << watch.err();
  EXPECT_EQ(watch.out().find("watcher armed"), std::string::npos) << watch.out();

  cold.release();
  ASSERT_EQ(cold.run().finish(), 0) << cold.run().err();
  EXPECT_NE(cold.run().out().find("parsed=" + std::to_string(kFiles) + " "), std::string::npos) << cold.run().out();
  ASSERT_TRUE(watch.out_has("watcher armed; initial pass: parsed=0 stat_skipped=" + std::to_string(kFiles) + " "))
      << watch.out() << watch.err();
  watch.signal(SIGINT);
  EXPECT_EQ(watch.finish(), 0) << watch.err();
}

// A watcher writes for as long as it runs: waiting for it would not end.
TEST(OneWriter, AWriterBesideAWatcherIsRefusedAtOnceNamingIt) {
  Project p;
  Running watch(p.vossik({"watch"}), p.env());
  ASSERT_TRUE(watch.out_has("watcher armed; initial pass: parsed=" + std::to_string(kFiles) + " ")) << watch.err();
  const std::string named = "`vossik watch` (pid " + std::to_string(watch.pid()) + ") is writing " + p.db().string() +
                            " and keeps it current for as long as it runs; ";
  struct Case {
    std::string name;
    std::vector<std::string> argv;
    std::string says;
  } cases[] = {
      {"index", p.vossik({"index"}), named + "stop it before running `vossik index`, or pass --db"},
      {"watch", p.vossik({"watch"}), named + "stop it before running a direct watcher, or pass --db"},
      {"daemon", p.daemon(), named + "a daemon beside it would do all its work again"},
  };
  for (const Case& c : cases) {
    Running other(c.argv, p.env({"VOSSIK_LOG=off"}));
    EXPECT_EQ(other.finish(), 1) << c.name;
    EXPECT_NE(other.err().find(c.says), std::string::npos) << c.name << ": " << other.err();
    EXPECT_EQ(other.out().find("parsed="), std::string::npos) << c.name << ": " << other.out();
  }
  watch.signal(SIGINT);
  EXPECT_EQ(watch.finish(), 0) << watch.err();
}

}  // namespace
}  // namespace vossik::cli::testing
