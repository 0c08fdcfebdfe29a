// Starting a daemon from the client, against a stand-in program: the
// command, environment and descriptors it gets, the wait and its final
// diagnosis, the reaper, and a call that respawns a killed daemon.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>

#include "client/child_exits_internal.hpp"
#include "client/daemon_client_internal.hpp"
#include "client/spawn_internal.hpp"
#include "client_test_support.hpp"

namespace vossik::daemon::testing {
namespace {

using namespace std::chrono_literals;

const fs::path kFakeDaemon = VOSSIK_FAKE_DAEMON;

// A file that cannot be opened gives an empty string, so a check that something is absent counts
// only next to one that something is present.
std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Ends the stand-in daemons a test started (they would end on their own
// once idle).
class SpawnTest : public ::testing::Test {
 protected:
  SpawnTest() : root_(make_scratch_dir("spawn")) { fs::create_directories(root_ / ".vossik"); }
  ~SpawnTest() override {
    for (auto pid : started_) ::kill(static_cast<pid_t>(pid), SIGKILL);
    fs::remove_all(root_);
  }
  // Asks over the client, so the call itself may reconnect or start a daemon first, and the pid is
  // that of the daemon that finally answered. A failed call is recorded as a test failure and
  // gives 0.
  std::uint32_t pid_of(DaemonClient& client) {
    auto pid = client.call("pid", Json::object());
    EXPECT_TRUE(pid.ok());
    auto p = pid.ok() ? pid->get<std::uint32_t>() : 0;
    // 0 must stay out of the list: kill(0, SIGKILL) would hit the test's own process group.
    if (p != 0) started_.push_back(p);
    return p;
  }

  fs::path root_;
  std::vector<std::uint32_t> started_;
};

TEST_F(SpawnTest, AProgramThatDoesNotExistFailsAtOnce) {
  std::atomic<std::uint64_t> ids{0};
  auto r = client::spawn_daemon(root_, "/nonexistent/vossik-daemon", root_ / "db", ids);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().one_line(), "spawning /nonexistent/vossik-daemon: No such file or directory");
}

TEST_F(SpawnTest, TheDaemonGetsItsCommandLineAndNothingElseOfOurs) {
  ScopedEnv no_auth("VOSSIK_DAEMON_NO_AUTH", "1");
  ScopedEnv report("VOSSIK_FAKE_DAEMON_ENV_OUT", (root_ / "env.txt").c_str());
  ScopedEnv mode("VOSSIK_FAKE_DAEMON", "serve");
  // A descriptor of ours without close-on-exec must not reach the daemon.
  int leaked = ::dup(2);
  // dup takes the lowest free number and leaves close-on-exec off on the copy, so with 0 to 2 open
  // it gives at least 3. A lower number would be one of the descriptors the daemon is meant to
  // have.
  ASSERT_GE(leaked, 3);
  std::atomic<std::uint64_t> ids{0};
  ProcessLog::get().clear();
  auto connection = client::spawn_daemon(root_, kFakeDaemon, root_ / "index.db", ids);
  ::close(leaked);
  ASSERT_TRUE(connection.ok()) << connection.error().one_line();
  ASSERT_TRUE(connection->pid.has_value());
  started_.push_back(*connection->pid);
  EXPECT_EQ(ProcessLog::get().count("respawned daemon is ready"), 1u);

  const std::string env = read_text(root_ / "env.txt");
  EXPECT_EQ(env.find("VOSSIK_DAEMON_NO_AUTH"), std::string::npos);
  EXPECT_NE(env.find("env VOSSIK_FAKE_DAEMON=serve"), std::string::npos);
  EXPECT_NE(env.find("fd 0\nfd 1\nfd 2\n"), std::string::npos) << env;
  EXPECT_EQ(env.find("fd 3"), std::string::npos) << env;
  // Its own session: not in our process group, no terminal of ours.
  const std::string pid = std::to_string(*connection->pid);
  // A process whose session id equals its pid leads that session, as after setsid: pid 812 must
  // show "sid 812 pid 812".
  EXPECT_NE(env.find("sid " + pid + " pid " + pid), std::string::npos) << env;
}

TEST_F(SpawnTest, ADaemonThatNeverRegistersIsExplainedAfterTheWindow) {
  ScopedEnv mode("VOSSIK_FAKE_DAEMON", "silent");
  std::atomic<std::uint64_t> ids{0};
  client::SpawnWait wait;
  wait.window = 1s;
  auto r = client::spawn_daemon(root_, kFakeDaemon, root_ / "index.db", ids, wait);
  ASSERT_FALSE(r.ok());
  const std::string text = r.error().one_line();
  const std::string no_lockfile =
      "no live daemon lockfile at " + root_.string() + " (daemon exited and was not restarted)";
  EXPECT_EQ(text.rfind("the daemon for " + root_.string() + " did not answer within 1s after ", 0), 0u) << text;
  EXPECT_NE(text.find(" attempts. OBSERVED: NEVER-SPAWNED (no readable daemon lockfile: no lockfile present). The "
                      "daemon this call spawned (" +
                      kFakeDaemon.string() + ") still running. Last attempt said: " + no_lockfile +
                      ". The daemon's own log is at " + (root_ / ".vossik" / "daemon.log").string()),
            std::string::npos)
      << text;
  // An id is taken only for a request that is sent, and without a lockfile there was no port to
  // send a handshake to.
  EXPECT_EQ(ids.load(), 0u);
}

TEST_F(SpawnTest, ADaemonThatExitsAtOnceIsReapedAndItsExitShown) {
  ScopedEnv mode("VOSSIK_FAKE_DAEMON", "exit1");
  std::atomic<std::uint64_t> ids{0};
  client::SpawnWait wait;
  wait.window = 2s;
  auto r = client::spawn_daemon(root_, kFakeDaemon, root_ / "index.db", ids, wait);
  ASSERT_FALSE(r.ok());
  // The status reads "exit code: 1" in this text but "exit code 1" from started_daemon_exit, so
  // each form has its own check.
  EXPECT_NE(r.error().one_line().find("(" + kFakeDaemon.string() + ") exited with exit code: 1. Last attempt said"),
            std::string::npos)
      << r.error().one_line();
}

TEST_F(SpawnTest, AStartedDaemonsEndIsRecorded) {
  ScopedEnv mode("VOSSIK_FAKE_DAEMON", "exit1");
  auto pid = start_daemon(root_, kFakeDaemon, root_ / "index.db");
  ASSERT_TRUE(pid.ok()) << pid.error().one_line();
  // start_daemon does not wait for the program's end, and the exit is recorded in the background,
  // so the test polls; 60s only bounds a hang.
  const auto deadline = Clock::now() + 60s;
  while (!started_daemon_exit(*pid) && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(started_daemon_exit(*pid), "exit code 1");
  EXPECT_FALSE(started_daemon_exit(static_cast<std::uint32_t>(::getppid())).has_value());
}

TEST_F(SpawnTest, TheFinalDiagnosisReadsTheRegistration) {
  ScopedEnv mode("VOSSIK_FAKE_DAEMON", "exit1");
  client::SpawnWait wait;
  wait.window = 100ms;
  std::atomic<std::uint64_t> ids{0};
  // A registration of a process that is gone.
  write_registration(root_, gone_pid(), 1);
  auto exited = client::spawn_daemon(root_, kFakeDaemon, root_ / "index.db", ids, wait);
  EXPECT_NE(exited.error().one_line().find("OBSERVED: EXITED (the lockfile names pid "), std::string::npos)
      << exited.error().one_line();
  // A live process that is not a daemon of ours: its port is left alone.
  ScriptedServer mute([](const Json&) { return ScriptedServer::Answer{}; });
  write_registration(root_, static_cast<std::uint32_t>(::getppid()), mute.port());
  auto foreign = client::spawn_daemon(root_, kFakeDaemon, root_ / "index.db", ids, wait);
  EXPECT_NE(foreign.error().one_line().find("OBSERVED: NOT-OURS (the lockfile names pid " +
                                            std::to_string(::getppid()) + " on port " + std::to_string(mute.port()) +
                                            ", which is not this project's daemon: pid "),
            std::string::npos)
      << foreign.error().one_line();
  // No connection at all shows that the process is judged before its port is tried.
  EXPECT_EQ(mute.connections(), 0);
  // Taken for ours: a live process whose port accepts connections but never answers.
  ScriptedDaemonsTrusted trusted;
  // The registration is unchanged since the previous call; only the trust object turns NOT-OURS
  // into ALIVE-AND-BUSY.
  auto busy = client::spawn_daemon(root_, kFakeDaemon, root_ / "index.db", ids, wait);
  EXPECT_NE(busy.error().one_line().find("OBSERVED: ALIVE-AND-BUSY (pid " + std::to_string(::getppid()) +
                                         " accepted a connection on port " + std::to_string(mute.port())),
            std::string::npos)
      << busy.error().one_line();
  EXPECT_NE(busy.error().one_line().find("Last attempt said: the stats handshake did not answer within "),
            std::string::npos)
      << busy.error().one_line();
  // A live process whose port refuses.
  mute.stop();
  auto starting = client::spawn_daemon(root_, kFakeDaemon, root_ / "index.db", ids, wait);
  EXPECT_NE(starting.error().one_line().find("refused the connection: Connection refused)"), std::string::npos)
      << starting.error().one_line();
}

// Inside a tool call the respawn waits no longer than the call's budget.
TEST_F(SpawnTest, TheRespawnEndsWithTheToolCallsBudget) {
  ScopedEnv mode("VOSSIK_FAKE_DAEMON", "silent");
  DaemonClient client(SpawnSettings{root_, kFakeDaemon, root_ / "index.db"});
  ToolCallScope scope(Clock::now() + 500ms);
  auto r = client.call("m", Json::object());
  ASSERT_FALSE(r.ok());
  // Method m was never sent, so this is a failed respawn and not a time-out of m.
  EXPECT_FALSE(r.error().timed_out());
  const std::string failure = "respawning daemon for " + root_.string() +
                              " before retrying m: the tool call's daemon budget ran out while waiting for the "
                              "respawned daemon (VOSSIK_TOOL_CALL_BUDGET_SECS raises it)";
  EXPECT_EQ(r.error().one_line(), failure);
  EXPECT_EQ(scope.reconnect_failure(), failure);
}

// The first argument counts attempts from 0 and the second is the time left. The limit starts at
// 2s and doubles: attempt 3 would get 16s and is cut to 15s, and attempt 30 must not overflow on
// the way. The time left caps it (1200ms), but it does not drop below 50ms even with 30ms left.
TEST(SpawnAttempts, LimitsGrowThenStopAtFifteenSeconds) {
  EXPECT_EQ(client::attempt_limit(0, 45s), 2s);
  EXPECT_EQ(client::attempt_limit(1, 40s), 4s);
  EXPECT_EQ(client::attempt_limit(2, 40s), 8s);
  EXPECT_EQ(client::attempt_limit(3, 40s), 15s);
  EXPECT_EQ(client::attempt_limit(30, 40s), 15s);
  EXPECT_EQ(client::attempt_limit(3, 1200ms), 1200ms);
  EXPECT_EQ(client::attempt_limit(0, 30ms), 50ms);
}

// The daemon is killed between two calls: the next call finds its
// connection lost, cannot reconnect (nothing listens on the registered port
// any more), starts a new daemon and explains the old one by the exit status
// this process saw.
TEST_F(SpawnTest, ACallRespawnsAKilledDaemonAndExplainsItsEnd) {
  ScopedEnv mode("VOSSIK_FAKE_DAEMON", "serve");
  DaemonClient client(SpawnSettings{root_, kFakeDaemon, root_ / "index.db"});
  ProcessLog::get().clear();
  RestartNoticeScope notices;
  // Even the first call takes the path of a lost connection: nothing is registered to reconnect
  // to, so it starts a daemon and leaves a notice with no known previous pid.
  const std::uint32_t first = pid_of(client);
  ASSERT_NE(first, 0u);
  EXPECT_EQ(ProcessLog::get().count("daemon connection lost; attempting one reconnect"), 1u);
  EXPECT_EQ(ProcessLog::get().count("re-attach failed; respawning daemon"), 1u);
  ASSERT_EQ(notices.notices().size(), 1u);
  EXPECT_EQ(notices.notices()[0].previous_exit,
            "unknown: the previous daemon's pid was never learned by this connection");

  ASSERT_EQ(::kill(static_cast<pid_t>(first), SIGKILL), 0);
  // The client is not told of the kill; it notices on this call and, with a daemon program in its
  // settings, starts another.
  const std::uint32_t second = pid_of(client);
  ASSERT_NE(second, 0u);
  EXPECT_NE(second, first);
  ASSERT_EQ(notices.notices().size(), 2u);
  const RestartNotice& n = notices.notices()[1];
  EXPECT_EQ(n.previous_pid, first);
  EXPECT_EQ(n.pid, second);
  // SIGKILL leaves the daemon no chance to write an exit record, so the explanation must come from
  // the wait status, which this process gets because the daemon is its child.
  EXPECT_EQ(n.basis, "exit_status");
  EXPECT_EQ(n.previous_exit, "killed by signal 9 (SIGKILL)");
  EXPECT_EQ(client::child_exit_status(first).text, "killed by signal 9 (SIGKILL)");
}

}  // namespace
}  // namespace vossik::daemon::testing
