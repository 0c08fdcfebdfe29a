#include "server/call_pool_internal.hpp"

#include <chrono>
#include <utility>

namespace vossik::daemon {

CallPool::CallPool(std::size_t max_threads) : max_threads_(max_threads == 0 ? 1 : max_threads) {}

CallPool::~CallPool() { stop(); }

Status CallPool::submit(std::function<void()> job) {
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (stopping_) return Error("OS can't spawn worker thread: the call pool is shutting down");
    queue_.push_back(Queued{std::move(job), std::chrono::steady_clock::now()});
    if (idle_.load(std::memory_order_acquire) < queue_.size() && threads_.size() < max_threads_) {
      auto thread = platform::Thread::spawn(kThreadName, [this] { work(); });
      if (thread.ok()) {
        threads_.push_back(std::move(thread).value());
      } else if (threads_.empty()) {
        queue_.pop_back();
        return Error("OS can't spawn worker thread: " + thread.error().one_line());
      }
    }
    // Otherwise every thread is busy and no more may start: the job waits its turn.
  }
  ready_.release();
  return {};
}

void CallPool::work() {
  for (;;) {
    idle_.fetch_add(1, std::memory_order_acq_rel);
    ready_.acquire();
    idle_.fetch_sub(1, std::memory_order_acq_rel);
    std::unique_lock<std::mutex> lock(mu_);
    if (queue_.empty()) return;  // stopping, nothing left
    std::function<void()> job = std::move(queue_.front().job);
    const auto queued_at = queue_.front().at;
    queue_.pop_front();
    lock.unlock();
    const std::chrono::nanoseconds waited = std::chrono::steady_clock::now() - queued_at;
    jobs_.fetch_add(1, std::memory_order_relaxed);
    wait_ns_.fetch_add(static_cast<std::uint64_t>(waited.count()), std::memory_order_relaxed);
    job();
  }
}

void CallPool::stop() {
  std::vector<platform::Thread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_ && threads_.empty()) return;
    stopping_ = true;
    threads.swap(threads_);
  }
  ready_.release(static_cast<std::ptrdiff_t>(threads.size()));
  for (auto& t : threads) (void)t.join();
}

std::size_t CallPool::threads() const {
  std::lock_guard<std::mutex> lock(mu_);
  return threads_.size();
}

CallPool::Waits CallPool::waits() const {
  return Waits{jobs_.load(std::memory_order_relaxed), wait_ns_.load(std::memory_order_relaxed)};
}

}  // namespace vossik::daemon
