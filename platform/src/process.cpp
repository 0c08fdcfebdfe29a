/*
 * Probes, signals, terminates, spawns and reaps Linux processes, leaning on pidfds so that a
 * reused pid is not mistaken for the process meant. Foreign processes go through ProcessHandle,
 * which terminate_process drives from SIGTERM to SIGKILL. spawn_process makes the pipes, then
 * picks posix_spawn or a hand-written fork and exec, and fills a Child. That Child must be waited
 * on by its parent: the first successful wait stores the status and drops the pidfd, after which
 * signalling is refused. Two heap controls and a processor count close the code.
 */
#include "vossik/platform/process.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

extern char** environ;

namespace vossik::platform {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

namespace {

// The bounds matter because kill() reads 0 and negative numbers as process groups, and a value
// above INT32_MAX would change when cast to pid_t.
bool pid_in_range(std::int64_t pid) { return pid >= 1 && pid <= INT32_MAX; }

Error invalid_pid(std::int64_t pid) {
  return Error("invalid process id " + std::to_string(pid), EINVAL);
}

int sys_pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// With a null siginfo the kernel fills in the sender details itself, as it does for kill(). Like
// the other raw wrapper it returns -1 and sets errno on failure.
int sys_pidfd_send_signal(int pidfd, int signo) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signo, nullptr, 0));
}

// The state letter of /proc/<pid>/stat, 0 when unreadable.
char proc_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!in || !std::getline(in, line)) return 0;
  // The command name may hold ')' itself; the state follows the last one.
  auto close = line.rfind(')');
  // For "42 (a) b) S 1" the last ')' is the one after b, and skipping it and the space lands on
  // 'S'. A line cut short before the state letter counts as unreadable.
  if (close == std::string::npos || close + 2 >= line.size()) return 0;
  return line[close + 2];
}

// A process that has exited but not been reaped still owns its pid, so kill(pid, 0) succeeds on
// it. An unreadable state (0) is not taken for a zombie.
bool is_zombie(pid_t pid) {
  char s = proc_state(pid);
  return s == 'Z' || s == 'X';
}

// Waits for POLLIN on a pidfd (the process has exited) for up to `timeout`.
bool poll_exit(int pidfd, milliseconds timeout) {
  // The deadline is fixed once, so that interrupted or shortened polls do not extend the total
  // wait.
  auto deadline = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    // A zero or already expired timeout still makes one non-blocking poll, which is what alive()
    // relies on.
    if (left.count() < 0) left = milliseconds(0);
    struct pollfd pfd {pidfd, POLLIN, 0};
    int ms = left.count() > INT_MAX ? INT_MAX : static_cast<int>(left.count());
    int rc = ::poll(&pfd, 1, ms);
    if (rc > 0) return true;
    if (rc == 0) {
      // poll can return before the deadline: the wait is clamped to INT_MAX milliseconds, and the
      // cast drops fractions, so 0.4 ms left becomes a poll of 0. The loop goes round until the
      // time has really passed.
      if (Clock::now() >= deadline) return false;
      continue;
    }
    // A signal handler interrupting poll is no answer, so it is retried; other errors are reported
    // as "not exited".
    if (errno != EINTR) return false;
  }
}

// At most one of code and signal is set: exit(3) gives code 3, death by SIGKILL gives signal 9.
ExitStatus decode_status(int status) {
  ExitStatus out;
  if (WIFEXITED(status)) {
    out.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    out.signal = WTERMSIG(status);
  }
  return out;
}

}  // namespace

// Our own pid is excluded, so ProcessHandle::open and terminate_process cannot be pointed at the
// calling process.
bool is_valid_pid(std::int64_t pid) { return pid_in_range(pid) && pid != ::getpid(); }

ProcessState probe_process(std::int64_t pid) {
  if (!pid_in_range(pid)) return ProcessState::kDead;
  auto p = static_cast<pid_t>(pid);
  if (p == ::getpid()) return ProcessState::kAlive;
  if (::kill(p, 0) == 0) return is_zombie(p) ? ProcessState::kDead : ProcessState::kAlive;
  int err = errno;
  if (err == ESRCH) return ProcessState::kDead;
  // kill failed for a reason other than ESRCH, such as missing permission. The pid exists, but
  // /proc may still show it as a zombie; otherwise the answer stays open as kUnknown.
  if (is_zombie(p)) return ProcessState::kDead;
  return ProcessState::kUnknown;
}

