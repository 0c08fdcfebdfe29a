// The heartbeat that runs inside SQLite while a pass executes: stamps the
// control, logs that the pass still advances at most every 2 s, and asks
// SQLite to stop the running statement once a stop was requested. Loops of
// the pass that run in C++ between statements reach the same heartbeat
// through their stop points.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

#include "vossik/indexer/db/connection.hpp"
#include "vossik/indexer/db/index_error.hpp"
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
  // Turns of the pass's C++ loops since their clock was last read, and when
  // they last gave a heartbeat.
  std::uint32_t loop_turns = 0;
  std::chrono::steady_clock::time_point loop_beat = pass_started;

  bool yield_requested() const { return yield != nullptr && *yield && (*yield)(); }
  // An interrupt was requested on the connection since the pass began, or
  // the caller asks the pass to give way.
  bool interrupted() const { return interrupt.request_count() != interrupts_at_start || yield_requested(); }
};

// One heartbeat; true when the pass must stop. Never throws.
bool resolve_progress_tick(ResolveTicker& ticker) noexcept;

// The error a stopped pass ends with: the connection's interrupt, so that
// the driver closes the pass "cancelled".
db::IndexError interrupted_error();

// A loop reads the clock every this many turns, and beats when the last
// beat is `kLoopHeartbeatPeriod` old: about as often as the progress handler
// beats inside a statement (50,000,000 instructions take 0.1 to 0.3 s). A
// turn is one bounded piece of work (a row, a file, one step of a walk), well
// under a millisecond.
inline constexpr std::uint32_t kLoopTurnsPerClockRead = 1024;
inline constexpr std::chrono::milliseconds kLoopHeartbeatPeriod{100};

// The stop point of one turn of a long loop of the pass that runs in C++
// (a sweep over rows read into memory, a walk over the import graph, a map
// build), where SQLite's progress handler never runs. Every turn reads the
// connection's interrupt count (what a Ctrl-C, a watcher stop and a daemon
// shutdown all raise); each heartbeat reads the control's two flags, as the
// progress handler does, so a stale cancel request stops only a pass that
// lasts until a heartbeat. A stop gives `interrupted_error()`; without a
// ticker (a walk outside a pass) it never stops.
db::IndexStatus loop_stop_point(ResolveTicker* ticker);

// For the shutdown tests of the programs: while the file that
// VOSSIK_TEST_RESOLVE_HOLD names exists, a pass turns in a loop of stop
// points that runs no SQL, as a walk over a pathological import graph
// would, until it is stopped; a file whose first line is "without stop
// points" holds it in a loop that never stops, as a loop would that lacks
// them. Nothing when the variable is unset.
db::IndexStatus hold_for_test(ResolveTicker& ticker);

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
