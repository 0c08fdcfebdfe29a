// A project's attach slot: what its attach task and upgrade loop found
// (attached to a backend, still attaching, failed), the upgrade callback and
// the flag that keeps one upgrade running at a time.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace vossik::daemon {
class IndexBackend;
}

namespace vossik::mcp_server {

struct Attaching {};
struct AttachFailed {
  std::string message;
};
struct Attached {
  std::shared_ptr<daemon::IndexBackend> backend;
};
using AttachOutcome = std::variant<Attaching, Attached, AttachFailed>;

struct AttachState;
using AttachSlot = std::shared_ptr<AttachState>;
// Starts the project's daemon upgrade for the slot; may be called from any
// thread, any number of times.
using UpgradeCallback = std::function<void(const AttachSlot&)>;

struct AttachState {
  std::mutex state_mu;
  AttachOutcome state = Attaching{};

  std::mutex upgrade_callback_mu;
  std::shared_ptr<const UpgradeCallback> upgrade_callback;

  std::atomic<bool> upgrade_running{false};
};

// Still attaching, no callback, upgrade flag clear.
AttachSlot new_attach_slot();

// Replaces the slot's state; an attached backend clears `upgrade_running`.
void set_attach_state(const AttachSlot& slot, AttachOutcome state);
AttachOutcome attach_state(const AttachSlot& slot);

// Calls the installed upgrade callback unless an upgrade started that way is
// still running. True whenever a callback is installed.
bool request_daemon_upgrade(const AttachSlot& slot);

// Starts one upgrade loop for a slot; the loop itself is the attach code's.
using UpgradeStarter = std::function<void(std::filesystem::path root, std::filesystem::path db,
                                          std::optional<std::filesystem::path> daemon_bin,
                                          const AttachSlot& slot)>;

// Puts into the slot a callback that owns `root`, `db` and `daemon_bin` and
// hands copies of them to `start_upgrade` on every call. The cell's lock is
// held only for the swap; the callback it replaces lives on while a call
// still holds it.
void install_upgrade_callback(const AttachSlot& slot, std::filesystem::path root, std::filesystem::path db,
                              std::optional<std::filesystem::path> daemon_bin, UpgradeStarter start_upgrade);

}  // namespace vossik::mcp_server
