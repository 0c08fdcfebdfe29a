// The tools the server publishes: registration (a name registered again
// replaces its entry), lookup by exact name, and the list in name order.
#pragma once

#include <string_view>
#include <vector>

#include "main/index_server_internal.hpp"

namespace vossik::mcp_server {

void register_tool(std::vector<ToolEntry>& tools, ToolEntry entry);
const ToolEntry* find_tool(const std::vector<ToolEntry>& tools, std::string_view name);
// Copies, sorted by name bytes.
std::vector<ToolEntry> list_tools_sorted(const std::vector<ToolEntry>& tools);
// The `tools/list` result: {"tools":[{"name","description","inputSchema"}...]}.
nlohmann::ordered_json tools_list_result(const std::vector<ToolEntry>& tools);
// Writes `server.tools_list` as the two answer texts of `tools/list`.
void set_tools_list_texts(IndexServer& server);

}  // namespace vossik::mcp_server
