/*
 * Bridges SQLite's C progress callback to the pass's heartbeat: while a guard lives, the
 * connection calls back during long statements, and the tick's answer decides whether the running
 * statement goes on.
 */
#include <sqlite3.h>

#include "resolve/pass_internal.hpp"
#include "resolve/progress_internal.hpp"
#include "vossik/platform/log.hpp"

namespace vossik::indexer::resolve {

namespace {

int on_progress(void* ticker) noexcept { return resolve_progress_tick(*static_cast<ResolveTicker*>(ticker)) ? 1 : 0; }

}  // namespace

// The first log line comes no sooner than 2 s into the pass, since last_log starts at
// pass_started: ticks at 1.9 s and 2.1 s log nothing, then elapsed_s 2.
bool resolve_progress_tick(ResolveTicker& ticker) noexcept {
  try {
    const auto now = std::chrono::steady_clock::now();
    // Held to the end of the try block, so the yield test also runs under it and must not tick
    // this same ticker.
    std::lock_guard<std::mutex> lock(ticker.last_log_mu);
    if (now - ticker.last_log >= std::chrono::seconds(2)) {
      ticker.last_log = now;
      const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - ticker.pass_started).count();
      VOSSIK_INFO(kTarget, "resolve stage: still advancing",
                  log::field("elapsed_s", static_cast<std::uint64_t>(elapsed < 0 ? 0 : elapsed)));
    }
    // Stamps the heartbeat on a live control and reads both stop flags.
    const bool stop = ticker.control.resolve_progress_tick();
    return stop || ticker.interrupted();
  } catch (...) {
    // An exception must not unwind through SQLite's C frames; a tick that throws counts as no stop
    // request.
    return false;
  }
}

// SQLite keeps the bare pointer to the ticker, so the ticker must outlive the guard. A connection
// has one progress handler, so this replaces any earlier one.
ProgressHandlerGuard::ProgressHandlerGuard(db::Connection& conn, ResolveTicker& ticker, int period) : conn_(conn) {
  sqlite3_progress_handler(conn_.raw(), period, on_progress, &ticker);
}

ProgressHandlerGuard::~ProgressHandlerGuard() { sqlite3_progress_handler(conn_.raw(), 0, nullptr, nullptr); }

}  // namespace vossik::indexer::resolve
