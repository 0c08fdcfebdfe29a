/*
 * Defines the explain_dependency tool as data: name, agent text and four parameters, with no path
 * search in this code. Both endpoints are required, and `reverse` swaps them, so from=3, to=9,
 * reverse=true asks for the chain from 9 to 3.
 */
#include "tools/tools_internal.hpp"

namespace vossik::mcp_server {

// Every call returns the same object, built on first use and valid until the program ends.
const ToolDefinition& explain_dependency_tool() {
  static const ToolDefinition tool{
      "explain_dependency",
      "Shortest DEPENDENCY PATH between two symbols — use INSTEAD OF following imports by hand. Runs over every "
      "resolved reference: the edge set is kind-agnostic (every ref with a non-NULL `target_id` is an edge, so a path "
      "may hop through a member access alone; taxonomy: resource `vossik://docs/ref-kinds`). A path is NOT proof of "
      "runtime invocation. Returns hops with file:line and the aggregate edge weight. A missing path is NOT proof of "
      "independence: unresolved refs hide edges. `reverse=true` asks who depends on the symbol.",
      {
          required("from", ValueKind::int64, "Path start: the symbol whose (transitive) callees are searched."),
          required("to", ValueKind::int64, "Path end: the symbol to reach."),
          defaulted("reverse", ValueKind::flag, false,
                    "false (default): shortest chain from `from` to `to`.\ntrue: the reverse question — the chain by "
                    "which `to` reaches\n`from` (endpoints swapped, same BFS)."),
          optional("project", ValueKind::optional_text, "Project owning both symbol ids. Defaults to \"primary\"."),
      }};
  return tool;
}

}  // namespace vossik::mcp_server
