// The root lock `daemon.lock`.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lifecycle/root_lock_internal.hpp"
#include "vossik/indexer/db/open.hpp"

namespace vossik::daemon {

namespace fs = std::filesystem;

void DaemonLock::release() {
  if (!lock_.held()) return;
  (void)::unlink(payload_path_.c_str());
  (void)::unlink(lock_path_.c_str());
  lock_.release();
}

std::string LockBusy::text() const {
  if (!existing) return "daemon transitioning (lock held by another instance)";
  return "daemon already running (pid=" + std::to_string(existing->pid) +
         ", port=" + std::to_string(existing->port) + ")";
}

LockError LockError::busy_error(LockBusy busy, std::string context) {
  LockError e(Error(busy.text()).context(std::move(context)));
  e.busy = std::move(busy);
  return e;
}

LockResult<DaemonLock> acquire_daemon_lock(const fs::path& root) {
  const fs::path state_dir = root / ".vossik";
  indexer::db::ensure_index_dir(state_dir);
  std::error_code ec;
  fs::create_directories(state_dir, ec);
  if (ec) return LockError(Error(ec.message(), ec.value()).context("creating .vossik/"));
  const fs::path lock_path = state_dir / "daemon.lock";
  const fs::path payload_path = state_dir / "daemon.toml";

  auto attempt = platform::FileLock::try_acquire(lock_path, 0600);
  if (!attempt.ok()) {
    const Error& err = attempt.error();
    if (err.message().rfind("opening", 0) == 0) return LockError(err);
    return LockError(Error(err.root_cause(), err.sys_errno()).context("locking daemon.lock"));
  }
  if (attempt->has_value()) {
    platform::FileLock lock = std::move(**attempt);
    if (::unlink(payload_path.c_str()) != 0 && errno != ENOENT) {
      int err = errno;
      return LockError(Error::from_errno("removing stale payload " + payload_path.string(), err));
    }
    return DaemonLock(lock_path, payload_path, std::move(lock));
  }

  LockBusy busy;
  auto read = read_registration(root);
  if (read.ok() && read->kind == RegistrationRead::Kind::Present) busy.existing = read->registration;
  return LockError::busy_error(std::move(busy), "acquiring daemon lock (another instance is starting/running)");
}

}  // namespace vossik::daemon
