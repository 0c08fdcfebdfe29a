// Each served project's attach slot, and what the tools read of the slots:
// which projects a fan-out visits, which are still loading, index paths, the
// schema probe, and the note on where a relative path was resolved.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vossik::daemon {
class IndexBackend;
}

namespace vossik::mcp_server {

struct IndexServer;
struct ToolError;

struct Attaching {};
struct Attached {
  std::shared_ptr<daemon::IndexBackend> backend;
};
struct AttachFailed {
  std::string message;
};
using AttachState = std::variant<Attaching, Attached, AttachFailed>;

struct ProjectSlot;
// Starts the project's upgrade loop for the slot it is given.
using UpgradeStarter = std::function<void(const ProjectSlot&)>;

// Separately shared parts: a copy of the slot shares them all.
struct ProjectSlot {
  struct StateCell {
    std::mutex mu;
    AttachState state = Attaching{};
  };
  struct StarterCell {
    std::mutex mu;
    std::shared_ptr<const UpgradeStarter> starter;
  };
  std::shared_ptr<StateCell> state;
  std::shared_ptr<StarterCell> starter;
  std::shared_ptr<std::atomic<bool>> upgrade_started;
  // An in-process open of the index: 0 none begun, -1 running, else the
  // steady clock's nanoseconds when it ended.
  std::shared_ptr<std::atomic<std::int64_t>> open_phase;
};

// Attaching, no starter, flag clear.
ProjectSlot new_attach_slot();
// Replaces the state; attached clears the upgrade-started flag.
void set_attach_state(const ProjectSlot& slot, AttachState state);
AttachState read_attach_state(const ProjectSlot& slot);
// The in-process open's phase: `opening` true when it begins, false when it
// has ended (either way).
void set_open_phase(const ProjectSlot& slot, bool opening);
struct OpenPhase {
  bool running = false;
  std::optional<std::chrono::steady_clock::time_point> ended;
};
OpenPhase read_open_phase(const ProjectSlot& slot);
// Runs the starter unless an upgrade it started is still running; true
// whenever a starter is installed.
bool start_upgrade_once(const ProjectSlot& slot);

// The loop the installed starter begins, with its own copies of the values.
using UpgradeLoop = std::function<void(std::filesystem::path root, std::filesystem::path db,
                                       std::optional<std::filesystem::path> daemon_bin, const ProjectSlot& slot)>;
// Puts a starter owning `root`, `db` and `daemon_bin` into the slot; the
// cell's lock is held only for the swap, and a starter being called when it
// is replaced lives on until that call returns.
void install_upgrade_callback(const ProjectSlot& slot, std::filesystem::path root, std::filesystem::path db,
                              std::optional<std::filesystem::path> daemon_bin, UpgradeLoop loop);

struct FanOutTarget {
  std::string name;
  std::shared_ptr<daemon::IndexBackend> backend;
  std::filesystem::path root;
};

// "primary" first, then by bytes.
bool primary_first(const std::string& a, const std::string& b);

std::filesystem::path project_index_path(const IndexServer& server, const std::string& name);
std::filesystem::path project_root_of(const IndexServer& server, const std::string& name);
// Attached: the backend and root; failed: `project_not_available`.
std::variant<FanOutTarget, ToolError> lookup_attached_project(const IndexServer& server, const std::string& name,
                                                              const AttachState& state);
std::vector<std::string> attached_project_names(const IndexServer& server);
std::vector<FanOutTarget> collect_fan_out_targets(const IndexServer& server);
std::vector<std::string> warming_projects(const IndexServer& server, const std::vector<std::string>& worktree_links);
std::optional<std::vector<std::string>> worktree_link_names(const IndexServer& server);
// (found, supported) when the index records a schema newer than this build's.
std::optional<std::pair<std::uint32_t, std::uint32_t>> probe_schema_version(const std::filesystem::path& db);
std::vector<std::string> path_resolution_note(const IndexServer& server, const std::string& project,
                                              const std::string& relative_path);
std::vector<std::string> project_root_entries(const IndexServer& server);

}  // namespace vossik::mcp_server
