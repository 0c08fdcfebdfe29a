// Small protocol tests and lookups shared by the request handler, the
// resource reader and some tools: what the client negotiated, skill and
// documentation lookups, the backend of an attach state, the "none" of an
// unmeasured count, and the walk that collects a reply's strings of a set.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include "encoding/reply/tool_reply_internal.hpp"
#include "support/project_slots_internal.hpp"

namespace vossik::mcp_server {

inline constexpr std::string_view kTasksExtensionKey = "io.modelcontextprotocol/tasks";
inline constexpr std::string_view kProtocolRevision20260728 = "2026-07-28";

// The client's declared capabilities (its `capabilities` object, or none).
bool client_supports_tasks(const Json* capabilities);
bool protocol_at_least_2026_07_28(const std::optional<std::string>& version);

struct SkillFileEntry {
  std::string_view path;
  std::string_view mime_type;
  std::string_view content;
};
struct SkillEntry {
  std::string_view name;
  std::vector<SkillFileEntry> files;
};
struct DocTopicEntry {
  std::string_view name;
  std::string_view title;
  std::string_view summary;
  std::string_view text;
};

// Paths compared byte for byte.
const SkillFileEntry* skill_file_entry(const SkillEntry* skill, std::string_view path);
std::optional<std::string> skill_file_text(const SkillFileEntry* entry);
std::optional<std::string> docs_topic_text(const DocTopicEntry* entry);
// The text, or -32002 "unknown skill file: skill://{skill}/{path}".
std::variant<std::string, McpError> resource_not_found_error(std::optional<std::string> text, std::string_view skill,
                                                             std::string_view path);

std::shared_ptr<daemon::IndexBackend> backend_of_attach_state(AttachState state);
std::string count_text_or_none(const std::optional<std::string>& count);

// Collects the string values (never keys) of a value that belong to the
// wanted set, depth first, into `found`.
struct CollectSetStrings {
  const std::unordered_set<std::string>* wanted = nullptr;
  std::set<std::string>* found = nullptr;
};
void collect_set_strings(CollectSetStrings& context, const Json& value);
void json_object_collect_set_strings(const Json& object, CollectSetStrings& context);
void collect_set_strings_step(CollectSetStrings& context, const std::string& text);

}  // namespace vossik::mcp_server
