// One writing pass at a time on an index: an exclusive lock on a file beside
// the database, taken before the pass opens or reads anything and held until
// it ends. Two passes that both ran would each do all the work, and the one
// that met the other's write transaction failed late with "database is
// locked" (17.6 s into a cold index of the mixed corpus).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "vossik/platform/error.hpp"
#include "vossik/platform/fs.hpp"

namespace vossik::indexer::db {

// The lock file of the index at `db_path`: the path with ".lock" appended.
std::filesystem::path writer_lock_path(const std::filesystem::path& db_path);

class WriterLock {
 public:
  // The process that holds the lock, as it recorded itself in the file; none
  // when no live process is named there (yet).
  struct Holder {
    std::optional<pid_t> pid;
  };

  // Takes the lock of the index at `db_path`, creating the index directory
  // as opening the index would (never through a symbolic link). When another
  // process holds it, `waiting` is called once with that holder and the
  // call waits until the lock is free. Errors: a refused directory, or
  // "opening"/"locking" the lock file over the system error.
  static Result<WriterLock> acquire(const std::filesystem::path& db_path,
                                    const std::function<void(const Holder&)>& waiting);

  // The holder of the lock of the index at `db_path` as its file names it.
  static Holder holder(const std::filesystem::path& db_path);

  WriterLock(WriterLock&&) noexcept = default;
  WriterLock& operator=(WriterLock&&) noexcept = default;
  ~WriterLock();

 private:
  explicit WriterLock(platform::FileLock lock) : lock_(std::move(lock)) {}
  platform::FileLock lock_;
};

}  // namespace vossik::indexer::db
