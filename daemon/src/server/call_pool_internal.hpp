// The named thread pool RPC calls run on, apart from the threads that drive
// the connections: a query blocks its thread on SQLite and on the read pool,
// so accepting, reading and writing stay responsive while it runs. Threads
// are started on demand up to a cap and then kept.
//
// A queued job wakes one idle thread, the one that went idle last (its
// stack and caches are warm), through that thread's own condition variable,
// notified after the queue's mutex is let go. A condition variable shared by
// all makes the network and call threads queue on the mutex, and libstdc++
// 12's counting semaphore wakes every waiting thread at each release, the
// woken ones spinning on sched_yield: with it one caller's get_symbol costs
// the server 1.27 ms of processor time, 60 % of it in wake-ups, against
// 0.18 ms this way. A thread that finishes a call takes the next queued one
// without sleeping.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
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
  // A pool thread's own wake-up: set under `mu_` by whoever hands it work.
  struct Sleeper {
    std::condition_variable cv;
    bool woken = false;
  };
  void work(Sleeper& self);

  const std::size_t max_threads_;
  mutable std::mutex mu_;
  std::deque<Queued> queue_;
  std::atomic<std::uint64_t> jobs_{0};
  std::atomic<std::uint64_t> wait_ns_{0};
  std::vector<platform::Thread> threads_;
  std::vector<std::unique_ptr<Sleeper>> sleepers_;  // one per thread, kept until the threads are joined
  std::vector<Sleeper*> idle_;                      // threads waiting for a job, the last to go idle on top
  bool stopping_ = false;
};

}  // namespace vossik::daemon
