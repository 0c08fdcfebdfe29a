/*
 * Keeps SIGPIPE blocked on the constructing thread until destruction restores the saved mask;
 * consume discards a pending one in between.
 */
#include "vossik/platform/sigpipe_blocked.hpp"

#include <pthread.h>
#include <time.h>

#include <cerrno>

namespace vossik::platform {

SigpipeBlocked::SigpipeBlocked() {
  sigemptyset(&pipe_);
  sigaddset(&pipe_, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
}

SigpipeBlocked::~SigpipeBlocked() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

void SigpipeBlocked::consume() {
  // A zero timeout polls: with nothing pending the call fails with EAGAIN and the loop ends.
  const timespec zero{0, 0};
  while (sigtimedwait(&pipe_, nullptr, &zero) < 0 && errno == EINTR) {
  }
}

}  // namespace vossik::platform
