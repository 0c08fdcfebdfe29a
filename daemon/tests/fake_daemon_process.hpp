// The daemon component's stand-in program (tests/fake_daemon.cpp) run for
// a project, for the tests of programs that look for a project's daemon.
// Its path comes as VOSSIK_FAKE_DAEMON.
#pragma once

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vossik/platform/process.hpp"

namespace vossik::daemon::testing {

// A stand-in for a project's daemon that clients take for ours: a process
// of the daemon component's tests that holds `<root>/.vossik/daemon.lock`,
// listens on 127.0.0.1, registers itself owner-only and answers `stats`.
class FakeDaemon {
 public:
  // `mode` as tests/fake_daemon.cpp reads it: "serve", "full" for a daemon
  // at its connection limit, "answer" and "mute" for the answers of other
  // methods; `env` adds to its environment (the answer, where requests go).
  explicit FakeDaemon(const std::filesystem::path& root, const std::string& mode = "serve",
                      std::vector<std::string> env = {})
      : registration_(root / ".vossik" / "daemon.toml") {
    std::filesystem::create_directories(root / ".vossik");
    std::error_code ec;
    std::filesystem::remove(registration_, ec);
    platform::SpawnOptions o;
    o.argv = {VOSSIK_FAKE_DAEMON, "--root", root.string(), "--db", (root / ".vossik" / "index.db").string()};
    env.push_back("VOSSIK_FAKE_DAEMON=" + mode);
    o.env = std::move(env);
    o.stdin_mode = o.stdout_mode = o.stderr_mode = platform::StdioMode::kNull;
    auto child = platform::spawn_process(o);
    if (!child.ok()) std::abort();
    child_.emplace(std::move(child).value());
    for (int i = 0; i < 2000 && port_ == 0; ++i) {
      std::ifstream in(registration_);
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const auto at = text.find("\nport = ");
      if (at != std::string::npos && text.find("\nroot = ") != std::string::npos)
        port_ = static_cast<std::uint16_t>(std::stoi(text.substr(at + 8)));
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (port_ == 0) std::abort();
  }
  ~FakeDaemon() { stop(); }
  FakeDaemon(const FakeDaemon&) = delete;
  FakeDaemon& operator=(const FakeDaemon&) = delete;
  std::uint32_t pid() const { return static_cast<std::uint32_t>(child_->pid()); }
  std::uint16_t port() const { return port_; }
  // Ends it as a crash would: its registration stays behind.
  void stop() {
    if (!child_ || child_->exit_status()) return;
    (void)child_->signal(SIGKILL);
    (void)child_->wait();
  }

 private:
  std::filesystem::path registration_;
  std::optional<platform::Child> child_;
  std::uint16_t port_ = 0;
};

}  // namespace vossik::daemon::testing
