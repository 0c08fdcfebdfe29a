// A counting semaphore that serves waiters strictly in arrival order
// (`std::counting_semaphore` promises no order, so a busy pool could starve a
// caller). A release hands its permit straight to the oldest waiter; a waiter
// that gives up leaves the queue without taking anything.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <mutex>
#include <optional>

namespace vossik::daemon {

class FifoSemaphore {
 public:
  explicit FifoSemaphore(std::size_t permits) : free_(permits) {}

  // Takes a permit, waiting in line until `deadline` (none: without limit)
  // or until `stop` is set (looked at every `kStopLook`). False when the
  // deadline passed or the stop came first.
  bool acquire(std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt,
               const std::atomic<bool>* stop = nullptr);
  static constexpr std::chrono::milliseconds kStopLook{100};
  // Takes a permit only when one is free and nobody waits.
  bool try_acquire();
  void release();

  std::size_t free_permits() const;
  std::size_t waiting() const;

 private:
  struct Waiter {
    std::condition_variable cv;
    bool granted = false;
  };

  mutable std::mutex mu_;
  std::size_t free_;
  std::list<Waiter*> queue_;
};

}  // namespace vossik::daemon
