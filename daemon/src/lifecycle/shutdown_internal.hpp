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

#include "queries/serving_status_internal.hpp"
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

// The schema guard's request: cause, flag, every waiter woken.
void request_schema_skew_shutdown(const std::filesystem::path& root, ShutdownSignals& signals);

// Installs termination_signal_handler for the rest of the process.
Status install_shutdown_handler(std::filesystem::path root, std::shared_ptr<ShutdownSignals> signals,
                                std::shared_ptr<ServingStatus> serving);

}  // namespace vossik::daemon
