// The daemon's settings: from the command line and `.vossik.toml` (idle
// time-out), from `.vossik.toml` (watcher debounce, reconcile interval) and from interval
// variables in milliseconds (unsigned decimal, one optional leading "+";
// anything else counts as unset).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace vossik::daemon {

using Millis = std::chrono::milliseconds;

// `--idle-min` minutes; 0 gives 30 minutes.
std::chrono::seconds idle_timeout_from_minutes(std::uint64_t idle_min);
// `--idle-min` when given, else `[daemon] idle_timeout_min`, else 30
// minutes (a daemon started by a client has no `--idle-min`).
std::chrono::seconds choose_idle_timeout(std::optional<std::uint64_t> command_line_min,
                                         std::optional<std::uint64_t> config_min);

struct DebounceChoice {
  Millis debounce{200};
  bool out_of_range = false;  // the configured value was refused (WARN)
};
// `[watcher] debounce_ms` within 10..60000, else 200 ms.
DebounceChoice choose_debounce(std::optional<std::uint64_t> debounce_ms);

// `VOSSIK_RECONCILE_INTERVAL_MS` when usable, else `[daemon]
// reconcile_interval_min` (30 when absent); 0 means none.
std::optional<Millis> choose_reconcile_interval(std::optional<std::uint64_t> env_ms,
                                                std::optional<std::uint64_t> config_min);
std::optional<Millis> reconcile_interval_from_env_and(std::optional<std::uint64_t> config_min);

// Maintenance intervals from their variables (values passed in for tests).
Millis wal_checkpoint_interval(std::optional<std::uint64_t> env_ms);   // 0/unset: 90 s
Millis schema_check_interval(std::optional<std::uint64_t> env_ms);     // 0/unset: 5 s
std::optional<Millis> activation_poll_interval(std::optional<std::uint64_t> env_ms);  // 0: off; unset: 5 s
Millis wal_checkpoint_interval();
Millis schema_check_interval();
std::optional<Millis> activation_poll_interval();

// The back-off of the initial reconciliation: the wait after a failed
// attempt and the delay for the next one.
struct Backoff {
  std::chrono::seconds retry_in;
  std::chrono::seconds next_delay;
};
Backoff next_backoff(std::chrono::nanoseconds attempt_elapsed, std::chrono::seconds delay);

// Whether the time since `last_activity` is at least `timeout` (a later
// instant counts as no time).
bool is_idle(std::chrono::steady_clock::time_point last_activity, std::chrono::seconds timeout,
             std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

}  // namespace vossik::daemon