Result<fs::path> process_image_path(std::int64_t pid) {
  if (!pid_in_range(pid)) return invalid_pid(pid);
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
    if (n < 0) {
      return Error::from_errno("reading image path of pid " + std::to_string(pid), errno);
    }
    // readlink neither terminates the text nor reports truncation. A result that fills the buffer
    // may be cut off, so only a shorter one is accepted; otherwise the buffer doubles from 256
    // bytes up to 1 MiB.
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      break;
    }
    if (buf.size() >= (1u << 20)) {
      return Error("reading image path of pid " + std::to_string(pid) + ": path too long",
                   ENAMETOOLONG);
    }
    buf.resize(buf.size() * 2);
  }
  // Linux appends this mark when the executable's file has been unlinked or replaced: "/opt/app
  // (deleted)" becomes "/opt/app". A file whose real name ends this way loses the suffix too.
  constexpr std::string_view kDeleted = " (deleted)";
  if (buf.size() > kDeleted.size() &&
      std::string_view(buf).substr(buf.size() - kDeleted.size()) == kDeleted) {
    buf.resize(buf.size() - kDeleted.size());
  }
  return fs::path(buf);
}

// ---------------------------------------------------------------------------
// ProcessHandle

Result<ProcessHandle> ProcessHandle::open(std::int64_t pid) {
  if (!is_valid_pid(pid)) return invalid_pid(pid);
  int fd = sys_pidfd_open(static_cast<pid_t>(pid));
  if (fd < 0) return Error::from_errno("opening process " + std::to_string(pid), errno);
  // pidfd_open sets O_CLOEXEC itself.
  return ProcessHandle(static_cast<pid_t>(pid), UniqueFd(fd));
}

// A pidfd turns readable when the process exits, even before it is reaped, so a zombie counts as
// not alive. A handle without a descriptor does too.
bool ProcessHandle::alive() const { return fd_.valid() && !poll_exit(fd_.get(), milliseconds(0)); }

Result<fs::path> ProcessHandle::image_path() const {
  VOSSIK_TRY_ASSIGN(fs::path path, process_image_path(pid_));
  // Read first, check after: if it is still alive now, the pid was not reused
  // in between, so the path is this process's.
  if (!alive()) {
    return Error::from_errno("reading image path of pid " + std::to_string(pid_), ESRCH);
  }
  return path;
}

Status ProcessHandle::signal(int signo) const {
  if (!fd_) return Error("signalling a closed process handle", EBADF);
  // The signal goes through the pidfd, not the number, so it cannot reach a later process that was
  // given the same pid.
  if (sys_pidfd_send_signal(fd_.get(), signo) != 0) {
    return Error::from_errno("signalling pid " + std::to_string(pid_), errno);
  }
  return ok_status();
}

bool ProcessHandle::wait_exit(milliseconds timeout) const {
  return fd_.valid() && poll_exit(fd_.get(), timeout);
}

// All steps use one handle opened at the start. ESRCH at any step means the process went away by
// itself and is reported as an outcome, not an error.
Result<TerminateOutcome> terminate_process(std::int64_t pid, milliseconds grace) {
  if (!is_valid_pid(pid)) return invalid_pid(pid);
  auto handle = ProcessHandle::open(pid);
  if (!handle.ok()) {
    if (handle.error().sys_errno() == ESRCH) return TerminateOutcome::kAlreadyGone;
    return std::move(handle).error().context("terminating pid " + std::to_string(pid));
  }
  if (!handle->alive()) return TerminateOutcome::kAlreadyGone;
  auto term = handle->signal(SIGTERM);
  if (!term.ok()) {
    if (term.error().sys_errno() == ESRCH) return TerminateOutcome::kAlreadyGone;
    return std::move(term).error().context("terminating pid " + std::to_string(pid));
  }
  // A grace of zero or less only checks once, so SIGKILL follows SIGTERM almost at once.
  if (handle->wait_exit(grace)) return TerminateOutcome::kExitedAfterTerm;
  auto kill = handle->signal(SIGKILL);
  if (!kill.ok()) {
    // The process exited between the end of the grace period and this call, so SIGKILL did not end
    // it.
    if (kill.error().sys_errno() == ESRCH) return TerminateOutcome::kExitedAfterTerm;
    return std::move(kill).error().context("terminating pid " + std::to_string(pid));
  }
  // SIGKILL takes effect asynchronously, and a process stuck in the kernel can outlast it; after
  // one second the caller is told it still runs.
  if (handle->wait_exit(milliseconds(1000))) return TerminateOutcome::kKilled;
  return TerminateOutcome::kStillRunning;
}

