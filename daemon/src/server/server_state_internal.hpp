// The RPC server's shared state, built by the lifecycle once it has minted
// the capability token and bound the listener: the token every request must
// carry, the listener's port, the time of the last admitted request (the
// idle time-out reads it) and the shutdown signal the accept loop ends on.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace vossik::daemon {

// Cancelled once, for good; callbacks registered before run at the cancel,
// callbacks registered after run at once.
class CancellationToken {
 public:
  void cancel();
  bool is_cancelled() const;
  void on_cancel(std::function<void()> callback);

 private:
  mutable std::mutex mu_;
  bool cancelled_ = false;
  std::vector<std::function<void()>> callbacks_;
};

class ServerState {
 public:
  ServerState(std::string token, std::uint16_t port)
      : token(std::move(token)), port(port), last_activity_(std::chrono::steady_clock::now()) {}

  const std::string token;
  const std::uint16_t port;
  CancellationToken shutdown;

  // Stamps an admitted request.
  void touch();
  std::chrono::steady_clock::time_point last_activity() const;

 private:
  mutable std::mutex mu_;
  std::chrono::steady_clock::time_point last_activity_;
};

// The capability check: same length, then every byte pair compared without
// an early exit, so the time taken does not tell how much of a guess matched.
bool token_matches(const std::string* given, const std::string& expected);

}  // namespace vossik::daemon
