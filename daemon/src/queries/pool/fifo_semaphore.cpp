/*
 * Hands out permits under one mutex, with a list of waiters that each sleep on their own condition
 * variable. A permit is free only while the queue is empty, since `release` passes it on without
 * raising the count.
 */
#include "queries/pool/fifo_semaphore_internal.hpp"

#include <algorithm>

namespace vossik::daemon {

bool FifoSemaphore::acquire(std::optional<std::chrono::steady_clock::time_point> deadline,
                            const std::atomic<bool>* stop) {
  std::unique_lock<std::mutex> lock(mu_);
  if (free_ > 0 && queue_.empty()) {
    --free_;
    return true;
  }
  Waiter me;
  // The queue points into this stack frame, so every way out must unlink it first.
  auto place = queue_.insert(queue_.end(), &me);
  while (!me.granted) {
    if (stop != nullptr && stop->load(std::memory_order_relaxed)) {
      queue_.erase(place);
      return false;
    }
    if (!deadline && stop == nullptr) {
      me.cv.wait(lock);
      continue;
    }
    auto until = std::chrono::steady_clock::time_point::max();
    if (deadline) until = *deadline;
    if (stop != nullptr) until = std::min(until, std::chrono::steady_clock::now() + kStopLook);
    // A timeout may be just a stop look: a deadline 250 ms away wakes at about 100, 200 and 250.
    if (me.cv.wait_until(lock, until) == std::cv_status::timeout && !me.granted && deadline &&
        std::chrono::steady_clock::now() >= *deadline) {
      queue_.erase(place);
      return false;
    }
  }
  // `release` took us off the queue when it granted the permit.
  return true;
}

bool FifoSemaphore::try_acquire() {
  std::lock_guard<std::mutex> lock(mu_);
  if (free_ == 0 || !queue_.empty()) return false;
  --free_;
  return true;
}

void FifoSemaphore::release() {
  std::lock_guard<std::mutex> lock(mu_);
  if (queue_.empty()) {
    ++free_;
    return;
  }
  Waiter* first = queue_.front();
  queue_.pop_front();
  first->granted = true;
  // Notified under the mutex, so the waiter can't return and destroy its condition variable during
  // the call.
  first->cv.notify_one();
}

std::size_t FifoSemaphore::free_permits() const {
  std::lock_guard<std::mutex> lock(mu_);
  return free_;
}

std::size_t FifoSemaphore::waiting() const {
  std::lock_guard<std::mutex> lock(mu_);
  return queue_.size();
}

}  // namespace vossik::daemon
