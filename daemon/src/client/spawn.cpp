/*
 * Starts a daemon as a detached child and, for `spawn_daemon`, keeps trying to connect until it
 * answers, the window closes or the tool call's budget runs out. A reaper takes over the child and
 * fills a shared slot with its exit text, which the final error quotes. That error also looks at
 * the registration afresh, so it tells a daemon that never registered from one that exited, is not
 * ours, is busy or is still starting.
 */
#include "client/spawn_internal.hpp"

#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <thread>

#include "client/call_limits_internal.hpp"
#include "client/child_exits_internal.hpp"
#include "client/connect_internal.hpp"
#include "vossik/daemon/client.hpp"
#include "vossik/platform/log.hpp"
#include "vossik/platform/process.hpp"

extern char** environ;

namespace vossik::daemon::client {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kTarget = "vossik_daemon::rpc_index";
constexpr auto kAttemptPause = 200ms;
constexpr auto kFinalProbeLimit = 2s;

// Our environment without `VOSSIK_DAEMON_NO_AUTH`, so that no daemon we start
// is ever told to serve without the token.
std::vector<std::string> daemon_environment() {
  // The `=` is part of the match, so a variable whose name merely starts the same way is kept.
  constexpr std::string_view kDropped = "VOSSIK_DAEMON_NO_AUTH=";
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (entry.substr(0, kDropped.size()) == kDropped) continue;
    env.emplace_back(entry);
  }
  return env;
}

// What the registration shows once the window has passed.
std::string observe(const fs::path& root) {
  auto lookup = look_up_own_daemon(root);
  if (!lookup.ok()) return "NEVER-SPAWNED (no readable daemon lockfile: " + lookup.error().one_line() + ")";
  if (lookup->kind == DaemonLookup::Kind::None)
    return "NEVER-SPAWNED (no readable daemon lockfile: no lockfile present)";
  const Registration& r = lookup->read.registration;
  const std::string pid = std::to_string(r.pid), port = std::to_string(r.port);
  // Tested before `Stale`, because a registration whose process has exited is also stale, and
  // "exited" is the more useful answer.
  if (!registration_pid_alive(r))
    return "EXITED (the lockfile names pid " + pid + " on port " + port + "; that process is gone)";
  if (lookup->kind == DaemonLookup::Kind::Stale)
    return "NOT-OURS (the lockfile names pid " + pid + " on port " + port + ", which is not this project's daemon: " +
           lookup->why + "; nothing was sent to it)";
  // Reached only once the registration is proved to be our daemon's. It connects without sending a
  // request, just to see whether the port accepts.
  auto socket = FrameSocket::connect(r.port, Clock::now() + kFinalProbeLimit);
  // A daemon still starting says what it is doing (waiting for a `vossik
  // index` that writes the index, migrating it, ...).
  const std::string phase = r.heartbeat_unix_s && r.startup_phase && *r.startup_phase != "serving"
                                ? "; it is starting: " + *r.startup_phase
                                : "";
  if (socket.ok())
    return "ALIVE-AND-BUSY (pid " + pid + " accepted a connection on port " + port +
           " but did not answer the stats handshake in time" + phase + ")";
  // An error without a system code is taken as the connect running out of time.
  std::string reason = socket.error().sys_errno() != 0
                           ? socket.error().root_cause()
                           : "connect did not complete within " + format_duration(kFinalProbeLimit);
  return "STARTING (pid " + pid + " is alive but port " + port + " refused the connection: " + reason + ")";
}

}  // namespace

// The limit doubles with each failed attempt up to 15 seconds: 2, 4, 8, then 15. Less remaining
// time shortens it, so with 5 seconds left the third attempt gets 5, not 8. The floor of 50 ms can
// carry an attempt slightly past the window. Capping the shift at 8 keeps it defined however many
// attempts there were.
std::chrono::nanoseconds attempt_limit(std::uint32_t attempts, std::chrono::nanoseconds remaining) {
  const std::chrono::nanoseconds cap = std::min<std::chrono::nanoseconds>(2s * (1u << std::min(attempts, 8u)), 15s);
  std::chrono::nanoseconds limit = std::chrono::duration_cast<std::chrono::seconds>(remaining) >= cap ? cap : remaining;
  return std::max<std::chrono::nanoseconds>(limit, 50ms);
}

