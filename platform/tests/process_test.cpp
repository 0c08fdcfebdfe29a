/*
 * Starts real, short programs and checks how they are spawned, probed, signalled, waited for and
 * refused. Helpers build the options for a shell script or a long sleep, start it and drain its
 * pipes; a test then usually goes from spawning, through reading output or sending a signal, to
 * reaping. Output is read to end of file before the wait, since a child blocked on a full pipe
 * would never exit. Where the zombie state itself is tested, the probe has to come before the wait
 * that reaps it.
 */
#include "vossik/platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <climits>
#include <optional>
#include <sstream>
#include <thread>

#include "platform_test_support.hpp"

namespace vossik::platform {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Reads a pipe until end of file.
std::string read_all(UniqueFd& fd) {
  // End of file arrives once every copy of the write end is closed, so a descendant that inherited
  // it keeps this loop waiting even after the child has exited. A read interrupted by a signal is
  // retried; another error ends the loop like end of file and returns what was read so far.
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Prints the spawn error through the failed expectation, then aborts the whole test binary:
// ASSERT_ macros only work in functions returning void, and without a child there is nothing to
// return.
Child spawn_ok(SpawnOptions opts) {
  auto child = spawn_process(opts);
  EXPECT_TRUE(child.ok()) << child.error().one_line();
  if (!child.ok()) std::abort();
  return std::move(child).value();
}

// The trailing "sh" becomes $0 of the script, so the first extra argument is $1. Extras travel as
// separate argv entries and are never pasted into the script text.
SpawnOptions sh(const std::string& script, std::vector<std::string> extra = {}) {
  SpawnOptions o;
  o.argv = {"/bin/sh", "-c", script, "sh"};
  for (auto& e : extra) o.argv.push_back(std::move(e));
  return o;
}

// Thirty seconds outlasts the timeouts used here, so a sleeper that ends in time was ended by a
// signal, while one left behind by a failed test still goes away by itself.
SpawnOptions sleeper(ProcessGroupMode group = ProcessGroupMode::kSame) {
  SpawnOptions o;
  o.argv = {"sleep", "30"};
  o.search_path = true;
  o.group = group;
  return o;
}

// Polls until the probe reports the process gone.
bool becomes_dead(pid_t pid) {
  // 500 rounds of 10 ms give about five seconds. Polling is needed because a signal is delivered
  // asynchronously and the process may still be alive right after kill returns.
  for (int i = 0; i < 500; ++i) {
    if (probe_process(pid) == ProcessState::kDead) return true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return false;
}

TEST(PidTest, ValidationTable) {
  struct Case {
    std::int64_t pid;
    bool valid;
  };
  // The values are 64-bit so that the check happens before narrowing: 4294967296 + 7 would become
  // pid 7 when cut to 32 bits. Our own pid is refused, our parent's is not.
  const Case cases[] = {
      {0, false},
      {-1, false},
      {-12345, false},
      {INT64_MIN, false},
      {1, true},
      {INT32_MAX, true},
      {static_cast<std::int64_t>(INT32_MAX) + 1, false},
      {4294967295LL, false},  // would become kill(-1, ...) as a pid_t
      {4294967296LL + 7, false},
      {::getpid(), false},
      {::getppid(), true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_pid(c.pid), c.valid) << c.pid;
}

TEST(PidTest, EveryEntryRefusesInvalidPidsBeforeActing) {
  for (std::int64_t pid : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{4294967295LL},
                           static_cast<std::int64_t>(::getpid())}) {
    auto t = terminate_process(pid, milliseconds(10));
    ASSERT_FALSE(t.ok()) << pid;
    EXPECT_EQ(t.error().sys_errno(), EINVAL) << pid;
    auto h = ProcessHandle::open(pid);
    ASSERT_FALSE(h.ok()) << pid;
    EXPECT_EQ(h.error().sys_errno(), EINVAL) << pid;
  }
  // Our own pid is left out of this list because reading our own image is allowed, unlike
  // terminating or opening ourselves.
  for (std::int64_t pid : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{4294967295LL}}) {
    auto img = process_image_path(pid);
    ASSERT_FALSE(img.ok());
    EXPECT_EQ(img.error().sys_errno(), EINVAL);
  }
  // Group 1 is refused because kill(-1, ...) addresses every process we may signal, and our own
  // group because it contains the test runner. Signal 0 only checks for existence, so even a group
  // that slipped through would not be hit.
  for (std::int64_t pgid : {std::int64_t{0}, std::int64_t{1}, std::int64_t{-1}, std::int64_t{-5},
                            std::int64_t{4294967295LL}, static_cast<std::int64_t>(::getpgrp())}) {
    auto st = kill_process_group(pgid, 0);
    ASSERT_FALSE(st.ok()) << pgid;
    EXPECT_EQ(st.error().sys_errno(), EINVAL) << pgid;
  }
}

TEST(ProbeTest, AliveDeadAndZombie) {
  EXPECT_EQ(probe_process(::getpid()), ProcessState::kAlive);
  // Only kDead is ruled out for pid 1: it exists, but we may lack the permission to signal it.
  EXPECT_NE(probe_process(1), ProcessState::kDead);
  for (std::int64_t pid : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{4294967295LL}}) {
    EXPECT_EQ(probe_process(pid), ProcessState::kDead) << pid;
  }

  Child child = spawn_ok(sleeper());
  EXPECT_EQ(probe_process(child.pid()), ProcessState::kAlive);
  ASSERT_TRUE(child.signal(SIGKILL).ok());
  // Exited but not reaped: a zombie is not alive.
  EXPECT_TRUE(becomes_dead(child.pid()));
  // Reaping comes last; done earlier it would free the pid, and the zombie case above would go
  // untested. A death by signal fills in the signal and leaves the exit code empty.
  auto st = child.wait();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->signal, SIGKILL);
  EXPECT_FALSE(st->code.has_value());
}

