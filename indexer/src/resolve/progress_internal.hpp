// The heartbeat that runs inside SQLite while a pass executes: stamps the
// control, logs that the pass still advances at most every 2 s, and asks
// SQLite to stop the running statement once a stop was requested.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

#include "vossik/indexer/db/connection.hpp"
#include "vossik/indexer/resolve/resolve.hpp"

namespace vossik::indexer::resolve {

// The state of one pass's heartbeat.
struct ResolveTicker {
  ResolveTicker(ResolveControl& c, db::InterruptHandle handle)
      : control(c),
        pass_started(std::chrono::steady_clock::now()),
        last_log(pass_started),
        interrupt(std::move(handle)),
        interrupts_at_start(interrupt.baseline()) {}

  ResolveControl& control;
  const std::chrono::steady_clock::time_point pass_started;
  std::mutex last_log_mu;
  std::chrono::steady_clock::time_point last_log;
  db::InterruptHandle interrupt;
  const std::uint64_t interrupts_at_start;
  // The caller's yield test (ResolveOptions::yield_requested), or null.
  const std::function<bool()>* yield = nullptr;

  bool yield_requested() const { return yield != nullptr && *yield && (*yield)(); }
  // An interrupt was requested on the connection since the pass began, or
  // the caller asks the pass to give way.
  bool interrupted() const { return interrupt.request_count() != interrupts_at_start || yield_requested(); }
};

// One heartbeat; true when the pass must stop. Never throws.
bool resolve_progress_tick(ResolveTicker& ticker) noexcept;

// Installs the heartbeat as the connection's progress handler and removes it
// on every way out of the scope.
class ProgressHandlerGuard {
 public:
  ProgressHandlerGuard(db::Connection& conn, ResolveTicker& ticker, int period);
  ~ProgressHandlerGuard();
  ProgressHandlerGuard(const ProgressHandlerGuard&) = delete;
  ProgressHandlerGuard& operator=(const ProgressHandlerGuard&) = delete;

 private:
  db::Connection& conn_;
};

}  // namespace vossik::indexer::resolve