Result<StartedDaemon> start_daemon_child(const fs::path& root, const fs::path& program, const fs::path& db) {
  // Checked before anything is started, so no daemon is launched on a state directory that clients
  // would then refuse.
  VOSSIK_TRY(state_dir_is_ours(root));
  platform::SpawnOptions options;
  options.argv = {program.string(), "--root", root.string(), "--db", db.string()};
  options.env = daemon_environment();
  // In a session of its own the daemon does not get the signals of our terminal, such as Ctrl-C.
  // The null streams below keep it from holding the caller's pipes open after we exit.
  options.group = platform::ProcessGroupMode::kNewSession;
  options.stdin_mode = options.stdout_mode = options.stderr_mode = platform::StdioMode::kNull;
  VOSSIK_TRY_ASSIGN(platform::Child child, platform::spawn_process(options));
  // Taken now because the next step moves `child` into the reaper.
  const auto pid = static_cast<std::uint32_t>(child.pid());
  VOSSIK_TRY_ASSIGN(std::shared_ptr<ChildExitSlot> slot, start_child_reaper(std::move(child)));
  return StartedDaemon{pid, std::move(slot)};
}

// Two limits apply. `wait.window` runs from the spawn and ends in the detailed diagnosis; the
// optional `budget_deadline` belongs to the whole tool call and ends in its own error. The child
// is not stopped on either failure, so it may still become ready for a later call.
Result<DaemonConnection> spawn_daemon(const fs::path& root, const fs::path& program, const fs::path& db,
                                      std::atomic<std::uint64_t>& ids, const SpawnWait& wait) {
  VOSSIK_TRY_ASSIGN(StartedDaemon started, start_daemon_child(root, program, db));
  const std::shared_ptr<ChildExitSlot>& slot = started.fate;

  auto budget_ran_out = [] {
    return Error("the tool call's daemon budget ran out while waiting for the respawned daemon (" +
                 std::string(kToolCallBudgetVar) + " raises it)");
  };
  const auto start = Clock::now();
  std::uint32_t attempts = 0;
  std::optional<Error> last;
  for (;;) {
    const auto remaining = wait.window - (Clock::now() - start);
    if (remaining <= std::chrono::nanoseconds::zero()) break;
    if (wait.budget_deadline && Clock::now() >= *wait.budget_deadline) return budget_ran_out();
    const auto limit = attempt_limit(attempts, std::chrono::duration_cast<std::chrono::nanoseconds>(remaining));
    auto deadline = Clock::now() + limit;
    if (wait.budget_deadline) deadline = std::min(deadline, *wait.budget_deadline);
    auto connected = connect_daemon(root, ids, deadline);
    if (connected.ok()) {
      VOSSIK_INFO(kTarget, "respawned daemon is ready", log::field("root", root.string()));
      return std::move(connected).value();
    }
    // Checked before the failure is recorded, so an attempt cut short by the budget is not blamed
    // on the daemon. A deadline reached below is therefore the attempt's own `limit`.
    if (wait.budget_deadline && Clock::now() >= *wait.budget_deadline) return budget_ran_out();
    ConnectError failed = std::move(connected).error();
    last = failed.deadline_reached ? Error("the stats handshake did not answer within " + format_duration(limit))
                                   : std::move(failed.error);
    ++attempts;
    auto pause_until = Clock::now() + kAttemptPause;
    // The pause must not outlast the budget, or the budget error would come late.
    if (wait.budget_deadline) pause_until = std::min(pause_until, *wait.budget_deadline);
    std::this_thread::sleep_until(pause_until);
  }

  return Error("the daemon for " + root.string() + " did not answer within " + format_duration(wait.window) +
               " after " + std::to_string(attempts) + " attempts. OBSERVED: " + observe(root) +
               ". The daemon this call spawned (" + program.string() + ") " + slot->get().value_or("still running") +
               ". Last attempt said: " + (last ? last->one_line() : std::string("nothing was recorded")) +
               ". The daemon's own log is at " + daemon_log_path(root).string());
}

}  // namespace vossik::daemon::client

namespace vossik::daemon {

namespace fs = std::filesystem;

// Returns as soon as the process and its reaper exist; the daemon may not be listening yet, and
// can still fail. `started_daemon_exit` with this pid tells of such an end.
Result<std::uint32_t> start_daemon(const fs::path& root, const fs::path& program, const fs::path& db) {
  VOSSIK_TRY_ASSIGN(client::StartedDaemon started, client::start_daemon_child(root, program, db));
  return started.pid;
}

// Asks once without waiting, so none can also mean that the exit has not been collected yet.
std::optional<std::string> started_daemon_exit(std::uint32_t pid) { return client::child_exit_status(pid).text; }

}  // namespace vossik::daemon
