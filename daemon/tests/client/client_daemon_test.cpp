// The daemon client against the real `vossik-daemon`: a call that starts
// the daemon, a daemon killed between two calls (ours, then another
// process's; its port taken by another listener), and a daemon that ended
// on a signal and left its exit record.
#include <gtest/gtest.h>
#include <signal.h>

#include "client/child_exits_internal.hpp"
#include "client/daemon_client_internal.hpp"
#include "client_test_support.hpp"
#include "status/status_readers_internal.hpp"
#include "daemon_process_test_support.hpp"

namespace vossik::daemon::testing {
namespace {

using namespace std::chrono_literals;

class RealDaemon : public ::testing::Test {
 protected:
  ~RealDaemon() override {
    // The daemons our calls started run in their own sessions: end them.
    for (std::uint32_t pid : started_) {
      if (platform::is_valid_pid(pid)) ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
  }
  static SpawnSettings settings_of(const DaemonProject& project) {
    return {project.root(), fs::path(VOSSIK_DAEMON_PROGRAM), project.state("index.db")};
  }
  SpawnSettings settings() const { return settings_of(project_); }
  std::uint32_t registered_pid() { return registered_pid_of(project_); }
  std::uint32_t registered_pid_of(const DaemonProject& project) {
    auto r = load_lockfile(project.root());
    std::uint32_t pid = r.ok() && *r ? (*r)->pid : 0;
    if (pid != 0) started_.push_back(pid);
    return pid;
  }
  // Kills `pid` and waits until it is gone (or a zombie).
  static void kill_and_wait(std::uint32_t pid) {
    ASSERT_TRUE(platform::is_valid_pid(pid));
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    ASSERT_TRUE(eventually([&] { return platform::probe_process(pid) != platform::ProcessState::kAlive; }));
  }

  DaemonProject project_;
  std::vector<std::uint32_t> started_;
};

TEST_F(RealDaemon, ACallStartsTheDaemonAndRespawnsItAfterSigkill) {
  DaemonClient client(settings());
  ProcessLog::get().clear();
  RestartNoticeScope notices;
  auto stats = client.call("stats", Json::object());
  ASSERT_TRUE(stats.ok()) << stats.error().one_line();
  EXPECT_EQ(stats->value("root", ""), project_.root().string());
  EXPECT_EQ(ProcessLog::get().count("respawned daemon is ready"), 1u);
  const std::uint32_t first = registered_pid();
  ASSERT_NE(first, 0u);

  // Its registration stays behind, and another program listens on the port
  // it records (the daemon's own port stays bound for a while after it
  // died, so the registration is made to name the other's): the reconnect
  // sends it nothing and starts a daemon of its own.
  kill_and_wait(first);
  PortSquatter squatter;
  write_registration(project_.root(), first, squatter.port(), registration_of(project_).token);
  auto again = client.call("health", Json::object());
  ASSERT_TRUE(again.ok()) << again.error().one_line();
  EXPECT_EQ(ProcessLog::get().count("daemon connection lost; attempting one reconnect"), 2u);
  EXPECT_EQ(ProcessLog::get().count("the daemon was replaced during this call"), 2u);
  ASSERT_EQ(notices.notices().size(), 2u);
  const RestartNotice& n = notices.notices()[1];
  EXPECT_EQ(n.previous_pid, first);
  EXPECT_EQ(n.basis, "exit_status");
  EXPECT_EQ(n.previous_exit, "killed by signal 9 (SIGKILL)");
  const std::uint32_t second = registered_pid();
  EXPECT_EQ(n.pid, second);
  EXPECT_NE(second, first);
  EXPECT_EQ(squatter.connections(), 0);
}

// A daemon this process did not start: killed, it leaves nothing to read;
// ended by a signal it handles, it leaves its exit record.
TEST_F(RealDaemon, ADaemonOfAnotherProcessIsExplainedByWhatItLeft) {
  struct Case {
    int signo;
    std::string basis;
    std::string explanation_part;
  };
  const Case cases[] = {
      {SIGKILL, "unobserved", "unknown: it left no exit record"},
      {SIGTERM, "exit_record", "<the record's cause>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.basis);
    DaemonProject project;
    std::uint32_t previous = 0;
    std::unique_ptr<DaemonClient> client;
    {
      DaemonProcess other({"--root", project.root().string()});
      if (other.wait_ready().empty()) {
        ExitOutcome gone = other.wait_exit();
        FAIL() << "the daemon did not start: " << gone.err << gone.out;
      }
      previous = static_cast<std::uint32_t>(other.pid());
      auto connected = DaemonClient::connect(settings_of(project));
      ASSERT_TRUE(connected.ok()) << connected.error().one_line();
      client = std::move(connected).value();
      ASSERT_TRUE(client->call("health", Json::object()).ok());
      other.signal(c.signo);
      (void)other.wait_exit();
    }
    std::string explanation_part = c.explanation_part;
    if (c.basis == "exit_record") {
      auto record = status::parse_exit_record(slurp(project.state("daemon.exit")));
      ASSERT_TRUE(record.ok());
      EXPECT_EQ(record->pid, previous);
      explanation_part = record->cause;
    }
    RestartNoticeScope notices;
    auto r = client->call("health", Json::object());
    ASSERT_TRUE(r.ok()) << r.error().one_line();
    registered_pid_of(project);
    ASSERT_EQ(notices.notices().size(), 1u);
    EXPECT_EQ(notices.notices()[0].previous_pid, previous);
    EXPECT_EQ(notices.notices()[0].basis, c.basis);
    EXPECT_NE(notices.notices()[0].previous_exit.find(explanation_part), std::string::npos)
        << notices.notices()[0].previous_exit;
    for (auto pid : started_) ::kill(static_cast<pid_t>(pid), SIGKILL);
    for (auto pid : started_) {
      ASSERT_TRUE(eventually([&] { return platform::probe_process(pid) != platform::ProcessState::kAlive; }));
    }
    started_.clear();
  }
}

TEST_F(RealDaemon, ConnectRefusesTheDaemonOfAnotherRoot) {
  DaemonProcess other({"--root", project_.root().string()});
  ASSERT_FALSE(other.wait_ready().empty());
  auto reg = load_lockfile(project_.root());
  ASSERT_TRUE(reg.ok() && *reg);
  const fs::path elsewhere = project_.base() / "elsewhere";
  write_registration(elsewhere, (*reg)->pid, (*reg)->port, (*reg)->token);
  auto wrong = DaemonClient::connect({elsewhere, std::nullopt, elsewhere / "db"});
  // It does not hold that root's lock: refused before anything is sent.
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().one_line(), "the daemon registration at " + (elsewhere / ".vossik" / "daemon.toml").string() +
                                          " (pid " + std::to_string((*reg)->pid) + ", port " +
                                          std::to_string((*reg)->port) +
                                          ") is stale or not this project's daemon: pid " +
                                          std::to_string((*reg)->pid) + " does not hold " +
                                          (elsewhere / ".vossik" / "daemon.lock").string() +
                                          "; nothing was sent to port " + std::to_string((*reg)->port));
}


// 64 idle connections of another client fill the daemon's cap, and a
// newcomer takes the slot of this client's connection, idle longest: its
// next call opens a new one without a word, on the same daemon.
TEST_F(RealDaemon, AConnectionTheDaemonClosedWhileIdleIsOpenedAgainQuietly) {
  DaemonProcess daemon({"--root", project_.root().string()});
  ASSERT_FALSE(daemon.wait_ready().empty());
  auto reg = load_lockfile(project_.root());
  ASSERT_TRUE(reg.ok() && *reg);
  auto client = DaemonClient::connect(settings());
  ASSERT_TRUE(client.ok()) << client.error().one_line();
  ASSERT_TRUE((*client)->call("stats", Json::object()).ok());
  std::vector<FrameSocket> others;
  for (int i = 0; i < 64; ++i) {
    auto s = FrameSocket::connect((*reg)->port, soon(20s));
    ASSERT_TRUE(s.ok());
    auto r = s->call(rpc::RpcRequest{1, "capabilities", Json::object(), (*reg)->token}, soon(20s));
    ASSERT_TRUE(r.ok() && r->result) << i;
    others.push_back(std::move(s).value());
  }
  ProcessLog::get().clear();
  RestartNoticeScope notices;
  auto again = (*client)->call("health", Json::object());
  ASSERT_TRUE(again.ok()) << again.error().one_line();
  EXPECT_EQ(ProcessLog::get().count("daemon connection lost"), 0u) << ProcessLog::get().text();
  EXPECT_EQ(ProcessLog::get().count("reconnected to daemon"), 0u);
  EXPECT_TRUE(notices.notices().empty());
  // The newcomer that took this client's slot in turn lost its own to it.
  EXPECT_TRUE(others.front().peer_closed(soon(5s)));
}

}  // namespace
}  // namespace vossik::daemon::testing
