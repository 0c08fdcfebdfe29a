/*
 * Asks the index what evidence of use exists for one symbol before it is deleted, and writes that
 * evidence as a text reply. The handler checks the id, routes to the project's backend, makes one
 * backend call and turns each kind of failure into its own error. It adds no verdict of its own;
 * what the caller reads comes from the backend's answer and the reply writer. The definition below
 * it publishes the tool with its two parameters.
 */
#include "encoding/tool_replies/refactor_replies_internal.hpp"
#include "server/project_routing_internal.hpp"
#include "support/tool_errors_internal.hpp"
#include "tools/framework/tool_handler_internal.hpp"
#include "tools/framework/tools_internal.hpp"
#include "vossik/daemon/index_backend.hpp"

namespace vossik::mcp_server {

// The arguments as decoded by the definition below.
struct SafeDeleteArgs {
  std::int64_t symbol_id = 0;
  std::optional<std::string> project;
};

namespace {

ToolOutcome safe_delete_handler(const ToolCall& call, const SafeDeleteArgs& args) {
  const std::int64_t symbol_id = args.symbol_id;
  // The id is checked before routing, so an invalid one is refused without touching a project, and
  // its error wins when the project name is wrong as well.
  if (auto refused = invalid_symbol_id_error(symbol_id)) return std::move(*refused);
  auto routed = route_project(call.server, args.project);
  if (!routed.ok()) return std::move(routed).error();
  auto answered = routed.value().backend->safe_delete(symbol_id);
  if (!answered.ok()) return map_daemon_call_error(answered.error());
  // The answer has two layers: the outer result tells whether the backend call worked, the inner
  // optional whether the id names a symbol. It must be tested before the dereference below.
  if (!answered.value()) return symbol_not_found_error(symbol_id);
  return reply_outcome(tool_text_reply(write_safe_delete_reply(*answered.value())));
}

}  // namespace

const ToolDefinition& safe_delete_tool() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid for its holders.
  static const ToolDefinition tool = define_tool<SafeDeleteArgs, &safe_delete_handler>(
      "safe_delete",
      "Before deleting — use INSTEAD OF `grep -r <name>`. Reports resolved refs, same-name unresolved refs, "
      "full-text (FTS) text occurrences that require a manual audit, and orphan candidates. Text occurrences may be "
      "literals/config, comments or docs; they are NOT claimed as runtime string uses.\n\n"
      "Reasons: `evidence_incomplete`, `has_resolved_references`, `text_occurrences_found`, `name_matches_only`, "
      "`inherited_surface_unknown`, `evidence_channel_dark`, `no_evidence_of_use`. The tool NEVER says safe.\n\n"
      "`evidence_incomplete` is the downgrade: when the index holds a file whose extractor reported an incomplete "
      "extraction, or could not be asked, `no_evidence_of_use` is removed and `evidence_incomplete` takes its place, "
      "because a use past a cut was never extracted and is absent from every count. `evidence_gaps` in the reply "
      "says which files and what was removed.\n\n"
      "The text channel carries two independent cuts: `text_scan_reliable: false` (below the trigram minimum: "
      "dark, not empty; with no other evidence the reason is then `evidence_channel_dark`, never "
      "`no_evidence_of_use`) and `text_candidate_window`, a "
      "bounded FTS candidate set whose own `semantics` and `candidates_available` say whether "
      "`text_occurrence_files` covers the corpus or an alphabetical prefix of it. An absent window block means a "
      "daemon that never measured it (`text_window_unavailable`), never that the window was fine.",
      required<&SafeDeleteArgs::symbol_id>("symbol_id", "The symbol you intend to delete."),
      optional<&SafeDeleteArgs::project>("project").trimmed());
  return tool;
}

}  // namespace vossik::mcp_server
