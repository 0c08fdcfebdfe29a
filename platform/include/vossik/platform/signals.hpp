// Termination signals delivered as ordinary calls on one dedicated thread.
//
// init_signal_handling() is called first thing in main(), before any other
// thread exists: it blocks SIGINT, SIGTERM and SIGHUP in the calling thread
// (every thread created later inherits the mask), ignores SIGPIPE, and starts
// the thread `vossik-signals`, which takes those signals with sigwait().
//
// Until a handler is installed, a received signal still ends the process the
// default way (the thread removes the paths registered with RemovedOnSignal,
// restores the default action and re-raises it). From
// install_termination_handler() on, each signal calls the handler once, on
// the signal thread, in normal context (locks, allocation and logging are
// fine), one call at a time; signals arriving meanwhile are handled after.
#pragma once

#include <functional>

#include "vossik/platform/error.hpp"

namespace vossik::platform {

// Idempotent; later calls do nothing. Error: "starting signal thread".
Status init_signal_handling();

// The signal number passed is SIGINT, SIGTERM or SIGHUP.
using TerminationHandler = std::function<void(int signo)>;

// Installs the process's one handler for the rest of its life. Calls
// init_signal_handling() if it was not done (signals may then reach threads
// started before it with their default action). Fails with "a termination
// handler is already installed" on a second call.
Status install_termination_handler(TerminationHandler handler);

// Whether a handler is installed.
bool termination_handler_installed();

}  // namespace vossik::platform
