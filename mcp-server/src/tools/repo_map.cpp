/*
 * Declares the `repo_map` tool to the server as plain data: its name, the description an agent
 * reads when choosing a tool, and three optional parameters with their value kinds and help texts.
 */
#include "tools/tools_internal.hpp"

namespace vossik::mcp_server {

// The definition is a function-local static, built on the first call and initialized once even
// when threads race for it. The returned reference stays valid until static destruction at exit,
// so a caller can keep it without copying.
const ToolDefinition& repo_map_tool() {
  // The limits appear here only as prose; the parameter entry carries no default or range of its
  // own, so the text must change together with the code that applies them. By that text a
  // `token_budget` of 100 becomes 256 and 20000 becomes 8000, and the default of 1500 gives the
  // primary section 900 tokens and leaves 600 for the links.
  static const ToolDefinition tool{
      "repo_map",
      "Map an unfamiliar area — use INSTEAD OF `tree` and reading files to guess the architecture. A token-budgeted "
      "map ranked by personalized PageRank over the resolved reference graph. Or pass `focus` with the names of the "
      "symbols you are about to change to get a map of exactly their neighbourhood (callers, callees, siblings) "
      "BEFORE editing.\n\n"
      "Renders one line per symbol (`line kind name — signature`) grouped under file paths, best-ranked first, "
      "filled greedily up to `token_budget` (default 1500). The response carries `tokens_used`, `truncated`, and per "
      "project `shown`/`total_ranked`, so you know what the budget cut. Fans out by default (primary section first, "
      "60% of the budget); `project` narrows it.\n\n"
      "Focus names must be EXACT symbol names: if ALL miss, the answer is a `focus_symbols_not_found` error with "
      "near-miss suggestions; if only SOME miss, the map is still returned and lists them in `focus_missing` "
      "(`did_you_mean` comes along only when near-miss suggestions exist) — check that field before trusting the "
      "coverage of every requested neighbourhood. The miss check covers only CONSULTED projects: when "
      "`projects_warming` is non-empty a missing name may live in a link that is still warming, so retry after "
      "warm-up before concluding it does not exist.\n\n"
      "Briefly after server start the tool returns a structured `warming_up` error; retry in 1-2 seconds.",
      {
          optional("focus", ValueKind::optional_text_list,
                   "Optional focus symbol NAMES (not ids). The map is personalized: the neighborhood of these symbols "
                   "ranks first. Pass the symbols you're about to change; omit for a global architecture map."),
          optional("token_budget", ValueKind::optional_uint,
                   "Token budget for the rendered map. Default 1500, clamped to [256, 8000]. The response reports "
                   "`tokens_used` and `truncated`."),
          optional("project", ValueKind::optional_text,
                   "Narrow to one project. Omit (default) to fan out: one section per project, primary first, primary "
                   "gets 60% of the budget and links share the rest."),
      }};
  return tool;
}

}  // namespace vossik::mcp_server
