// One daemon per project root: the exclusive lock on `<root>/.vossik/daemon.lock`,
// and the takeover of a holder that is wedged. Every outcome that means
// "another instance owns, or may own, this root" carries a LockBusy, so the
// entry can tell it from a real failure.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "identity/daemon_identity_internal.hpp"
#include "server/frame_socket_internal.hpp"
#include "vossik/daemon/client.hpp"
#include "vossik/indexer/db/writer_lock.hpp"
#include "vossik/platform/error.hpp"
#include "vossik/platform/fs.hpp"

namespace vossik::daemon {

// The root lock, held for the daemon's life, and the index's writer lock
// once the daemon has taken it. Releasing lets the writer lock go, then
// removes `daemon.toml`, then `daemon.lock`, then unlocks. Both are reached
// with no link below the root followed.
class DaemonLock {
 public:
  DaemonLock(platform::PathBeneath lock_file, platform::PathBeneath payload_file, platform::FileLock lock)
      : lock_file_(std::move(lock_file)), payload_file_(std::move(payload_file)), lock_(std::move(lock)) {}
  DaemonLock(DaemonLock&&) noexcept = default;
  DaemonLock& operator=(DaemonLock&&) noexcept = default;
  ~DaemonLock() { release(); }

  std::filesystem::path lock_path() const { return lock_file_.full(); }
  std::filesystem::path payload_path() const { return payload_file_.full(); }
  const platform::PathBeneath& payload_file() const { return payload_file_; }
  void release();
  // Lets the lock go without removing anything: for a root that is gone,
  // whose paths may now name another tree's files.
  void forsake() {
    writer_.reset();
    lock_.release();
  }
  // Keeps the index's writer lock until the root lock is released.
  void keep_writer(indexer::db::WriterLock writer) { writer_.emplace(std::move(writer)); }

 private:
  platform::PathBeneath lock_file_;
  platform::PathBeneath payload_file_;
  platform::FileLock lock_;
  std::optional<indexer::db::WriterLock> writer_;
};

// The lock is held by another process; `existing` is its registration when
// one of this root could be read.
struct LockBusy {
  std::optional<Registration> existing;
  // "daemon already running (pid=P, port=Q)" or "daemon transitioning (lock
  // held by another instance)".
  std::string text() const;
};

// An error of the lock and takeover steps; `busy` is set when the chain
// holds a LockBusy (its text is then the innermost message).
class LockError : public Error {
 public:
  explicit LockError(Error e) : Error(std::move(e)) {}
  static LockError busy_error(LockBusy busy, std::string context);
  std::optional<LockBusy> busy;
  LockError context(std::string outer) && {
    static_cast<Error&>(*this) = static_cast<Error&&>(*this).context(std::move(outer));
    return std::move(*this);
  }
};

template <class T>
using LockResult = Result<T, LockError>;

// One attempt, never waits.
LockResult<DaemonLock> acquire_daemon_lock(const std::filesystem::path& root);

// What the takeover asks of the world; scripted in tests.
struct HolderProbe {
  std::function<bool(std::uint32_t pid)> alive;
  // The `health` handshake within 2 s.
  std::function<Handshake(std::uint16_t port, const std::optional<std::string>& token)> handshake;
  // The processor time the process has used so far, in clock ticks; none
  // when it cannot be read. Sampled around the handshake: a daemon that did
  // not answer but kept working is busy, not wedged.
  std::function<std::optional<std::uint64_t>(std::uint32_t pid)> cpu_ticks;
  std::function<std::uint64_t()> now_unix_s;
  std::function<std::uint32_t()> own_pid;
  // Terminates the holder when it is provably this root's daemon, calling
  // `before_kill` just before; No or Unknown when it could not be confirmed
  // (nothing is signalled then).
  std::function<DaemonAnswer(std::uint32_t pid, const std::function<void()>& before_kill)> evict;
  std::function<LockResult<DaemonLock>()> acquire;
  std::function<void(std::chrono::milliseconds)> pause;
};

// The real probe for `root`.
HolderProbe system_holder_probe(const std::filesystem::path& root);

// The decision on a busy lock, with `probe` naming the root it acts on;
// returns the lock or the error.
LockResult<DaemonLock> take_over_or_exit(const HolderProbe& probe);
LockResult<DaemonLock> take_over_or_exit(const std::filesystem::path& root);

// The user and system time of `pid` from the text of its /proc/<pid>/stat,
// in clock ticks; none when the text does not parse.
std::optional<std::uint64_t> cpu_ticks_of_stat(std::string_view stat);

}  // namespace vossik::daemon
