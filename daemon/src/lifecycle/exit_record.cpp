// The exit record `daemon.exit` and the shutdown line.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "lifecycle/exit_record_internal.hpp"
#include "lifecycle/registration_internal.hpp"
#include "status/status_readers_internal.hpp"
#include "vossik/core/json_writer.hpp"
#include "vossik/daemon/client.hpp"
#include "vossik/platform/log_file.hpp"

namespace vossik::daemon {

namespace fs = std::filesystem;

std::string json_escape_cause(std::string_view cause) {
  std::string out;
  core::append_json_string(out, cause);
  return out;
}

std::string render_exit_record(std::uint32_t pid, std::string_view cause, std::uint64_t at_unix_s) {
  std::string out;
  core::JsonTextWriter w(out);
  write_wire(w, status::ExitRecord{pid, std::string(cause), static_cast<std::int64_t>(at_unix_s)});
  return out;
}

// The body is rendered before the file is opened, because O_TRUNC empties the old record at once.
void write_exit_record(const platform::PathBeneath& path, std::uint32_t pid, std::string_view cause) {
  std::string body = render_exit_record(pid, cause, unix_now_s());
  auto opened = platform::open_file_beneath(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!opened.ok()) return;
  const int fd = opened->get();
  const char* p = body.data();
  std::size_t left = body.size();
  // write may take only part of the buffer: if 40 of 60 bytes go out, the next round sends the
  // remaining 20. An interrupted call is repeated, and any other error or a zero result ends the
  // loop.
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

namespace {
std::mutex g_exit_path_mu;
std::optional<platform::PathBeneath> g_exit_path;
}  // namespace

void set_exit_record_path(platform::PathBeneath path) {
  std::lock_guard lk(g_exit_path_mu);
  if (!g_exit_path) g_exit_path = std::move(path);
}

// Returns a copy made under the mutex, so the caller can use it without the lock. It is empty
// until a path has been set, and the terminate handler then writes no exit record.
std::optional<platform::PathBeneath> exit_record_path() {
  std::lock_guard lk(g_exit_path_mu);
  return g_exit_path;
}

std::uint32_t current_pid() { return static_cast<std::uint32_t>(::getpid()); }

std::string shutdown_line(std::uint32_t pid, std::string_view cause) {
  return "process=vossik-daemon pid=" + std::to_string(pid) + " shutting down: " + std::string(cause);
}

// Derives both paths from `root` and does not consult the path kept by set_exit_record_path.
// Callers get no result, so a failed write cannot hold up a shutdown.
void record_shutdown_cause(const fs::path& root, std::string_view cause) {
  std::uint32_t pid = current_pid();
  log::append_log_line(state_file(root, kDaemonLogName), "INFO", shutdown_line(pid, cause));
  write_exit_record(state_file(root, kDaemonExitName), pid, cause);
}

}  // namespace vossik::daemon
