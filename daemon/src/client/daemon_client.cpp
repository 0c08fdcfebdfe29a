/*
 * Carries out daemon calls for many threads over a small set of connections. A call takes the
 * first connection if its lock is free, otherwise it tries a further one and falls back to waiting
 * for the first. Under the lock, a failed attempt leads to one reconnect, then to a respawn where
 * a daemon program is configured, and to one retry. Time-outs are not retried. Each attempt asks
 * for its limit anew, and finish_call turns the reply into the caller's result or error.
 */
#include "client/daemon_client_internal.hpp"

#include <sys/socket.h>

#include <cerrno>

#include "client/call_limits_internal.hpp"
#include "client/connect_internal.hpp"
#include "client/daemon_refusals_internal.hpp"
#include "client/replacement_internal.hpp"
#include "vossik/platform/log.hpp"

namespace vossik::daemon {

using client::Clock;
using namespace std::chrono_literals;

namespace {

constexpr const char* kTarget = "vossik_daemon::rpc_index";
constexpr auto kReconnectLimit = 3s;

using CallResult = Result<nlohmann::ordered_json, CallError>;

// Adds a call's whole time, waits for the connection included, to the totals.
struct CallTimer {
  Clock::time_point began = Clock::now();
  ~CallTimer() { client::add_daemon_call_time(Clock::now() - began); }
};

// The time-out is both recorded in the tool call and attached to the error, so callers can
// recognise it through timed_out() without reading the text.
CallError timed_out_error(std::string_view method, std::chrono::nanoseconds limit) {
  CallTimedOut t{std::string(method), limit};
  Error e(client::call_timed_out_text(t));
  record_call_timeout(e.message(), t);
  return CallError(std::move(e), std::move(t));
}

// One attempt on the slot's connection under the per-call limit.
Result<rpc::RpcResponse, CallError> attempt(std::optional<client::DaemonConnection>& slot, std::string_view method,
                                            rpc::RpcRequest& request) {
  // An empty slot fails here without sending anything, which is how a client that has not
  // connected yet, or has dropped its connection, enters the reconnect path in DaemonClient::call.
  if (!slot) return CallError(Error("not connected"));
  // Computed for each attempt, so a retry gets only what the tool call's budget still allows by
  // then.
  const auto limit = client::per_call_limit();
  auto response = client::rpc_exchange(*slot, request, Clock::now() + limit);
  if (response.ok()) return std::move(response).value();
  client::ExchangeError failed = std::move(response).error();
  if (failed.deadline_reached) return timed_out_error(method, limit);
  return CallError(std::move(failed.error));
}

// What the daemon answered, as the caller reads it.
CallResult finish_call(const rpc::RpcRequest& request, rpc::RpcResponse response) {
  if (response.id != request.id) {
    return CallError(Error("rpc id mismatch: sent " + std::to_string(request.id) + ", got " +
                           std::to_string(response.id) + " (method " + request.method + ")"));
  }
  // Merged before the error is looked at, so the evidence in a refused or failed reply counts as
  // well.
  client::merge_read_evidence(response.index_reads);
  if (response.error) {
    if (response.error->code == rpc::kFirstIndexRunning)
      return CallError(Error(client::first_index_refusal_text(response.error->message)));
    return CallError(Error("rpc " + request.method + " failed: [" + std::to_string(response.error->code) + "] " +
                           response.error->message));
  }
  if (response.result) return std::move(*response.result);
  // A reply with neither error nor result is a success with a null value.
  return nlohmann::ordered_json();
}

// Whether the daemon closed the connection while it waited for a call: at
// its idle window, or to give the slot to a newcomer at its cap. Nothing was
// lost; the call opens a new one.
// One look without waiting: a byte waiting where no reply is due puts the
// stream out of step, and that connection is opened again too.
bool closed_while_idle(client::DaemonConnection& connection) {
  char byte;
  const ssize_t got = ::recv(connection.socket.fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  // Zero means the peer closed and one means a stray byte, so both return true; MSG_PEEK leaves
  // that byte unread. A quiet, healthy connection gives EAGAIN and returns false, while an error
  // such as ECONNRESET returns true.
  return got >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// A further connection nobody else uses while this lives (one already open
// first), or none.
class FurtherLease {
 public:
  explicit FurtherLease(DaemonClient::State& s) : s_(s) {
    std::lock_guard lock(s.further_mutex);
    // The first pass accepts only open connections, the second any free entry. With entry 0 busy,
    // entry 1 free but unopened and entry 2 free and open, entry 2 is taken and no new connect is
    // needed.
    for (const bool open_only : {true, false}) {
      for (std::size_t i = 0; i < s.further.size(); ++i) {
        auto& f = s.further[i];
        if (f.busy || (open_only && !f.connection)) continue;
        // Set under the mutex; from here on the holder uses the entry's connection without the
        // lock, since other leases skip busy entries.
        f.busy = true;
        index_ = i;
        return;
      }
    }
  }
  ~FurtherLease() {
    if (!index_) return;
    std::lock_guard lock(s_.further_mutex);
    // Only the mark is cleared. An open connection stays in its entry for the next lease.
    s_.further[*index_].busy = false;
  }
  FurtherLease(const FurtherLease&) = delete;
  FurtherLease& operator=(const FurtherLease&) = delete;
  explicit operator bool() const { return index_.has_value(); }
  // Valid only when the lease tests true, since index_ is read unchecked.
  std::optional<client::DaemonConnection>& connection() { return s_.further[*index_].connection; }

 private:
  DaemonClient::State& s_;
  std::optional<std::size_t> index_;
};

// The call over a further connection while the first is busy; none when it
// is to be made on the first after all (no connection free, or one that
// could not be opened or failed, or a daemon the first has not met yet).
std::optional<CallResult> call_on_further(DaemonClient::State& s, std::string_view method,
                                          rpc::RpcRequest& request) {
  if (!s.settings) return std::nullopt;
  FurtherLease lease(s);
  if (!lease) return std::nullopt;
  std::optional<client::DaemonConnection>& connection = lease.connection();
  if (connection && closed_while_idle(*connection)) connection.reset();
  if (!connection) {
    auto connected = client::connect_daemon(s.settings->root, s.next_id, Clock::now() + kReconnectLimit);
    if (!connected.ok()) return std::nullopt;
    connection = std::move(connected).value();
  }
  // A replaced daemon is explained by the first connection's reconnect.
  const std::uint32_t known = s.last_known_pid.load();
  // The pid must match the one the first connection confirmed. While that is still 0, or when the
  // daemon's pid is unknown or different, the call goes back to the first connection, where a
  // replacement gets diagnosed.
  if (known == 0 || !connection->pid || *connection->pid != known) {
    connection.reset();
    return std::nullopt;
  }
  auto response = attempt(connection, method, request);
  if (response.ok()) return finish_call(request, std::move(response).value());
  CallError failed = std::move(response).error();
  // Dropped after a failure of either kind: after a time-out, a late reply could otherwise be read
  // as the answer to the next call.
  connection.reset();
  if (failed.timed_out()) {
    VOSSIK_WARN(kTarget, "daemon call exceeded its deadline", log::field("method", request.method),
                log::field("waited", client::format_duration(failed.timed_out()->waited)));
    // Returned as the final result instead of none, so the call does not wait out a second limit
    // on the first connection.
    return CallResult(std::move(failed));
  }
  VOSSIK_DEBUG(kTarget, "a further daemon connection failed; the call is made on the first",
               log::field("method", request.method), log::field("error", failed.one_line()));
  return std::nullopt;
}

}  // namespace

// Opens nothing; the first call finds the slot empty and connects through the reconnect path.
DaemonClient::DaemonClient(std::optional<SpawnSettings> settings) : state_(std::make_unique<State>()) {
  state_->settings = std::move(settings);
}

DaemonClient::~DaemonClient() = default;

Result<std::unique_ptr<DaemonClient>> DaemonClient::connect(SpawnSettings settings, std::chrono::milliseconds limit) {
  auto client = std::make_unique<DaemonClient>(settings);
  auto connected = client::connect_daemon(settings.root, client->state_->next_id, Clock::now() + limit);
  if (!connected.ok()) return std::move(connected).error().error;
  // Storing the pid here lets further connections be used from the first calls on.
  if (connected->pid) client->state_->last_known_pid = *connected->pid;
  client->state_->slot = std::move(connected).value();
  return client;
}

Result<nlohmann::ordered_json, CallError> DaemonClient::call(std::string_view method, nlohmann::ordered_json params) {
  // Declared first, so it is destroyed last and its time covers the wait for the lock and any
  // reconnect.
  CallTimer timer;
  State& s = *state_;
  rpc::RpcRequest request;
  // Taken before any lock, so calls running at the same time have different ids.
  request.id = s.next_id.fetch_add(1);
  request.method = std::string(method);
  request.params = std::move(params);

  // Gives an error only inside a tool call with exactly zero time left; outside one there is no
  // budget to spend.
  const auto spent = [&]() -> std::optional<CallError> {
    auto left = client::remaining_budget();
    if (!left || *left != std::chrono::nanoseconds::zero()) return std::nullopt;
    return CallError(Error("this tool call has spent its whole daemon budget (" +
                           client::format_duration(client::seconds_duration(tool_call_budget_secs())) + "; " +
                           std::string(client::kToolCallBudgetVar) + " overrides it) before `" + request.method +
                           "` could run. The daemon is slow or unreachable; retry, and see the daemon's log"));
  };
  std::unique_lock lock(s.slot_mutex, std::try_to_lock);
  if (!lock.owns_lock()) {
    if (auto failed = spent()) return std::move(*failed);
    if (auto done = call_on_further(s, method, request)) return std::move(*done);
    lock.lock();
  }
  // Checked again because waiting for the lock, or a failed try on a further connection, may have
  // used up the budget.
  if (auto failed = spent()) return std::move(*failed);
  if (!s.slot) {
    // Only a call without a connection is stopped by an earlier failure. This keeps each later
    // call in the same tool call from paying for another reconnect and respawn.
    if (auto failure = client::recorded_reconnect_failure()) {
      return CallError(Error("the daemon is unavailable: reconnecting already failed once in this tool call, and `" +
                             request.method + "` does not try again (the next tool call does). That attempt said: " +
                             *failure));
    }
  }

  // Without settings there is no root to reconnect to, so the look is skipped and the attempt runs
  // on the connection as it is.
  const bool idle_closed = s.slot && s.settings && closed_while_idle(*s.slot);
  if (idle_closed) s.slot.reset();
  auto first = attempt(s.slot, method, request);
  std::optional<rpc::RpcResponse> response;
  if (first.ok()) {
    response = std::move(first).value();
  } else {
    CallError failed = std::move(first).error();
    std::optional<std::uint32_t> previous_pid;
    // Read before the slot is reset, because the pid is needed later to tell whether the same
    // daemon answers. An empty slot falls back to the last confirmed pid.
    if (s.slot && s.slot->pid) {
      previous_pid = s.slot->pid;
    } else if (std::uint32_t known = s.last_known_pid.load(); known != 0) {
      previous_pid = known;
    }
    s.slot.reset();
    if (failed.timed_out()) {
      VOSSIK_WARN(kTarget, "daemon call exceeded its deadline", log::field("method", request.method),
                  log::field("waited", client::format_duration(failed.timed_out()->waited)));
      return failed;
    }
    if (!s.settings) return CallError(Error(std::move(failed)).context("sending " + request.method));
    const SpawnSettings& settings = *s.settings;
    // A connection the daemon closed while idle lost nothing, as long as the
    // same daemon answers again; anything else is told as a lost connection.
    bool quiet = idle_closed;
    const std::string lost_error = idle_closed ? "the daemon closed the idle connection" : failed.one_line();
    // Clears quiet along with the warning, so the later checks of quiet cannot log the loss a
    // second time.
    const auto tell_lost = [&] {
      VOSSIK_WARN(kTarget, "daemon connection lost; attempting one reconnect", log::field("method", request.method),
                  log::field("root", settings.root.string()), log::field("error", lost_error));
      quiet = false;
    };
    if (!quiet) tell_lost();

    std::optional<client::DaemonConnection> fresh;
    auto reconnected = client::connect_daemon(settings.root, s.next_id, Clock::now() + kReconnectLimit);
    if (reconnected.ok()) {
      fresh = std::move(reconnected).value();
    } else {
      if (quiet) tell_lost();
      client::ConnectError lost = std::move(reconnected).error();
      // A connect ended by its limit gets a plain message with that limit; other failures keep
      // their own cause.
      Error error = lost.deadline_reached
                        ? Error("reconnect timed out after " + client::format_duration(kReconnectLimit))
                        : std::move(lost.error);
      if (!settings.daemon_program) {
        error = std::move(error).context("reconnecting to daemon for " + settings.root.string() + " before retrying " +
                                         request.method);
        // Recorded so that later calls in this tool call fail at once, as the check before the
        // first attempt requires.
        client::record_reconnect_failure(error);
        return CallError(std::move(error));
      }
      VOSSIK_WARN(kTarget, "re-attach failed; respawning daemon", log::field("root", settings.root.string()),
                  log::field("error", error.one_line()));
      client::SpawnWait wait;
      wait.window = s.spawn_window;
      // Inside a tool call the wait for the new daemon also gets the budget's deadline, besides
      // the spawn window.
      if (ToolCallScope* scope = ToolCallScope::current()) wait.budget_deadline = scope->deadline();
      auto spawned = client::spawn_daemon(settings.root, *settings.daemon_program, settings.db, s.next_id, wait);
      if (!spawned.ok()) {
        Error spawn_error = std::move(spawned).error().context("respawning daemon for " + settings.root.string() +
                                                               " before retrying " + request.method);
        client::record_reconnect_failure(spawn_error);
        return CallError(std::move(spawn_error));
      }
      fresh = std::move(spawned).value();
    }

    const std::optional<std::uint32_t> pid = fresh->pid;
    // With previous pid 41 and new pid 41 an idle close stays unreported; with 57, or with either
    // pid unknown, the loss is told after all.
    if (quiet && !(previous_pid && pid && *previous_pid == *pid)) tell_lost();
    if (previous_pid && pid && *previous_pid == *pid) {
      s.last_known_pid = *pid;
    } else if (previous_pid || pid) {
      // Also reached when only one of the two pids is known, since sameness cannot be shown then.
      client::diagnose_replacement(settings.root, previous_pid, pid);
      if (pid) s.last_known_pid = *pid;
    }

    // Tried on the local connection, not the slot, so a failed retry leaves the slot empty and the
    // next call connects anew.
    auto retried = attempt(fresh, method, request);
    if (!retried.ok()) {
      CallError again = std::move(retried).error();
      auto timed_out = again.timed_out();
      Error wrapped = Error(std::move(again)).context("sending " + request.method + " after reconnect");
      // The wrapping builds a new error, so the time-out is handed over separately to keep
      // timed_out() set for the caller.
      return timed_out ? CallError(std::move(wrapped), *timed_out) : CallError(std::move(wrapped));
    }
    s.slot = std::move(fresh);
    if (!quiet) {
      VOSSIK_INFO(kTarget, "reconnected to daemon; retry succeeded", log::field("method", request.method),
                  log::field("root", settings.root.string()));
    }
    response = std::move(retried).value();
  }

  // An error reply from the daemon arrives here as a completed exchange, so it does not cause a
  // reconnect.
  return finish_call(request, std::move(*response));
}

}  // namespace vossik::daemon
