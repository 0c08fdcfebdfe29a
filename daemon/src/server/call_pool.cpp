#include "server/call_pool_internal.hpp"

#include <utility>

namespace vossik::daemon {

CallPool::CallPool(std::size_t max_threads) : max_threads_(max_threads == 0 ? 1 : max_threads) {}

CallPool::~CallPool() { stop(); }

Status CallPool::submit(std::function<void()> job) {
  std::unique_lock<std::mutex> lock(mu_);
  if (stopping_) return Error("OS can't spawn worker thread: the call pool is shutting down");
  queue_.push_back(std::move(job));
  if (idle_ >= queue_.size()) {
    cv_.notify_one();
    return {};
  }
  if (threads_.size() < max_threads_) {
    auto thread = platform::Thread::spawn(kThreadName, [this] { work(); });
    if (thread.ok()) {
      threads_.push_back(std::move(thread).value());
      return {};
    }
    if (threads_.empty()) {
      queue_.pop_back();
      return Error("OS can't spawn worker thread: " + thread.error().one_line());
    }
  }
  // Every thread is busy and no more may start: the job waits its turn.
  return {};
}

void CallPool::work() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    ++idle_;
    cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;  // stopping, nothing left
    std::function<void()> job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
  }
}

void CallPool::stop() {
  std::vector<platform::Thread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (auto& t : threads) (void)t.join();
}

std::size_t CallPool::threads() const {
  std::lock_guard<std::mutex> lock(mu_);
  return threads_.size();
}

}  // namespace vossik::daemon
