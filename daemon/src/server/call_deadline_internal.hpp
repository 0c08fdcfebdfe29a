// How long the daemon lets one RPC call run: never less than a client waits
// for it (the tool-call budget, or the per-call time-out plus the 48 s a
// client spends reconnecting and respawning), so no answer a client still
// wants is cut, and a pathological query cannot hold a read connection for
// ever. Evaluated afresh for every call.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace vossik::daemon {

inline constexpr std::uint64_t kDefaultToolCallBudgetSecs = 180;
inline constexpr std::uint64_t kDefaultCallTimeoutSecs = 120;
inline constexpr std::uint64_t kReconnectAllowanceSecs = 48;

// max(budget, time-out + 48) from VOSSIK_TOOL_CALL_BUDGET_SECS and
// VOSSIK_CALL_TIMEOUT_SECS (trimmed unsigned decimals; unset, unusable or 0
// take the defaults 180 and 120).
std::chrono::seconds call_deadline();
// The same rule on already parsed values (none: unset or unusable). A time-out
// so large that adding 48 s overflows counts as unusable.
std::chrono::seconds call_deadline(std::optional<std::uint64_t> budget_secs, std::optional<std::uint64_t> timeout_secs);

}  // namespace vossik::daemon
