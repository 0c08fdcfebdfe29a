/*
 * Counts the failures of each key and turns them into a state of ready, backing off or
 * quarantined. Failures raise the count and may set a delay or a quarantine, a success forgets the
 * key, and a state read from the table can be turned into a refusal for the caller. Entries are
 * shared between threads under one mutex. The clock is called with that mutex held, so it must not
 * call back into the table.
 */
#include "vossik/plugin_supervisor/health.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "vossik/plugin_supervisor/supervise.hpp"

namespace vossik::plugin_supervisor {
namespace {

using std::chrono::milliseconds;

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// Whole milliseconds of `base` doubled `shift` times, saturating, then
// capped at `cap`.
milliseconds backoff_delay(Duration base, std::uint32_t shift, Duration cap) {
  const std::uint64_t base_ms = whole_ms(base);
  std::uint64_t delay = base_ms;
  // Compares before shifting, because a shift that overflows would drop high bits and yield a
  // short delay. A base of 100 ms with shift 3 gives 800 ms.
  if (base_ms != 0) delay = base_ms > (kMaxU64 >> shift) ? kMaxU64 : base_ms << shift;
  delay = std::min(delay, whole_ms(cap));
  // The last limit, 9223372036854 ms, is the most whole milliseconds that fit in a signed 64-bit
  // count of nanoseconds.
  return milliseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(delay, INT64_MAX / 1000000)));
}

}  // namespace

HealthTable::HealthTable(SteadyClock clock) : clock_(std::move(clock)) {}

HealthState HealthTable::state_for(std::string_view key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = entries_.find(std::string(key));
  if (it == entries_.end()) return HealthState{};
  const Entry& e = it->second;
  switch (e.kind) {
    case HealthKind::kQuarantined: return HealthState{HealthKind::kQuarantined, Duration(0), e.failures, e.last};
    case HealthKind::kBackingOff: {
      const auto now = clock_();
      // Once the delay is over the key reads as ready but keeps its failures, so the next failure
      // continues the doubling instead of starting again.
      if (e.until > now) return HealthState{HealthKind::kBackingOff, e.until - now, e.failures, e.last};
      return HealthState{HealthKind::kReady, Duration(0), e.failures, e.last};
    }
    case HealthKind::kReady: break;
  }
  return HealthState{HealthKind::kReady, Duration(0), e.failures, e.last};
}

void HealthTable::record_failure(std::string_view key, abi::ReasonCode reason, const HealthThresholds& t) {
  std::lock_guard<std::mutex> lock(mutex_);
  Entry& e = entries_[std::string(key)];
  // A quarantined entry is frozen: its count and last reason stay those of the failure that caused
  // the quarantine.
  if (e.kind == HealthKind::kQuarantined) return;
  if (e.failures != std::numeric_limits<std::uint32_t>::max()) ++e.failures;
  // Quarantine is tested first and wins when both thresholds are reached. A threshold without a
  // value switches its step off.
  if (t.failures_before_quarantine && e.failures >= *t.failures_before_quarantine) {
    e.kind = HealthKind::kQuarantined;
  } else if (t.failures_before_backoff && e.failures >= *t.failures_before_backoff) {
    // With a threshold of 3, the third failure gives shift 0 and waits the base delay, the fourth
    // gives 1 and waits twice that. The cap of 31 keeps the shift below the 64-bit width.
    const std::uint32_t shift = std::min<std::uint32_t>(e.failures - *t.failures_before_backoff, 31);
    e.kind = HealthKind::kBackingOff;
    e.until = clock_() + backoff_delay(t.backoff_base, shift, t.backoff_max);
  } else {
    e.kind = HealthKind::kReady;
  }
  e.last = reason;
}

void HealthTable::record_success(std::string_view key) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Erasing the entry resets the count, so failures have to be consecutive to reach a threshold.
  entries_.erase(std::string(key));
}

std::optional<abi::Refusal> health_refusal(const HealthState& state,
                                           std::optional<std::uint32_t> failures_before_backoff,
                                           std::optional<std::uint32_t> failures_before_quarantine) {
  const std::string_view last = abi::reason_code_str(state.last);
  switch (state.kind) {
    case HealthKind::kReady: return std::nullopt;
    case HealthKind::kBackingOff: {
      // A part of a millisecond counts as a whole one.
      const auto ns = std::max<std::int64_t>(state.remaining.count(), 0);
      // Rounded up so that a caller who waits this long does not come back early: 1500000 ns gives
      // 2 ms, and 1 ns gives 1 ms.
      const std::uint64_t retry_ms = static_cast<std::uint64_t>((ns + 999999) / 1000000);
      return abi::Refusal{abi::ReasonCode::kHostRestartBackoff, "restart_failures_before_backoff",
                          failures_before_backoff.value_or(state.failures), state.failures,
                          fmt::format("retry_after_ms={}; last={}", retry_ms, last)};
    }
    case HealthKind::kQuarantined:
      return abi::Refusal{abi::ReasonCode::kHostPackageQuarantined, "restart_failures_before_quarantine",
                          failures_before_quarantine.value_or(state.failures), state.failures,
                          fmt::format("terminal until the package digest changes or the host restarts; last={}",
                                      last)};
  }
  return std::nullopt;
}

HealthState health_state_for(const Supervisor& supervisor, std::string_view key) {
  return supervisor.health().state_for(key);
}

void record_failure(Supervisor& supervisor, std::string_view key, abi::ReasonCode reason) {
  const HostPolicy& p = supervisor.policy();
  supervisor.health().record_failure(
      key, reason,
      HealthThresholds{p.restart_failures_before_backoff, p.restart_failures_before_quarantine, p.backoff_base,
                       p.backoff_max});
}

}  // namespace vossik::plugin_supervisor
