// The proof that a registered process is this user's daemon of the project,
// replaceable while a test's scripted server plays the daemon.
#pragma once

#include <filesystem>
#include <functional>

#include "identity/daemon_identity_internal.hpp"
#include "vossik/daemon/client.hpp"

namespace vossik::daemon {

// While it lives, `proof` answers in place of the kernel's view of the
// registered process (the files of `.vossik/` are still checked).
class ScopedDaemonProof {
 public:
  using Proof = std::function<IdentityAnswer(const std::filesystem::path& root, const Registration& registration)>;
  explicit ScopedDaemonProof(Proof proof);
  ~ScopedDaemonProof();
  ScopedDaemonProof(const ScopedDaemonProof&) = delete;
  ScopedDaemonProof& operator=(const ScopedDaemonProof&) = delete;

 private:
  Proof proof_;
  Proof* previous_ = nullptr;
};

}  // namespace vossik::daemon
