// Stable handles on symbol rows: the project's workspace identity (read or
// created once, kept per server) and the handle minted from a row.
#pragma once

#include <optional>
#include <string>

#include "vossik/daemon/records/symbol_records.hpp"

namespace vossik::mcp_server {

struct IndexServer;

// 32 lower-case hex digits from the project's `workspace-id`, created on
// first use; none when it can be neither read nor created.
std::optional<std::string> workspace_id_for_project(const IndexServer& server, const std::string& project);

// Sets `stable_handle`, except on a row without an id or of kind "import".
void attach_stable_handle(daemon::SymbolRow& row, const std::optional<std::string>& workspace_id,
                          const std::string& project);

}  // namespace vossik::mcp_server
