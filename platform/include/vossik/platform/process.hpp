// Processes: pid validation, liveness probe, image path, termination,
// spawning with an argument vector, waiting and process-group signals.
//
// Process ids often come from files another process wrote. kill() gives
// special meaning to 0 (our group), -1 (every process we may signal) and
// other negatives (a group), and a 64-bit value cast to pid_t can become any
// of those; so every entry here validates the id first and never signals
// anything but the one process (or, in kill_process_group, the one group)
// asked for.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vossik/platform/error.hpp"
#include "vossik/platform/unique_fd.hpp"

namespace vossik::platform {

// 1 <= pid <= INT32_MAX and not the calling process.
bool is_valid_pid(std::int64_t pid);

enum class ProcessState { kAlive, kDead, kUnknown };

// Whether a process exists and has not exited:
//   kAlive   kill(pid, 0) succeeds and the process is not a zombie; our own
//            pid is reported alive without a signal;
//   kDead    pid outside 1..INT32_MAX, ESRCH, or a zombie;
//   kUnknown EPERM (it exists but belongs to someone we may not signal) or
//            another failure.
ProcessState probe_process(std::int64_t pid);

// The executable of a process, from /proc/<pid>/exe, without the
// " (deleted)" suffix the kernel adds for a replaced binary. The error keeps
// errno (EACCES for another user's process, ENOENT for a gone one) under
// "reading image path of pid <pid>". An invalid pid gives EINVAL.
Result<std::filesystem::path> process_image_path(std::int64_t pid);

// A pidfd to one process. Signals sent through it reach that process or
// nobody, even if its pid is reused meanwhile; use it to check a process's
// identity and then signal it without a race.
class ProcessHandle {
 public:
  // Error (EINVAL) for an invalid pid, else "opening process <pid>" over
  // ESRCH etc.
  static Result<ProcessHandle> open(std::int64_t pid);

  pid_t pid() const { return pid_; }
  int fd() const { return fd_.get(); }
  // True while the process has not exited (a zombie has exited).
  bool alive() const;
  // The image path, read while the handle shows the process still alive, so
  // it cannot belong to a later process with the same pid.
  Result<std::filesystem::path> image_path() const;
  // Sends `signo` to exactly this process. ESRCH once it has exited.
  Status signal(int signo) const;
  // Waits up to `timeout` for the process to exit; true when it has.
  bool wait_exit(std::chrono::milliseconds timeout) const;

 private:
  ProcessHandle(pid_t pid, UniqueFd fd) : pid_(pid), fd_(std::move(fd)) {}
  pid_t pid_ = 0;
  UniqueFd fd_;
};

enum class TerminateOutcome { kAlreadyGone, kExitedAfterTerm, kKilled, kStillRunning };

// SIGTERM, up to `grace` for the process to exit, then SIGKILL and up to one
// more second. Validates the pid first (EINVAL for 0, negatives, values above
// INT32_MAX and our own pid). kStillRunning only if even SIGKILL did not end
// it within the extra second (e.g. stuck in uninterruptible sleep).
Result<TerminateOutcome> terminate_process(std::int64_t pid, std::chrono::milliseconds grace);

// Sends `signo` to every process of group `pgid`. Refuses (EINVAL) a pgid
// outside 2..INT32_MAX and our own process group.
Status kill_process_group(std::int64_t pgid, int signo);

// ---------------------------------------------------------------------------
// Spawning

enum class StdioMode {
  kInherit,  // the parent's descriptor
  kNull,     // /dev/null
  kPipe,     // a pipe whose other end the Child owns
};

enum class ProcessGroupMode {
  kSame,        // stay in our process group
  kNewGroup,    // setpgid(0, 0): the child leads a new group
  kNewSession,  // setsid(): new session and group, no controlling terminal
};

struct SpawnOptions {
  // argv[0] is the program: a path, or a bare name looked up in PATH when
  // `search_path` is set (PATH of this process).
  std::vector<std::string> argv;
  // The child's whole environment as "NAME=value" entries; nullopt inherits
  // ours.
  std::optional<std::vector<std::string>> env;
  bool search_path = false;
  std::optional<std::filesystem::path> cwd;
  ProcessGroupMode group = ProcessGroupMode::kSame;
  StdioMode stdin_mode = StdioMode::kInherit;
  StdioMode stdout_mode = StdioMode::kInherit;
  StdioMode stderr_mode = StdioMode::kInherit;

