/*
 * Publishes the check_rename tool: its name, its parameters and the guidance on reading a rename
 * verdict. It only builds a constant definition; no collision check or index lookup runs here.
 */
#include "tools/tools_internal.hpp"

namespace vossik::mcp_server {

const ToolDefinition& check_rename_tool() {
  // Built once, on the first call, and shared by all later ones. The text defines for clients when
  // `clean` may appear and what an absent block means, so a change to the evidence channels has to
  // be carried into it. Both the symbol and the new name are required; `project` alone may be left
  // out.
  static const ToolDefinition tool{
      "check_rename",
      "Before renaming — use INSTEAD OF `grep -r <old>`. Detects same-language collisions and ambiguity injection, "
      "then returns the edit manifest plus the FTS text-occurrence files that require a manual audit. The manifest "
      "has TWO denominators: `edit_sites_total` counts the sites that resolved; `same_name_unresolved` counts the "
      "same-name refs that did not — the sites a rename would miss and the manifest cannot list. Text hits may be "
      "literals/config, comments or docs; they are NOT proven runtime uses.\n\n"
      "`evidence_incomplete` replaces `clean` when the index holds a file whose extractor reported an incomplete "
      "extraction, or could not be asked: an edit site past a cut was never extracted, so the manifest cannot list "
      "it; `evidence_gaps` tells which. `clean` is derived: present if and only if every row of `evidence_channels` "
      "reads `clear`, so a channel that never ran (`dark`) or was cut (`capped`) withholds it. "
      "`uncovered_occurrences` lists, per line, the occurrences the index does not explain (a `nameof(X)`, a "
      "`::class`, a dependency-injection string). An absent block means a daemon that never measured it "
      "(`text_window_unavailable`), never that the window was fine.",
      {
          required("symbol_id", ValueKind::int64, "The symbol you intend to rename."),
          required("new_name", ValueKind::text, "The proposed new name (identifier characters only)."),
          optional("project", ValueKind::optional_text),
      }};
  return tool;
}

}  // namespace vossik::mcp_server
