// `index` and `watch` on a project a real `vossik-daemon` serves.
#include <poll.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>

#include "cli_test_support.hpp"
#include "vossik/daemon/client.hpp"

namespace vossik::cli::testing {
namespace {

// Starts the daemon and waits (generously) for its ready line.
std::optional<platform::Child> start_daemon(const fs::path& root, std::string& ready) {
  platform::SpawnOptions o;
  o.argv = {std::string(VOSSIK_BINARY_DIR) + "/bin/vossik-daemon", "--root", root.string()};
  o.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "VOSSIK_LOG=warn"};
  o.stdin_mode = platform::StdioMode::kNull;
  o.stdout_mode = platform::StdioMode::kPipe;
  o.stderr_mode = platform::StdioMode::kNull;
  auto child = platform::spawn_process(o);
  if (!child.ok()) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  char c;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{child->stdout_pipe().get(), POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    if (::read(child->stdout_pipe().get(), &c, 1) != 1) break;
    if (c == '\n') break;
    ready += c;
  }
  return std::move(child).value();
}

TEST(LiveDaemon, IndexDefersAndWatchRefuses) {
  TempDir tmp;
  const fs::path root = tmp.path() / "proj";
  write_file(root / "a.py", "def a():\n    return 1\n");
  std::string ready;
  auto daemon_process = start_daemon(root, ready);
  ASSERT_TRUE(daemon_process);
  ASSERT_EQ(ready.rfind("vossik-daemon ready: pid=", 0), 0u) << ready;
  auto reg = daemon::read_registration(fs::canonical(root));
  ASSERT_TRUE(reg.ok() && reg->kind == daemon::RegistrationRead::Kind::Present);
  const std::string pid_port = "pid " + std::to_string(reg->registration.pid) + ", port " +
                               std::to_string(reg->registration.port);

  RunResult index = run_vossik({"index", "--root", root.string()}, tmp.path(), tmp.path());
  EXPECT_EQ(index.status, 0) << index.err;
  EXPECT_EQ(index.out.rfind("a vossik daemon is already serving this project (" + pid_port + ")", 0), 0u) << index.out;

  RunResult watch = run_vossik({"watch", "--root", root.string()}, tmp.path(), tmp.path());
  EXPECT_EQ(watch.status, 1);
  EXPECT_NE(watch.err.find("a vossik daemon is already serving this project (" + pid_port + ")"), std::string::npos)
      << watch.err;

  (void)daemon_process->signal(SIGTERM);
  auto st = daemon_process->wait_for(std::chrono::seconds(120));
  ASSERT_TRUE(st.ok() && st->has_value());
  EXPECT_TRUE((*st)->success());
}

// `vossik query` through the real `vossik-mcp` beside it, which reaches the
// running daemon: the one-shot server ends when its input closes, so the
// daemon's log gains no termination record and no process stays behind.
TEST(LiveDaemon, QueryGoesThroughTheServerAndLeavesNothingBehind) {
  TempDir tmp;
  const fs::path root = tmp.path() / "proj";
  write_file(root / "a.py", "def a():\n    return 1\n");
  platform::SpawnOptions git;
  git.argv = {"git", "init", "-q", root.string()};
  git.search_path = true;
  auto init = platform::spawn_process(git);
  ASSERT_TRUE(init.ok());
  ASSERT_TRUE(init->wait().ok());
  std::string ready;
  auto daemon_process = start_daemon(root, ready);
  ASSERT_TRUE(daemon_process);
  ASSERT_EQ(ready.rfind("vossik-daemon ready: pid=", 0), 0u) << ready;

  RunResult list = run_vossik({"--root", root.string(), "query", "--list"}, tmp.path(), tmp.path());
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.err, "");  // the server is beside the program, the daemon is this build
  EXPECT_EQ(std::count(list.out.begin(), list.out.end(), '\n'), 23);

  RunResult call = run_vossik({"--root", root.string(), "query", "changed_symbols", "{}"}, tmp.path(), tmp.path());
  EXPECT_TRUE(call.status == 0 || call.status == 1) << call.status << " " << call.err;
  EXPECT_EQ(std::count(call.out.begin(), call.out.end(), '\n'), 1) << call.out;

  const std::string log = read_file(fs::canonical(root) / ".vossik" / "daemon.log");
  EXPECT_EQ(log.find("received a termination signal"), std::string::npos) << log;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string cmdline = read_file(entry.path() / "cmdline");
    if (cmdline.find("vossik-mcp") != std::string::npos && cmdline.find(root.string()) != std::string::npos)
      ADD_FAILURE() << "left behind: " << entry.path();
  }

  (void)daemon_process->signal(SIGTERM);
  auto st = daemon_process->wait_for(std::chrono::seconds(120));
  ASSERT_TRUE(st.ok() && st->has_value());
}

}  // namespace
}  // namespace vossik::cli::testing
