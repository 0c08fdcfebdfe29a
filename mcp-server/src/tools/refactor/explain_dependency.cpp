/*
 * Finds the shortest dependency path between two symbols by passing both ids to the routed
 * project's backend and writing out its record. The search runs in the backend; this code checks
 * the ids, picks the project and turns failures into tool errors. Both ids are looked up in the
 * same project, so a path cannot be asked for across two projects.
 */
#include "encoding/tool_replies/refactor_replies_internal.hpp"
#include "server/project_routing_internal.hpp"
#include "support/tool_errors_internal.hpp"
#include "tools/framework/tool_handler_internal.hpp"
#include "tools/framework/tools_internal.hpp"
#include "vossik/daemon/index_backend.hpp"

namespace vossik::mcp_server {

// The arguments as decoded by the definition below.
struct ExplainDependencyArgs {
  std::int64_t from = 0;
  std::int64_t to = 0;
  // Passed through to the backend; the handler does not swap the endpoints itself.
  bool reverse = false;
  std::optional<std::string> project;
};

namespace {

// Both ids are checked before routing, `from` first, so when both are invalid only `from` is
// reported. Equal ids are not refused here and go to the backend like any other pair.
ToolOutcome explain_dependency_handler(const ToolCall& call, const ExplainDependencyArgs& args) {
  const std::int64_t from = args.from;
  const std::int64_t to = args.to;
  if (auto refused = invalid_symbol_id_error(from)) return std::move(*refused);
  if (auto refused = invalid_symbol_id_error(to)) return std::move(*refused);
  auto routed = route_project(call.server, args.project);
  if (!routed.ok()) return std::move(routed).error();
  // A failed call and an unknown symbol are kept apart: the first is mapped as a daemon error, the
  // second arrives inside a successful record.
  auto answered = routed.value().backend->explain_dependency(from, to, args.reverse);
  if (!answered.ok()) return map_daemon_call_error(answered.error());
  const daemon::ExplainDependencyResp& record = answered.value();
  // Only the first missing id is named, even if both are unknown. A record with nothing missing is
  // written as a normal reply, so two known symbols without a path between them do not become an
  // error here.
  if (!record.missing.empty()) return symbol_not_found_error(record.missing.front());
  return reply_outcome(tool_text_reply(write_explain_dependency_reply(record)));
}

}  // namespace

// Returns one shared definition, built on first use. `reverse` has its default both here and in
// the struct, and the two should agree.
const ToolDefinition& explain_dependency_tool() {
  static const ToolDefinition tool = define_tool<ExplainDependencyArgs, &explain_dependency_handler>(
      "explain_dependency",
      "Shortest DEPENDENCY PATH between two symbols — use INSTEAD OF following imports by hand. Runs over every "
      "resolved reference: the edge set is kind-agnostic (every ref with a non-NULL `target_id` is an edge, so a path "
      "may hop through a member access alone; taxonomy: resource `vossik://docs/ref-kinds`). A path is NOT proof of "
      "runtime invocation. Returns hops with file:line and the aggregate edge weight. A missing path is NOT proof of "
      "independence: unresolved refs hide edges. `reverse=true` asks who depends on the symbol.",
      required<&ExplainDependencyArgs::from>("from", "Path start: the symbol whose (transitive) callees are searched."),
      required<&ExplainDependencyArgs::to>("to", "Path end: the symbol to reach."),
      defaulted<&ExplainDependencyArgs::reverse>(
          "reverse",
          false,
          "false (default): shortest chain from `from` to `to`.\ntrue: the reverse question — the chain by "
          "which `to` reaches\n`from` (endpoints swapped, same BFS)."),
      optional<&ExplainDependencyArgs::project>("project", "Project owning both symbol ids. Defaults to \"primary\".").trimmed());
  return tool;
}

}  // namespace vossik::mcp_server
