// The main loop of a serving daemon: shutdown requests, approval changes
// (re-arm), the health of the armed watcher and the idle time-out; and the
// shutdown sequence every way out ends with.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <future>

#include "lifecycle/exit_record_internal.hpp"
#include "lifecycle/run_internal.hpp"
#include "lifecycle/settings_internal.hpp"
#include "vossik/platform/log.hpp"

namespace vossik::daemon {

namespace {

constexpr std::string_view kTarget = "vossik_daemon";
// Also the longest planned sleep of the main loop, and so the limit on how late a dead thread or a
// vanished root is noticed when the activation poll is off.
constexpr std::chrono::seconds kIdleCheckPeriod{60};
// Limits the wait in stop_rpc_server; when it runs out, the shutdown goes on without the accept
// loop having ended.
constexpr std::chrono::seconds kAcceptLoopGrace{5};

using Clock = std::chrono::steady_clock;

// A periodic tick whose first tick is due at once; missed ticks are skipped.
struct Ticker {
  Clock::duration period;
  Clock::time_point next;
  bool due(Clock::time_point now) const { return now >= next; }
  // Steps in whole periods, so ticks keep their phase. With a period of 60 s, next at 0 and now at
  // 130, next becomes 180 and the ticks at 60 and 120 are dropped. The period must be above zero
  // or the loop would not end.
  void advance(Clock::time_point now) {
    while (next <= now) next += period;
  }
};

}  // namespace

std::string duration_seconds_text(std::chrono::seconds s) { return std::to_string(s.count()) + "s"; }

// Device and inode together name one directory, whatever its path. Nullopt means that stat failed
// or the path is not a directory; root_gone then has nothing to compare with.
std::optional<std::pair<std::uint64_t, std::uint64_t>> directory_identity(const std::filesystem::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return std::pair<std::uint64_t, std::uint64_t>(st.st_dev, st.st_ino);
}

// Answers true only on clear evidence. Without a recorded identity, or when stat fails for another
// reason such as denied permission, the root counts as still there and the daemon keeps running.
bool root_gone(const Daemon& d) {
  if (!d.root_identity) return false;
  struct stat st {};
  if (::stat(d.settings.root.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR;
  // The path exists but may lead to another directory: if (8, 1200) was recorded at the start and
  // stat now gives (8, 1350), the root was replaced.
  return !S_ISDIR(st.st_mode) || std::pair<std::uint64_t, std::uint64_t>(st.st_dev, st.st_ino) != *d.root_identity;
}

// The lock is forsaken before either branch resets it. With `serving` false only the RPC server
// and the lock are undone here; a watcher or maintenance threads would be left as they are, so
// pass true once those run.
void end_for_gone_root(Daemon& d, bool serving) {
  VOSSIK_WARN(kTarget, "the project root was deleted or replaced; shutting down", log::field("root", d.settings.root));
  if (d.lock) d.lock->forsake();
  if (serving) {
    shutdown_sequence(d);
    return;
  }
  stop_rpc_server(d);
  d.lock.reset();
}

// A daemon without a server is not idle, as there is no last activity to measure from.
bool daemon_is_idle(const Daemon& d) {
  return d.server && is_idle(d.server->last_activity(), d.settings.idle_timeout);
}

// Cancels first, then waits for a limited time. The valid() test is needed because waiting on a
// future without a shared state is undefined. Both parts are optional, so this can be called
// before the server has started.
void stop_rpc_server(Daemon& d) {
  if (d.server) d.server->shutdown.cancel();
  if (d.accept_loop && d.accept_loop->valid()) (void)d.accept_loop->wait_for(kAcceptLoopGrace);
}

// The order of the tests decides the reported cause: a missing watcher or a dead thread wins over
// idleness, so a broken daemon is not recorded as an idle one. A null watcher is accepted when
// none is expected.
WatcherHealth HealthChecks::check(const ArmedWatcher* w, bool watcher_expected, bool idle, std::chrono::seconds idle_timeout) {
  if (w == nullptr && watcher_expected) {
    VOSSIK_WARN(kTarget, "no watcher is armed; shutting down so a healthy daemon can respawn");
    return WatcherHealth::NoWatcher;
  }
  if (w != nullptr) {
    if (!w->dispatcher_alive()) {
      VOSSIK_WARN(kTarget, "index dispatcher thread has exited; shutting down so a healthy daemon can respawn");
      return WatcherHealth::DispatcherExited;
    }
    if (!w->writer_alive()) {
      VOSSIK_WARN(kTarget, "index writer thread has exited; shutting down so a healthy daemon can respawn");
      return WatcherHealth::WriterExited;
    }
    std::uint64_t refused = w->watches_refused();
    // The count is a running total, so the warning is repeated only when it grows: readings of 3,
    // 3 and 5 warn twice, with 3 and with 5. Refused watches do not end the daemon.
    if (refused > refused_reported_) {
      refused_reported_ = refused;
      VOSSIK_WARN(kTarget,
                  "the OS refused " + std::to_string(refused) +
                      " watch registration(s) for directories created since start-up. Those directories are NOT "
                      "watched: edits inside them reach the index only at the `[daemon] reconcile_interval_min` "
                      "cadence, and not at all if it is 0. Run `vossik doctor` — its `watch set` check measures this "
                      "repository's demand against the kernel limit. There is no polling backend to fall back to.",
                  log::field("refused", refused));
    }
  }
  if (idle) {
    VOSSIK_INFO(kTarget, "idle timeout reached; shutting down", log::display("idle", duration_seconds_text(idle_timeout)));
    return WatcherHealth::Idle;
  }
  return WatcherHealth::Fine;
}

// Parts that were never started are skipped. The deadline is armed before the first step that can
// block, and the lock is released last, so that no successor takes the root while this daemon's
// threads may still use the index.
void shutdown_sequence(Daemon& d) {
  arm_shutdown_deadline(d.settings.root);
  if (d.control) {
    // Stored before the interrupt, so that code woken by it already finds the request.
    d.control->shutdown_requested.store(true);
    d.control->interrupt_resolve();
  }
  stop_rpc_server(d);
  if (auto w = take_armed_watcher(d)) {
    // A failed stop is only logged, because the steps below must still run and release the lock.
    if (Status st = w->stop(); !st.ok()) VOSSIK_WARN(kTarget, "watcher stop reported error", log::field("error", st.error()));
  }
  // Comes after the watcher has been stopped, so the checkpoint this thread makes at its stop can
  // include the watcher's last writes.
  if (d.wal) d.wal->stop_and_join();
  d.wal.reset();
  if (d.guard) d.guard->stop_and_join();
  d.guard.reset();
  d.lock.reset();
  VOSSIK_INFO(kTarget, "daemon exited cleanly", log::field("pid", current_pid()));
}

namespace {

// The re-arm after an approval change; an error is the failure text.
Status rearm(Daemon& d) {
  VOSSIK_INFO(kTarget, "this project's approval record moved; re-arming the index under the new activation");
  d.serving->mark_reconciling();
  if (auto old = take_armed_watcher(d)) {
    std::optional<Status> stopped;
    // Running the stop on its own thread turns a panic into a join error. The lambda writes to
    // locals by reference, so the join has to come before they leave scope; `stopped` stays empty
    // if the stop did not finish.
    auto t = platform::Thread::spawn("vossik-arming", [&] { stopped.emplace(old->stop()); });
    if (!t.ok()) return Error("stopping the watcher panicked: " + t.error().one_line());
    if (Status joined = t->join(); !joined.ok() || !stopped)
      return Error("stopping the watcher panicked: " + joined.error().one_line());
    if (!stopped->ok()) VOSSIK_WARN(kTarget, "the outgoing watcher reported an error on stop", log::field("error", stopped->error()));
  }
  // Cleared first, so that a failure in the next step leaves no outdated activation behind.
  d.activation = {};
  auto activation = indexer::generations::builtins_only_reason(d.settings.root);
  if (!activation.ok()) return Error(activation.error().one_line());
  d.activation = std::move(activation).value();
  VOSSIK_INFO(kTarget, "plugin activation after the approval change", log::field("activation", d.activation.text));
  if (d.activation.lane) {
    VOSSIK_INFO(kTarget, "plugin packages after the approval change", log::field("active", d.activation.active),
                log::field("refused", d.activation.refused.size()), log::field("unapproved", d.activation.unapproved.size()));
  } else {
    VOSSIK_INFO(kTarget, "no plugin package is active after the approval change");
  }
  // Replaced while no watcher is armed: the old one was taken above and the new one is armed
  // below.
  d.plugin_state->replace_project_extractors(extractor_set_of(d.builtins, d.activation.lane), false);
  if (!d.start_watcher) return Error("re-arming the watcher: the file watcher is not available in this build");
  auto armed = arm_on_blocking_thread(d, arming_of(d), "re-arming the watcher panicked: ");
  if (!armed.ok()) {
    std::string text = armed.error().one_line();
    // rfind with position 0 tests for a prefix. A panic text already carries its own and stays as
    // it is, while "disk full" becomes "re-arming the watcher: disk full".
    if (text.rfind("re-arming the watcher panicked: ", 0) != 0) text = "re-arming the watcher: " + text;
    return Error(text);
  }
  keep_armed_watcher(d, std::move(armed).value());
  VOSSIK_INFO(kTarget, "the index is re-armed under the new activation", log::debug("stats", d.watcher->initial_stats()),
              log::field("witness", d.approvals && d.approvals->last ? *d.approvals->last : std::string()));
  return ok_status();
}

}  // namespace

// Returns only after shutdown_sequence or end_for_gone_root has run, so the caller has nothing
// left to stop.
void run_main_loop(Daemon& d) {
  const bool watcher_expected = static_cast<bool>(d.start_watcher);
  HealthChecks health;
  Clock::time_point now = Clock::now();
  Ticker idle_tick{kIdleCheckPeriod, now};
  std::optional<Millis> poll_interval = activation_poll_interval();
  std::optional<Ticker> poll_tick;
  if (poll_interval) {
    poll_tick = Ticker{*poll_interval, now};
    VOSSIK_INFO(kTarget, "activation poll armed; an approval change takes effect without a restart",
                log::field("interval_ms", static_cast<std::uint64_t>(poll_interval->count())));
  } else {
    VOSSIK_WARN(kTarget, "activation poll disabled; an approval change will not take effect until restart");
  }

  for (;;) {
    Clock::time_point deadline = idle_tick.next;
    if (poll_tick) deadline = std::min(deadline, poll_tick->next);
    // Sleeps until the earlier tick: with the idle tick 60 s away and the poll 2 s away, it wakes
    // after 2 s. The notifier can end the wait sooner, and the checks below run on every wake-up,
    // not only on a tick.
    d.signals->notifier.wait_until(deadline);
    now = Clock::now();
    bool polled = false;
    if (poll_tick && poll_tick->due(now)) {
      poll_tick->advance(now);
      polled = true;
    }
    if (idle_tick.due(now)) idle_tick.advance(now);
    // The approval inputs are examined only on a poll tick; other wake-ups skip that work.
    bool moved = polled && d.approvals && approval_inputs_changed(*d.approvals);

    // Tested before the re-arm, so that a requested stop does not first wait for a whole arming.
    if (d.signals->requested.load()) {
      VOSSIK_INFO(kTarget, "shutdown signal received");
      shutdown_sequence(d);
      return;
    }
    // Nothing is left to watch or to answer for; a later project at the same
    // path gets a daemon of its own.
    if (root_gone(d)) {
      end_for_gone_root(d, true);
      return;
    }
    if (moved) {
      Status st = rearm(d);
      if (!st.ok()) {
        std::string failure = st.error().one_line();
        // A stop requested while the re-arm ran can itself make it fail. That case is logged as
        // information and records no shutdown cause; a genuine failure does both the warning and
        // the record.
        if ((d.control && d.control->shutdown_requested.load()) || d.signals->requested.load()) {
          VOSSIK_INFO(kTarget,
                      "shutting down during the re-arm; the approval change takes effect at the next start, whose "
                      "cold pass repairs from the durable pending work",
                      log::field("error", failure));
          d.serving->mark_arm_failed(failure);
        } else {
          d.serving->mark_arm_failed(failure);
          VOSSIK_WARN(kTarget,
                      "re-arming the index under the new activation failed; shutting down so a healthy daemon can "
                      "respawn with it",
                      log::field("error", failure));
          record_shutdown_cause(d.settings.root, "re-arming the index under a new plugin activation failed");
        }
        shutdown_sequence(d);
        return;
      }
    }
    // After a successful re-arm this already checks the new watcher. `continue` goes on with the
    // outer loop, while `break` only leaves the switch and so reaches the shutdown below.
    switch (health.check(d.watcher.get(), watcher_expected, daemon_is_idle(d), d.settings.idle_timeout)) {
      case WatcherHealth::Fine: continue;
      case WatcherHealth::NoWatcher: record_shutdown_cause(d.settings.root, "no watcher is armed"); break;
      case WatcherHealth::DispatcherExited: record_shutdown_cause(d.settings.root, "the index dispatcher thread exited"); break;
      case WatcherHealth::WriterExited: record_shutdown_cause(d.settings.root, "the index writer thread exited"); break;
      case WatcherHealth::Idle: record_shutdown_cause(d.settings.root, "idle timeout reached"); break;
    }
    shutdown_sequence(d);
    return;
  }
}

// Owns the lock and all parts of the daemon through the local `d`, and borrows the runtime. An
// error is returned only from the start-up steps; once the main loop has run, the result is ok
// whatever ended it.
Status run_daemon(DaemonSettings settings, DaemonLock lock, RpcRuntime& runtime, WatcherStarter start_watcher) {
  Daemon d;
  d.settings = std::move(settings);
  d.lock.emplace(std::move(lock));
  d.runtime = &runtime;
  d.start_watcher = std::move(start_watcher);
  // Recorded before serving starts, so that a later replacement of the root can be told from the
  // original.
  d.root_identity = directory_identity(d.settings.root);
  // Undoes whatever part of the start-up was reached and releases the lock last. Errors from
  // stopping the watcher are dropped, so the caller sees the one that caused the failure.
  auto fail = [&](Error e) -> Status {
    if (d.server) d.server->shutdown.cancel();
    auto w = take_armed_watcher(d);
    if (w) (void)w->stop();
    if (d.wal) d.wal->stop_and_join();
    if (d.guard) d.guard->stop_and_join();
    d.lock.reset();
    return e;
  };
  if (Status st = start_serving(d); !st.ok()) return fail(std::move(st).error());
  auto checked = check_index(d);
  if (!checked.ok()) return fail(std::move(checked).error());
  // False without an error means that the start ended early but in order; main then exits with 0.
  if (!*checked) return ok_status();
  auto armed = activate_and_arm(d);
  if (!armed.ok()) return fail(std::move(armed).error());
  if (!*armed) return ok_status();
  run_main_loop(d);
  return ok_status();
}

}  // namespace vossik::daemon
