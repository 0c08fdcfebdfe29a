#include "vossik/indexer/db/writer_lock.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>
#include <thread>

#include "db/path_links_internal.hpp"
#include "vossik/indexer/db/index_error.hpp"
#include "vossik/indexer/db/open.hpp"
#include "vossik/platform/env.hpp"
#include "vossik/platform/process.hpp"

namespace vossik::indexer::db {

namespace fs = std::filesystem;

namespace {

// A holder records itself right after it locks; a waiter that finds the lock
// taken and the file not yet naming a live process looks again for this long
// before it waits without a name.
constexpr auto kHolderNameWait = std::chrono::seconds(1);
constexpr auto kHolderNameStep = std::chrono::milliseconds(10);

// Writes this process's id into the lock file it holds.
void record_holder(const platform::FileLock& lock) {
  const std::string text = std::to_string(::getpid()) + "\n";
  if (::ftruncate(lock.fd(), 0) == 0) (void)!::pwrite(lock.fd(), text.data(), text.size(), 0);
}

}  // namespace

fs::path writer_lock_path(const fs::path& db_path) { return fs::path(db_path.native() + ".lock"); }

WriterLock::Holder WriterLock::holder(const fs::path& db_path) {
  auto text = platform::read_regular_file_capped(writer_lock_path(db_path), 64, platform::ReadOptions{.no_follow = true});
  if (!text.ok()) return {};
  std::string_view digits = *text;
  while (!digits.empty() && (digits.back() == '\n' || digits.back() == ' ')) digits.remove_suffix(1);
  const std::optional<std::int64_t> pid = platform::parse_i64_strict(digits);
  if (!pid || !platform::is_valid_pid(*pid) || platform::probe_process(*pid) == platform::ProcessState::kDead) return {};
  return Holder{static_cast<pid_t>(*pid)};
}

Result<WriterLock> WriterLock::acquire(const fs::path& db_path, const std::function<void(const Holder&)>& waiting) {
  // Refused as opening the index refuses it.
  if (const fs::path dir = db_path.parent_path(); !dir.empty()) {
    ensure_index_dir(dir);
    if (Status made = create_index_dir(dir); !made.ok()) return Error(IndexError::io(made.error()));
  }
  const platform::PathBeneath path = whole_path(writer_lock_path(db_path));
  const auto named_by = std::chrono::steady_clock::now() + kHolderNameWait;
  Holder other;
  for (;;) {
    VOSSIK_TRY_ASSIGN(std::optional<platform::FileLock> taken, platform::FileLock::try_acquire(path, 0600));
    if (taken) {
      record_holder(*taken);
      return WriterLock(std::move(*taken));
    }
    other = holder(db_path);
    if (other.pid || std::chrono::steady_clock::now() >= named_by) break;
    std::this_thread::sleep_for(kHolderNameStep);
  }
  if (waiting) waiting(other);
  VOSSIK_TRY_ASSIGN(platform::FileLock lock, platform::FileLock::acquire(path, 0600));
  record_holder(lock);
  return WriterLock(std::move(lock));
}

WriterLock::~WriterLock() {
  // A later waiter never names a process that is done.
  if (lock_.held()) (void)::ftruncate(lock_.fd(), 0);
}

}  // namespace vossik::indexer::db
