/*
 * Passes jobs to threads through one queue guarded by `mu_`. submit() queues a job, then wakes an
 * idle thread, starts a new one or leaves the job to a busy one; work() drains the queue and
 * sleeps on its own Sleeper once it is empty. stop() refuses new jobs, wakes the sleepers and
 * joins, so jobs already queued still run.
 */
#include "server/call_pool_internal.hpp"

#include <chrono>
#include <utility>

namespace vossik::daemon {

// A cap of 0 counts as 1, or no thread could ever be started.
CallPool::CallPool(std::size_t max_threads) : max_threads_(max_threads == 0 ? 1 : max_threads) {}

CallPool::~CallPool() { stop(); }

Status CallPool::submit(std::function<void()> job) {
  Sleeper* wake = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return Error("OS can't spawn worker thread: the call pool is shutting down");
    queue_.push_back(Queued{std::move(job), std::chrono::steady_clock::now()});
    if (!idle_.empty()) {
      // Taken off `idle_` under the lock, so that two submits in a row can't pick the same
      // sleeper.
      wake = idle_.back();
      idle_.pop_back();
      wake->woken = true;
    } else if (threads_.size() < max_threads_) {
      // The new thread takes the job off the queue once this lock is let go.
      auto sleeper = std::make_unique<Sleeper>();
      auto thread = platform::Thread::spawn(kThreadName, [this, self = sleeper.get()] { work(*self); });
      if (thread.ok()) {
        threads_.push_back(std::move(thread).value());
        sleepers_.push_back(std::move(sleeper));
      } else if (threads_.empty()) {
        // The lock has been held since the push, so the back entry is still this job. With a
        // thread alive, a failed spawn is ignored and the job waits for that thread.
        queue_.pop_back();
        return Error("OS can't spawn worker thread: " + thread.error().one_line());
      }
    }
    // Otherwise every thread is busy and no more may start: the job waits its turn.
  }
  if (wake != nullptr) wake->cv.notify_one();
  return {};
}

void CallPool::work(Sleeper& self) {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (!queue_.empty()) {
      std::function<void()> job = std::move(queue_.front().job);
      const auto queued_at = queue_.front().at;
      queue_.pop_front();
      lock.unlock();
      const std::chrono::nanoseconds waited = std::chrono::steady_clock::now() - queued_at;
      jobs_.fetch_add(1, std::memory_order_relaxed);
      wait_ns_.fetch_add(static_cast<std::uint64_t>(waited.count()), std::memory_order_relaxed);
      job();
      job = nullptr;  // what the job holds goes before the lock is taken again
      lock.lock();
      continue;
    }
    if (stopping_) return;  // nothing left
    self.woken = false;
    idle_.push_back(&self);
    self.cv.wait(lock, [&] { return self.woken; });
  }
}

void CallPool::stop() {
  std::vector<platform::Thread> threads;
  std::vector<Sleeper*> idle;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_ && threads_.empty()) return;
    stopping_ = true;
    // Swapped out so that the joins below run without `mu_`, which the workers need to drain the
    // queue and see `stopping_`.
    threads.swap(threads_);
    idle.swap(idle_);
    for (Sleeper* s : idle) s->woken = true;
  }
  for (Sleeper* s : idle) s->cv.notify_one();
  for (auto& t : threads) (void)t.join();
  std::lock_guard<std::mutex> lock(mu_);
  sleepers_.clear();
}

std::size_t CallPool::threads() const {
  std::lock_guard<std::mutex> lock(mu_);
  return threads_.size();
}

CallPool::Waits CallPool::waits() const {
  return Waits{jobs_.load(std::memory_order_relaxed), wait_ns_.load(std::memory_order_relaxed)};
}

}  // namespace vossik::daemon
