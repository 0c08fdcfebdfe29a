/*
 * Holds the shared pieces of server state: one-shot cancellation with callbacks, the time of last
 * activity, and the token comparison.
 */
#include "server/server_state_internal.hpp"

namespace vossik::daemon {

void CancellationToken::cancel() {
  std::vector<std::function<void()>> run;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (cancelled_) return;
    cancelled_ = true;
    run.swap(callbacks_);
  }
  // Run outside the lock, so a callback may call back into this token without deadlocking on
  // `mu_`.
  for (auto& callback : run) callback();
}

bool CancellationToken::is_cancelled() const {
  std::lock_guard<std::mutex> lock(mu_);
  return cancelled_;
}

void CancellationToken::on_cancel(std::function<void()> callback) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!cancelled_) {
      callbacks_.push_back(std::move(callback));
      return;
    }
  }
  // Already cancelled: the callback runs at once, on the caller's thread.
  callback();
}

void ServerState::touch() {
  std::lock_guard<std::mutex> lock(mu_);
  last_activity_ = std::chrono::steady_clock::now();
}

std::chrono::steady_clock::time_point ServerState::last_activity() const {
  std::lock_guard<std::mutex> lock(mu_);
  return last_activity_;
}

bool token_matches(const std::string* given, const std::string& expected) {
  if (given == nullptr || given->size() != expected.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Differences accumulate, so the time does not tell where the first mismatch lies: 'a' ^ 'b'
    // leaves 3, and later equal bytes cannot clear it.
    diff |= static_cast<unsigned char>((*given)[i] ^ expected[i]);
  }
  // Keep the compiler from turning the loop back into an early-exit compare.
  volatile unsigned char result = diff;
  return result == 0;
}

}  // namespace vossik::daemon
