/*
 * Works out how long a daemon call may take and remembers what went wrong during the current tool
 * call. Scopes link through thread-local pointers, so the innermost one open on the calling thread
 * supplies the deadline and collects reconnect failures and time-outs; without one, such records
 * are dropped. The limit of a single call is the configured timeout, cut to what remains of the
 * scope's budget. Call totals are kept apart from scopes, in process-wide atomics.
 */
#include "client/call_limits_internal.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>

#include "queries/pool/call_scope_internal.hpp"
#include "vossik/platform/env.hpp"

namespace vossik::daemon {

namespace {

constexpr std::uint64_t kDefaultCallTimeoutSecs = 120;
constexpr std::uint64_t kDefaultToolCallBudgetSecs = 180;
// One reconnect (3 s) and one respawn window (45 s) fit in every budget.
constexpr std::uint64_t kBudgetHeadroomSecs = 48;

// A thread sees only scopes opened on itself, so work moved to another thread has no budget unless
// it opens its own scope.
thread_local ToolCallScope* t_tool_call = nullptr;
thread_local RestartNoticeScope* t_notices = nullptr;

// The time-outs recorded per open tool call. The scope's own layout stays as
// it is; its destructor drops its entry.
struct RecordedTimeouts {
  std::mutex mu;
  // Keyed by the scope's address, so an entry must go when its scope ends; a later scope at the
  // same address would otherwise inherit its time-outs.
  std::map<const ToolCallScope*, std::vector<std::pair<std::string, CallTimedOut>>> by_scope;
};

std::atomic<std::uint64_t> g_daemon_calls{0};
std::atomic<std::uint64_t> g_daemon_call_ns{0};

RecordedTimeouts& recorded_timeouts() {
  static RecordedTimeouts* table = new RecordedTimeouts();  // outlives every thread's scope
  return *table;
}

std::uint64_t positive_setting(std::string_view name, std::uint64_t fallback) {
  auto v = platform::env_u64(std::string(name).c_str(), platform::EnvTrim::kTrim);
  // Zero counts as unset, so a timeout or budget is at least one second.
  return v && *v != 0 ? *v : fallback;
}

}  // namespace

std::uint64_t call_timeout_secs() { return positive_setting(client::kCallTimeoutVar, kDefaultCallTimeoutSecs); }

std::uint64_t tool_call_budget_secs() {
  std::uint64_t timeout = call_timeout_secs();
  // The sum saturates instead of wrapping. A timeout of 120 gives a floor of 168, so the default
  // budget of 180 stands; a timeout of 200 lifts the budget to 248.
  std::uint64_t floor = timeout > UINT64_MAX - kBudgetHeadroomSecs ? UINT64_MAX : timeout + kBudgetHeadroomSecs;
  return std::max(positive_setting(client::kToolCallBudgetVar, kDefaultToolCallBudgetSecs), floor);
}

ToolCallScope::ToolCallScope()
    : ToolCallScope(std::chrono::steady_clock::now() + client::seconds_duration(tool_call_budget_secs())) {}

ToolCallScope::ToolCallScope(std::chrono::steady_clock::time_point deadline)
    : deadline_(deadline), previous_(t_tool_call) {
  t_tool_call = this;
}

ToolCallScope::~ToolCallScope() {
  // Restoring the outer scope relies on scopes closing in reverse order on the thread that opened
  // them.
  t_tool_call = previous_;
  RecordedTimeouts& table = recorded_timeouts();
  std::lock_guard lock(table.mu);
  table.by_scope.erase(this);
}

std::optional<std::string> ToolCallScope::reconnect_failure() const {
  std::lock_guard lock(mutex_);
  return reconnect_failure_;
}

void ToolCallScope::set_reconnect_failure(std::string text) {
  std::lock_guard lock(mutex_);
  reconnect_failure_ = std::move(text);
}

ToolCallScope* ToolCallScope::current() { return t_tool_call; }

void record_call_timeout(std::string text, CallTimedOut timed_out) {
  const ToolCallScope* scope = t_tool_call;
  if (scope == nullptr) return;
  RecordedTimeouts& table = recorded_timeouts();
  std::lock_guard lock(table.mu);
  table.by_scope[scope].emplace_back(std::move(text), std::move(timed_out));
}

std::optional<CallTimedOut> timed_out_in_this_call(const Error& error) {
  const ToolCallScope* scope = t_tool_call;
  if (scope == nullptr) return std::nullopt;
  RecordedTimeouts& table = recorded_timeouts();
  std::lock_guard lock(table.mu);
  auto found = table.by_scope.find(scope);
  if (found == table.by_scope.end()) return std::nullopt;
  // Matching is by exact message text anywhere in the error's chain, so an error wrapped in
  // further context is still recognised as long as the recorded text stays a message of its own.
  // With equal texts the earliest record wins.
  for (const auto& [text, timed_out] : found->second) {
    for (const std::string& message : error.chain()) {
      if (message == text) return timed_out;
    }
  }
  return std::nullopt;
}

DaemonCallTotals daemon_call_totals() {
  // The two loads are independent, so a call finishing meanwhile may show in one total and not yet
  // in the other.
  return {g_daemon_calls.load(std::memory_order_relaxed),
          std::chrono::nanoseconds(g_daemon_call_ns.load(std::memory_order_relaxed))};
}

namespace client {

void add_daemon_call_time(std::chrono::nanoseconds spent) {
  g_daemon_calls.fetch_add(1, std::memory_order_relaxed);
  // A negative duration is raised to 0 first, as the unsigned cast would turn it into a huge
  // amount.
  g_daemon_call_ns.fetch_add(static_cast<std::uint64_t>(std::max<std::int64_t>(spent.count(), 0)),
                             std::memory_order_relaxed);
}

std::vector<std::pair<std::string, CallTimedOut>> recorded_call_timeouts() {
  const ToolCallScope* scope = t_tool_call;
  if (scope == nullptr) return {};
  RecordedTimeouts& table = recorded_timeouts();
  std::lock_guard lock(table.mu);
  auto found = table.by_scope.find(scope);
  return found == table.by_scope.end() ? std::vector<std::pair<std::string, CallTimedOut>>{} : found->second;
}

}  // namespace client

ReadEvidenceScope::ReadEvidenceScope()
    : context_(std::make_unique<CallContext>()), scope_(std::make_unique<CallScope>(*context_)) {}
// The call scope refers to the context, so it is ended first, whatever order the members are
// declared in.
ReadEvidenceScope::~ReadEvidenceScope() { scope_.reset(); }
const ReadEvidence& ReadEvidenceScope::evidence() const { return context_->evidence(); }

RestartNoticeScope::RestartNoticeScope() : previous_(t_notices) { t_notices = this; }
RestartNoticeScope::~RestartNoticeScope() { t_notices = previous_; }
RestartNoticeScope* RestartNoticeScope::current() { return t_notices; }

namespace client {

std::string format_duration(std::chrono::nanoseconds d) {
  std::uint64_t ns = d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count());
  struct Unit {
    std::uint64_t size;
    const char* name;
  };
  static constexpr Unit kUnits[] = {{1'000'000'000, "s"}, {1'000'000, "ms"}, {1'000, "µs"}, {1, "ns"}};
  for (const Unit& unit : kUnits) {
    // Picks the largest unit that fits; the size 1 exception lets 0 through as "0ns".
    if (ns < unit.size && unit.size != 1) continue;
    std::string out = std::to_string(ns / unit.size);
    std::uint64_t rest = ns % unit.size;
    if (rest != 0) {
      std::string digits = std::to_string(rest);
      // Leading zeros of the remainder must be restored: 1'050'000 ns is 1 ms with rest 50000,
      // padded to the six digits "050000" and trimmed to "05", giving "1.05ms".
      std::string frac = std::string(std::to_string(unit.size).size() - 1 - digits.size(), '0') + digits;
      while (!frac.empty() && frac.back() == '0') frac.pop_back();
      out += "." + frac;
    }
    return out + unit.name;
  }
  return "0ns";
}

std::chrono::nanoseconds seconds_duration(std::uint64_t seconds) {
  // The cap also keeps the value within 64-bit nanoseconds: 10^9 seconds are 10^18 ns, below the
  // limit of about 9.2 * 10^18.
  constexpr std::uint64_t kCap = 1'000'000'000;  // about thirty years
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(seconds, kCap)));
}