TEST(ProcessImageTest, ReadsTheExecutable) {
  auto self = process_image_path(::getpid());
  ASSERT_TRUE(self.ok()) << self.error().one_line();
  EXPECT_EQ(*self, fs::read_symlink("/proc/self/exe"));

  SpawnOptions o = sleeper();
  o.argv[0] = "/bin/sleep";
  o.search_path = false;
  Child child = spawn_ok(o);
  auto handle = ProcessHandle::open(child.pid());
  ASSERT_TRUE(handle.ok());
  auto image = handle->image_path();
  ASSERT_TRUE(image.ok()) << image.error().one_line();
  // The kernel reports the resolved file, and /bin or sleep itself can be a symbolic link, so the
  // expected path is resolved as well.
  EXPECT_EQ(*image, fs::canonical("/bin/sleep"));
  ASSERT_TRUE(child.signal(SIGKILL).ok());
  ASSERT_TRUE(child.wait().ok());
  // The handle was opened while the child lived. After the reaping the pid can be given to another
  // process, and the handle must not answer for that one.
  EXPECT_FALSE(handle->alive());
  EXPECT_FALSE(handle->image_path().ok());
}

TEST(TerminateTest, TermThenKillAfterGrace) {
  // The five seconds are an upper bound, as sleep dies of SIGTERM at once. The wait afterwards
  // still finds a status, which shows that terminating by pid leaves the reaping to the Child.
  Child polite = spawn_ok(sleeper());
  auto out = terminate_process(polite.pid(), milliseconds(5000));
  ASSERT_TRUE(out.ok()) << out.error().one_line();
  EXPECT_EQ(*out, TerminateOutcome::kExitedAfterTerm);
  EXPECT_EQ(polite.wait()->signal, SIGTERM);

  // Ignores SIGTERM (an ignored disposition survives exec).
  SpawnOptions o = sh("trap '' TERM; echo ready; exec sleep 30");
  o.stdout_mode = StdioMode::kPipe;
  Child stubborn = spawn_ok(o);
  // Blocks until the script has printed something. Without this the SIGTERM could arrive before
  // the trap and end the shell, giving kExitedAfterTerm instead of kKilled.
  char c = 0;
  ASSERT_EQ(::read(stubborn.stdout_pipe().get(), &c, 1), 1);  // the trap is set
  out = terminate_process(stubborn.pid(), milliseconds(200));
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, TerminateOutcome::kKilled);
  EXPECT_EQ(stubborn.wait()->signal, SIGKILL);

  // The process was reaped above, so nothing is left to signal; that counts as a success with its
  // own outcome, not as an error.
  auto gone = terminate_process(stubborn.pid(), milliseconds(10));
  ASSERT_TRUE(gone.ok());
  EXPECT_EQ(*gone, TerminateOutcome::kAlreadyGone);
}

TEST(SpawnTest, ArgumentsAndExplicitEnvironmentPassUnchanged) {
  SpawnOptions o = sh("printf '%s|%s|%s|%s' \"$1\" \"$FOO\" \"${HOME-unset}\" \"$#\"",
                      {"a b; echo injected", "*"});
  // This replaces the inherited environment and is not merged into it: ${HOME-unset} prints
  // "unset" only when HOME is not defined at all. The "*" stays one literal argument, so $# is 2.
  o.env = std::vector<std::string>{"FOO=bar baz", "PATH=/usr/bin:/bin"};
  o.stdout_mode = StdioMode::kPipe;
  Child child = spawn_ok(o);
  std::string text = read_all(child.stdout_pipe());
  auto st = child.wait();
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(st->success());
  EXPECT_EQ(text, "a b; echo injected|bar baz|unset|2");
}

