// The agent rule files and the agent skill file: eight instruction files
// that AI agent tools read (two owned whole by the program, six shared with
// the user and carrying the program's text between two markers) and the
// skill document of `core/`, written beneath the project root.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch_internal.hpp"
#include "vossik/platform/error.hpp"

namespace vossik::cli::rules {

inline constexpr std::string_view kStartMarker = "<!-- vossik:start -->";
inline constexpr std::string_view kEndMarker = "<!-- vossik:end -->";
inline constexpr std::string_view kLeftAloneReason = "carries its own vossik guidance and no marker block";
inline constexpr std::string_view kSkillFilePath = ".claude/skills/vossik/SKILL.md";

// The guidance (Markdown, ending with a newline).
std::string_view agent_rules_body();
// The Cursor rule: five lines of front matter, an empty line, the guidance.
const std::string& cursor_rules_text();

// The text a shared file holds after the refresh: the block replaced between
// the first start marker and the first end marker after it, else appended.
std::string upsert_marker_block(std::string_view existing, std::string_view body);

struct RuleFile {
  std::string_view path;  // relative to the root, forward slashes
  bool owned = false;
};
// The eight files in their fixed order (also the order of all output).
const std::vector<RuleFile>& rule_files();

enum class RuleFileStatus { kCurrent, kMissing, kStale, kLeftAlone };

struct RuleFilePlan {
  RuleFileStatus status = RuleFileStatus::kCurrent;
  std::optional<std::string> text;  // exactly for Missing and Stale
  std::string path;                 // relative, as in `rule_files()`
};

// Reads each file and decides; writes nothing.
Result<std::vector<RuleFilePlan>> plan_rule_files(const std::filesystem::path& root, bool force);
// Plans again and writes every planned text, printing "wrote"/"updated".
Status apply_rule_files(const std::filesystem::path& root, bool force, std::ostream& out);
// `.claude/skills/vossik/SKILL.md`: written when missing or forced.
Status write_skill_file(const std::filesystem::path& root, bool force, std::ostream& out);

// The agent hook: the script and its registration in the agent tool's
// project settings.
inline constexpr std::string_view kHookScriptPath = ".claude/hooks/vossik-blast-radius.py";
inline constexpr std::string_view kHookSettingsPath = ".claude/settings.json";
inline constexpr std::string_view kHookCommand = "python3 \"${CLAUDE_PROJECT_DIR}/.claude/hooks/vossik-blast-radius.py\"";
// The hook script, compiled in from src/rules/vossik-blast-radius.py.
std::string_view blast_radius_hook_script();
// Writes the script unless it is already exactly ours and appends the
// registration unless it is there. True when nothing had to be written.
Result<bool> install_blast_radius_hook(const std::filesystem::path& root);

// `vossik rules`: the exit status (1 when `--check` finds a file out of
// date), or an error for `main`.
Result<int> run(const std::filesystem::path& root, bool check, bool force, bool hooks, Streams io);

}  // namespace vossik::cli::rules
