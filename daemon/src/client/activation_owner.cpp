// The activation owner from the daemon probe.
#include "vossik/daemon/activation_owner.hpp"

#include "vossik/daemon/client.hpp"

namespace vossik::daemon {

// Turns the daemon probe into an ownership answer; a message is checked first and yields
// Undetermined, so NoDaemon means neither message nor live daemon came back.
indexer::generations::ActivationOwner probe_activation_owner(const std::filesystem::path& root) {
  auto probed = live_daemon_or_message(root);
  if (probed.message) return indexer::generations::Undetermined{*probed.message};
  if (probed.live) return indexer::generations::DaemonOwner{probed.live->pid, probed.live->port};
  return indexer::generations::NoDaemon{};
}

}  // namespace vossik::daemon
