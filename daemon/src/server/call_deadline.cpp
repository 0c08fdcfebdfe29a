/*
 * Turns two optional settings into one duration. The overload without arguments reads both from
 * the environment and passes them to the other, which does the defaulting and clamping.
 */
#include "server/call_deadline_internal.hpp"

#include <algorithm>
#include <limits>

#include "vossik/platform/env.hpp"

namespace vossik::daemon {

std::chrono::seconds call_deadline(std::optional<std::uint64_t> budget_secs, std::optional<std::uint64_t> timeout_secs) {
  // Kept representable in milliseconds, the unit the call runner counts in.
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::chrono::milliseconds::max().count() / 1000);
  std::uint64_t budget = budget_secs && *budget_secs > 0 ? *budget_secs : kDefaultToolCallBudgetSecs;
  std::uint64_t timeout = timeout_secs && *timeout_secs > 0 ? *timeout_secs : kDefaultCallTimeoutSecs;
  // Has to come before the sum: the unsigned addition would wrap round to a small number.
  if (timeout > std::numeric_limits<std::uint64_t>::max() - kReconnectAllowanceSecs) timeout = kDefaultCallTimeoutSecs;
  // With neither value set this is max(180, 120 + 48) = 180 s; a time-out of 200 gives 248 s.
  std::uint64_t secs = std::min(std::max(budget, timeout + kReconnectAllowanceSecs), kMax);
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(secs));
}

std::chrono::seconds call_deadline() {
  using platform::EnvTrim;
  return call_deadline(platform::env_u64("VOSSIK_TOOL_CALL_BUDGET_SECS", EnvTrim::kTrim),
                       platform::env_u64("VOSSIK_CALL_TIMEOUT_SECS", EnvTrim::kTrim));
}

}  // namespace vossik::daemon
