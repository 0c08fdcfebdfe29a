// The attach of a project to its daemon: the refusals before any start, the
// wait's give-up rules with a clock the test drives, and the upgrade loop's
// pauses.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>
#include <vector>

#include "attach/attach_tasks_internal.hpp"
#include "attach/daemon_attach_internal.hpp"
#include "vossik/daemon/client.hpp"
#include "vossik/platform/fs.hpp"
#include "vossik/testing/fake_daemon.hpp"
#include "vossik/testing/port_squatter.hpp"

namespace vossik::mcp_server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path scratch(const std::string& tag) {
  fs::path dir = platform::temp_directory() / ("vossik-attach-" + tag + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / ".vossik");
  return dir;
}

// Owner-only, as the daemon writes it, unless `mode` says otherwise.
void write_registration(const fs::path& root, const std::string& text, fs::perms mode = fs::perms::owner_read |
                                                                                     fs::perms::owner_write) {
  std::ofstream(root / ".vossik" / "daemon.toml", std::ios::binary) << text;
  fs::permissions(root / ".vossik" / "daemon.toml", mode);
}


// A clock whose every reading is `step` later than the one before.
AttachClock stepping_clock(std::chrono::seconds step) {
  auto t = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  AttachClock clock;
  clock.now = [t, step] { return *t += step; };
  clock.sleep = [](std::chrono::nanoseconds) {};
  return clock;
}

TEST(DaemonAttach, AnotherDatabaseIsRefusedEvenWhenItsDaemonIsDead) {
  const fs::path root = scratch("db");
  write_registration(root, "pid = 999999999\nport = 1\nversion = \"0.32.2\"\nstarted_at_unix_s = 1\ndb = \"/other/index.db\"\n");
  auto r = attach_or_spawn_daemon(root, root / ".vossik" / "index.db", fs::path("/bin/true"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().one_line(),
            "the daemon registered for " + root.string() +
                " (pid 999999999) is serving a DIFFERENT database: it recorded /other/index.db, and this session "
                "asked for " + (root / ".vossik" / "index.db").string() +
                ". Attaching would answer every query from an index you did not ask for, which is indistinguishable "
                "from a correct answer. Stop that daemon (pid 999999999) \u2014 or point this session at the "
                "database it serves \u2014 and retry.");
  fs::remove_all(root);
}

// A registration a repository could commit, naming a live process (this
// test's parent) and a listener of the test's: as it was checked out the
// state directory is refused and nothing starts; made owner-only it is set
// aside as not our daemon (whatever database it claims) and a daemon of our
// own is started. The listener hears nothing either way.
TEST(DaemonAttach, ARegistrationOfAnotherProcessIsNeverSpokenTo) {
  const fs::path root = scratch("impostor");
  const fs::path program = root / "daemon-program";
  const fs::path started = root / "started";
  std::ofstream(program) << "#!/bin/sh\ntouch '" << started.string() << "'\n";
  fs::permissions(program, fs::perms::owner_all);
  vossik::testing::PortSquatter listener;
  ASSERT_TRUE(listener.listening());
  const std::string pid = std::to_string(::getppid()), port = std::to_string(listener.port());
  const std::string text = "pid = " + pid + "\nport = " + port + "\nversion = \"0.32.2\"\nstarted_at_unix_s = 1\n";

  write_registration(root, text, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                     fs::perms::others_read);
  auto refused = attach_or_spawn_daemon(root, root / ".vossik" / "index.db", program, stepping_clock(61s));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().one_line().rfind("refusing to use " + (root / ".vossik").string() + ": " +
                                                 (root / ".vossik" / "daemon.toml").string() +
                                                 " can be read or written by others (mode 0644)",
                                             0),
            0u)
      << refused.error().one_line();
  EXPECT_FALSE(fs::exists(started));

  // Made owner-only, and claiming another database, which a live process
  // that is no daemon of ours does not serve.
  write_registration(root, text + "db = \"/other/index.db\"\n");
  auto stale = attach_or_spawn_daemon(root, root / ".vossik" / "index.db", program, stepping_clock(61s));
  ASSERT_FALSE(stale.ok());
  EXPECT_NE(stale.error().one_line().find(" OBSERVED: not this project's daemon (pid " + pid + ", port " + port +
                                          "): pid " + pid + " runs "),
            std::string::npos)
      << stale.error().one_line();
  EXPECT_NE(stale.error().one_line().find(", not vossik-daemon; nothing was sent to it."), std::string::npos);
  // The program runs on its own; give it time to leave its mark.
  for (int i = 0; i < 1000 && !fs::exists(started); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(fs::exists(started));
  EXPECT_EQ(listener.connections(), 0);
  fs::remove_all(root);
}

TEST(DaemonAttach, AMissingProgramFailsToStartWithItsPath) {
  const fs::path root = scratch("bin");
  const fs::path missing = root / "no-such-daemon";
  EXPECT_EQ(resolve_daemon_program(missing), missing);
  auto r = attach_or_spawn_daemon(root, root / ".vossik" / "index.db", missing);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().one_line().rfind("spawning " + missing.string(), 0), 0u) << r.error().one_line();
  fs::remove_all(root);
}

