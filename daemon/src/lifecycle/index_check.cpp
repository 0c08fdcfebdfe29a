// The integrity check of the served index. It reads the whole file (26 to
// 58 s on a 2.7 GB index, about four times that on four times the project),
// so the daemon serves reads meanwhile and starts nothing that writes (the
// start-up checkpoint, the watcher with its reconcile, the periodic
// checkpoint) until it passed; the status replies say the index is not yet
// verified. A failed check ends the daemon with the error an open that
// checked first would have given, so a damaged index is never written to and
// is served only while it is reported unverified.
#include <atomic>

#include "lifecycle/exit_record_internal.hpp"
#include "lifecycle/run_internal.hpp"
#include "vossik/indexer/db/open.hpp"
#include "vossik/platform/env.hpp"
#include "vossik/platform/log.hpp"
#include "vossik/platform/thread.hpp"

namespace vossik::daemon {

namespace {

constexpr std::string_view kTarget = "vossik_daemon";
constexpr std::string_view kShutdownCause = "shutdown requested during the index's integrity check";
constexpr std::chrono::milliseconds kPoll{200};

using Clock = std::chrono::steady_clock;

std::uint64_t ms_since(Clock::time_point t) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// VOSSIK_INTEGRITY_CHECK_GATE: a file the check waits for, which lets a
// test see the daemon serve while it checks.
void wait_for_gate(const Daemon& d) {
  auto gate = platform::env_text("VOSSIK_INTEGRITY_CHECK_GATE");
  if (!gate || gate->empty()) return;
  std::error_code ec;
  while (!d.signals->requested.load() && !std::filesystem::exists(*gate, ec))
    d.signals->notifier.wait_until(Clock::now() + std::chrono::milliseconds(50));
}

void startup_checkpoint(indexer::db::Connection& conn) {
  const auto started = Clock::now();
  auto ck = wal_checkpoint_truncate(conn);
  if (ck.ok()) {
    VOSSIK_INFO(kTarget, "startup WAL checkpoint(TRUNCATE) complete", log::field("busy", ck->busy),
                log::field("wal_frames", ck->wal_frames), log::field("checkpointed", ck->checkpointed),
                log::field("elapsed_ms", ms_since(started)));
  } else {
    VOSSIK_WARN(kTarget, "startup WAL checkpoint failed; continuing", log::field("error", ck.error()),
                log::field("elapsed_ms", ms_since(started)));
  }
}

}  // namespace

Result<bool> check_index(Daemon& d) {
  if (!d.unchecked) return true;
  indexer::db::Connection conn = std::move(*d.unchecked);
  d.unchecked.reset();
  const auto started = Clock::now();
  wait_for_gate(d);

  std::optional<indexer::db::IndexStatus> outcome;
  std::atomic<bool> done{false};
  if (!d.signals->requested.load()) {
    // The check reads the whole file through a connection whose reads leave
    // the page cache as they found it: read through the write connection,
    // an 11.1 GB index (four copies of the mixed corpus) pushed out what the
    // daemon had cached, and the first reference page of the heaviest name
    // after the check took 24-25 ms in the daemon, against 8-15 ms this way.
    auto reader = indexer::db::open_index_db_for_check(d.settings.db);
    if (!reader.ok())
      VOSSIK_WARN(kTarget, "the integrity check reads through the write connection",
                  log::field("error", reader.error()));
    indexer::db::Connection& checked = reader.ok() ? reader.value() : conn;
    const indexer::db::InterruptHandle interrupt = checked.interrupt_handle();
    auto body = [&] {
      outcome.emplace(indexer::db::check_index_integrity_once(checked, d.settings.db));
      done.store(true);
      d.signals->notifier.notify_one();
    };
    auto thread = platform::Thread::spawn("vossik-check", body);
    if (thread.ok()) {
      // A termination signal stops the check's statement; the daemon then
      // ends without having written anything.
      bool interrupted = false;
      while (!done.load()) {
        if (!interrupted && d.signals->requested.load()) {
          interrupt.interrupt();
          interrupted = true;
        }
        d.signals->notifier.wait_until(Clock::now() + kPoll);
      }
      (void)thread->join();
    } else {
      body();
    }
  }
  if (d.signals->requested.load()) {
    VOSSIK_INFO(kTarget, "shutting down during the index's integrity check; nothing was written",
                log::field("elapsed_ms", ms_since(started)));
    early_shutdown(d, kShutdownCause);
    return false;
  }
  if (!outcome->ok()) {
    // The error text of a failed open, which is what a checked open gave.
    return Error(std::move(*outcome).error()).context("creating index DB at " + d.settings.db.string());
  }
  VOSSIK_INFO(kTarget, "index integrity verified; writing may begin", log::field("elapsed_ms", ms_since(started)));
  startup_checkpoint(conn);
  d.serving->mark_reconciling();
  return true;
}

}  // namespace vossik::daemon
