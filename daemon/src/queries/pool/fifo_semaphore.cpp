#include "queries/pool/fifo_semaphore_internal.hpp"

#include <algorithm>

namespace vossik::daemon {

bool FifoSemaphore::acquire(std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  if (free_ > 0 && queue_.empty()) {
    --free_;
    return true;
  }
  Waiter me;
  auto place = queue_.insert(queue_.end(), &me);
  while (!me.granted) {
    if (!deadline) {
      me.cv.wait(lock);
    } else if (me.cv.wait_until(lock, *deadline) == std::cv_status::timeout && !me.granted) {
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
