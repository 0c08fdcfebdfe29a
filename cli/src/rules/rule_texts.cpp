/*
 * Supplies the guidance in its plain and Cursor forms, the table of files that carry it, and the
 * merge that places it inside a file the user also edits. The planner walks the table, takes the
 * whole text for owned entries and calls the merge for the shared ones. Nothing here touches the
 * disk.
 */
#include "rules/rules_internal.hpp"

namespace vossik::embedded {
std::string_view agent_rules_body();
}

namespace vossik::cli::rules {

std::string_view agent_rules_body() { return embedded::agent_rules_body(); }

const std::string& cursor_rules_text() {
  static const std::string text = std::string(
                                      "---\n"
                                      "description: Rules for navigating and searching the codebase using vossik MCP\n"
                                      "globs: [\"*\"]\n"
                                      "alwaysApply: true\n"
                                      "---\n"
                                      "\n") +
                                  std::string(agent_rules_body());
  return text;
}

const std::vector<RuleFile>& rule_files() {
  static const std::vector<RuleFile> files{
      {"AGENTS.md", false},
      {"CLAUDE.md", false},
      {".cursor/rules/vossik.mdc", true},
      {".cursorrules", false},
      {".gemini/rules/vossik.md", true},
      {".windsurfrules", false},
      {".github/copilot-instructions.md", false},
      {".clinerules", false},
  };
  return files;
}

namespace {

// A fixed ASCII set: std::isspace would depend on the locale and is undefined for negative char
// values, which UTF-8 bytes can be.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

std::string upsert_marker_block(std::string_view existing, std::string_view body) {
  std::string block;
  block.append(kStartMarker).append("\n").append(trim(body)).append("\n").append(kEndMarker);

  std::size_t start = existing.find(kStartMarker);
  std::size_t end = existing.find(kEndMarker);
  if (start != std::string_view::npos && end != std::string_view::npos && end >= start) {
    // Text outside the markers is copied unchanged, so a second call with the same body returns
    // its input.
    std::string out(existing.substr(0, start));
    out += block;
    out.append(existing.substr(end + kEndMarker.size()));
    return out;
  }
  // Trailing white space is dropped first, so `# Mine` with three newlines after it becomes `#
  // Mine`, one empty line, the block and a final newline.
  std::string_view kept = existing;
  while (!kept.empty() && is_space(kept.back())) kept.remove_suffix(1);
  if (kept.empty()) return block + "\n";
  return std::string(kept) + "\n\n" + block + "\n";
}

}  // namespace vossik::cli::rules
