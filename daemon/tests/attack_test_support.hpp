// A hostile local process without the token, bounded in connections and
// time (loopback only), and an honest client calling beside it.
#pragma once

#include <poll.h>
#include <sys/resource.h>

#include <atomic>
#include <mutex>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/frame_socket_internal.hpp"

namespace vossik::daemon::testing {

enum class AttackKind {
  Reconnect,  // holds connections that send nothing, opening a new one as soon as one is closed
  Trickle,    // sends one byte a second on each connection
};

// Holds `width` connections to `port` on a thread of its own, replacing each
// one the daemon closes, until stopped or `max_connections` were opened.
class Attack {
 public:
  Attack(std::uint16_t port, AttackKind kind, std::size_t width, std::size_t max_connections)
      : port_(port), kind_(kind), width_(width), max_(max_connections) {
    raise_descriptor_limit();
    thread_ = std::thread([this] { run(); });
  }
  ~Attack() { stop(); }
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::size_t opened() const { return opened_; }

 private:
  static void raise_descriptor_limit() {
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
      r.rlim_cur = r.rlim_max;
      (void)::setrlimit(RLIMIT_NOFILE, &r);
    }
  }

  std::optional<FrameSocket> open_one() {
    if (opened_ >= max_) return std::nullopt;
    auto s = FrameSocket::connect(port_, FrameSocket::Clock::now() + std::chrono::seconds(2));
    if (!s.ok()) return std::nullopt;
    ++opened_;
    return std::move(s).value();
  }

  void run() {
    struct Held {
      std::optional<FrameSocket> socket;
      std::size_t sent = 0;
    };
    // A header announcing a body of 100 bytes, then the body.
    static const std::string kSlowFrame = std::string("\0\0\0\x64", 4) + std::string(100, ' ');
    std::vector<Held> held(width_);
    auto next_byte = FrameSocket::Clock::now();
    while (!stopping_) {
      std::vector<pollfd> fds;
      for (auto& h : held) {
        if (!h.socket) h = Held{open_one(), 0};
        fds.push_back(pollfd{h.socket ? h.socket->fd() : -1, POLLIN, 0});
      }
      ::poll(fds.data(), fds.size(), 20);
      for (std::size_t i = 0; i < held.size(); ++i) {
        if (held[i].socket && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) held[i].socket.reset();  // closed: again
      }
      if (kind_ == AttackKind::Trickle && FrameSocket::Clock::now() >= next_byte) {
        next_byte += std::chrono::seconds(1);
        for (auto& h : held) {
          if (!h.socket || h.sent >= kSlowFrame.size()) continue;
          if (!h.socket->send_bytes(kSlowFrame.substr(h.sent++, 1), FrameSocket::Clock::now() + std::chrono::milliseconds(10)).ok())
            h.socket.reset();
        }
      }
    }
  }

  const std::uint16_t port_;
  const AttackKind kind_;
  const std::size_t width_;
  const std::size_t max_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> opened_{0};
  std::thread thread_;
};

// Calls `method` with the token on a fresh connection every `pause` until
// stopped, counting what came back. A connection lost before the reply is
// tried once more on a new one, as the daemon's own client does: during a
// slot attack the daemon may close a connection whose request had not yet
// arrived, to make room for a newcomer.
class HonestCaller {
 public:
  HonestCaller(std::uint16_t port, std::string token, std::string method = "stats",
               std::chrono::milliseconds pause = std::chrono::milliseconds(50))
      : port_(port), token_(std::move(token)), method_(std::move(method)), pause_(pause) {
    thread_ = std::thread([this] { run(); });
  }
  ~HonestCaller() { stop(); }
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::size_t answered() const { return answered_; }
  std::size_t failed() const { return failed_; }
  std::size_t retried() const { return retried_; }
  std::string last_failure() const {
    std::lock_guard lock(mu_);
    return last_failure_;
  }

 private:
  void run() {
    std::uint64_t id = 1;
    while (!stopping_) {
      const auto deadline = FrameSocket::Clock::now() + std::chrono::seconds(20);
      auto once = [&] {
        auto s = FrameSocket::connect(port_, deadline);
        return s.ok() ? s->call(rpc::RpcRequest{id, method_, rpc::Json::object(), token_}, deadline)
                      : Result<rpc::RpcResponse>(s.error());
      };
      Result<rpc::RpcResponse> r = once();
      if (!r.ok() && FrameSocket::Clock::now() < deadline) {
        ++retried_;
        r = once();
      }
      if (r.ok() && r->id == id && r->result) {
        ++answered_;
      } else {
        ++failed_;
        std::lock_guard lock(mu_);
        last_failure_ = r.ok() ? "no result" : r.error().one_line();
      }
      ++id;
      std::this_thread::sleep_for(pause_);
    }
  }

  const std::uint16_t port_;
  const std::string token_;
  const std::string method_;
  const std::chrono::milliseconds pause_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> answered_{0}, failed_{0}, retried_{0};
  mutable std::mutex mu_;
  std::string last_failure_;
  std::thread thread_;
};

}  // namespace vossik::daemon::testing
