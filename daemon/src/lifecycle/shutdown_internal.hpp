// How a shutdown request reaches the main loop: the shared flag, which is the
// reliable signal, and the notifier, which only shortens the loop's wait.
// The termination handler (SIGINT, SIGTERM, SIGHUP) and the schema guard set
// the flag after recording their cause.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

#include "queries/status/serving_status_internal.hpp"
#include "vossik/platform/error.hpp"

namespace vossik::daemon {

inline constexpr std::string_view kTerminationCause =
    "termination signal received (SIGINT/SIGTERM, or on Windows a console control event: Ctrl+C, "
    "Ctrl+Break, console close, logoff or shutdown)";
inline constexpr std::string_view kSchemaSkewCause =
    "schema skew: a newer binary migrated this database past what this daemon supports";

// Two ways of waking: notify_one wakes one waiter, or stores one permit that
// the next wait consumes when nobody waits; notify_waiters wakes every waiter
// present and stores nothing.
class ShutdownNotifier {
 public:
  using Clock = std::chrono::steady_clock;

  void notify_one();
  void notify_waiters();
  // True when woken (or a permit was stored), false at the deadline.
  bool wait_until(Clock::time_point deadline);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool permit_ = false;
  std::uint64_t waiters_ = 0;
  std::uint64_t wake_tokens_ = 0;
  std::uint64_t generation_ = 0;
};

struct ShutdownSignals {
  std::atomic<bool> requested{false};
  ShutdownNotifier notifier;
};

// One termination signal: the cause recorded, the flag set, the daemon's
// resolve control (once published) told to stop with its running statement
// interrupted, one waiter woken.
void termination_signal_handler(const std::filesystem::path& root, ShutdownSignals& signals,
                                const ServingStatus& serving);

// How long an orderly shutdown may take once it was asked for. Stopping the
// watcher waits for its writer, which may be inside a resolve pass; every
// long loop of the pass ends at its next stop point, so this is far more
// than a shutdown needs. Should a step still not return (a loop without a
// stop point, work the interrupt cannot reach), the process ends this long
// after the request anyway: the index is safe (a transaction left open rolls
// back, pending resolve work is durable), so only the orderly steps are lost.
inline constexpr std::chrono::seconds kShutdownDeadline{10};

// Starts, once per process, the timer of `kShutdownDeadline`. When it runs
// out the process logs WARN "shutdown did not end within 10s; ending the
// process without its remaining steps" to `daemon.log`, removes the
// registration and the lock file as the lock's release does, and exits with
// status 0; the exit record already holds the cause.
void arm_shutdown_deadline(const std::filesystem::path& root);

// The schema guard's request: cause, flag, every waiter woken.
void request_schema_skew_shutdown(const std::filesystem::path& root, ShutdownSignals& signals);

// Installs termination_signal_handler for the rest of the process; each
// signal also arms the shutdown deadline.
Status install_shutdown_handler(std::filesystem::path root, std::shared_ptr<ShutdownSignals> signals,
                                std::shared_ptr<ServingStatus> serving);

}  // namespace vossik::daemon
