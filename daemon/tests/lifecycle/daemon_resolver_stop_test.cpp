// The real `vossik-daemon` while its resolver has a hard time: a Python
// module that a package re-exports goes missing, a termination signal lands
// while a resolve pass turns in a long loop (with stop points, and without
// them), an edit comes while the start's pass runs, and a file is replaced
// by a symbolic link.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "daemon_process_test_support.hpp"
#include "lifecycle/exit_record_internal.hpp"
#include "lifecycle/shutdown_internal.hpp"
#include "vossik/indexer/db/connection.hpp"

namespace vossik::daemon::testing {
namespace {

std::vector<std::string> stop_test_args(const DaemonProject& p) { return {"--root", p.root().string()}; }

// One integer of the index, read through a connection of its own; -1 when
// the index cannot be read.
std::int64_t index_int(const DaemonProject& p, const std::string& sql) {
  auto conn = indexer::db::Connection::open(p.state("index.db"), indexer::db::OpenMode::ReadOnly);
  if (!conn.ok()) return -1;
  auto n = conn->query_int64(sql);
  return n.ok() ? *n : -1;
}

bool log_holds(const DaemonProject& p, std::string_view text) {
  return slurp(p.state("daemon.log")).find(text) != std::string::npos;
}

// The peak resident memory of a process in KiB (VmHWM), 0 when unreadable.
std::uint64_t peak_rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6));
  return 0;
}

void wait_armed(const DaemonProject& p) {
  ASSERT_TRUE(eventually([&] { return log_holds(p, "initial reconciliation complete; watcher armed"); }));
}

void expect_terminated_by_signal(const DaemonProject& p, const DaemonProcess& d, const ExitOutcome& out) {
  EXPECT_TRUE(out.status.success()) << out.err;
  EXPECT_FALSE(fs::exists(p.state("daemon.toml")));
  EXPECT_FALSE(fs::exists(p.state("daemon.lock")));
  const std::string record = slurp(p.state("daemon.exit"));
  EXPECT_EQ(record.rfind("{\"pid\":" + std::to_string(d.pid()) + ",\"cause\":" + json_escape_cause(kTerminationCause) +
                             ",\"at_unix_s\":",
                         0),
            0u)
      << record;
}

TEST(DaemonResolverStop, AMissingReexportedModuleNeitherSpinsNorHoldsBackTheNextEdit) {
  DaemonProject p;
  write_file(p.root() / "pkg" / "__init__.py", "from .foo import foo\n");
  write_file(p.root() / "pkg" / "foo.py", "def foo():\n    return 1\n");
  write_file(p.root() / "use.py", "from pkg import foo\n\ndef main():\n    return foo()\n");
  DaemonProcess d(stop_test_args(p));
  ASSERT_FALSE(d.wait_ready().empty());
  wait_armed(p);
  ASSERT_EQ(index_int(p, "SELECT COUNT(*) FROM files WHERE path = 'pkg/foo.py'"), 1);

  fs::remove(p.root() / "pkg" / "foo.py");
  ASSERT_TRUE(eventually([&] { return index_int(p, "SELECT COUNT(*) FROM files WHERE path = 'pkg/foo.py'") == 0; }));
  // The next edit reaches the index: the writer is not stuck in a pass.
  write_file(p.root() / "later.py", "def later():\n    return 2\n");
  ASSERT_TRUE(eventually([&] { return index_int(p, "SELECT COUNT(*) FROM symbols WHERE name = 'later'") == 1; }));
  EXPECT_EQ(index_int(p, "SELECT COUNT(*) FROM refs r JOIN files f ON f.id = r.file_id WHERE f.path = 'use.py'"
                         " AND r.kind = 'import' AND r.name = 'foo' AND r.target_id IS NULL"),
            1);
  // A daemon of a three-file project needs tens of MiB; the spinning walk
  // took gigabytes within seconds.
  EXPECT_LT(peak_rss_kib(d.pid()), 1024u * 1024u);
  d.signal(SIGTERM);
  expect_terminated_by_signal(p, d, d.wait_exit());
}

// A pass held in a loop that runs no SQL after an edit; the test hook keeps
// it there for as long as its file exists.
class HeldResolver {
 public:
  explicit HeldResolver(const DaemonProject& p, std::string_view mode)
      : hold_(p.base() / "hold"), d_(stop_test_args(p), {"VOSSIK_TEST_RESOLVE_HOLD=" + hold_.string()}) {
    if (d_.wait_ready().empty()) throw std::runtime_error("the daemon did not start");
    wait_armed(p);
    write_file(hold_, std::string(mode) + "\n");
    write_file(p.root() / "edited.py", "def edited():\n    return 3\n");
    if (!eventually([&] { return log_holds(p, "resolve pass held in a loop"); }))
      throw std::runtime_error("the pass was not held");
  }
  DaemonProcess& daemon() { return d_; }

 private:
  fs::path hold_;
  DaemonProcess d_;
};

TEST(DaemonResolverStop, SigtermEndsADaemonWhosePassIsInALongLoop) {
  DaemonProject p;
  HeldResolver held(p, "");
  DaemonProcess& d = held.daemon();
  d.signal(SIGTERM);
  ExitOutcome out = d.wait_exit(std::chrono::seconds(60));
  expect_terminated_by_signal(p, d, out);
  const std::string log = slurp(p.state("daemon.log"));
  EXPECT_NE(log.find("daemon exited cleanly"), std::string::npos) << log;
  EXPECT_EQ(log.find("shutdown did not end within"), std::string::npos) << log;
}

