/*
 * Turns SIGINT, SIGTERM and SIGHUP into ordinary function calls on one dedicated thread. The
 * signals are blocked in the starting thread, the new thread collects them with sigwait, and each
 * one is passed to the installed handler. Initialisation has to run before other threads are
 * created, because a thread inherits its creator's mask and one that leaves these signals
 * unblocked could receive them with their default action. One mutex guards both the started flag
 * and the handler.
 */
#include "vossik/platform/signals.hpp"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>

#include "vossik/platform/panic.hpp"
#include "vossik/platform/removed_on_signal.hpp"
#include "vossik/platform/thread.hpp"
#include "vossik/platform/gcc12_string_warnings.hpp"

namespace vossik::platform {

namespace {

struct SignalState {
  std::mutex mutex;
  bool started = false;
  TerminationHandler handler;  // set once
};

SignalState& state() {
  static SignalState* s = new SignalState();  // never destroyed: the thread outlives main
  return *s;
}

sigset_t termination_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

// No handler yet: end the process the way the signal would have, leaving
// no registered temporary path behind.
void reraise_default(int signo) {
  // Cleanup comes first, because the default action ends the process inside the steps below.
  remove_registered_paths();
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sigaction(signo, &sa, nullptr);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signo);
  // While blocked, the raised signal would only stay pending on this thread, so it is unblocked
  // first.
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  raise(signo);
}

void signal_loop() {
  const sigset_t set = termination_set();
  for (;;) {
    int signo = 0;
    int rc = sigwait(&set, &signo);
    if (rc != 0) {
      report_thread_panic(current_thread_name(),
                                  std::string("Critical system error while waiting for signals: ") +
                                      std::strerror(rc));
      return;
    }
    TerminationHandler handler;
    {
      // The handler is copied under the lock and called outside it, so it may itself call
      // functions here that take this mutex.
      std::lock_guard<std::mutex> lock(state().mutex);
      handler = state().handler;
    }
    if (!handler) {
      reraise_default(signo);
      continue;
    }
    // An exception is reported and goes no further, so the loop keeps serving later signals.
    try {
      handler(signo);
    } catch (const std::exception& e) {
      report_thread_panic(current_thread_name(), e);
    } catch (...) {
      report_thread_panic(current_thread_name(), "unknown exception", current_panic_location());
    }
  }
}

}  // namespace

Status init_signal_handling() {
  SignalState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.started) return ok_status();

  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  // With SIGPIPE ignored, writing to a closed pipe or socket fails with EPIPE instead of ending
  // the process.
  if (sigaction(SIGPIPE, &ignore, nullptr) != 0) {
    return Error::from_errno("ignoring SIGPIPE", errno);
  }
  sigset_t set = termination_set();
  int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // pthread functions return the error number, so `rc` is used here and not errno.
  if (rc != 0) return Error::from_errno("blocking termination signals", rc);

  // The new thread inherits the blocked mask, which sigwait requires.
  auto thread = Thread::spawn("vossik-signals", &signal_loop, ThreadOptions{256 * 1024});
  if (!thread.ok()) return std::move(thread).error().context("starting signal thread");
  thread->detach();
  s.started = true;
  return ok_status();
}

Status install_termination_handler(TerminationHandler handler) {
  if (!handler) return Error("installing termination handler: empty handler", EINVAL);
  // This takes and releases the same mutex, so it has to finish before the lock below.
  VOSSIK_TRY(init_signal_handling());
  SignalState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.handler) return Error("a termination handler is already installed", EEXIST);
  s.handler = std::move(handler);
  return ok_status();
}

bool termination_handler_installed() {
  SignalState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return static_cast<bool>(s.handler);
}

}  // namespace vossik::platform
