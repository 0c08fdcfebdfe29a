// What the daemon calls of this process left behind: the time-outs of the
// calls made during one MCP tool call, the daemon's refusals, and the time
// all calls took. The
// index backends hand a failed call on as a plain `Error`; a tool still
// tells a time-out from a lost daemon by asking here.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "vossik/daemon/client.hpp"
#include "vossik/platform/error.hpp"

namespace vossik::daemon {

// The time-out behind `error` when one of the open tool call's daemon calls
// failed with it (its text is one of the error's messages); none otherwise,
// and none outside a tool call.
std::optional<CallTimedOut> timed_out_in_this_call(const Error& error);

// Records a time-out in the open tool call under the text its error carries;
// nothing outside one.
void record_call_timeout(std::string text, CallTimedOut timed_out);

// The progress a daemon answered instead of a read of the index while it
// builds the project's first index, when `error` is that refusal; none
// otherwise.
std::optional<std::string> first_index_progress_of(const Error& error);

// Whether `error` is a daemon's refusal of a connection beyond its limit.
bool at_connection_limit(const Error& error);

// Every daemon call this process made so far and the time they took, summed
// over threads (calls running at once each count their own time).
struct DaemonCallTotals {
  std::uint64_t calls = 0;
  std::chrono::nanoseconds spent{0};
};
DaemonCallTotals daemon_call_totals();

}  // namespace vossik::daemon
