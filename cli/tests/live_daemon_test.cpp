// `index` and `watch` on a project a real `vossik-daemon` serves.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli_test_support.hpp"
#include "vossik/daemon/client.hpp"
#include "vossik/platform/gcc12_string_warnings.hpp"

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

// A local process without the token keeps re-opening connections to the
// daemon, each held until the daemon closes it (loopback, bounded in time
// and count).
class ReconnectingAttack {
 public:
  ReconnectingAttack(std::uint16_t port, std::size_t width) : port_(port), width_(width) {
    thread_ = std::thread([this] { run(); });
  }
  ~ReconnectingAttack() {
    stopping_ = true;
    thread_.join();
    for (int fd : held_)
      if (fd >= 0) ::close(fd);
  }

 private:
  int open_one() {
    if (opened_ >= 20'000) return -1;
    ++opened_;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  void run() {
    held_.assign(width_, -1);
    while (!stopping_) {
      std::vector<pollfd> fds;
      for (int& fd : held_) {
        if (fd < 0) fd = open_one();
        fds.push_back(pollfd{fd, POLLIN, 0});
      }
      ::poll(fds.data(), fds.size(), 20);
      for (std::size_t i = 0; i < held_.size(); ++i) {
        if (held_[i] >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
          ::close(held_[i]);  // the daemon let it go: open another
          held_[i] = -1;
        }
      }
    }
  }

  std::uint16_t port_;
  std::size_t width_;
  std::size_t opened_ = 0;
  std::vector<int> held_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// `vossik query` (through the MCP server's attach) while the daemon's slots
// are under attack, its registration dated long ago so that a takeover would
// be allowed to evict: nothing kills the daemon or starts another, and once
// the attack stops the query answers.
TEST(LiveDaemon, QueriesDuringASlotAttackNeitherKillNorReplaceTheDaemon) {
  TempDir tmp;
  const fs::path root = tmp.path() / "proj";
  write_file(root / "a.py", "def alpha():\n    return 1\n");
  std::string ready;
  auto daemon_process = start_daemon(root, ready);
  ASSERT_TRUE(daemon_process);
  ASSERT_EQ(ready.rfind("vossik-daemon ready: pid=", 0), 0u) << ready;
  const fs::path state = fs::canonical(root) / ".vossik";
  auto reg = daemon::read_registration(fs::canonical(root));
  ASSERT_TRUE(reg.ok() && reg->kind == daemon::RegistrationRead::Kind::Present);
  const std::uint32_t pid = reg->registration.pid;
  {
    // Registered two minutes ago, as a daemon that has served a while.
    std::string toml = read_file(state / "daemon.toml");
    const auto at = toml.find("started_at_unix_s = ");
    ASSERT_NE(at, std::string::npos) << toml;
    const auto end = toml.find('\n', at);
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    toml.replace(at, end - at, "started_at_unix_s = " + std::to_string(now - 120));
    write_file(state / "daemon.toml.tmp", toml);
    fs::permissions(state / "daemon.toml.tmp", fs::perms(0600));
    fs::rename(state / "daemon.toml.tmp", state / "daemon.toml");
  }
  const std::vector<std::string> query = {"--root", root.string(), "query", "search_symbols", R"({"query":"alpha"})"};
  {
    ReconnectingAttack attack(reg->registration.port, 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (int i = 0; i < 3; ++i) {
      RunResult during = run_vossik(query, tmp.path(), tmp.path());
      EXPECT_TRUE(during.status == 0 || during.status == 1) << during.status << " " << during.err;
    }
  }
  RunResult after = run_vossik(query, tmp.path(), tmp.path());
  EXPECT_EQ(after.status, 0) << after.err;
  EXPECT_NE(after.out.find("alpha"), std::string::npos) << after.out;

  EXPECT_EQ(::kill(static_cast<pid_t>(pid), 0), 0);
  auto now_reg = daemon::read_registration(fs::canonical(root));
  ASSERT_TRUE(now_reg.ok() && now_reg->kind == daemon::RegistrationRead::Kind::Present);
  EXPECT_EQ(now_reg->registration.pid, pid);
  const std::string log = read_file(state / "daemon.log");
  EXPECT_EQ(log.find("appears wedged"), std::string::npos) << log;
  // A query the attack kept from its daemon may start another (a loaded
  // machine slows the handshake past the client's wait), which must then
  // find the holder alive and step aside, never evict it.
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("not starting: another daemon owns this root") == std::string::npos) continue;
    EXPECT_TRUE(line.find("healthy daemon already running") != std::string::npos ||
                line.find("not evicting") != std::string::npos)
        << line;
  }

  (void)daemon_process->signal(SIGTERM);
  auto st = daemon_process->wait_for(std::chrono::seconds(120));
  ASSERT_TRUE(st.ok() && st->has_value());
}

// The index files a process holds open after they were deleted, by reading
// its descriptor list.
std::vector<std::string> deleted_files_held(pid_t pid, const fs::path& dir) {
  std::vector<std::string> held;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code read_ec;
    const std::string target = fs::read_symlink(entry.path(), read_ec).string();
    if (target.rfind(dir.string() + "/", 0) == 0 && target.ends_with(" (deleted)")) held.push_back(target);
  }
  return held;
}

// Other programs open the index while the daemon serves: the doctor, the
// sqlite3 shell and Python's sqlite3 module, each closing its connection as
// the last one it knows of. None may take the daemon's locks away: the log
// and its shared memory stay where every reader finds them, and what the
// daemon commits next reaches the file the others read.
TEST(LiveDaemon, OtherReadersOfTheIndexLeaveTheServingDaemonsLogInPlace) {
  TempDir tmp;
  const fs::path root = tmp.path() / "proj";
  write_file(root / "a.py", "def alpha():\n    return 1\n");
  std::string ready;
  auto daemon_process = start_daemon(root, ready);
  ASSERT_TRUE(daemon_process);
  ASSERT_EQ(ready.rfind("vossik-daemon ready: pid=", 0), 0u) << ready;
  const fs::path state = fs::canonical(root) / ".vossik";
  const std::string db = (state / "index.db").string();
  auto shell = [&](const std::string& sql) {
    platform::SpawnOptions o;
    o.argv = {"/usr/bin/sqlite3", db, sql};
    return run_captured(std::move(o));
  };
  auto symbols_named = [&](const std::string& name) {
    return shell("SELECT COUNT(*) FROM symbols WHERE name = '" + name + "'").out;
  };
  auto eventually = [](const auto& pred) {
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(50)))
      if (pred()) return true;
    return pred();
  };
  ASSERT_TRUE(eventually([&] { return symbols_named("alpha") == "1\n"; }));

  RunResult doctor = run_vossik({"doctor", "--root", root.string()}, tmp.path(), tmp.path());
  EXPECT_NE(doctor.out.find("1 files, 1 symbols"), std::string::npos) << doctor.out;
  EXPECT_EQ(shell("SELECT COUNT(*) FROM files").out, "1\n");
  platform::SpawnOptions python;
  python.argv = {"/usr/bin/python3", "-c",
                 "import sqlite3, sys\n"
                 "c = sqlite3.connect(sys.argv[1])\n"
                 "print(c.execute('SELECT COUNT(*) FROM symbols').fetchone()[0])\n"
                 "c.close()\n",
                 db};
  RunResult py = run_captured(std::move(python));
  EXPECT_EQ(py.out, "1\n") << py.err;

  EXPECT_TRUE(fs::exists(db + "-wal"));
  EXPECT_TRUE(fs::exists(db + "-shm"));
  EXPECT_EQ(deleted_files_held(daemon_process->pid(), state), std::vector<std::string>{});
  write_file(root / "b.py", "def fresh():\n    return 2\n");
  EXPECT_TRUE(eventually([&] { return symbols_named("fresh") == "1\n"; }));

  (void)daemon_process->signal(SIGTERM);
  auto st = daemon_process->wait_for(std::chrono::seconds(120));
  ASSERT_TRUE(st.ok() && st->has_value());
  const std::string log = read_file(state / "daemon.log");
  EXPECT_EQ(log.find("I/O error"), std::string::npos) << log;
}

}  // namespace
}  // namespace vossik::cli::testing
