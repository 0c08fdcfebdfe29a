/*
 * Runs several jobs at once, one thread each, while keeping the records that belong to the
 * caller's tool call. Each thread opens scopes of its own around its job and copies what they
 * gathered into its JobOutcome. After the last join, the calling thread merges the outcomes into
 * its own scopes in job order, and then passes on a failure.
 */
#include <exception>
#include <thread>

#include "client/call_limits_internal.hpp"
#include "queries/pool/call_scope_internal.hpp"
#include "vossik/daemon/client.hpp"

namespace vossik::daemon {

namespace {

// What one job's thread gathered, handed back when it ends.
struct JobOutcome {
  ReadEvidence evidence;
  std::vector<RestartNotice> notices;
  std::optional<std::string> reconnect_failure;
  std::vector<std::pair<std::string, CallTimedOut>> timeouts;
  std::exception_ptr failure;
};

void merge_into_current(const JobOutcome& outcome) {
  for (const auto& [key, revisions] : outcome.evidence.reads) {
    for (const auto& revision : revisions) record_read(key, revision);
  }
  if (outcome.evidence.unreported) record_read("", std::nullopt);
  if (RestartNoticeScope* notices = RestartNoticeScope::current()) {
    for (const auto& notice : outcome.notices) notices->push(notice);
  }
  if (ToolCallScope* scope = ToolCallScope::current()) {
    if (outcome.reconnect_failure) scope->set_reconnect_failure(*outcome.reconnect_failure);
    for (const auto& [text, timed_out] : outcome.timeouts) record_call_timeout(text, timed_out);
  }
}

}  // namespace

void run_concurrently(const std::vector<std::function<void()>>& jobs) {
  if (jobs.empty()) return;
  // A single job runs on the calling thread, directly under the caller's scopes, so nothing has to
  // be merged and an exception passes straight through.
  if (jobs.size() == 1) {
    jobs.front()();
    return;
  }
  const ToolCallScope* parent_tool_call = ToolCallScope::current();
  const std::optional<std::chrono::steady_clock::time_point> tool_deadline =
      parent_tool_call ? std::optional(parent_tool_call->deadline()) : std::nullopt;
  const CallContext* parent_call = current_call();

  // Sized before the first thread starts and not resized later: each thread holds a reference to
  // its own element, so they need no lock.
  std::vector<JobOutcome> outcomes(jobs.size());
  std::vector<std::thread> threads;
  threads.reserve(jobs.size());
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    threads.emplace_back([&, i] {
      JobOutcome& out = outcomes[i];
      std::optional<ToolCallScope> tool_call;
      if (tool_deadline) tool_call.emplace(*tool_deadline);
      CallContext context = parent_call ? parent_call->helper() : CallContext();
      CallScope scope(context);
      RestartNoticeScope notices;
      try {
        jobs[i]();
      } catch (...) {
        // An exception that left the thread function would end the process, so it is carried to
        // the caller instead.
        out.failure = std::current_exception();
      }
      out.evidence = context.evidence();
      out.notices = notices.notices();
      if (tool_call) {
        out.reconnect_failure = tool_call->reconnect_failure();
        out.timeouts = client::recorded_call_timeouts();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& outcome : outcomes) merge_into_current(outcome);
  // Rethrowing waits until everything is merged, so the records of failed jobs count too. If jobs
  // 1 and 3 both fail, the caller sees the exception of job 1.
  for (const auto& outcome : outcomes) {
    if (outcome.failure) std::rethrow_exception(outcome.failure);
  }
}

}  // namespace vossik::daemon