TEST(SpawnTest, WorkingDirectoryPipesAndNullHandles) {
  testing::TempDir dir;
  SpawnOptions o = sh("pwd; cat; cat >&2; echo done");
  o.cwd = dir.path();
  o.stdin_mode = StdioMode::kPipe;
  o.stdout_mode = StdioMode::kPipe;
  o.stderr_mode = StdioMode::kPipe;
  Child child = spawn_ok(o);
  // Six bytes fit into the pipe buffer, so this write cannot block even if the shell has not
  // started cat yet.
  ASSERT_EQ(::write(child.stdin_pipe().get(), "hello\n", 6), 6);
  child.stdin_pipe().reset();  // end of input
  // Draining one pipe after the other works because this child writes nothing to standard error.
  // One that filled that pipe while we read standard output would block, and so would we.
  std::string out = read_all(child.stdout_pipe());
  std::string err = read_all(child.stderr_pipe());
  ASSERT_TRUE(child.wait().ok());
  EXPECT_EQ(out, fs::canonical(dir.path()).string() + "\nhello\ndone\n");
  EXPECT_EQ(err, "");  // the first cat consumed all input

  // A null standard input gives end of file on the first read, so cat returns at once and the echo
  // still runs.
  SpawnOptions n = sh("cat; echo done");
  n.stdin_mode = StdioMode::kNull;
  n.stdout_mode = StdioMode::kPipe;
  Child nul = spawn_ok(n);
  EXPECT_EQ(read_all(nul.stdout_pipe()), "done\n");
  EXPECT_EQ(nul.wait()->code, 0);
}

TEST(SpawnTest, ExitCodeAndMissingProgram) {
  Child child = spawn_ok(sh("exit 7"));
  auto st = child.wait();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->code, 7);
  EXPECT_FALSE(st->success());

  SpawnOptions o;
  o.argv = {"/nonexistent/program"};
  // The failed exec comes back from the spawn itself with its errno, not as a child that exits
  // with some code.
  auto missing = spawn_process(o);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().sys_errno(), ENOENT);
  EXPECT_EQ(missing.error().message(), "spawning /nonexistent/program");

  // An empty argv names no program and is refused.
  auto empty = spawn_process(SpawnOptions{});
  ASSERT_FALSE(empty.ok());
}

