#include "vossik/indexer/db/writer_lock.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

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
// before it asks about a holder without a name.
constexpr auto kHolderNameWait = std::chrono::seconds(1);
constexpr auto kHolderNameStep = std::chrono::milliseconds(10);
// How often a waiter tries the lock again and asks whether to go on waiting.
constexpr auto kWaitStep = std::chrono::milliseconds(50);

// The word each role records after its pid.
constexpr std::array<std::pair<WriterRole, std::string_view>, 4> kRoleWords = {{
    {WriterRole::Index, "index"},
    {WriterRole::Watch, "watch"},
    {WriterRole::Daemon, "daemon"},
    {WriterRole::InProcess, "mcp"},
}};

std::string_view role_word(WriterRole role) {
  for (const auto& [r, word] : kRoleWords)
    if (r == role) return word;
  return "";
}

std::optional<WriterRole> role_of_word(std::string_view word) {
  for (const auto& [r, w] : kRoleWords)
    if (w == word) return r;
  return std::nullopt;
}

// Writes "<pid> <role>" into the lock file this process holds.
void record_holder(const platform::FileLock& lock, WriterRole role) {
  const std::string text = std::to_string(::getpid()) + " " + std::string(role_word(role)) + "\n";
  if (::ftruncate(lock.fd(), 0) == 0) (void)!::pwrite(lock.fd(), text.data(), text.size(), 0);
}

}  // namespace

fs::path writer_lock_path(const fs::path& db_path) { return fs::path(db_path.native() + ".lock"); }

std::string WriterLock::Holder::text() const {
  std::string who;
  switch (role.value_or(WriterRole::Index)) {
    case WriterRole::Index: who = role ? "`vossik index`" : "another writer"; break;
    case WriterRole::Watch: who = "`vossik watch`"; break;
    case WriterRole::Daemon: who = "the vossik daemon"; break;
    case WriterRole::InProcess: who = "`vossik-mcp`"; break;
  }
  if (pid) who += " (pid " + std::to_string(*pid) + ")";
  return who;
}

WriterLock::Holder WriterLock::holder(const fs::path& db_path) {
  auto text = platform::read_regular_file_capped(writer_lock_path(db_path), 64, platform::ReadOptions{.no_follow = true});
  if (!text.ok()) return {};
  std::string_view line = *text;
  while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.remove_suffix(1);
  const std::size_t space = line.find(' ');
  const std::string_view digits = line.substr(0, space);
  const std::optional<std::int64_t> pid = platform::parse_i64_strict(digits);
  if (!pid || !platform::is_valid_pid(*pid) || platform::probe_process(*pid) == platform::ProcessState::kDead) return {};
  Holder out{static_cast<pid_t>(*pid), std::nullopt};
  if (space != std::string_view::npos) out.role = role_of_word(line.substr(space + 1));
  return out;
}

Result<std::optional<WriterLock>> WriterLock::acquire(const fs::path& db_path, WriterRole role,
                                                      const HeldFn& while_held) {
  // Refused as opening the index refuses it.
  if (const fs::path dir = db_path.parent_path(); !dir.empty()) {
    ensure_index_dir(dir);
    if (Status made = create_index_dir(dir); !made.ok()) return Error(IndexError::io(made.error()));
  }
  const platform::PathBeneath path = whole_path(writer_lock_path(db_path));
  const auto named_by = std::chrono::steady_clock::now() + kHolderNameWait;
  for (;;) {
    VOSSIK_TRY_ASSIGN(std::optional<platform::FileLock> taken, platform::FileLock::try_acquire(path, 0600));
    if (taken) {
      record_holder(*taken, role);
      return std::optional<WriterLock>(WriterLock(std::move(*taken)));
    }
    const Holder other = holder(db_path);
    if (!other.pid && std::chrono::steady_clock::now() < named_by) {
      std::this_thread::sleep_for(kHolderNameStep);
      continue;
    }
    if (while_held && while_held(other) == WhileHeld::GiveUp) return std::optional<WriterLock>();
    std::this_thread::sleep_for(kWaitStep);
  }
}

void WriterLock::release() {
  // A later waiter never names a process that is done.
  if (lock_.held()) (void)::ftruncate(lock_.fd(), 0);
  lock_.release();
}

WriterLock::~WriterLock() { release(); }

}  // namespace vossik::indexer::db
