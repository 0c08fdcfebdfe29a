// The attach tasks: one per project, detached, each filling its slot.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "support/project_slots_internal.hpp"

namespace vossik::mcp_server {

struct AttachRequest {
  std::string name;                 // "primary" or the link's name
  std::filesystem::path root;
  std::string relationship;         // links only
  std::filesystem::path db;
  std::optional<std::filesystem::path> daemon_bin;
  ProjectSlot slot;
  bool no_daemon = false;
};

// Starts the project's attach task; never waits for it.
void start_attach(AttachRequest request);

}  // namespace vossik::mcp_server
