/*
 * Keeps what one project's attach work has found, for threads that share the slot. The outcome and
 * the upgrade callback have a mutex each, and no function here takes both. An upgrade request sets
 * the running flag, and storing an Attached outcome clears it.
 */
#include "main/attach_state_internal.hpp"

#include <utility>

namespace vossik::mcp_server {

AttachSlot new_attach_slot() { return std::make_shared<AttachState>(); }

void set_attach_state(const AttachSlot& slot, AttachOutcome state) {
  std::lock_guard<std::mutex> lock(slot->state_mu);
  // Storing Attaching or AttachFailed leaves the flag alone, so requests made after a failure
  // start no second upgrade.
  if (std::holds_alternative<Attached>(state)) slot->upgrade_running.store(false);
  slot->state = std::move(state);
}

AttachOutcome attach_state(const AttachSlot& slot) {
  std::lock_guard<std::mutex> lock(slot->state_mu);
  return slot->state;
}

bool request_daemon_upgrade(const AttachSlot& slot) {
  std::shared_ptr<const UpgradeCallback> callback;
  {
    std::lock_guard<std::mutex> lock(slot->upgrade_callback_mu);
    callback = slot->upgrade_callback;
  }
  if (!callback) return false;
  // Of two simultaneous callers, only the one that gets false back from the exchange runs the
  // callback, with the callback mutex already released.
  if (!slot->upgrade_running.exchange(true)) (*callback)(slot);
  return true;
}

void install_upgrade_callback(const AttachSlot& slot, std::filesystem::path root, std::filesystem::path db,
                              std::optional<std::filesystem::path> daemon_bin, UpgradeStarter start_upgrade) {
  auto callback = std::make_shared<const UpgradeCallback>(
      [root = std::move(root), db = std::move(db), daemon_bin = std::move(daemon_bin),
       start = std::move(start_upgrade)](const AttachSlot& target) { start(root, db, daemon_bin, target); });
  std::shared_ptr<const UpgradeCallback> previous;
  {
    std::lock_guard<std::mutex> lock(slot->upgrade_callback_mu);
    previous = std::exchange(slot->upgrade_callback, std::move(callback));
  }
  // `previous` is released here, outside the lock.
}

}  // namespace vossik::mcp_server
