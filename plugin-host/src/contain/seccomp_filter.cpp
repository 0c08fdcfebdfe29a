/*
 * Builds an allowlist of system calls and loads it into the kernel, where a call that matches no
 * rule kills the whole process. Some calls are allowed outright, kill and clone only with certain
 * arguments, and the socket calls only when the network is not denied. A loaded filter cannot be
 * taken off, so work that needs other calls, such as opening a file, has to come first.
 */
#include <sched.h>
#include <seccomp.h>

#include <initializer_list>

#include "vossik/plugin_host/contain.hpp"

namespace vossik::plugin_host {
namespace {

// What reading frames, running the interpreter, writing envelopes, the
// watchdog's waits and ending the process call.
constexpr int kServingCalls[] = {
    SCMP_SYS(read),          SCMP_SYS(write),         SCMP_SYS(readv),           SCMP_SYS(writev),
    SCMP_SYS(mmap),          SCMP_SYS(munmap),        SCMP_SYS(mremap),          SCMP_SYS(mprotect),
    SCMP_SYS(brk),           SCMP_SYS(madvise),       SCMP_SYS(futex),           SCMP_SYS(clock_gettime),
    SCMP_SYS(clock_nanosleep), SCMP_SYS(nanosleep),   SCMP_SYS(gettimeofday),    SCMP_SYS(sched_yield),
    SCMP_SYS(getpid),        SCMP_SYS(gettid),        SCMP_SYS(getppid),         SCMP_SYS(rt_sigreturn),
    SCMP_SYS(rt_sigprocmask), SCMP_SYS(restart_syscall), SCMP_SYS(exit),         SCMP_SYS(exit_group),
    SCMP_SYS(close),         SCMP_SYS(fstat),         SCMP_SYS(newfstatat),      SCMP_SYS(lseek),
    SCMP_SYS(set_robust_list), SCMP_SYS(rseq),
};

// poll and ppoll stand in this table alone, so with the network denied even a wait on a pipe
// through them kills the process.
constexpr int kNetworkCalls[] = {
    SCMP_SYS(socket),  SCMP_SYS(connect),  SCMP_SYS(bind),       SCMP_SYS(listen),     SCMP_SYS(accept),
    SCMP_SYS(accept4), SCMP_SYS(sendto),   SCMP_SYS(recvfrom),   SCMP_SYS(sendmsg),    SCMP_SYS(recvmsg),
    SCMP_SYS(shutdown), SCMP_SYS(getsockopt), SCMP_SYS(setsockopt), SCMP_SYS(getsockname), SCMP_SYS(getpeername),
    SCMP_SYS(poll),    SCMP_SYS(ppoll),
};

}  // namespace

bool install_worker_filter(bool deny_network) {
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_KILL_PROCESS);
  if (ctx == nullptr) return false;
  bool ok = true;
  // The first rule that fails turns ok false, which skips the remaining rules and the load, so a
  // partial filter is not installed.
  for (int call : kServingCalls) ok = ok && seccomp_rule_add(ctx, SCMP_ACT_ALLOW, call, 0) == 0;
  // Asking whether the parent lives (signal 0) and nothing else.
  ok = ok && seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(kill), 1, SCMP_A1(SCMP_CMP_EQ, 0)) == 0;
  // Threads only: a clone without CLONE_THREAD would be a new process.
  ok = ok && seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(clone), 1,
                              SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, CLONE_THREAD)) == 0;
  if (!deny_network)
    for (int call : kNetworkCalls) ok = ok && seccomp_rule_add(ctx, SCMP_ACT_ALLOW, call, 0) == 0;
  ok = ok && seccomp_load(ctx) == 0;
  // Frees only the userspace description; the loaded filter stays in force.
  seccomp_release(ctx);
  return ok;
}

}  // namespace vossik::plugin_host
