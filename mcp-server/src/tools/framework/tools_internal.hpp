// The 23 tools the server publishes, one definition per file, and the
// catalogue built from them at start-up.
#pragma once

#include <chrono>
#include <vector>

#include "encoding/reply/tool_reply_internal.hpp"
#include "main/index_server_internal.hpp"
#include "tools/framework/tool_definition_internal.hpp"

namespace vossik::mcp_server {

struct RequestContext;

const ToolDefinition& project_overview_tool();
const ToolDefinition& repo_map_tool();
const ToolDefinition& changed_symbols_tool();
const ToolDefinition& search_symbols_tool();
const ToolDefinition& get_symbol_tool();
const ToolDefinition& find_references_tool();
const ToolDefinition& find_callers_tool();
const ToolDefinition& find_callees_tool();
const ToolDefinition& review_diff_tool();
const ToolDefinition& context_pack_tool();
const ToolDefinition& index_coverage_tool();
const ToolDefinition& resolve_handle_tool();
const ToolDefinition& safe_delete_tool();
const ToolDefinition& check_rename_tool();
const ToolDefinition& explain_dependency_tool();
const ToolDefinition& change_impact_tool();
const ToolDefinition& resolution_gaps_tool();
const ToolDefinition& file_outline_tool();
const ToolDefinition& list_files_tool();
const ToolDefinition& get_dependencies_tool();
const ToolDefinition& read_code_tool();
const ToolDefinition& search_text_tool();
const ToolDefinition& plugin_add_tool();

// The definitions in registration order.
const std::vector<const ToolDefinition*>& tool_definitions();

// The catalogue: every definition registered in order, each entry's schema
// generated from its definition. `add_envelope_property` runs after it.
std::vector<ToolEntry> tool_catalog();

// Whether a name satisfies the MCP tool-name rule; the broken rules otherwise.
std::vector<std::string> tool_name_rule_violations(std::string_view name);

// An entry's call: decode the arguments (-32602 "failed to deserialize
// parameters: ..." on a fault), then run the tool's handler with them. Tools
// whose handler this build lacks answer `tool_not_available`.
ToolReply call_tool(const IndexServer& server, const ToolEntry& entry, const Json* arguments,
                    std::chrono::steady_clock::time_point deadline, const RequestContext* context = nullptr);
// The same, with the handler's outcome as it answered it (a reply object is
// not written as text yet).
std::variant<ToolOutcome, McpError> run_tool(const IndexServer& server, const ToolEntry& entry, const Json* arguments,
                                             std::chrono::steady_clock::time_point deadline,
                                             const RequestContext* context = nullptr);

}  // namespace vossik::mcp_server
