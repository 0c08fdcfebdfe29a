// The limits of a daemon call: the per-call limit against the tool call's
// remaining budget, durations as messages print them, and the texts of the
// limits that ran out.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vossik/daemon/call_records.hpp"
#include "vossik/daemon/client.hpp"

namespace vossik::daemon::client {

using Clock = std::chrono::steady_clock;

inline constexpr std::string_view kCallTimeoutVar = "VOSSIK_CALL_TIMEOUT_SECS";
inline constexpr std::string_view kToolCallBudgetVar = "VOSSIK_TOOL_CALL_BUDGET_SECS";

// Decimal seconds with the unit ("120s", "47.5s"), below one second in ms,
// µs or ns ("400ms", "1ms").
std::string format_duration(std::chrono::nanoseconds d);

// Seconds as a duration that cannot overflow the clock (huge settings are
// capped at about thirty years).
std::chrono::nanoseconds seconds_duration(std::uint64_t seconds);

// None outside a tool call; otherwise the time left, zero once it passed.
std::optional<std::chrono::nanoseconds> remaining_budget();

// The per-call limit: the call timeout, or the remaining budget when fewer
// whole seconds are left, never below 1 ms.
std::chrono::nanoseconds per_call_limit();

// Stores the whole text of `error` in the open tool call; nothing outside one.
void record_reconnect_failure(const Error& error);
std::optional<std::string> recorded_reconnect_failure();

// The time-outs recorded in the open tool call (`record_call_timeout`).
std::vector<std::pair<std::string, CallTimedOut>> recorded_call_timeouts();

// Adds one finished call to `daemon_call_totals`.
void add_daemon_call_time(std::chrono::nanoseconds spent);

// The text of a `CallTimedOut`.
std::string call_timed_out_text(const CallTimedOut& timed_out);

// Appends to the open restart-notice list; dropped outside one.
void push_restart_notice(RestartNotice notice);

}  // namespace vossik::daemon::client
