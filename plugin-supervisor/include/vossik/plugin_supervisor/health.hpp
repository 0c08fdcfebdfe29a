// Package health: consecutive failures of a package's workers lead to a
// growing back-off and finally to quarantine; any success clears the record.
// One table may be shared by several supervisors (the lanes of one plug-in
// service); every read and update takes its one lock, never held across a
// worker exchange. Time comes from an injectable steady clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "vossik/abi/refusal.hpp"

namespace vossik::plugin_supervisor {

using Duration = std::chrono::nanoseconds;
using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

enum class HealthKind { kReady, kBackingOff, kQuarantined };

// A copy of one package's health, taken under the lock.
struct HealthState {
  HealthKind kind = HealthKind::kReady;
  Duration remaining{0};  // backing off: the time still to wait
  std::uint32_t failures = 0;
  abi::ReasonCode last{};
};

// What decides the schedule (from the supervisor's policy).
struct HealthThresholds {
  std::optional<std::uint32_t> failures_before_backoff;
  std::optional<std::uint32_t> failures_before_quarantine;
  Duration backoff_base{0};
  Duration backoff_max{0};
};

class HealthTable {
 public:
  explicit HealthTable(SteadyClock clock = &std::chrono::steady_clock::now);

  // No entry, or a back-off whose instant has passed: ready.
  HealthState state_for(std::string_view key) const;
  // One more failure, and the state it leads to; a quarantined entry stays.
  void record_failure(std::string_view key, abi::ReasonCode reason, const HealthThresholds& thresholds);
  // A success forgets the package's failures.
  void record_success(std::string_view key);

 private:
  struct Entry {
    std::uint32_t failures = 0;
    abi::ReasonCode last{};
    HealthKind kind = HealthKind::kReady;
    std::chrono::steady_clock::time_point until{};
  };
  SteadyClock clock_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

// "host.restart_backoff" or "host.package_quarantined" with the threshold,
// the count and a witness that says when to try again; none when ready.
std::optional<abi::Refusal> health_refusal(const HealthState& state,
                                           std::optional<std::uint32_t> failures_before_backoff,
                                           std::optional<std::uint32_t> failures_before_quarantine);

class Supervisor;
HealthState health_state_for(const Supervisor& supervisor, std::string_view key);
void record_failure(Supervisor& supervisor, std::string_view key, abi::ReasonCode reason);

}  // namespace vossik::plugin_supervisor