TEST(DaemonResolverStop, ALoopWithoutStopPointsStillEndsAtTheShutdownDeadline) {
  DaemonProject p;
  HeldResolver held(p, "without stop points");
  DaemonProcess& d = held.daemon();
  d.signal(SIGTERM);
  ExitOutcome out = d.wait_exit(std::chrono::seconds(60));
  expect_terminated_by_signal(p, d, out);
  const std::string log = slurp(p.state("daemon.log"));
  EXPECT_NE(log.find("shutdown did not end within " + std::to_string(kShutdownDeadline.count()) +
                     "s; ending the process without its remaining steps"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("daemon exited cleanly"), std::string::npos) << log;
}

// The start's reconcile resolves what changed while no daemon ran; an edit
// saved meanwhile is written first, and the reconcile's pass runs after it.
// The test hook holds every pass (the reconcile's, then the writer's) while
// its file exists.
TEST(DaemonResolverStop, AnEditSavedWhileTheStartsPassRunsReachesTheIndexFirst) {
  DaemonProject p;
  write_file(p.root() / "lib.py", "def helper():\n    return 1\n");
  write_file(p.root() / "use.py", "from lib import helper\n\ndef main():\n    return helper()\n");
  {
    DaemonProcess first(stop_test_args(p));
    ASSERT_FALSE(first.wait_ready().empty());
    wait_armed(p);
    first.signal(SIGTERM);
    ASSERT_TRUE(first.wait_exit().status.success());
  }
  // Changed while no daemon runs.
  write_file(p.root() / "lib.py", "def helper():\n    return 1\n\ndef helper2():\n    return 2\n");
  write_file(p.root() / "use.py", "from lib import helper, helper2\n\ndef main():\n    return helper() + helper2()\n");
  const fs::path hold = p.base() / "hold";
  write_file(hold, "\n");
  const std::size_t logged = slurp(p.state("daemon.log")).size();
  const auto logged_since = [&](std::string_view text) {
    const std::string log = slurp(p.state("daemon.log"));
    return log.size() > logged && log.find(text, logged) != std::string::npos;
  };
  DaemonProcess d(stop_test_args(p), {"VOSSIK_TEST_RESOLVE_HOLD=" + hold.string()});
  ASSERT_TRUE(eventually([&] { return logged_since("resolve pass held in a loop"); }));
  ASSERT_FALSE(logged_since("initial reconciliation complete"));
  write_file(p.root() / "edited.py", "def edited():\n    return 3\n");
  // The daemon says it is ready once its reconcile has returned.
  ASSERT_FALSE(d.wait_ready().empty());
  EXPECT_TRUE(eventually([&] { return index_int(p, "SELECT COUNT(*) FROM symbols WHERE name = 'edited'") == 1; }));
  EXPECT_TRUE(fs::exists(hold)) << "the edit was written while the pass was held";
  EXPECT_TRUE(logged_since("gave way to a change that came meanwhile"));
  fs::remove(hold);
  // What the reconcile left pending is resolved by the writer.
  EXPECT_TRUE(eventually([&] {
    return index_int(p, "SELECT COUNT(*) FROM refs r JOIN files f ON f.id = r.file_id JOIN symbols s ON s.id = r.target_id"
                        " WHERE f.path = 'use.py' AND r.name = 'helper2' AND r.kind <> 'import' AND s.name = 'helper2'") == 1;
  }));
  d.signal(SIGTERM);
  EXPECT_TRUE(d.wait_exit().status.success());
}

TEST(DaemonResolverStop, FilesReplacedByLinksLeaveTheIndex) {
  DaemonProject p;
  write_file(p.root() / "src" / "o.py", "def o():\n    return 1\n");
  write_file(p.root() / "src" / "m.py", "def m():\n    return 1\n");
  write_file(p.base() / "elsewhere.py", "def elsewhere():\n    return 2\n");
  DaemonProcess d(stop_test_args(p));
  ASSERT_FALSE(d.wait_ready().empty());
  wait_armed(p);
  ASSERT_EQ(index_int(p, "SELECT COUNT(*) FROM symbols WHERE name IN ('o', 'm')"), 2);
  // Removed and linked within one debounce window, and a link moved over a file.
  fs::remove(p.root() / "src" / "o.py");
  fs::create_symlink(p.base() / "elsewhere.py", p.root() / "src" / "o.py");
  fs::create_symlink(p.base() / "elsewhere.py", p.root() / "src" / "m.lnk");
  fs::rename(p.root() / "src" / "m.lnk", p.root() / "src" / "m.py");
  EXPECT_TRUE(eventually([&] {
    return index_int(p, "SELECT COUNT(*) FROM files WHERE path IN ('src/o.py', 'src/m.py')") == 0;
  }));
  EXPECT_EQ(index_int(p, "SELECT COUNT(*) FROM symbols WHERE name IN ('o', 'm', 'elsewhere')"), 0);
  d.signal(SIGTERM);
  EXPECT_TRUE(d.wait_exit().status.success());
}

}  // namespace
}  // namespace vossik::daemon::testing
