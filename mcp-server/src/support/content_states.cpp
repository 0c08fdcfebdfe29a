/*
 * Builds the `index_updating` error reply: the project becomes the error's query, and the hint
 * carries the full count of pending paths, the wait limit and up to five of the path names.
 */
#include "support/content_states_internal.hpp"

#include <fmt/format.h>

namespace vossik::mcp_server {

ToolError index_updating_error(std::string_view project, const std::vector<std::string>& pending_paths) {
  std::string joined;
  for (std::size_t i = 0; i < pending_paths.size() && i < 5; ++i) {
    if (i > 0) joined += ", ";
    joined += pending_paths[i];
  }
  std::string path_part;
  // Seven pending paths give five names and ` (+2 more)`, while five give the names alone. An
  // empty list leaves `joined` empty and gets wording of its own, so the hint never shows a colon
  // with nothing after it.
  if (joined.empty()) path_part = " (no path remained pending at the final probe)";
  else if (pending_paths.size() <= 5) path_part = ": " + joined;
  else path_part = fmt::format(": {} (+{} more)", joined, pending_paths.size() - 5);
  return tool_error_with_hint(
      tool_error_with_query(tool_error_new("index_updating"), project),
      fmt::format("{} changed source file(s) are still pending in the index after the bounded {} ms wait{}. Retry the "
                  "same call in a moment \u2014 no stale symbol ids/spans were returned. If the same path is still "
                  "named on the next call it is not watcher lag: ask `index_coverage` about that path, which answers "
                  "`never` with the rule that proved it.",
                  pending_paths.size(), kPendingPathsWaitMs, path_part));
}

}  // namespace vossik::mcp_server