std::optional<std::chrono::nanoseconds> remaining_budget() {
  ToolCallScope* scope = ToolCallScope::current();
  if (scope == nullptr) return std::nullopt;
  auto left = scope->deadline() - Clock::now();
  // A spent budget answers zero, which differs from none: none means no tool call is open.
  return left > std::chrono::nanoseconds::zero() ? std::chrono::duration_cast<std::chrono::nanoseconds>(left)
                                                 : std::chrono::nanoseconds::zero();
}

std::chrono::nanoseconds per_call_limit() {
  std::uint64_t timeout = call_timeout_secs();
  std::chrono::nanoseconds limit = seconds_duration(timeout);
  if (auto left = remaining_budget()) {
    auto whole = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(*left).count());
    // Compared in whole seconds: with a timeout of 120, 119.9 s left becomes the limit, while
    // 120.5 s left keeps the full 120. A spent budget still gives 1 ms, so the limit stays
    // positive.
    if (whole < timeout) limit = std::max<std::chrono::nanoseconds>(*left, std::chrono::milliseconds(1));
  }
  return limit;
}

void record_reconnect_failure(const Error& error) {
  if (ToolCallScope* scope = ToolCallScope::current()) scope->set_reconnect_failure(error.one_line());
}

std::optional<std::string> recorded_reconnect_failure() {
  ToolCallScope* scope = ToolCallScope::current();
  return scope ? scope->reconnect_failure() : std::nullopt;
}

std::string call_timed_out_text(const CallTimedOut& t) {
  auto whole = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(t.waited).count());
  // Tells which setting to name, by the same whole-second comparison as per_call_limit: with a
  // timeout of 120, a wait of 120 s points to the call timeout and one of 70 s to the shared
  // budget.
  bool own_limit = whole >= call_timeout_secs();
  return "`" + t.method + "` did not answer within " + format_duration(t.waited) +
         ". This is a TIMEOUT, not a lost connection: nothing on the socket failed, the query simply had not "
         "returned — so the answer is UNKNOWN, not empty, and re-running it unchanged will wait at least as long. "
         "Narrow the query (a smaller `limit`, a `path_glob`, fewer seeds), or raise " +
         std::string(own_limit ? kCallTimeoutVar : kToolCallBudgetVar) + " if this call is legitimately this slow" +
         (own_limit ? ""
                    : " (the tool call's SHARED budget ran out before this one RPC's own timeout: earlier RPCs of "
                      "the same call spent the rest)") +
         ".";
}

void push_restart_notice(RestartNotice notice) {
  if (RestartNoticeScope* scope = RestartNoticeScope::current()) scope->push(std::move(notice));
}

}  // namespace client
std::string format_duration(std::chrono::nanoseconds d) { return client::format_duration(d); }

}  // namespace vossik::daemon
