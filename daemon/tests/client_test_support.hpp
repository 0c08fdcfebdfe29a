// Fixtures of the daemon client tests: registrations written as a daemon
// writes them, a scripted frame server for answers no real daemon gives
// (trusted as the daemon while a ScriptedDaemonsTrusted lives), and pids of
// processes that are gone.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/own_daemon_internal.hpp"
#include "server_test_support.hpp"
#include "vossik/platform/process.hpp"
#include "vossik/testing/frames.hpp"
#include "vossik/testing/port_squatter.hpp"
#include "vossik/testing/scoped_env.hpp"

namespace vossik::daemon::testing {

inline void write_registration(const fs::path& root, std::uint32_t pid, std::uint16_t port,
                               std::optional<std::string> token = std::string(kToken),
                               std::optional<std::string> recorded_root = std::nullopt) {
  std::string text = "pid = " + std::to_string(pid) + "\nport = " + std::to_string(port) +
                     "\nversion = \"0.0.0\"\nstarted_at_unix_s = 1\n";
  if (token) text += "token = \"" + *token + "\"\n";
  if (recorded_root) text += "root = \"" + *recorded_root + "\"\n";
  write_file(root / ".vossik" / "daemon.toml", text);
  ::chmod((root / ".vossik" / "daemon.toml").c_str(), 0600);
}

// Scripted servers play the daemon: while this lives, the process a
// registration names is taken for our own daemon without the kernel's
// proof (which own_daemon_test.cpp tests against real processes).
class ScriptedDaemonsTrusted : public ScopedDaemonProof {
 public:
  ScriptedDaemonsTrusted()
      : ScopedDaemonProof([](const fs::path&, const Registration&) { return IdentityAnswer{DaemonAnswer::Yes, {}}; }) {}
};

using vossik::testing::PortSquatter;

// The pid of a process that has ended and was reaped (not our child any more).
inline std::uint32_t gone_pid() {
  platform::SpawnOptions o;
  o.argv = {"/bin/true"};
  auto child = platform::spawn_process(o);
  if (!child.ok()) std::abort();
  (void)child->wait();
  return static_cast<std::uint32_t>(child->pid());
}

// A frame server on 127.0.0.1 whose answer to each request is the
// handler's: a response body, or nothing (the server then closes the
// connection when `close` is set, else keeps silent).
class ScriptedServer {
 public:
  struct Answer {
    std::optional<std::string> body = std::nullopt;
    bool close = false;
    std::optional<std::string> raw = std::nullopt;  // bytes sent as they are (no header added), then the connection closes
  };
  using Handler = std::function<Answer(const Json& request)>;

  explicit ScriptedServer(Handler handler) : handler_(std::move(handler)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 16) != 0)
      std::abort();
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~ScriptedServer() { stop(); }

  // Stops accepting and closes every connection.
  void stop() {
    if (stopped_.exchange(true)) return;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
    std::lock_guard lock(mutex_);
    for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : workers_) t.join();
    for (int fd : connections_) ::close(fd);
  }

  std::uint16_t port() const { return port_; }
  int connections() const { return accepted_.load(); }

 private:
  void run() {
    for (;;) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      ++accepted_;
      std::lock_guard lock(mutex_);
      connections_.push_back(fd);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    for (;;) {
      const auto body = vossik::testing::read_frame(fd);
      if (!body) return;
      Answer answer = handler_(Json::parse(*body));
      if (answer.raw) {
        (void)::send(fd, answer.raw->data(), answer.raw->size(), MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_RDWR);
        return;
      }
      if (answer.body) {
        auto header = rpc::frame_header(static_cast<std::uint32_t>(answer.body->size()));
        std::string out(reinterpret_cast<const char*>(header.data()), 4);
        out += *answer.body;
        (void)::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
      } else if (answer.close) {
        ::shutdown(fd, SHUT_RDWR);
        return;
      }
    }
  }

  Handler handler_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopped_{false};
  std::atomic<int> accepted_{0};
  std::mutex mutex_;
  std::vector<int> connections_;
  std::vector<std::thread> workers_;
};

// The `stats` answer of a daemon serving `root`, then `answer` for everything else.
inline ScriptedServer::Handler stats_then(const fs::path& root, std::function<ScriptedServer::Answer(const Json&)> answer) {
  return [root, answer](const Json& request) -> ScriptedServer::Answer {
    if (request.value("method", "") == "stats") {
      Json r = {{"id", request["id"]},
                {"result",
                 {{"files", 0}, {"symbols", 0}, {"refs", 0}, {"imports", 0}, {"parse_errors", 0},
                  {"by_lang", Json::array()}, {"root", root.string()}}}};
      return {r.dump()};
    }
    return answer(request);
  };
}

using vossik::testing::ScopedEnv;

}  // namespace vossik::daemon::testing
