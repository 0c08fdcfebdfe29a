// The real `vossik-daemon` run as a child of the test: its ready line, its
// exit, and both its outputs.
#pragma once

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "vossik/platform/process.hpp"

namespace vossik::testing {

// The daemon program of this build.
inline std::filesystem::path daemon_program() { return std::filesystem::path(VOSSIK_BINARY_DIR) / "bin" / "vossik-daemon"; }

// Reads what `fd` has until EOF or `deadline`; stops early once `until` is
// in the text (when given).
inline std::string read_pipe(int fd, std::chrono::steady_clock::time_point deadline, std::string_view until = {}) {
  using Clock = std::chrono::steady_clock;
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
  using Clock = std::chrono::steady_clock;

 public:
  // Starts the daemon; `args` follow the program name. It gets this
  // process's environment without its VOSSIK_ variables, `env_extra`, and
  // VOSSIK_LOG=info unless `env_extra` sets VOSSIK_LOG.
  DaemonProcess(std::vector<std::string> args, std::vector<std::string> env_extra = {},
                const std::filesystem::path& program = daemon_program()) {
    platform::SpawnOptions o;
    o.argv.push_back(program.string());
    for (auto& a : args) o.argv.push_back(a);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string kv(*e);
      if (kv.rfind("VOSSIK_", 0) == 0) continue;
      env.push_back(kv);
    }
    if (std::none_of(env_extra.begin(), env_extra.end(),
                     [](const std::string& kv) { return kv.rfind("VOSSIK_LOG=", 0) == 0; }))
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
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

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

}  // namespace vossik::testing
