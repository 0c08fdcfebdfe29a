// The runtime the RPC server runs on: one Asio `io_context` driven by two
// threads (the accept loop and every connection) and the pools that run the
// calls. The lifecycle starts it before the listener is handed over and
// stops it on the way out, which ends the connections still open.
//
// Calls run in two lanes. The short reads through the read pool (a symbol,
// an outline, a reference page) have a lane of a few threads more than the
// pool has connections: a burst of them queues there and each thread takes
// the next call without sleeping, instead of parking a thread per call on
// the read pool and handing the connection from one to the next. Every
// other call (those that need no read connection, like `health`, and the
// long analyses) runs on the open pool, so none of them waits behind that
// lane.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "server/call_pool_internal.hpp"
#include "server/call_watch_internal.hpp"
#include "vossik/platform/error.hpp"
#include "vossik/platform/thread.hpp"

namespace vossik::daemon {

class RpcRuntime {
 public:
  static constexpr std::size_t kIoThreads = 2;
  // One call per connection at most, and 64 connections; a few more threads
  // cover calls whose connection already went away.
  static constexpr std::size_t kMaxCallThreads = 72;
  // The read lane's threads: the daemon's read-pool size and two more, so a
  // connection given back finds its next call already waiting.
  static std::size_t read_lane_threads();

  static Result<std::unique_ptr<RpcRuntime>> start(std::size_t io_threads = kIoThreads,
                                                   std::size_t max_call_threads = kMaxCallThreads,
                                                   std::size_t max_read_lane_threads = read_lane_threads());
  ~RpcRuntime();

  asio::io_context& io() { return io_; }
  CallPool& calls() { return calls_; }
  CallWatch& watch() { return watch_; }
  CallPool& read_lane() { return read_lane_; }
  // The lane `method` runs in.
  CallPool& lane_for(std::string_view method);

  // Stops the connections and waits for the calls still running; idempotent.
  void stop();

 private:
  RpcRuntime(std::size_t max_call_threads, std::size_t max_read_lane_threads);

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<platform::Thread> io_threads_;
  CallWatch watch_;  // before the pools: their threads use it until they are joined
  CallPool calls_;
  CallPool read_lane_;
  bool stopped_ = false;
};

}  // namespace vossik::daemon
