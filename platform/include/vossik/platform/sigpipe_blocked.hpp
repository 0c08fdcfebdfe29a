// SIGPIPE blocked on the calling thread while it writes to a pipe whose
// reader may be gone: the write then fails with EPIPE instead of the signal
// ending the program. The program-wide disposition is untouched.
#pragma once

#include <signal.h>

namespace vossik::platform {

class SigpipeBlocked {
 public:
  SigpipeBlocked();
  ~SigpipeBlocked();  // restores the thread's mask
  SigpipeBlocked(const SigpipeBlocked&) = delete;
  SigpipeBlocked& operator=(const SigpipeBlocked&) = delete;

  // Takes a SIGPIPE raised meanwhile off the thread, so restoring the mask
  // does not deliver it; call it after a write failed with EPIPE.
  void consume();

 private:
  sigset_t pipe_;
  sigset_t old_;
};

}  // namespace vossik::platform
