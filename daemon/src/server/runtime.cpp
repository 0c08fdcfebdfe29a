/*
 * Drives one Asio loop on several threads and owns the two lanes that calls run in. `start` hands
 * out a runtime only when every loop thread is up, and `stop` takes it down in order: the loop
 * first, then the lanes, then the watch their threads use.
 */
#include "server/runtime_internal.hpp"

#include "queries/pool/read_pool_internal.hpp"
#include "server/dispatcher_internal.hpp"
#include "vossik/platform/log.hpp"

namespace vossik::daemon {

// The work guard keeps `run()` from returning while no handler is pending, before the first
// connection for example.
RpcRuntime::RpcRuntime(std::size_t max_call_threads, std::size_t max_read_lane_threads)
    : work_(asio::make_work_guard(io_)), calls_(max_call_threads), read_lane_(max_read_lane_threads) {}

std::size_t RpcRuntime::read_lane_threads() { return ReadPool::daemon_pool_size() + 2; }

CallPool& RpcRuntime::lane_for(std::string_view method) {
  return runs_in_read_lane(method) ? read_lane_ : calls_;
}

Result<std::unique_ptr<RpcRuntime>> RpcRuntime::start(std::size_t io_threads, std::size_t max_call_threads,
                                                      std::size_t max_read_lane_threads) {
  std::unique_ptr<RpcRuntime> rt(new RpcRuntime(max_call_threads, max_read_lane_threads));
  for (std::size_t i = 0; i < io_threads; ++i) {
    auto thread = platform::Thread::spawn("vossik-rpc-io", [io = &rt->io_] {
      // A handler that throws must not end the loop: report and keep serving.
      for (;;) {
        try {
          // An exception leaves the context unstopped, so `run()` can be entered again without
          // `restart()`.
          io->run();
          return;
        } catch (const std::exception& e) {
          platform::report_thread_panic(platform::current_thread_name(), e);
        }
      }
    });
    if (!thread.ok()) {
      // Joins the loop threads already started before the error is returned.
      rt->stop();
      return std::move(thread).error().context("starting the RPC runtime");
    }
    rt->io_threads_.push_back(std::move(thread).value());
  }
  return rt;
}

RpcRuntime::~RpcRuntime() { stop(); }

void RpcRuntime::stop() {
  if (stopped_) return;
  stopped_ = true;
  work_.reset();
  io_.stop();
  for (auto& t : io_threads_) (void)t.join();
  io_threads_.clear();
  // Calls finish on their own; their replies go nowhere now.
  calls_.stop();
  read_lane_.stop();
  watch_.stop();
}

}  // namespace vossik::daemon
