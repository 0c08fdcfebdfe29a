// The runtime the RPC server runs on: one Asio `io_context` driven by two
// threads (the accept loop and every connection) and the pool that runs the
// calls. The lifecycle starts it before the listener is handed over and
// stops it on the way out, which ends the connections still open.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "server/call_pool_internal.hpp"
#include "vossik/platform/error.hpp"
#include "vossik/platform/thread.hpp"

namespace vossik::daemon {

class RpcRuntime {
 public:
  static constexpr std::size_t kIoThreads = 2;
  // One call per connection at most, and 64 connections; a few more threads
  // cover calls whose connection already went away.
  static constexpr std::size_t kMaxCallThreads = 72;

  static Result<std::unique_ptr<RpcRuntime>> start(std::size_t io_threads = kIoThreads,
                                                   std::size_t max_call_threads = kMaxCallThreads);
  ~RpcRuntime();

  asio::io_context& io() { return io_; }
  CallPool& calls() { return calls_; }

  // Stops the connections and waits for the calls still running; idempotent.
  void stop();

 private:
  explicit RpcRuntime(std::size_t max_call_threads);

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<platform::Thread> io_threads_;
  CallPool calls_;
  bool stopped_ = false;
};

}  // namespace vossik::daemon