TEST(SpawnTest, ChildGetsNoStrayDescriptorsAndAClearSignalMask) {
  // A descriptor without close-on-exec must still not reach the child.
  // Far above the shell's own descriptors, which come and go with its pipes.
  const int low = ::open("/dev/null", O_RDONLY);
  // F_DUPFD returns the lowest free descriptor from 300 up and leaves close-on-exec off, so exec
  // alone would pass it on to the child.
  int leaky = ::fcntl(low, F_DUPFD, 300);
  ::close(low);
  ASSERT_GE(leaky, 300);
  // Blocked and ignored signals of ours must not carry over.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  struct sigaction ign {}, old_pipe {};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign, &old_pipe);

  SpawnOptions o = sh("if [ -e /proc/self/fd/" + std::to_string(leaky) +
                      " ]; then echo leaked; else echo clean; fi; "
                      "grep -E '^Sig(Blk|Ign):' /proc/self/status");
  o.stdout_mode = StdioMode::kPipe;
  Child child = spawn_ok(o);
  std::string out = read_all(child.stdout_pipe());
  ASSERT_TRUE(child.wait().ok());

  // Spawned while SIGTERM is still blocked here. Had the child inherited the mask, the signal
  // would stay pending and the timed wait would come back empty after five seconds.
  Child sleeping = spawn_ok(sleeper());
  ASSERT_TRUE(sleeping.signal(SIGTERM).ok());
  auto st = sleeping.wait_for(milliseconds(5000));
  // Mask and SIGPIPE action go back before the checks below, because a failing ASSERT_ returns at
  // once and would leave them changed for later tests.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);
  ::close(leaky);

  EXPECT_EQ(out.substr(0, out.find('\n')), "clean");
  EXPECT_NE(out.find("SigBlk:\t0000000000000000"), std::string::npos) << out;
  // SIGPIPE is bit 13 (0x1000): it must not be ignored in the child.
  auto ign_pos = out.find("SigIgn:\t");
  ASSERT_NE(ign_pos, std::string::npos);
  // The label with its tab is 8 characters long, followed by 16 hex digits. Signal n sits at bit n
  // - 1 of that mask, hence the shift by SIGPIPE - 1.
  unsigned long long ignored = std::stoull(out.substr(ign_pos + 8, 16), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << out;
  ASSERT_TRUE(st.ok());
  ASSERT_TRUE(st->has_value()) << "SIGTERM did not end a child spawned while we block it";
  EXPECT_EQ((*st)->signal, SIGTERM);
}

TEST(SpawnTest, WaitForTimesOut) {
  Child child = spawn_ok(sleeper());
  auto start = std::chrono::steady_clock::now();
  auto st = child.wait_for(milliseconds(100));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(st.ok());
  // A timeout is an ok result holding an empty optional; an error is kept for a wait that failed.
  // The child is still ours and can be waited for again.
  EXPECT_FALSE(st->has_value());
  EXPECT_GE(took, milliseconds(100));
  ASSERT_TRUE(child.signal(SIGKILL).ok());
  auto done = child.wait_for(milliseconds(5000));
  ASSERT_TRUE(done.ok() && done->has_value());
  EXPECT_FALSE(child.signal(SIGKILL).ok());  // reaped: the pid is no longer ours
}

TEST(SpawnTest, NewGroupAndSessionAndGroupKill) {
  Child session = spawn_ok(sleeper(ProcessGroupMode::kNewSession));
  // A session leader also leads a new process group, so session, group and process id are all the
  // same number.
  EXPECT_EQ(::getsid(session.pid()), session.pid());
  EXPECT_EQ(session.pgid(), session.pid());
  ASSERT_TRUE(session.signal_group(SIGKILL).ok());
  EXPECT_EQ(session.wait()->signal, SIGKILL);

  Child same = spawn_ok(sleeper());
  EXPECT_EQ(::getpgid(same.pid()), ::getpgrp());
  // This child shares the group of the test runner, so a group signal would kill the tests
  // themselves; it is refused before anything is sent.
  auto refused = same.signal_group(SIGKILL);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().sys_errno(), EINVAL);
  EXPECT_EQ(probe_process(same.pid()), ProcessState::kAlive);  // we were not hit either
  ASSERT_TRUE(same.signal(SIGKILL).ok());
  ASSERT_TRUE(same.wait().ok());

  // The group kill reaches the grandchild too.
  SpawnOptions o = sh("sleep 30 & echo $!; wait");
  // The script prints the pid of its background sleep, and its wait keeps the shell alive as group
  // leader until the kill.
  o.group = ProcessGroupMode::kNewGroup;
  o.stdout_mode = StdioMode::kPipe;
  Child leader = spawn_ok(o);
  EXPECT_EQ(::getpgid(leader.pid()), leader.pid());
  // Read byte by byte up to the newline: the background sleep holds the same pipe open, so
  // read_all would not return before it ended.
  std::string line;
  char c;
  while (::read(leader.stdout_pipe().get(), &c, 1) == 1 && c != '\n') line += c;
  pid_t grandchild = static_cast<pid_t>(std::stol(line));
  EXPECT_EQ(::getpgid(grandchild), leader.pid());
  ASSERT_TRUE(kill_process_group(leader.pgid(), SIGKILL).ok());
  EXPECT_EQ(leader.wait()->signal, SIGKILL);
  // The grandchild is not our child and cannot be waited for, so its end is polled.
  EXPECT_TRUE(becomes_dead(grandchild));
}

