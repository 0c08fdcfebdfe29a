// One writer at a time on an index: an exclusive lock on a file beside the
// database, taken by every program that writes the index (`vossik index`,
// `vossik watch`, the daemon, the MCP server's in-process index) before it
// opens or reads anything, and held for as long as it writes. Two writers
// that both ran would each do all the work: two cold runs failed late with
// "database is locked" 17.6 s into the mixed corpus, and a daemon started
// beside a cold run parsed all 8,000 files again and took the live run's
// dropped indexes for an interrupted one's.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "vossik/platform/error.hpp"
#include "vossik/platform/fs.hpp"

namespace vossik::indexer::db {

// The lock file of the index at `db_path`: the path with ".lock" appended.
std::filesystem::path writer_lock_path(const std::filesystem::path& db_path);

// Which program writes: a waiter decides from it whether the wait ends (a
// run, an in-process open) or lasts as long as the holder does (a daemon, a
// watcher).
enum class WriterRole { Index, Watch, Daemon, InProcess };

class WriterLock {
 public:
  // The process that holds the lock, as it recorded itself in the file.
  struct Holder {
    std::optional<pid_t> pid;         // none when no live process is named there (yet)
    std::optional<WriterRole> role;   // none when the file does not say
    // "`vossik index` (pid 42)", "`vossik watch` (pid 42)", "the vossik
    // daemon (pid 42)", "`vossik-mcp` (pid 42)"; "another writer" for a
    // holder that did not say what it is; the pid left out when unknown.
    std::string text() const;
    // Whether it writes for as long as it runs (a daemon or a watcher), so a
    // wait for it may not end.
    bool keeps_writing() const { return role == WriterRole::Daemon || role == WriterRole::Watch; }
  };

  // What a writer that found the lock held does.
  enum class WhileHeld { Wait, GiveUp };
  // Asked each time the lock is found held (every 50 ms), with the holder
  // its file names then; a null function always waits.
  using HeldFn = std::function<WhileHeld(const Holder&)>;

  // Takes the lock of the index at `db_path` for `role`, creating the index
  // directory as opening the index would (never through a symbolic link).
  // While another process holds it, `while_held` decides whether to go on
  // waiting; none when it gave up. Errors: a refused directory, or
  // "opening"/"locking" the lock file over the system error.
  static Result<std::optional<WriterLock>> acquire(const std::filesystem::path& db_path, WriterRole role,
                                                   const HeldFn& while_held);

  // The holder of the lock of the index at `db_path` as its file names it.
  static Holder holder(const std::filesystem::path& db_path);

  WriterLock(WriterLock&&) noexcept = default;
  WriterLock& operator=(WriterLock&&) noexcept = default;
  ~WriterLock();

  // Lets the lock go now (a later waiter never names this process).
  void release();

 private:
  explicit WriterLock(platform::FileLock lock) : lock_(std::move(lock)) {}
  platform::FileLock lock_;
};

}  // namespace vossik::indexer::db
