/*
 * Gathers the tool definitions into a catalogue and carries a call from a catalogue entry to its
 * reply. Each entry points at its definition, which supplies the decoding rules and the handler.
 * Protocol faults travel as McpError and a tool's own results or refusals as ToolOutcome; the two
 * stay apart until they are folded into one ToolReply.
 */
#include "server/tool_registry_internal.hpp"
#include "support/tool_errors_internal.hpp"
#include "tools/framework/tool_handler_internal.hpp"
#include "tools/framework/tools_internal.hpp"

namespace vossik::mcp_server {

// A tool missing from this list does not reach the catalogue. Building the list on first use
// avoids relying on the initialisation order of other source files.
const std::vector<const ToolDefinition*>& tool_definitions() {
  static const std::vector<const ToolDefinition*> definitions{
      &project_overview_tool(),   &repo_map_tool(),        &changed_symbols_tool(), &search_symbols_tool(),
      &get_symbol_tool(),         &find_references_tool(), &find_callers_tool(),    &find_callees_tool(),
      &review_diff_tool(),        &context_pack_tool(),    &index_coverage_tool(),  &resolve_handle_tool(),
      &safe_delete_tool(),        &check_rename_tool(),    &explain_dependency_tool(), &change_impact_tool(),
      &resolution_gaps_tool(),    &file_outline_tool(),    &list_files_tool(),      &get_dependencies_tool(),
      &read_code_tool(),          &search_text_tool(),     &plugin_add_tool(),
  };
  return definitions;
}

// Entries get their own name and description strings but share the definition, so the definitions
// must outlive them.
std::vector<ToolEntry> tool_catalog() {
  std::vector<ToolEntry> tools;
  tools.reserve(tool_definitions().size());
  for (const ToolDefinition* definition : tool_definitions())
    register_tool(tools, ToolEntry{std::string(definition->name), std::string(definition->description),
                                   input_schema(*definition), definition});
  return tools;
}

// Collects all broken rules rather than stopping at the first; an empty result means the name is
// acceptable. "-a b" breaks two, the character set and the first character, while an empty name
// breaks only the length rule. Length is counted in bytes.
std::vector<std::string> tool_name_rule_violations(std::string_view name) {
  std::vector<std::string> broken;
  if (name.empty() || name.size() > 128) broken.emplace_back("must be 1 to 128 characters long");
  bool bad_char = false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
              c == '.';
    bad_char = bad_char || !ok;
  }
  if (bad_char) broken.emplace_back("may only hold A-Z, a-z, 0-9, underscore, dash and dot");
  if (!name.empty() && (name.front() == '-' || name.front() == '.'))
    broken.emplace_back("must not begin with a dash or dot");
  if (!name.empty() && (name.back() == '-' || name.back() == '.')) broken.emplace_back("must not end with a dash or dot");
  return broken;
}

std::variant<ToolOutcome, McpError> run_tool(const IndexServer& server, const ToolEntry& entry, const Json* arguments,
                                             std::chrono::steady_clock::time_point deadline,
                                             const RequestContext* context) {
  // Tested first because the definition is dereferenced from here on. -32602 is the JSON-RPC code
  // for invalid parameters.
  if (!entry.definition) return McpError{-32602, "tool not found"};
  // Decoding precedes the handler test, so malformed arguments are reported as such even for a
  // tool without a handler.
  auto decoded = decode_arguments(*entry.definition, arguments);
  if (auto* fault = std::get_if<std::string>(&decoded))
    return McpError{-32602, "failed to deserialize parameters: " + *fault};
  if (entry.definition->handler) {
    // The handler gets the raw arguments inside `call` as well as the decoded record.
    const ToolCall call{server, entry.name, arguments, deadline, context};
    return entry.definition->handler(call, std::get<ToolRecord>(decoded));
  }
  // A tool whose handler this build lacks is refused openly rather than
  // answered with nothing.
  return tool_error_with_hint(tool_error_with_query(tool_error_new("tool_not_available"), entry.name),
                              "`" + entry.name + "` is not available in this build yet.");
}

ToolReply call_tool(const IndexServer& server, const ToolEntry& entry, const Json* arguments,
                    std::chrono::steady_clock::time_point deadline, const RequestContext* context) {
  auto outcome = run_tool(server, entry, arguments, deadline, context);
  // The error alternative must be ruled out first, as `std::get` throws when the variant holds the
  // other type.
  if (auto* error = std::get_if<McpError>(&outcome)) return std::move(*error);
  return tool_outcome_reply(std::get<ToolOutcome>(std::move(outcome)));
}

}  // namespace vossik::mcp_server
