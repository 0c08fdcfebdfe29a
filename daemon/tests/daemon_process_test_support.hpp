// Spawning the real `vossik-daemon` on a scratch project: its ready line,
// its exit, and the files it leaves in `.vossik/`.
#pragma once

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server_test_support.hpp"
#include "vossik/daemon/client.hpp"
#include "vossik/platform/process.hpp"

namespace vossik::daemon::testing {

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Waits (generously; the suite runs on a loaded machine) until `pred` holds.
template <class F>
bool eventually(F pred, std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return pred();
}

// Reads what `fd` has until EOF or `deadline`; stops early once `until` is
// in the text (when given).
inline std::string read_pipe(int fd, Clock::time_point deadline, std::string_view until = {}) {
  std::string out;
  char buf[4096];
  while (Clock::now() < deadline) {
    if (!until.empty() && out.find(until) != std::string::npos) break;
    pollfd p{fd, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    int n = ::poll(&p, 1, static_cast<int>(std::max<long long>(left, 1)));
    if (n <= 0) continue;
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r <= 0) break;
    out.append(buf, static_cast<std::size_t>(r));
  }
  return out;
}

struct ExitOutcome {
  platform::ExitStatus status;
  std::string out;
  std::string err;
};

class DaemonProcess {
 public:
  // Starts the daemon; `args` follow the program name.
  DaemonProcess(std::vector<std::string> args, std::vector<std::string> env_extra = {}) {
    platform::SpawnOptions o;
    o.argv.push_back(VOSSIK_DAEMON_PROGRAM);
    for (auto& a : args) o.argv.push_back(a);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string kv(*e);
      if (kv.rfind("VOSSIK_", 0) == 0) continue;
      env.push_back(kv);
    }
    env.push_back("VOSSIK_LOG=info");
    for (auto& kv : env_extra) env.push_back(kv);
    o.env = env;
    o.stdin_mode = platform::StdioMode::kNull;
    o.stdout_mode = platform::StdioMode::kPipe;
    o.stderr_mode = platform::StdioMode::kPipe;
    auto c = platform::spawn_process(o);
    if (!c.ok()) throw std::runtime_error(c.error().one_line());
    child_.emplace(std::move(c).value());
  }
  ~DaemonProcess() {
    if (child_ && !child_->exit_status()) {
      (void)child_->signal(SIGKILL);
      (void)child_->wait();
    }
  }

  pid_t pid() const { return child_->pid(); }

  // The ready line, or "" when none came; the standard error is drained
  // meanwhile so the daemon never blocks on it.
  std::string wait_ready(std::chrono::seconds limit = std::chrono::seconds(90)) {
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      drain_stderr();
      out_ += read_pipe(child_->stdout_pipe().get(), std::min(deadline, Clock::now() + std::chrono::milliseconds(200)), "\n");
      auto nl = out_.find('\n');
      if (nl != std::string::npos) return out_.substr(0, nl);
      auto st = child_->try_wait();
      if (st.ok() && *st) return "";
    }
    return "";
  }

  void signal(int signo) { (void)child_->signal(signo); }

  // Waits for the exit and collects the rest of both outputs.
  ExitOutcome wait_exit(std::chrono::seconds limit = std::chrono::seconds(180)) {
    auto deadline = Clock::now() + limit;
    ExitOutcome out;
    while (Clock::now() < deadline) {
      drain_stderr();
      out_ += read_pipe(child_->stdout_pipe().get(), Clock::now() + std::chrono::milliseconds(50));
      auto st = child_->try_wait();
      if (st.ok() && *st) {
        out.status = **st;
        break;
      }
    }
    if (!child_->exit_status()) {
      (void)child_->signal(SIGKILL);
      auto st = child_->wait();
      if (st.ok()) out.status = *st;
    }
    out_ += read_pipe(child_->stdout_pipe().get(), Clock::now() + std::chrono::seconds(2));
    drain_stderr(std::chrono::seconds(2));
    out.out = out_;
    out.err = err_;
    return out;
  }

 private:
  void drain_stderr(std::chrono::milliseconds limit = std::chrono::milliseconds(0)) {
    err_ += read_pipe(child_->stderr_pipe().get(), Clock::now() + std::max(limit, std::chrono::milliseconds(1)));
  }

  std::optional<platform::Child> child_;
  std::string out_;
  std::string err_;
};

// A project with one Python file, in a scratch directory.
class DaemonProject {
 public:
  DaemonProject() : base_(make_scratch_dir("e2e")), root_(base_ / "proj") {
    fs::create_directories(root_);
    write_file(root_ / "app.py", "def greet():\n    return 1\n");
  }
  ~DaemonProject() {
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  const fs::path& root() const { return root_; }
  const fs::path& base() const { return base_; }
  fs::path state(std::string_view name) const { return root_ / ".vossik" / name; }

 private:
  fs::path base_;
  fs::path root_;
};

// The registration the daemon of `p` published.
inline Registration registration_of(const DaemonProject& p) {
  auto r = parse_registration(slurp(p.state("daemon.toml")));
  if (!r.ok()) throw std::runtime_error(r.error().one_line());
  return *r;
}

}  // namespace vossik::daemon::testing
