// Shutdown requests from outside the main loop.
#include <unistd.h>

#include <string>
#include <thread>

#include "lifecycle/exit_record_internal.hpp"
#include "lifecycle/shutdown_internal.hpp"
#include "vossik/daemon/client.hpp"
#include "vossik/platform/log_file.hpp"
#include "vossik/platform/signals.hpp"

namespace vossik::daemon {

// Gives a token to a waiter that has none coming, else stores one permit for the next wait.
// Permits do not add up: two calls with nobody waiting let only one later wait return at once.
void ShutdownNotifier::notify_one() {
  std::lock_guard lk(mu_);
  if (waiters_ > wake_tokens_) {
    ++wake_tokens_;
    cv_.notify_all();
  } else {
    permit_ = true;
  }
}

// Wakes those waiting now and stores nothing, so a wait that begins later does not see it. Callers
// that must not be missed also set a flag.
void ShutdownNotifier::notify_waiters() {
  std::lock_guard lk(mu_);
  ++generation_;
  cv_.notify_all();
}

bool ShutdownNotifier::wait_until(Clock::time_point deadline) {
  std::unique_lock lk(mu_);
  if (permit_) {
    permit_ = false;
    return true;
  }
  // Read under the lock, so that a broadcast from here on differs from it and an earlier one does
  // not end this wait.
  const std::uint64_t gen = generation_;
  ++waiters_;
  cv_.wait_until(lk, deadline, [&] { return generation_ != gen || wake_tokens_ > 0; });
  --waiters_;
  // Tested before the tokens, so a waiter woken by a broadcast leaves a pending token for another
  // wait. Reaching the end with neither means the deadline passed.
  if (generation_ != gen) return true;
  if (wake_tokens_ > 0) {
    --wake_tokens_;
    return true;
  }
  return false;
}

void arm_shutdown_deadline(const std::filesystem::path& root) {
  static std::atomic<bool> armed{false};
  // Only the first call in the process starts the timer; repeated signals neither extend nor
  // duplicate it.
  if (armed.exchange(true)) return;
  // Detached: a process that ends in order ends the timer with it.
  std::thread([root] {
    std::this_thread::sleep_for(kShutdownDeadline);
    // The _exit below runs no destructors, so the files that DaemonLock would have removed are
    // removed by hand here.
    log::append_log_line(state_file(root, kDaemonLogName), "WARN",
                         "process=vossik-daemon pid=" + std::to_string(current_pid()) + " shutdown did not end within " +
                             std::to_string(kShutdownDeadline.count()) +
                             "s; ending the process without its remaining steps");
    (void)platform::remove_beneath(state_file(root, kRegistrationName));
    (void)platform::remove_beneath(state_file(root, kDaemonLockName));
    ::_exit(0);
  }).detach();
}

void termination_signal_handler(const std::filesystem::path& root, ShutdownSignals& signals,
                                const ServingStatus& serving) {
  // The cause is recorded before anything can wake the main loop, and the flag is set before the
  // notification so that a woken loop finds it.
  record_shutdown_cause(root, kTerminationCause);
  signals.requested.store(true);
  if (auto control = serving.resolve_progress()) {
    control->shutdown_requested.store(true);
    control->interrupt_resolve();
  }
  // Leaves a permit if the main loop is not waiting at this moment, so its next wait returns at
  // once.
  signals.notifier.notify_one();
}

// Unlike the termination path, this neither interrupts a running resolve nor arms the deadline.
void request_schema_skew_shutdown(const std::filesystem::path& root, ShutdownSignals& signals) {
  record_shutdown_cause(root, kSchemaSkewCause);
  signals.requested.store(true);
  signals.notifier.notify_waiters();
}

Status install_shutdown_handler(std::filesystem::path root, std::shared_ptr<ShutdownSignals> signals,
                                std::shared_ptr<ServingStatus> serving) {
  return platform::install_termination_handler(
      [root = std::move(root), signals = std::move(signals), serving = std::move(serving)](int) {
        // The orderly request goes out first; the timer then bounds how long it may take.
        termination_signal_handler(root, *signals, *serving);
        arm_shutdown_deadline(root);
      });
}

}  // namespace vossik::daemon