Status kill_process_group(std::int64_t pgid, int signo) {
  // The id is negated for kill(), where -1 means every process we may signal and 0 means our own
  // group. Hence 1 and 0 are refused along with negative ids.
  if (pgid < 2 || pgid > INT32_MAX) {
    return Error("invalid process group " + std::to_string(pgid), EINVAL);
  }
  if (static_cast<pid_t>(pgid) == ::getpgrp()) {
    return Error("refusing to signal our own process group " + std::to_string(pgid), EINVAL);
  }
  if (::kill(-static_cast<pid_t>(pgid), signo) != 0) {
    return Error::from_errno("signalling process group " + std::to_string(pgid), errno);
  }
  return ok_status();
}

// ---------------------------------------------------------------------------
// Spawning

namespace {

// Owns the spawn file actions. destroy may run only on an object that init accepted, so ok_ gates
// it, and copying is disabled because two owners would destroy the same state twice.
class FileActions {
 public:
  FileActions() { ok_ = posix_spawn_file_actions_init(&fa_) == 0; }
  ~FileActions() {
    if (ok_) posix_spawn_file_actions_destroy(&fa_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
  bool ok_ = false;
};

// Same ownership rule as FileActions, for the spawn attributes; check ok() before using get().
class SpawnAttr {
 public:
  SpawnAttr() { ok_ = posix_spawnattr_init(&attr_) == 0; }
  ~SpawnAttr() {
    if (ok_) posix_spawnattr_destroy(&attr_);
  }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
  bool ok_ = false;
};

// Signals whose ignored disposition or blocked state would otherwise pass to
// the child through exec.
constexpr std::array<int, 10> kResetSignals{SIGPIPE, SIGINT,  SIGTERM, SIGHUP, SIGQUIT,
                                            SIGUSR1, SIGUSR2, SIGCHLD, SIGALRM, SIGXFSZ};

// The pipe of standard descriptor `fd`: the child reads its input and writes
// its output. Both ends are close-on-exec; the child's end is dup2'd onto
// `fd`, which clears the flag there.
int open_stdio_pipe(int fd, UniqueFd& child_end, UniqueFd& parent_end) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return errno;
  // Both ends get owners at once. For fd 0 the child takes the read end and the parent the write
  // end; for 1 and 2 it is the reverse.
  UniqueFd read_end(p[0]), write_end(p[1]);
  child_end = std::move(fd == 0 ? read_end : write_end);
  parent_end = std::move(fd == 0 ? write_end : read_end);
  return 0;
}

// NULL-terminated views of the strings, built before any fork.
std::vector<char*> c_strings(const std::vector<std::string>& strings) {
  // The pointers borrow from `strings`, which must outlive the result and stay unmodified until
  // exec. The const_cast only fits the exec signatures.
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (const auto& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// In the forked child of a contained spawn: report `err` to the parent and
// leave. Only async-signal-safe calls from here on.
[[noreturn]] void child_fail(int report_fd, int err) {
  // The write is repeated only when interrupted. _exit then skips atexit handlers and stdio
  // flushing, which would otherwise run the parent's copied state a second time.
  while (::write(report_fd, &err, sizeof err) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

void close_descriptors_from(unsigned first, unsigned last) {
  // Both bounds are inclusive. An empty range is normal: with the report pipe on descriptor 3, the
  // lower call asks for 3 to 2.
  if (first > last) return;
  if (::syscall(SYS_close_range, first, last, 0) == 0) return;
  // Fallback for kernels without close_range. The cap keeps a call with ~0u from looping over four
  // billion numbers.
  for (unsigned fd = first; fd <= std::min(last, 65535u); ++fd) ::close(static_cast<int>(fd));
}

// fork + exec for a child that must be prepared in ways posix_spawn cannot
// (death signal, resource limits). Everything the child needs is built
// before the fork; after it the child makes only raw system calls, since a
// multi-threaded parent may hold locks that would never be released there.
// An exec failure comes back through a close-on-exec pipe, so a program that
// does not start is an error here, not a child that exits 127.
Result<pid_t> fork_exec_contained(const SpawnOptions& options, std::array<UniqueFd, 3>& child_ends) {
  const std::string what = "spawning " + options.argv.front();
  // execve does no PATH lookup, and searching in the child would need more than raw system calls.
  if (options.search_path) return Error(what + ": a contained child needs a program path", EINVAL);
  std::vector<char*> argv = c_strings(options.argv);
  std::vector<char*> envp = options.env ? c_strings(*options.env) : std::vector<char*>{};
  char** env = options.env ? envp.data() : environ;
  const char* cwd = options.cwd ? options.cwd->c_str() : nullptr;
  // Taken before the fork, so the child can tell whether it has been handed to another parent.
  const pid_t parent = ::getpid();
  rlimit address_space{};
  if (options.address_space_limit) {
    address_space.rlim_cur = static_cast<rlim_t>(*options.address_space_limit);
    // The hard limit is lowered as well, so an unprivileged child cannot raise the soft limit
    // again.
    address_space.rlim_max = address_space.rlim_cur;
  }
  rlimit file_size{};
  if (options.file_size_limit) {
    file_size.rlim_cur = static_cast<rlim_t>(*options.file_size_limit);
    file_size.rlim_max = file_size.rlim_cur;
  }
  int report[2];
  // Close-on-exec makes success visible: a working execve closes the child's write end, and the
  // parent's read returns 0.
  if (::pipe2(report, O_CLOEXEC) != 0) return Error::from_errno(what, errno);
  UniqueFd report_read(report[0]), report_write(report[1]);
  const std::array<StdioMode, 3> modes{options.stdin_mode, options.stdout_mode, options.stderr_mode};

  const pid_t pid = ::fork();
  if (pid < 0) return Error::from_errno(what, errno);
  if (pid == 0) {
    const int out = report_write.get();
    if (options.group == ProcessGroupMode::kNewGroup && ::setpgid(0, 0) != 0) child_fail(out, errno);
    if (options.group == ProcessGroupMode::kNewSession && ::setsid() < 0) child_fail(out, errno);
    if (options.die_with_parent) {
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(out, errno);
      // The parent may have died before the death signal was armed.
      if (::getppid() != parent) ::_exit(127);
    }
    if (options.address_space_limit && ::setrlimit(RLIMIT_AS, &address_space) != 0) child_fail(out, errno);
    if (options.file_size_limit && ::setrlimit(RLIMIT_FSIZE, &file_size) != 0) child_fail(out, errno);
    // A descriptor whose mode is neither kPipe nor kNull is left as inherited.
    for (int fd = 0; fd < 3; ++fd) {
      if (modes[fd] == StdioMode::kPipe) {
        if (::dup2(child_ends[fd].get(), fd) < 0) child_fail(out, errno);
      } else if (modes[fd] == StdioMode::kNull) {
        const int null_fd = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null_fd < 0) child_fail(out, errno);
        // open may return `fd` itself when that descriptor was closed; it is then already in place
        // and must not be closed.
        if (null_fd != fd && (::dup2(null_fd, fd) < 0 || ::close(null_fd) != 0)) child_fail(out, errno);
      }
    }
    // Comes before execve, so a relative program path is resolved against the new directory.
    if (cwd != nullptr && ::chdir(cwd) != 0) child_fail(out, errno);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int s : kResetSignals) ::sigaction(s, &dfl, nullptr);
    sigset_t empty;
    sigemptyset(&empty);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);
    // Keep 0-2 and the report pipe (close-on-exec) only.
    close_descriptors_from(3, static_cast<unsigned>(out) - 1);
    // The report descriptor itself is left open, because a failing execve still has to send its
    // errno through it.
    close_descriptors_from(static_cast<unsigned>(out) + 1, ~0u);
    ::execve(argv[0], argv.data(), env);
    child_fail(out, errno);
  }

  // The parent must drop its own write end first, or the read below would never see end of file.
  report_write.reset();
  for (auto& end : child_ends) end.reset();
  int err = 0;
  ssize_t n;
  do {
    n = ::read(report_read.get(), &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  // A full int means setup or execve failed: a missing program sends ENOENT, which becomes the
  // returned error. Zero bytes mean that no failure was reported, and the pid is handed on.
  if (n == static_cast<ssize_t>(sizeof err)) {
    // No zombie of a child that never ran the program.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return Error::from_errno(what, err);
  }
  return pid;
}

// Describes the child as file actions and attributes for posix_spawn. The actions run in the order
// added: standard descriptors, then directory, then closing the rest. Closing earlier would remove
// the pipe ends that dup2 still needs.
Status posix_spawn_child(const SpawnOptions& options, std::array<UniqueFd, 3>& child_ends, pid_t& pid) {
  const std::string what = "spawning " + options.argv.front();
  auto fail = [&](int err) { return Error::from_errno(what, err); };
  const std::array<StdioMode, 3> modes{options.stdin_mode, options.stdout_mode,
                                       options.stderr_mode};

  FileActions actions;
  SpawnAttr attr;
  if (!actions.ok() || !attr.ok()) return fail(ENOMEM);
  for (int fd = 0; fd < 3; ++fd) {
    int rc = 0;
    if (modes[fd] == StdioMode::kNull) {
      rc = posix_spawn_file_actions_addopen(actions.get(), fd, "/dev/null",
                                            fd == 0 ? O_RDONLY : O_WRONLY, 0);
    } else if (modes[fd] == StdioMode::kPipe) {
      rc = posix_spawn_file_actions_adddup2(actions.get(), child_ends[fd].get(), fd);
    }
    // The posix_spawn family returns the error number instead of setting errno, so rc is passed
    // on.
    if (rc != 0) return fail(rc);
  }
  if (options.cwd) {
    int rc = posix_spawn_file_actions_addchdir_np(actions.get(), options.cwd->c_str());
    if (rc != 0) return fail(rc);
  }
  // Leak no descriptor of ours (lock files, sockets, other children's pipes).
  if (int rc = posix_spawn_file_actions_addclosefrom_np(actions.get(), 3); rc != 0) return fail(rc);

  // The mask and default set filled in below take effect only if their flags are set here.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int s : kResetSignals) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(attr.get(), &empty_mask);
  posix_spawnattr_setsigdefault(attr.get(), &defaults);
  switch (options.group) {
    case ProcessGroupMode::kSame:
      break;
    case ProcessGroupMode::kNewGroup:
      flags |= POSIX_SPAWN_SETPGROUP;
      // Group 0 means a new group whose id is the child's own pid, which spawn_process relies on
      // for pgid_.
      posix_spawnattr_setpgroup(attr.get(), 0);
      break;
    case ProcessGroupMode::kNewSession:
      flags |= POSIX_SPAWN_SETSID;
      break;
  }
  if (int rc = posix_spawnattr_setflags(attr.get(), flags); rc != 0) return fail(rc);

  std::vector<char*> argv = c_strings(options.argv);
  std::vector<char*> envp = options.env ? c_strings(*options.env) : std::vector<char*>{};
  char** env = options.env ? envp.data() : environ;

  // With search_path, an argv[0] without a slash is looked up in PATH; otherwise it is used as a
  // path as it stands.
  int rc = options.search_path
               ? posix_spawnp(&pid, argv[0], actions.get(), attr.get(), argv.data(), env)
               : posix_spawn(&pid, argv[0], actions.get(), attr.get(), argv.data(), env);
  if (rc != 0) return fail(rc);
  return ok_status();
}

}  // namespace

Result<Child> spawn_process(const SpawnOptions& options) {
  if (options.argv.empty() || options.argv.front().empty()) {
    return Error("spawning: empty argument vector", EINVAL);
  }
  const std::string what = "spawning " + options.argv.front();
  auto fail = [&](int err) { return Error::from_errno(what, err); };

  Child child;
  // Child-side pipe ends, closed in the parent after the spawn.
  std::array<UniqueFd, 3> child_ends;
  const std::array<StdioMode, 3> modes{options.stdin_mode, options.stdout_mode,
                                       options.stderr_mode};
  // Ordered by descriptor number, so one index selects the mode, the child's end and the parent's
  // end.
  std::array<UniqueFd*, 3> parent_ends{&child.stdin_, &child.stdout_, &child.stderr_};
  for (int fd = 0; fd < 3; ++fd) {
    if (modes[fd] != StdioMode::kPipe) continue;
    if (int err = open_stdio_pipe(fd, child_ends[fd], *parent_ends[fd]); err != 0) return fail(err);
  }
  pid_t pid = 0;
  // Any one of these three options needs code run in the child before exec, so it selects the fork
  // path; everything else goes through posix_spawn.
  if (options.die_with_parent || options.address_space_limit || options.file_size_limit) {
    auto forked = fork_exec_contained(options, child_ends);
    if (!forked.ok()) return std::move(forked).error();
    pid = *forked;
  } else {
    VOSSIK_TRY(posix_spawn_child(options, child_ends, pid));
  }
  child.pid_ = pid;
  child.own_group_ = options.group != ProcessGroupMode::kSame;
  // A new group or session is led by the child, so its id equals the pid. Otherwise the child
  // shares our group, which signal_group refuses to signal.
  child.pgid_ = child.own_group_ ? pid : ::getpgrp();
  // Our child cannot be reaped (and its pid reused) before we wait, so the
  // pidfd surely names it.
  int pidfd = sys_pidfd_open(pid);
  // Failure to get a pidfd is tolerated: signal falls back to kill, and wait_for to short sleeps.
  if (pidfd >= 0) child.pidfd_.reset(pidfd);
  return child;
}



Result<std::optional<ExitStatus>> Child::try_wait() {
  // A child can be reaped only once, so later calls answer from the stored status instead of
  // calling waitpid again.
  if (status_) return status_;
  if (pid_ <= 0) return Error("waiting: no child", ECHILD);
  int status = 0;
  for (;;) {
    pid_t rc = ::waitpid(pid_, &status, WNOHANG);
    // An empty optional means still running, as distinct from an error.
    if (rc == 0) return std::optional<ExitStatus>();
    if (rc == pid_) {
      status_ = decode_status(status);
      pidfd_.reset();
      return status_;
    }
    if (errno == EINTR) continue;
    return Error::from_errno("waiting for pid " + std::to_string(pid_), errno);
  }
}

// The status is checked before the clock, so a timeout of zero or less still collects a child that
// has already exited.
Result<std::optional<ExitStatus>> Child::wait_for(milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    VOSSIK_TRY_ASSIGN(std::optional<ExitStatus> st, try_wait());
    if (st) return st;
    auto now = Clock::now();
    if (now >= deadline) return std::optional<ExitStatus>();
    // The extra millisecond offsets the truncating cast: 0.4 ms left waits 1 ms instead of
    // spinning on zero.
    auto left = std::chrono::duration_cast<milliseconds>(deadline - now) + milliseconds(1);
    if (pidfd_) {
      // The result is ignored because try_wait at the top of the loop decides, and it also reaps.
      poll_exit(pidfd_.get(), left);
    } else {
      // Without a pidfd nothing announces the exit, so the status is checked at least about every
      // 5 ms.
      std::this_thread::sleep_for(std::min(left, milliseconds(5)));
    }
  }
}

Result<ExitStatus> Child::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return Error("waiting: no child", ECHILD);
  int status = 0;
  for (;;) {
    pid_t rc = ::waitpid(pid_, &status, 0);
    if (rc == pid_) {
      status_ = decode_status(status);
      pidfd_.reset();
      return *status_;
    }
    if (rc < 0 && errno == EINTR) continue;
    return Error::from_errno("waiting for pid " + std::to_string(pid_), errno);
  }
}

Status Child::signal(int signo) {
  if (status_ || pid_ <= 0) return Error("signalling pid " + std::to_string(pid_) + ": already reaped", ESRCH);
  // Plain kill is acceptable here because an unreaped child keeps its pid reserved.
  int rc = pidfd_ ? sys_pidfd_send_signal(pidfd_.get(), signo) : ::kill(pid_, signo);
  if (rc != 0) return Error::from_errno("signalling pid " + std::to_string(pid_), errno);
  return ok_status();
}

Status Child::signal_group(int signo) {
  // Once reaped, the group id may name somebody else's group.
  if (status_ || pid_ <= 0)
    return Error("signalling the group of pid " + std::to_string(pid_) + ": already reaped", ESRCH);
  if (!own_group_) {
    return Error("signalling the group of pid " + std::to_string(pid_) +
                     ": the child does not lead its own group",
                 EINVAL);
  }
  return kill_process_group(pgid_, signo);
}

unsigned processor_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask comes first: a process pinned to 2 of 64 processors gets 2. The online count
  // is used if that call fails, and 4 if neither gives a number.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  if (n > 0) return static_cast<unsigned>(n);
  return 4;
}

// Asks glibc to hand free heap pages back to the system, keeping no extra padding at the top;
// whether anything was released is ignored.
void release_free_heap() { (void)::malloc_trim(0); }

// Applies to the whole process: allocations from 1 MiB up normally get their own mapping, which
// free() returns at once. Setting the threshold also stops glibc from adjusting it by itself.
void return_large_blocks_to_system() { (void)::mallopt(M_MMAP_THRESHOLD, 1 << 20); }

}  // namespace vossik::platform
