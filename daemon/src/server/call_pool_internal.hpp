// The named thread pool RPC calls run on, apart from the threads that drive
// the connections: a query blocks its thread on SQLite and on the read pool,
// so accepting, reading and writing stay responsive while it runs. Threads
// are started on demand up to a cap and then kept.
//
// A queued job is announced through a counting semaphore, not a condition
// variable: a burst of short calls from many connections had the network
// threads and the call threads queue on the one mutex and on the condition
// variable's own hand-over; the mutex now only guards the queue.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <semaphore>
#include <string>
#include <vector>

#include "vossik/platform/error.hpp"
#include "vossik/platform/thread.hpp"

namespace vossik::daemon {

class CallPool {
 public:
  // "vossik-rpc-call": the pool's thread name (15 bytes, so the kernel keeps it).
  static constexpr const char* kThreadName = "vossik-rpc-call";

  explicit CallPool(std::size_t max_threads);
  ~CallPool();
  CallPool(const CallPool&) = delete;
  CallPool& operator=(const CallPool&) = delete;

  // Runs `job` on a pool thread, starting one when none is free and the cap
  // allows. Fails ("OS can't spawn worker thread: <reason>") only when no
  // thread exists to take it.
  Status submit(std::function<void()> job);
  // Takes no more jobs; returns once the queued and running ones are done.
  void stop();

  std::size_t threads() const;

  // Jobs started so far and how long they waited in the queue, for the
  // benchmarks.
  struct Waits {
    std::uint64_t jobs = 0;
    std::uint64_t wait_ns = 0;
  };
  Waits waits() const;

 private:
  struct Queued {
    std::function<void()> job;
    std::chrono::steady_clock::time_point at;
  };
  void work();

  const std::size_t max_threads_;
  mutable std::mutex mu_;
  std::counting_semaphore<> ready_{0};  // one per queued job, and one per thread to stop it
  std::deque<Queued> queue_;
  std::atomic<std::uint64_t> jobs_{0};
  std::atomic<std::uint64_t> wait_ns_{0};
  std::vector<platform::Thread> threads_;
  std::atomic<std::size_t> idle_{0};  // threads waiting for a job
  bool stopping_ = false;
};

}  // namespace vossik::daemon