TEST(DaemonAttach, ADaemonThatNeverRegistersIsGivenUpAfterTheShortWait) {
  const fs::path root = scratch("never");
  auto r = attach_or_spawn_daemon(root, root / ".vossik" / "index.db", fs::path("/bin/true"), stepping_clock(61s));
  ASSERT_FALSE(r.ok());
  const std::string text = r.error().one_line();
  EXPECT_EQ(text.rfind("the daemon spawned from /bin/true did not answer within ", 0), 0u) << text;
  EXPECT_NE(text.find(" OBSERVED: never spawned: no lockfile present. The daemon's own log is at " +
                      daemon::daemon_log_path(root).string()),
            std::string::npos)
      << text;
  fs::remove_all(root);
}

TEST(DaemonAttach, FiveIdenticalUnparsableReadsEndTheWait) {
  const fs::path root = scratch("garbage");
  write_registration(root, "pid = ");
  auto r = attach_or_spawn_daemon(root, root / ".vossik" / "index.db", fs::path("/bin/true"), stepping_clock(1s));
  ASSERT_FALSE(r.ok());
  const std::string text = r.error().one_line();
  EXPECT_EQ(text.rfind("the daemon registration at " + (root / ".vossik" / "daemon.toml").string() +
                           " does not parse (",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find("it is the same 6 bytes every time."), std::string::npos) << text;
  EXPECT_NE(text.find(" (Observed 5 times over "), std::string::npos) << text;
  EXPECT_NE(text.find("; the daemon spawned from /bin/true cannot publish over it.)"), std::string::npos) << text;
  fs::remove_all(root);
}

TEST(DaemonAttach, AStartedDaemonThatEndsWithoutServingIsNotWaitedFor) {
  const fs::path root = scratch("ended");
  const auto began = std::chrono::steady_clock::now();
  auto r = attach_or_spawn_daemon(root, root / ".vossik" / "index.db", fs::path("/bin/false"));
  ASSERT_FALSE(r.ok());
  // Well inside the short wait: the end is seen, then a second's grace for
  // another client's daemon to register.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);
  const std::string text = r.error().one_line();
  EXPECT_EQ(text.rfind("the daemon spawned from /bin/false (pid ", 0), 0u) << text;
  EXPECT_NE(text.find(") ended (exit code 1) before it served. Waiting will not make it answer."), std::string::npos)
      << text;
  fs::remove_all(root);
}

TEST(DaemonAttach, ADaemonAtItsConnectionLimitIsNamedAndNotReplaced) {
  const fs::path root = scratch("full");
  // Our daemon of the project, answering every connection as one at its limit.
  vossik::testing::FakeDaemon full(root, "full");
  // A program that would fail loudly if it were started.
  auto r = attach_or_spawn_daemon(root, root / ".vossik" / "index.db", root / "no-such-daemon");
  ASSERT_FALSE(r.ok());
  const std::string text = r.error().one_line();
  EXPECT_NE(text.find("refused this session: "), std::string::npos) << text;
  EXPECT_NE(text.find("the daemon is at its connection limit: it serves at most 64 connections at once."),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("so none was started"), std::string::npos) << text;
  EXPECT_EQ(text.find("spawning"), std::string::npos) << text;

  // The primary project keeps that refusal as its state rather than an index
  // opened beside the daemon, which would not say it.
  ProjectSlot slot = new_attach_slot();
  run_attach_task("primary", root, "", root / ".vossik" / "index.db", root / "no-such-daemon", false, slot);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::holds_alternative<Attaching>(read_attach_state(slot)) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  const AttachState state = read_attach_state(slot);
  ASSERT_TRUE(std::holds_alternative<AttachFailed>(state));
  EXPECT_NE(std::get<AttachFailed>(state).message.find("the daemon is at its connection limit"), std::string::npos)
      << std::get<AttachFailed>(state).message;
  fs::remove_all(root);
}

TEST(UpgradeLoop, PausesGrowToThirtySecondsAndTheSlotSwitchesOnSuccess) {
  ProjectSlot slot = new_attach_slot();
  set_attach_state(slot, AttachFailed{"no daemon"});
  std::vector<std::int64_t> pauses;
  AttachClock clock;
  clock.sleep = [&](std::chrono::nanoseconds d) {
    pauses.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
  };
  int attempts = 0;
  upgrade_to_daemon("/r", slot,
                    [&]() -> Result<std::shared_ptr<daemon::IndexBackend>> {
                      if (++attempts < 8) return Error("not yet");
                      return std::shared_ptr<daemon::IndexBackend>();
                    },
                    clock);
  EXPECT_EQ(pauses, (std::vector<std::int64_t>{1, 2, 4, 8, 16, 30, 30, 30}));
  EXPECT_TRUE(std::holds_alternative<Attached>(read_attach_state(slot)));
}

}  // namespace
}  // namespace vossik::mcp_server