  // Containment of an untrusted child (a plug-in worker); any of these makes
  // the spawn fork and prepare the child itself, and needs a program path.
  // The child gets SIGKILL when the thread that spawned it ends (so spawn
  // from a thread that lives as long as the child should), and does not
  // start at all when that has happened already.
  bool die_with_parent = false;
  // RLIMIT_AS of the child, set before its program starts.
  std::optional<std::uint64_t> address_space_limit;
  // RLIMIT_FSIZE of the child: a write past this many bytes of any regular
  // file fails and the child gets SIGXFSZ (a download capped by the kernel).
  std::optional<std::uint64_t> file_size_limit;
};

struct ExitStatus {
  // Exactly one of the two is set: the exit code of a normal exit, or the
  // signal that ended the process.
  std::optional<int> code;
  std::optional<int> signal;
  bool success() const { return code && *code == 0; }
};

// A spawned child. The child gets only descriptors 0-2 (everything else is
// closed), an empty signal mask and default signal actions, whatever this
// process blocks or ignores. Destroying a Child that was not waited for
// leaves the process running; once it exits it stays a zombie until we do,
// so owners wait (or wait_for) before letting go.
class Child {
 public:
  Child(Child&&) noexcept = default;
  Child& operator=(Child&&) noexcept = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() = default;

  pid_t pid() const { return pid_; }
  // The child's process group id (its pid with kNewGroup/kNewSession).
  pid_t pgid() const { return pgid_; }

  // Pipe ends (valid only for kPipe); take them to read/write elsewhere.
  UniqueFd& stdin_pipe() { return stdin_; }
  UniqueFd& stdout_pipe() { return stdout_; }
  UniqueFd& stderr_pipe() { return stderr_; }

  // Reaps the child when it has exited; nullopt while it runs.
  Result<std::optional<ExitStatus>> try_wait();
  // Waits at most `timeout`; nullopt on time-out.
  Result<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds timeout);
  // Waits without limit.
  Result<ExitStatus> wait();
  // The status once reaped.
  const std::optional<ExitStatus>& exit_status() const { return status_; }

  // Signals the child (nothing once it was reaped: the pid may be reused).
  Status signal(int signo);
  // Signals the child's whole group; only for a child that leads its own
  // group (kNewGroup or kNewSession), EINVAL otherwise; ESRCH once reaped
  // (the group id may be somebody else's by then).
  Status signal_group(int signo);

 private:
  friend Result<Child> spawn_process(const SpawnOptions& options);
  Child() = default;
  pid_t pid_ = 0;
  pid_t pgid_ = 0;
  bool own_group_ = false;
  UniqueFd pidfd_;
  UniqueFd stdin_, stdout_, stderr_;
  std::optional<ExitStatus> status_;
};

// posix_spawn with the options above. Error: "spawning <argv[0]>" over the
// system error (ENOENT for a missing program, EACCES, ...).
Result<Child> spawn_process(const SpawnOptions& options);

// Number of processors this process may run on (sched_getaffinity, so it
// honours CPU sets of containers), else the online count, else 4.
unsigned processor_count();

// Hands the heap's free memory back to the system (every allocator arena,
// not only the calling thread's): memory freed on one thread otherwise stays
// resident while other threads allocate afresh.
void release_free_heap();

// Blocks of 1 MiB and more come straight from the system and go back to it
// when freed. The allocator's own threshold moves up to the largest block
// freed so far (to 32 MiB), and each thread's arena then keeps twice that
// of free memory resident: one huge message left an idle server large, and
// the four-copy write phase of a first index, whose pool threads parse files
// of up to 2 MiB, ran at 668 / 796 / 1,001 MiB (median, 90th percentile,
// highest; sampled every half second from 150 to 300 s) where with this it
// ran at 615 / 691 / 866 MiB, having written as many files by then.
// Called once, before other threads start.
void return_large_blocks_to_system();

}  // namespace vossik::platform
