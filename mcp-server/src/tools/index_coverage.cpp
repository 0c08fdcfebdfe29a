/*
 * Defines the index_coverage tool as data: its name, the description an agent reads, and its two
 * parameters. Nothing is looked up here; a caller gets a reference to one shared definition.
 */
#include "tools/tools_internal.hpp"

namespace vossik::mcp_server {

// The parameter called "project" is optional and carries no default value in this table. That
// relative paths fall back to "primary" is stated in its text only, so a change of that default
// has to be made in the words as well.
const ToolDefinition& index_coverage_tool() {
  // A function-local static is built on the first call, and C++ makes that initialization happen
  // once even with several threads. Later calls return the same object. The description consists
  // of adjacent literals that the language joins with no separator, so a piece has to end in its
  // own space or "\n\n": "running " followed by "defensive grep" reads correctly only because of
  // that trailing space.
  static const ToolDefinition tool{
      "index_coverage",
      "Answer \"is this path indexed, and if not, why not?\" — use INSTEAD OF guessing ignore rules or running "
      "defensive grep. Checks the project's ignore files and ecosystem markers.\n\n"
      "`verdict`: `indexed` = a row exists (`stale` reports changes); `pending` = not yet indexed, normally retry for "
      "the watcher; `never` requires exclusion proof from the walker or indexer. The absence of a row alone NEVER "
      "proves exclusion.\n\n"
      "Reason exceptions: `eligibility_unavailable` = extractor eligibility unknown, which is NOT the same as "
      "coverable; `pending_activation` belongs to an in-flight generation; `unclaimed_by_activation` requires "
      "changing packages, not waiting; `facts_refused` is an indexed file whose facts the validator rejected (see "
      "`proof.detail`), not one with zero declarations; `content_refused` persists until the file's content changes. "
      "Coverage catalogue: resource `vossik://docs/reason-codes`.\n\n"
      "`claimed_by` is `active`, `pending_activation` or `none`; absent means unreported, never `none`. "
      "`eligibility_source` is `project`, `builtin_complete` (project unavailable, no packages) or `builtin_partial` "
      "(project unavailable, packages installed), and is absent when the walk alone proved the verdict.\n\n"
      "`coverage_reasons` is ALWAYS present: [] means no qualifying reason was measured; package refusals use their "
      "own codes and make a verdict non-permanent whatever its hint says. Catalogue: resource "
      "`vossik://docs/refusal-codes`. `extraction_diagnostics` is ALWAYS present: a non-empty list means the producer "
      "reported missing symbols (e.g. \"extract.truncated_tree\", \"extract.node_limit_reached\") — use the shell for "
      "the rest; [] = none reported; null = not reported. For a `never` verdict, use the shell for that path.",
      {
          required("path", ValueKind::text,
                   "The path to ask about. Absolute paths auto-route to the owning\nproject; relative paths resolve "
                   "within `project` (default\n\"primary\")."),
          optional("project", ValueKind::optional_text,
                   "Override path-based auto-routing. Defaults to \"primary\" for relative paths."),
      }};
  return tool;
}

}  // namespace vossik::mcp_server
