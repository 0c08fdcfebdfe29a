/*
 * Makes private working directories for workers, clears away those of dead processes and
 * classifies how a worker ended. A directory's name carries the process id of its creator, and the
 * sweep reads that id back to decide whether the owner is gone, so naming and parsing have to
 * change together. The sweep sits behind a process-wide once flag and runs ahead of the first
 * creation.
 */
#include "contain/contain_internal.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <mutex>
#include <system_error>

#include "vossik/platform/fs.hpp"
#include "vossik/platform/utf8.hpp"

namespace vossik::plugin_supervisor {
namespace {

namespace fs = std::filesystem;

std::atomic<std::uint64_t> g_attempts{0};
std::once_flag g_sweep_once;

// The process id keeps processes apart and the counter keeps calls within one apart. The
// nanosecond part, 0 to 999999999, helps when a process id is reused while an old directory is
// still there.
std::string next_worker_dir_name() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto sub_second = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() % 1000000000;
  return std::string(WORKER_DIR_PREFIX) + std::to_string(::getpid()) + "." + std::to_string(g_attempts++) + "." +
         std::to_string(sub_second);
}

// The owner id of a worker directory's name, or none to leave it alone.
std::optional<pid_t> owner_of(std::string_view name) {
  if (!name.starts_with(WORKER_DIR_PREFIX)) return std::nullopt;
  std::string_view id = name.substr(WORKER_DIR_PREFIX.size());
  // For a rest of "4242.0.517" the id is "4242"; without a dot `find` gives npos and the whole
  // rest is taken.
  id = id.substr(0, id.find('.'));
  if (!id.empty() && id.front() == '+') id.remove_prefix(1);
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), value);
  if (id.empty() || ec != std::errc() || end != id.data() + id.size()) return std::nullopt;
  // 0 and anything that a cast to pid_t would turn into a group address.
  if (value == 0 || value > static_cast<std::uint32_t>(INT_MAX)) return std::nullopt;
  return static_cast<pid_t>(value);
}

}  // namespace

bool address_space_limit_applies() {
#if defined(__SANITIZE_ADDRESS__)
  return false;
#else
  return true;
#endif
}

// `mkdir` fails on a name that exists, so success means this call made the directory. Any failure,
// not just a taken name, uses up an attempt.
Result<fs::path> create_worker_dir_in(const fs::path& parent, const std::function<std::string()>& next_name) {
  int last_error = 0;
  for (int attempt = 0; attempt < WORKER_DIR_ATTEMPTS; ++attempt) {
    fs::path dir = parent / next_name();
    if (::mkdir(dir.c_str(), 0700) == 0) return dir;
    last_error = errno;
  }
  return Error::from_errno("creating a private worker directory under " + parent.string(), last_error);
}

Result<fs::path> create_private_worker_dir() {
  sweep_stale_worker_dirs();
  return create_worker_dir_in(platform::temp_directory(), next_worker_dir_name);
}

void sweep_stale_worker_dirs() {
  std::call_once(g_sweep_once, [] { sweep_stale_worker_dirs_in(platform::temp_directory()); });
}

void sweep_stale_worker_dirs_in(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  // On an error `increment` turns the iterator into the end iterator, so the sweep stops quietly.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (!platform::is_valid_utf8(name)) continue;
    const auto owner = owner_of(name);
    if (!owner || platform::probe_process(*owner) != platform::ProcessState::kDead) continue;
    ::rmdir(it->path().c_str());  // only an empty directory goes; errors are ignored
  }
}

WorkerState wait_exit_grace(platform::Child& process) {
  auto status = process.wait_for(std::chrono::milliseconds(250));
  if (!status.ok()) return WorkerState{WorkerExit::kUnreadable, 0};
  if (!status->has_value()) return WorkerState{WorkerExit::kRunning, 0};
  const platform::ExitStatus& exit = **status;
  if (exit.signal) return WorkerState{WorkerExit::kSignalled, *exit.signal};
  return WorkerState{WorkerExit::kExited, exit.code.value_or(0)};
}

}  // namespace vossik::plugin_supervisor
