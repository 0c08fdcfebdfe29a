/*
 * Answers small questions for the protocol layer without keeping state of its own. The lookups
 * turn a null entry or absent value into an empty result, so they can be chained: skill_file_entry
 * feeds skill_file_text, whose result resource_not_found_error turns into text or an error. The
 * string collector is a recursion in which objects and arrays call back into collect_set_strings.
 */
#include "encoding/checks/protocol_lookups_internal.hpp"

namespace vossik::mcp_server {

bool client_supports_tasks(const Json* capabilities) {
  if (capabilities == nullptr || !capabilities->is_object()) return false;
  auto extensions = capabilities->find("extensions");
  if (extensions == capabilities->end() || !extensions->is_object()) return false;
  // The key's presence decides; its value is not looked at, so even `null` or `false` under it
  // counts as support.
  return extensions->contains(std::string(kTasksExtensionKey));
}

bool protocol_at_least_2026_07_28(const std::optional<std::string>& version) {
  if (!version) return false;
  // Byte order with a shorter equal prefix first: calendar order for dates.
  return std::string_view(*version) >= kProtocolRevision20260728;
}

// The result points into `skill->files`, so it is valid only while that vector lives unchanged.
const SkillFileEntry* skill_file_entry(const SkillEntry* skill, std::string_view path) {
  if (skill == nullptr) return nullptr;
  for (const SkillFileEntry& file : skill->files)
    if (file.path == path) return &file;
  return nullptr;
}

std::optional<std::string> skill_file_text(const SkillFileEntry* entry) {
  if (entry == nullptr) return std::nullopt;
  return std::string(entry->content);
}

std::optional<std::string> docs_topic_text(const DocTopicEntry* entry) {
  if (entry == nullptr) return std::nullopt;
  return std::string(entry->text);
}

std::variant<std::string, McpError> resource_not_found_error(std::optional<std::string> text, std::string_view skill,
                                                             std::string_view path) {
  // An empty text is still a text: an empty file is returned as such and does not become an error.
  if (text) return std::move(*text);
  return McpError{-32002, "unknown skill file: skill://" + std::string(skill) + "/" + std::string(path)};
}

std::shared_ptr<daemon::IndexBackend> backend_of_attach_state(AttachState state) {
  if (auto* attached = std::get_if<Attached>(&state)) return std::move(attached->backend);
  return nullptr;
}

std::string count_text_or_none(const std::optional<std::string>& count) { return count ? *count : "none"; }

void collect_set_strings_step(CollectSetStrings& context, const std::string& text) {
  // Nothing wanted means nothing to do, and `found` is not touched then; otherwise it must be set.
  if (context.wanted == nullptr || context.wanted->empty()) return;
  if (context.wanted->contains(text)) context.found->insert(text);
}

void collect_set_strings(CollectSetStrings& context, const Json& value) {
  if (value.is_object()) {
    json_object_collect_set_strings(value, context);
  } else if (value.is_array()) {
    for (const Json& element : value) collect_set_strings(context, element);
  } else if (value.is_string()) {
    collect_set_strings_step(context, value.get_ref<const std::string&>());
  }
}

void json_object_collect_set_strings(const Json& object, CollectSetStrings& context) {
  for (auto it = object.begin(); it != object.end(); ++it) collect_set_strings(context, it.value());
}

}  // namespace vossik::mcp_server
