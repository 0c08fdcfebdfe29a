/*
 * Runs a method under its deadline and makes a CallReply of whatever comes of it.
 * run_blocking_call() sets up the context, dispatches within its scope, overrides the outcome if
 * the context has expired, then collects the read evidence. An exception from the query is
 * reported as a thread panic and answered as a failure.
 */
#include "server/call_runner_internal.hpp"

#include <exception>

#include "server/protocol_internal.hpp"
#include "server/redaction_internal.hpp"
#include "vossik/platform/panic.hpp"
#include "vossik/platform/thread.hpp"

namespace vossik::daemon {

namespace {

// The deadline as a time point, kept representable for any configured length.
SteadyClock::time_point deadline_from(SteadyClock::time_point start, std::chrono::milliseconds length) {
  // A hundred years is about 3.2e18 ns, within the 9.2e18 a signed 64-bit count holds; a length
  // near the milliseconds maximum would overflow the sum.
  constexpr std::chrono::milliseconds kFarEnough = std::chrono::hours(24 * 365 * 100);
  return start + std::min(length, kFarEnough);
}

// Puts a backslash before quotes and backslashes, so a"b comes out as "a\"b"; other characters,
// line breaks included, pass unchanged.
std::string quote_text(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

CallReply worker_failed(std::uint64_t task, const std::string& failure, const std::string& location) {
  // A query's failure may quote its parameters, which came from the peer.
  const std::string what = redact_request_text(failure);
  // The report gets the redacted text too, not just the reply; `location` goes into the report
  // alone.
  platform::report_thread_panic(platform::current_thread_name(), what, location);
  return CallReply{CallOutcome::failure(rpc::kCallFailed, "RPC query worker failed: task " + std::to_string(task) +
                                                              " panicked with message " + quote_text(what)),
                   std::nullopt};
}

}  // namespace

std::string call_deadline_text(std::string_view method, std::chrono::milliseconds deadline) {
  return "call `" + std::string(method) + "` exceeded the daemon's call deadline of " + rpc::duration_text(deadline);
}

std::string call_stopped_text(std::string_view method) {
  return "call `" + std::string(method) + "` was stopped: its client closed the connection";
}

CallReply run_blocking_call(IndexBackend& backend, const std::filesystem::path& project_root, std::string_view method,
                            const nlohmann::ordered_json& params, std::uint64_t task,
                            std::chrono::milliseconds deadline, SteadyClock::time_point admitted,
                            const std::atomic<bool>* stop, ReadShare share) {
  // A call with a 180 s deadline that queued for 30 s has 150 s left here.
  CallContext context(deadline_from(admitted, deadline), stop, share);
  try {
    CallScope scope(context);
    CallOutcome outcome = dispatch_method(backend, project_root, method, params);
    // A statement stopped by the deadline or the stop (or a wait for a
    // connection that ran out) fails with its own text; the caller learns why.
    if (context.expired()) {
      // Replaces the outcome whatever it was, even a success that came in too late.
      outcome = CallOutcome::failure(rpc::kCallFailed, context.stopped() ? call_stopped_text(method)
                                                                         : call_deadline_text(method, deadline));
    }
    // Missing evidence becomes an empty one, which leaves nullopt to the failures caught below.
    ReadEvidence evidence = take_read_evidence().value_or(ReadEvidence{});
    return CallReply{std::move(outcome), std::move(evidence)};
  } catch (const std::exception& e) {
    return worker_failed(task, e.what(), platform::panic_location(e));
  } catch (...) {
    // What was thrown is no std::exception, so it has no what() to quote and the reply names only
    // the task.
    platform::report_thread_panic(platform::current_thread_name(), "unknown exception",
                                  platform::current_panic_location());
    return CallReply{CallOutcome::failure(rpc::kCallFailed,
                                          "RPC query worker failed: task " + std::to_string(task) + " panicked"),
                     std::nullopt};
  }
}

}  // namespace vossik::daemon
