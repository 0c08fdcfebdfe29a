/*
 * Turns configured numbers into durations, putting defaults in place of missing or refused values
 * and capping large ones before a conversion can overflow. Functions that take the values as
 * arguments make the decisions, and thin wrappers feed them from the environment. Zero does not
 * mean the same everywhere: it selects the default for the idle time-out, the checkpoint and the
 * schema check, but switches off reconciling and activation polling. The back-off and idle tests
 * compute from their arguments and keep no state.
 */
#include <algorithm>

#include "lifecycle/settings_internal.hpp"
#include "vossik/platform/env.hpp"

namespace vossik::daemon {

namespace {

constexpr std::chrono::seconds kMaxBackoff{1800};

std::optional<std::uint64_t> env_ms(const char* name) { return platform::env_u64(name); }

Millis saturating_ms(std::uint64_t ms) {
  // Millis counts in a signed type, so a larger unsigned value would turn negative in the cast.
  constexpr auto kMax = static_cast<std::uint64_t>(Millis::max().count());
  return Millis(static_cast<Millis::rep>(std::min(ms, kMax)));
}

}  // namespace

std::chrono::seconds idle_timeout_from_minutes(std::uint64_t idle_min) {
  if (idle_min == 0) return std::chrono::minutes(30);
  // The largest number of minutes whose product with 60 still fits the signed seconds count;
  // capping comes before multiplying.
  constexpr std::uint64_t kMaxMin = static_cast<std::uint64_t>(std::chrono::seconds::max().count()) / 60;
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(idle_min, kMaxMin) * 60));
}

std::chrono::seconds choose_idle_timeout(std::optional<std::uint64_t> command_line_min,
                                         std::optional<std::uint64_t> config_min) {
  // A given 0 still counts as given: it yields 30 minutes and the configured value is not
  // consulted.
  if (command_line_min) return idle_timeout_from_minutes(*command_line_min);
  return idle_timeout_from_minutes(config_min.value_or(30));
}

DebounceChoice choose_debounce(std::optional<std::uint64_t> debounce_ms) {
  if (!debounce_ms) return {};
  // Out-of-range values are replaced, not clamped: 5 gives 200 ms with the flag set, not 10. Both
  // 10 and 60000 are accepted.
  if (*debounce_ms < 10 || *debounce_ms > 60000) return {Millis(200), true};
  return {Millis(static_cast<Millis::rep>(*debounce_ms)), false};
}

std::optional<Millis> choose_reconcile_interval(std::optional<std::uint64_t> env_value,
                                                std::optional<std::uint64_t> config_min) {
  if (env_value) {
    // An explicit 0 in the variable switches reconciling off even when the configuration names an
    // interval.
    if (*env_value == 0) return std::nullopt;
    return saturating_ms(*env_value);
  }
  std::uint64_t minutes = config_min.value_or(30);
  if (minutes == 0) return std::nullopt;
  constexpr std::uint64_t kMaxMin = static_cast<std::uint64_t>(Millis::max().count()) / 60000;
  return Millis(static_cast<Millis::rep>(std::min(minutes, kMaxMin) * 60000));
}

std::optional<Millis> reconcile_interval_from_env_and(std::optional<std::uint64_t> config_min) {
  return choose_reconcile_interval(env_ms("VOSSIK_RECONCILE_INTERVAL_MS"), config_min);
}

Millis wal_checkpoint_interval(std::optional<std::uint64_t> v) {
  return (!v || *v == 0) ? Millis(90'000) : saturating_ms(*v);
}
Millis schema_check_interval(std::optional<std::uint64_t> v) {
  return (!v || *v == 0) ? Millis(5'000) : saturating_ms(*v);
}
std::optional<Millis> activation_poll_interval(std::optional<std::uint64_t> v) {
  if (!v) return Millis(5'000);
  if (*v == 0) return std::nullopt;
  return saturating_ms(*v);
}
Millis wal_checkpoint_interval() { return wal_checkpoint_interval(env_ms("VOSSIK_WAL_CHECKPOINT_MS")); }
Millis schema_check_interval() { return schema_check_interval(env_ms("VOSSIK_SCHEMA_CHECK_MS")); }
std::optional<Millis> activation_poll_interval() {
  return activation_poll_interval(env_ms("VOSSIK_ACTIVATION_POLL_MS"));
}

Backoff next_backoff(std::chrono::nanoseconds attempt_elapsed, std::chrono::seconds delay) {
  auto elapsed_s = std::chrono::duration_cast<std::chrono::seconds>(std::max(attempt_elapsed, std::chrono::nanoseconds(0)));
  // Waits at least as long as the failed attempt took. With a delay of 10 s, an attempt of 45 s
  // gives a retry in 45 s and a next delay of 90 s; one of 1000 s gives 1000 s and then the cap of
  // 1800 s.
  std::chrono::seconds retry = std::min(std::max(elapsed_s, delay), kMaxBackoff);
  std::chrono::seconds next = std::min(retry * 2, kMaxBackoff);
  return {retry, next};
}

bool is_idle(std::chrono::steady_clock::time_point last_activity, std::chrono::seconds timeout,
             std::chrono::steady_clock::time_point now) {
  // Activity at or after `now` counts as zero elapsed time, so only a zero or negative time-out is
  // idle here.
  if (last_activity >= now) return timeout.count() <= 0;
  return now - last_activity >= timeout;
}

}  // namespace vossik::daemon