// A contained child: own group, address-space limit, exact environment,
// working directory, only descriptors 0-2, a clear signal mask.
TEST(ContainedSpawnTest, ChildIsPreparedBeforeItsProgramStarts) {
  testing::TempDir dir;
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, &old);

  // $$ stays the pid of the spawned shell, so the /proc reads inspect that process and not ls,
  // grep or cut. Field 5 of stat is the process group id. The script prints five lines, and the
  // checks below consume them in the same order.
  SpawnOptions o = sh("echo \"$ONLY\" $(pwd); ls /proc/$$/fd | tr '\\n' ' '; echo; "
                      "grep 'Max address space' /proc/$$/limits; cut -d' ' -f5 /proc/$$/stat; "
                      // The shell blocks signals while it waits for a child, so the
                      // mask is read by the shell's own process after an exec.
                      "exec grep SigBlk /proc/self/status");
  o.env = std::vector<std::string>{"ONLY=1"};
  o.cwd = dir.path();
  o.group = ProcessGroupMode::kNewGroup;
  o.stdin_mode = StdioMode::kPipe;
  o.stdout_mode = StdioMode::kPipe;
  o.stderr_mode = StdioMode::kNull;
  o.die_with_parent = true;
  // 1 << 32 is 4294967296 bytes, the number looked for in the limits line.
  o.address_space_limit = 1ull << 32;
  Child child = spawn_ok(o);
  child.stdin_pipe().reset();
  const std::string out = read_all(child.stdout_pipe());
  const auto status = child.wait();
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(leaky);

  ASSERT_TRUE(status.ok());
  EXPECT_TRUE(status->success()) << out;
  std::istringstream lines(out);
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line, "1 " + fs::canonical(dir.path()).string());
  std::getline(lines, line);
  {
    // 0-2 are there; nothing of ours (the leaky descriptor, the test runner's
    // inherited ones) is.
    std::istringstream fds(line);
    std::vector<int> listed;
    for (int fd; fds >> fd;) listed.push_back(fd);
    ASSERT_GE(listed.size(), 3u) << line;
    EXPECT_EQ(std::vector<int>(listed.begin(), listed.begin() + 3), (std::vector<int>{0, 1, 2})) << line;
    for (int fd : listed) EXPECT_LT(fd, 100) << line;
  }
  std::getline(lines, line);
  EXPECT_NE(line.find("4294967296"), std::string::npos) << line;
  std::getline(lines, line);
  EXPECT_EQ(line, std::to_string(child.pid()));  // leads its own process group
  std::getline(lines, line);
  EXPECT_EQ(line, "SigBlk:\t0000000000000000");
  EXPECT_EQ(child.pgid(), child.pid());
}

TEST(ContainedSpawnTest, FileSizeLimitStopsWritesAtTheLimit) {
  testing::TempDir dir;
  SpawnOptions o = sh("head -c 100000 /dev/zero > big");
  o.cwd = dir.path();
  // A write that crosses the limit is cut short at byte 1000 and the next one fails, so the file
  // ends at exactly 1000 of the 100000 bytes and the script does not succeed.
  o.file_size_limit = 1000;
  Child child = spawn_ok(o);
  const auto status = child.wait();
  ASSERT_TRUE(status.ok());
  EXPECT_FALSE(status->success());
  EXPECT_EQ(fs::file_size(dir.path() / "big"), 1000u);
}

TEST(ContainedSpawnTest, ProgramThatDoesNotStartIsAnErrorAndLeavesNoChild) {
  SpawnOptions o;
  o.argv = {"/nonexistent/worker"};
  o.stdout_mode = StdioMode::kPipe;
  o.die_with_parent = true;
  auto child = spawn_process(o);
  ASSERT_FALSE(child.ok());
  EXPECT_EQ(child.error().sys_errno(), ENOENT);
  // With -1 this asks about any child of the test process, so it also relies on earlier tests
  // having reaped theirs.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);  // nothing left to reap
  EXPECT_EQ(errno, ECHILD);

  // Searching PATH cannot be combined with die_with_parent; the request is refused with EINVAL.
  SpawnOptions searching = sleeper();
  searching.die_with_parent = true;
  EXPECT_EQ(spawn_process(searching).error().sys_errno(), EINVAL);
}

TEST(ContainedSpawnTest, ChildDiesWithTheThreadThatSpawnedIt) {
  // Declared outside the thread so that the Child outlives its spawner. Linux ties the
  // parent-death signal to the creating thread, not to the whole process, so the end of that
  // thread alone kills the child.
  std::optional<Child> child;
  std::thread spawner([&] {
    SpawnOptions o;
    o.argv = {"/bin/sleep", "30"};
    o.die_with_parent = true;
    child = spawn_ok(o);
  });
  spawner.join();
  ASSERT_TRUE(child.has_value());
  // Ten seconds is well below the 30 of the sleep, so a natural exit cannot pass for the kill.
  auto status = child->wait_for(milliseconds(10000));
  ASSERT_TRUE(status.ok());
  ASSERT_TRUE(status->has_value());
  EXPECT_EQ((*status)->signal, SIGKILL);
  // Reaped: neither the process nor its group may be signalled again.
  EXPECT_EQ(child->signal(SIGKILL).error().sys_errno(), ESRCH);
  EXPECT_EQ(child->signal_group(SIGKILL).error().sys_errno(), ESRCH);
}

TEST(ProcessorCountTest, AtLeastOne) { EXPECT_GE(processor_count(), 1u); }

}  // namespace
}  // namespace vossik::platform
