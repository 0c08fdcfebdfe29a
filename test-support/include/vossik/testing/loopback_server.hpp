// Starts the loopback HTTP test server (programs/http_test_server.cpp, at
// VOSSIK_HTTP_TEST_SERVER) for one test suite and stops it when the suite
// ends (its standard input closes).
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "vossik/platform/process.hpp"

namespace vossik::testing {

class LoopbackServer {
 public:
  LoopbackServer(const std::string& program, const std::filesystem::path& root) {
    // A proxy from the environment must not take the loopback transfers.
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    platform::SpawnOptions options;
    options.argv = {program, root.string()};
    options.stdin_mode = platform::StdioMode::kPipe;
    options.stdout_mode = platform::StdioMode::kPipe;
    auto child = platform::spawn_process(options);
    if (!child.ok()) std::abort();
    child_.emplace(std::move(child).value());
    std::string line;
    char c;
    while (::read(child_->stdout_pipe().get(), &c, 1) == 1 && c != '\n') line += c;
    port_ = std::atoi(line.c_str());
    if (port_ <= 0) std::abort();
  }
  ~LoopbackServer() {
    child_->stdin_pipe().reset();
    (void)child_->wait();
  }
  int port() const { return port_; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  std::optional<platform::Child> child_;
  int port_ = 0;
};

}  // namespace vossik::testing
