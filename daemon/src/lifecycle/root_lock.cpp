// The root lock `daemon.lock`.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lifecycle/root_lock_internal.hpp"

namespace vossik::daemon {

namespace fs = std::filesystem;

// May run twice, since the destructor calls it after an explicit release. The held() test then
// returns early, so files that a later holder has written at the same paths are not removed.
void DaemonLock::release() {
  writer_.reset();
  if (!lock_.held()) return;
  (void)platform::remove_beneath(payload_file_);
  (void)platform::remove_beneath(lock_file_);
  // Unlocked after the removals: once the lock is free, another daemon may write its own
  // registration, which a later removal would delete.
  lock_.release();
}

std::string LockBusy::text() const {
  if (!existing) return "daemon transitioning (lock held by another instance)";
  return "daemon already running (pid=" + std::to_string(existing->pid) +
         ", port=" + std::to_string(existing->port) + ")";
}

LockError LockError::busy_error(LockBusy busy, std::string context) {
  // The text is taken from `busy` before the next line moves it away.
  LockError e(Error(busy.text()).context(std::move(context)));
  e.busy = std::move(busy);
  return e;
}

LockResult<DaemonLock> acquire_daemon_lock(const fs::path& root) {
  if (auto made = platform::open_dir_beneath(state_dir(root), 0700); !made.ok())
    return LockError(Error(made.error().root_cause(), made.error().sys_errno()).context("creating .vossik/"));
  const platform::PathBeneath lock_file = state_file(root, kDaemonLockName);
  const platform::PathBeneath payload_file = state_file(root, kRegistrationName);

  auto attempt = platform::FileLock::try_acquire(lock_file, 0600);
  if (!attempt.ok()) {
    const Error& err = attempt.error();
    // rfind from position 0 tests for a prefix. An error already worded as a failed open passes
    // unchanged; others are rebuilt from root cause and errno under a single context.
    if (err.message().rfind("opening", 0) == 0) return LockError(err);
    return LockError(Error(err.root_cause(), err.sys_errno()).context("locking daemon.lock"));
  }
  if (attempt->has_value()) {
    platform::FileLock lock = std::move(**attempt);
    // With the lock in hand, a registration still present belongs to an earlier holder. It goes
    // before the lock is returned, so clients do not read an old pid and port.
    if (Status removed = platform::remove_beneath(payload_file); !removed.ok()) {
      return LockError(Error(removed.error().root_cause(), removed.error().sys_errno())
                           .context("removing stale payload " + payload_file.full().string()));
    }
    return DaemonLock(lock_file, payload_file, std::move(lock));
  }

  LockBusy busy;
  auto read = read_registration(root);
  // Best effort: the holder may not have written its registration yet. `existing` then stays empty
  // and the text says "daemon transitioning".
  if (read.ok() && read->kind == RegistrationRead::Kind::Present) busy.existing = read->registration;
  return LockError::busy_error(std::move(busy), "acquiring daemon lock (another instance is starting/running)");
}

}  // namespace vossik::daemon
