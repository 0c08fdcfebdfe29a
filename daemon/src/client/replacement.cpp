/*
 * Works out why a daemon went away during a call and reports it twice, as a warning in the log and
 * as a restart notice. It combines two sources, the exit record the daemon left on disk and the
 * exit status this process collected if the daemon was its child, and probes the pid when neither
 * has anything. Each explanation travels with a `basis` naming the evidence behind it.
 */
#include "client/replacement_internal.hpp"

#include <thread>

#include "client/call_limits_internal.hpp"
#include "client/child_exits_internal.hpp"
#include "status/status_readers_internal.hpp"
#include "vossik/platform/fs.hpp"
#include "vossik/platform/log.hpp"
#include "vossik/platform/process.hpp"

namespace vossik::daemon::client {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "vossik_daemon::restart";
// An exit record is a line of JSON; anything near this is not one.
constexpr std::uint64_t kMaxExitRecordBytes = 64 * 1024;

// A system clock set before 1970 gives 0 rather than wrapping to a huge unsigned number.
std::uint64_t unix_now_s() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

// The exit text of our own child, waiting briefly for its reaper.
std::optional<std::string> child_status(std::uint32_t pid) {
  auto found = child_exit_status(pid);
  // Another process's child will never get a status here, so it returns at once instead of using
  // up the wait.
  if (!found.child) return std::nullopt;
  const auto deadline = Clock::now() + kReaperWait;
  // The reaper records the status from elsewhere, so this polls every 20 ms until the text appears
  // or `kReaperWait` is over.
  while (!found.text && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    found = child_exit_status(pid);
  }
  return found.text;
}

}  // namespace

std::optional<std::string> read_exit_record(const fs::path& root, std::uint32_t pid) {
  auto bytes = platform::read_regular_file_capped(daemon_exit_path(root), kMaxExitRecordBytes);
  if (!bytes.ok()) return std::nullopt;
  auto record = status::parse_exit_record(*bytes);
  // The file may still hold the record of an earlier daemon, so a record counts only when its pid
  // matches.
  if (!record.ok() || record->pid != pid) return std::nullopt;
  return std::move(record->cause);
}

}  // namespace vossik::daemon::client

namespace vossik::daemon {

std::optional<std::string> daemon_exit_cause(const std::filesystem::path& root, std::uint32_t pid) {
  return client::read_exit_record(root, pid);
}

}  // namespace vossik::daemon

namespace vossik::daemon::client {

// Evidence is tried from strongest to weakest: record with status, record, status, liveness probe,
// then "unknown". A missing `previous_pid` skips them all, since there is nothing to look up.
void diagnose_replacement(const fs::path& root, std::optional<std::uint32_t> previous_pid,
                          std::optional<std::uint32_t> pid) {
  std::string explanation;
  std::string basis;
  if (!previous_pid) {
    explanation = "unknown: the previous daemon's pid was never learned by this connection";
    basis = "unobserved";
  } else {
    auto status = child_status(*previous_pid);
    // Read after the wait for the child, so a record written while that child was ending is still
    // found.
    auto cause = read_exit_record(root, *previous_pid);
    if (cause && status) {
      explanation = *cause + " (" + *status + ")";
      basis = "exit_record+exit_status";
    } else if (cause) {
      explanation = *cause;
      basis = "exit_record";
    } else if (status) {
      explanation = *status;
      // The pid is validated before the probe; an invalid one falls through to "unknown".
      basis = "exit_status";
    } else if (platform::is_valid_pid(*previous_pid) &&
               platform::probe_process(*previous_pid) == platform::ProcessState::kAlive) {
      explanation = "not exited: pid " + std::to_string(*previous_pid) +
                    " was still alive when this call replaced its connection (a takeover in progress, or a daemon "
                    "that stopped answering)";
      basis = "liveness_probe";
    } else {
      explanation =
          "unknown: it left no exit record (killed from outside, by the OOM killer, or by the OS) and was not a "
          "child of this process, so its exit status could not be read";
      basis = "unobserved";
    }
  }
  const std::string log_path = daemon_log_path(root).string();
  auto pid_text = [](std::optional<std::uint32_t> p) { return p ? std::to_string(*p) : std::string("none"); };
  VOSSIK_WARN(kTarget, "the daemon was replaced during this call", log::field("root", root.string()),
              log::field("previous_pid", pid_text(previous_pid)), log::field("pid", pid_text(pid)),
              log::field("previous_exit", explanation), log::field("basis", basis), log::field("log", log_path));
  push_restart_notice(RestartNotice{previous_pid, pid, explanation, basis, log_path, unix_now_s()});
}

}  // namespace vossik::daemon::client
