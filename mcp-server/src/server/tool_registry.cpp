/*
 * Keeps the tool list free of duplicate names and turns it into the `tools/list` answer. Entries
 * go in through `register_tool`, `tools_list_result` builds the sorted JSON, and
 * `set_tools_list_texts` serialises `server.tools_list`, so that field must be filled first and
 * the texts made again after it changes.
 */
#include "server/tool_registry_internal.hpp"

#include <algorithm>

#include "vossik/core/json_writer.hpp"

#include "tools/framework/tools_internal.hpp"
#include "vossik/platform/log.hpp"

namespace vossik::mcp_server {

void register_tool(std::vector<ToolEntry>& tools, ToolEntry entry) {
  // A name outside the rule is our own mistake, not the client's: warn and
  // keep the tool.
  if (auto broken = tool_name_rule_violations(entry.name); !broken.empty()) {
    std::string rules;
    for (const std::string& rule : broken) rules += (rules.empty() ? "" : "; ") + rule;
    VOSSIK_WARN("vossik_mcp::server", "tool name breaks the MCP naming rule", log::field("tool", entry.name),
                log::field("rules", rules));
  }
  // The replacement takes over the old entry's position, so registering a, b, a leaves two entries
  // with the new a first.
  for (ToolEntry& existing : tools) {
    if (existing.name == entry.name) {
      existing = std::move(entry);
      return;
    }
  }
  tools.push_back(std::move(entry));
}

// The pointer leads into `tools` and holds until the vector is next changed.
const ToolEntry* find_tool(const std::vector<ToolEntry>& tools, std::string_view name) {
  for (const ToolEntry& t : tools)
    if (t.name == name) return &t;
  return nullptr;
}

std::vector<ToolEntry> list_tools_sorted(const std::vector<ToolEntry>& tools) {
  std::vector<ToolEntry> sorted = tools;
  std::stable_sort(sorted.begin(), sorted.end(), [](const ToolEntry& a, const ToolEntry& b) { return a.name < b.name; });
  return sorted;
}

void set_tools_list_texts(IndexServer& server) {
  std::string text = core::to_json_text(server.tools_list);
  // Cuts the closing brace and appends more members: {"tools":[]} becomes
  // {"tools":[],"resultType":"complete","cacheScope":"public"}. This needs an object with at least
  // one member, or the text would start with `{,`.
  std::string current = text.substr(0, text.size() - 1) + R"(,"resultType":"complete","cacheScope":"public"})";
  server.tools_list_text = std::make_shared<const std::string>(std::move(text));
  server.tools_list_current_text = std::make_shared<const std::string>(std::move(current));
}

nlohmann::ordered_json tools_list_result(const std::vector<ToolEntry>& tools) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const ToolEntry& t : list_tools_sorted(tools)) {
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry["name"] = t.name;
    entry["description"] = t.description;
    entry["inputSchema"] = t.input_schema;
    list.push_back(std::move(entry));
  }
  nlohmann::ordered_json result = nlohmann::ordered_json::object();
  result["tools"] = std::move(list);
  return result;
}

}  // namespace vossik::mcp_server
