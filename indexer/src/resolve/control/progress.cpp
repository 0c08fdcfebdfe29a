/*
 * Both ways into the heartbeat meet in resolve_progress_tick: SQLite calls on_progress while a
 * statement runs, and C++ loops call loop_stop_point once a turn. The tick limits the log line,
 * passes the beat to the control and answers whether to stop. The callers turn that answer into a
 * nonzero callback result or an interrupted error.
 */
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "resolve/control/progress_internal.hpp"
#include "resolve/pass/pass_internal.hpp"
#include "vossik/platform/env.hpp"
#include "vossik/platform/log.hpp"

namespace vossik::indexer::resolve {

namespace fs = std::filesystem;

namespace {

int on_progress(void* ticker) noexcept { return resolve_progress_tick(*static_cast<ResolveTicker*>(ticker)) ? 1 : 0; }

}  // namespace

bool resolve_progress_tick(ResolveTicker& ticker) noexcept {
  try {
    const auto now = std::chrono::steady_clock::now();
    // Held until the return, so the control's tick and the caller's yield test run under it too; a
    // yield test must not tick the same ticker.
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
    // An exception must not unwind through SQLite's C frames, so a beat that fails counts as "go
    // on".
    return false;
  }
}

db::IndexError interrupted_error() { return db::IndexError::interrupted(); }

db::IndexStatus loop_stop_point(ResolveTicker* ticker) {
  if (ticker == nullptr) return {};
  if (ticker->interrupted()) return interrupted_error();
  // Turns 1 to 1023 leave here without reading the clock; turn 1024 resets the counter and reads
  // it.
  if (++ticker->loop_turns < kLoopTurnsPerClockRead) return {};
  ticker->loop_turns = 0;
  const auto now = std::chrono::steady_clock::now();
  if (now - ticker->loop_beat < kLoopHeartbeatPeriod) return {};
  ticker->loop_beat = now;
  if (resolve_progress_tick(*ticker)) return interrupted_error();
  return {};
}

db::IndexStatus hold_for_test(ResolveTicker& ticker) {
  const std::optional<std::string> hold = platform::env_text("VOSSIK_TEST_RESOLVE_HOLD");
  std::error_code ec;
  if (!hold || hold->empty() || !fs::exists(*hold, ec)) return {};
  std::string mode;
  std::getline(std::ifstream(*hold), mode);
  const bool stops = mode != "without stop points";
  VOSSIK_INFO(kTarget, "resolve pass held in a loop while the test hold file exists", log::field("hold", *hold),
              log::field("stop_points", stops));
  for (std::uint64_t turn = 0;; ++turn) {
    if (stops) VOSSIK_TRY(loop_stop_point(&ticker));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Turns 99, 199 and so on look for the file, roughly every 0.1 s given the sleep.
    if (turn % 100 == 99 && !fs::exists(*hold, ec)) return {};
  }
}

ProgressHandlerGuard::ProgressHandlerGuard(db::Connection& conn, ResolveTicker& ticker, int period) : conn_(conn) {
  sqlite3_progress_handler(conn_.raw(), period, on_progress, &ticker);
}

// A connection has one progress handler, so this clears it and restores no earlier one. SQLite
// holds the ticker's address until then, so the ticker must outlive the guard.
ProgressHandlerGuard::~ProgressHandlerGuard() { sqlite3_progress_handler(conn_.raw(), 0, nullptr, nullptr); }

}  // namespace vossik::indexer::resolve
