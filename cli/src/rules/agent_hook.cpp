// `vossik rules --hooks`: the blast-radius hook script written into the
// project and registered as a PostToolUse command in `.claude/settings.json`,
// which is only ever extended. Both stay beneath the project root.
#include <string>

#include "rules/rules_internal.hpp"
#include "rules/beneath_root_internal.hpp"
#include "vossik/core/json_reader.hpp"
#include "vossik/core/path_text.hpp"

namespace vossik::embedded {
std::string_view blast_radius_hook_script();
}

namespace vossik::cli::rules {

namespace fs = std::filesystem;

namespace {

using Json = nlohmann::ordered_json;

Result<std::optional<std::string>> read_relative(const fs::path& root, std::string_view relative) {
  VOSSIK_TRY_ASSIGN(fs::path resolved, resolve_beneath(root, relative));
  Result<std::optional<std::string>> text = read_text_if_present(resolved);
  if (!text.ok())
    return std::move(text).error().context("reading " + core::path_display_string(root / relative));
  return text;
}

bool is_blank(std::string_view text) {
  for (char c : text)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  return true;
}

Json registration_entry() {
  Json hook = Json::object();
  hook["type"] = "command";
  hook["command"] = kHookCommand;
  hook["timeout"] = 30;
  Json entry = Json::object();
  entry["matcher"] = "Edit|Write";
  entry["hooks"] = Json::array({std::move(hook)});
  return entry;
}

bool is_registered(const Json& post_tool_use) {
  for (const auto& element : post_tool_use) {
    if (!element.is_object()) continue;
    auto hooks = element.find("hooks");
    if (hooks == element.end() || !hooks->is_array()) continue;
    for (const auto& hook : *hooks) {
      if (!hook.is_object()) continue;
      auto command = hook.find("command");
      if (command != hook.end() && command->is_string() && command->get_ref<const std::string&>() == kHookCommand)
        return true;
    }
  }
  return false;
}

}  // namespace

std::string_view blast_radius_hook_script() { return embedded::blast_radius_hook_script(); }

Result<bool> install_blast_radius_hook(const fs::path& root) {
  // The script belongs to the program: rewritten whenever it is not exactly
  // ours (missing, unreadable or changed).
  bool wrote_script = false;
  VOSSIK_TRY_ASSIGN(fs::path script_path, resolve_beneath(root, kHookScriptPath));
  Result<std::optional<std::string>> script = read_text_if_present(script_path);
  if (!script.ok() || !script.value() || *script.value() != blast_radius_hook_script()) {
    VOSSIK_TRY(write_beneath(root, kHookScriptPath, blast_radius_hook_script(), "writing"));
    wrote_script = true;
  }

  const std::string settings_shown = core::path_display_string(root / kHookSettingsPath);
  VOSSIK_TRY_ASSIGN(std::optional<std::string> text, read_relative(root, kHookSettingsPath));
  Json settings = Json::object();
  if (text && !is_blank(*text)) {
    auto parsed = core::read_json(*text);
    if (!parsed.ok())
      return Error(parsed.error().to_string()).context(settings_shown + " is not valid JSON; refusing to rewrite it");
    settings = std::move(parsed.value());
    if (!settings.is_object()) return Error(settings_shown + " is not a JSON object; refusing to rewrite it");
  }

  if (!settings.contains("hooks")) settings["hooks"] = Json::object();
  Json& hooks = settings["hooks"];
  // A `hooks` or `PostToolUse` of another shape is the user's: left as it is.
  if (!hooks.is_object()) return !wrote_script;
  if (!hooks.contains("PostToolUse")) hooks["PostToolUse"] = Json::array();
  Json& post_tool_use = hooks["PostToolUse"];
  if (!post_tool_use.is_array()) return !wrote_script;
  if (is_registered(post_tool_use)) return !wrote_script;

  post_tool_use.push_back(registration_entry());
  VOSSIK_TRY(write_beneath(root, kHookSettingsPath, settings.dump(2, ' ', false, Json::error_handler_t::replace) + "\n",
                           "writing"));
  return false;
}

}  // namespace vossik::cli::rules
