/*
 * Runs single actions in forked children that have the worker's seccomp filter installed, and
 * judges the filter by how each child ends. Forbidden calls must end the child with SIGSYS, while
 * allowed ones must let it reach a normal exit.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "vossik/plugin_host/contain.hpp"

namespace vossik::plugin_host {
namespace {

// Installs the filter in a forked child, runs `act` there and returns how
// the child ended: the signal that killed it, or 0 when it exited 0.
int in_filtered_child(bool deny_network, const std::function<void()>& act) {
  // An installed seccomp filter cannot be removed, so it goes into a child and never into the test
  // process. The child leaves through _exit, which skips the exit handlers inherited from the test
  // program.
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (!install_worker_filter(deny_network)) ::_exit(2);
    act();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFSIGNALED(status)) return WTERMSIG(status);
  // Failed exits become negative so they cannot be mistaken for signal numbers: a filter that
  // could not be installed gives -2.
  return WEXITSTATUS(status) == 0 ? 0 : -WEXITSTATUS(status);
}

TEST(Seccomp, ForbiddenCallsEndTheProcess) {
  struct Case {
    const char* name;
    std::function<void()> act;
  };
  // Raw system calls are used because the C library may choose another call, as glibc does when
  // fork() goes through clone. If the filter let a call pass, the child would exit 0 and the
  // comparison with SIGSYS would fail.
  const Case cases[] = {
      {"fork", [] { ::syscall(SYS_fork); }},
      {"clone of a process", [] { ::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0); }},
      {"execve", [] {
         char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
         ::syscall(SYS_execve, "/bin/true", argv, nullptr);
       }},
      {"socket", [] { ::syscall(SYS_socket, AF_INET, SOCK_STREAM, 0); }},
      {"openat", [] { ::syscall(SYS_openat, AT_FDCWD, "/etc/hostname", O_RDONLY); }},
      {"ptrace", [] { ::syscall(SYS_ptrace, 0, 0, 0, 0); }},
  };
  for (const Case& c : cases) EXPECT_EQ(in_filtered_child(true, c.act), SIGSYS) << c.name;
}

TEST(Seccomp, TheServingLoopsCallsAndTheNetworkOptionStayAllowed) {
  EXPECT_EQ(in_filtered_child(true, [] {
              char buf[1] = {0};
              [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, buf, 0);
              // One mebibyte is above glibc's initial mmap threshold, so such a block normally
              // comes from mmap rather than the existing heap.
              void* p = ::malloc(1 << 20);
              ::free(p);
            }),
            0);
  // A socket call that returns an error instead of killing the child shows up as -3.
  EXPECT_EQ(in_filtered_child(false, [] {
              const int fd = static_cast<int>(::syscall(SYS_socket, AF_INET, SOCK_STREAM, 0));
              if (fd < 0) ::_exit(3);
            }),
            0);
}

}  // namespace
}  // namespace vossik::plugin_host
