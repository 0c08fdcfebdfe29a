// The attach task of each project and its upgrade loop. A task obtains an
// index for its project on a thread of its own (attach work blocks: it may
// wait minutes for a started daemon), writes the outcome into the project's
// slot and, unless daemons are off, installs the upgrade starter and starts
// the loop when the project did not end up on a daemon.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "attach/daemon_attach_internal.hpp"
#include "support/project_slots_internal.hpp"

namespace vossik::mcp_server {

// One attempt of the loop; the real one is `attach_or_spawn_daemon`.
using AttachAttempt = std::function<Result<std::shared_ptr<daemon::IndexBackend>>()>;

// Pauses 1, 2, 4, 8, 16, 30, 30 … s (`clock.sleep`), each before an
// attempt, until one attaches; then switches the slot to that backend.
void upgrade_to_daemon(const std::filesystem::path& root, const ProjectSlot& slot, const AttachAttempt& attempt,
                       const AttachClock& clock = {});

// Starts the loop for the slot on a detached thread.
void spawn_upgrade_task(std::filesystem::path root, std::filesystem::path db,
                        std::optional<std::filesystem::path> daemon_bin, const ProjectSlot& slot);

// The task of one project: `name` is "primary" or the link's name. The
// primary project that cannot reach a daemon falls back to its in-process
// index, unless its daemon is there and at its connection limit; a link
// stays unavailable until its loop succeeds. Under
// `--no-daemon` every project is opened in-process and no loop ever runs.
void run_attach_task(std::string name, std::filesystem::path root, std::string relationship, std::filesystem::path db,
                     std::optional<std::filesystem::path> daemon_bin, bool no_daemon, ProjectSlot slot);

}  // namespace vossik::mcp_server
