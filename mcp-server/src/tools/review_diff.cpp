/*
 * Declares the `review_diff` tool: the description explains how findings are ranked and when the
 * call asks for a retry, and four optional parameters choose the diff, the project and the reply
 * format.
 */
#include "tools/tools_internal.hpp"

namespace vossik::mcp_server {

// Built once on first use and shared by reference afterwards; the object is const, so concurrent
// readers need no lock.
const ToolDefinition& review_diff_tool() {
  // All four parameters are optional, so a call without arguments is valid and, by the help texts,
  // reviews uncommitted work against HEAD in the detailed format. `project` is declared without a
  // help text. The line breaks inside the `response_format` help are part of the string itself,
  // not source layout. The finding names and the batch size are repeated here as prose and must
  // follow the code that produces them: with batches of 64, for example, 150 changed seeds take
  // three batches, of 64, 64 and 22.
  static const ToolDefinition tool{
      "review_diff",
      "Review your own diff — use INSTEAD OF reading `git diff` by eye. Returns risk-ranked findings.\n\n"
      "Structural container spans (class, impl, module, interface, trait — in every language) collapse when changed "
      "leaves inside them exist; a callable parent never collapses merely because it contains local declarations. "
      "`api_break_deleted` (high) applies only to deleted base symbols that are exported or of unknown visibility; "
      "deleting a module-visible symbol (crate- or package-internal: pub(crate), pub(super), internal) is "
      "`internal_symbol_deleted` (low); deleting a private symbol is cleanup.\n\n"
      "`untested_change` covers production leaves with no resolved test-role dependent, aggregated per file with a "
      "bounded list of navigable members; changed tests in the same language-agnostic package component are "
      "counterevidence that downgrades the finding to low — NOT proof of coverage. Changed seeds are analysed in "
      "deterministic batches of 64; `impact_batches` reports the calls actually made, and a diff beyond the "
      "changed-symbol caps yields `coverage_capped`. `wide_blast`, `untested_change` and `low_confidence_area` are "
      "static dependency evidence, not runtime proof.\n\n"
      "Shares the freshness barrier of `changed_symbols`: with a watcher-backed index (daemon mode) the call waits "
      "briefly for changed source files whose index row is behind the disk, and answers with a structured "
      "`index_updating` error rather than anchoring findings to stale lines or handles — retry the same call. "
      "Snapshot mode (`--no-daemon`) cannot heal and instead degrades to the per-file `index_stale` disclosure. Files "
      "the index can never cover never block the call.",
      {
          optional("base", ValueKind::optional_text, "Diff base, any commit-ish (default HEAD = uncommitted work)."),
          optional("staged", ValueKind::optional_flag, "true = review the staging area instead of the working tree."),
          optional("project", ValueKind::optional_text),
          optional("response_format", ValueKind::optional_text,
                   "\"detailed\" (default) or \"concise\": concise keeps findings +\nsummary and drops each finding's "
                   "`evidence` string. The\n`stable_handle` is RETAINED in both modes — a finding has no\nnumeric "
                   "id, so its handle is the only durable navigable pointer."),
      }};
  return tool;
}

}  // namespace vossik::mcp_server
