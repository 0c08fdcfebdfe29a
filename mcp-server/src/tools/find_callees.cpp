/*
 * Builds the published description of one tool: the text a client reads to decide when to call it,
 * and the parameter list with kinds, defaults and help. It is data only, and no lookup of calls
 * happens here. The catalogue keeps a pointer to the object, derives the input schema from it, and
 * hands the same object to the argument decoder, so what a client is told and what gets decoded
 * come from one list.
 */
#include "tools/tools_internal.hpp"

namespace vossik::mcp_server {

// The returned reference must stay valid for the life of the program, because the catalogue stores
// the address rather than a copy.
const ToolDefinition& find_callees_tool() {
  // Built once, on the first call. Only `symbol_id` is declared as required. The long texts are
  // adjacent literals joined without a separator, so a piece that ends mid-sentence needs its own
  // trailing space.
  static const ToolDefinition tool{
      "find_callees",
      "Enumerate what a function calls (one hop) — use INSTEAD OF `Read`-ing the function body just to list its "
      "dependencies. Returns the calls that occur inside this symbol's body. By default only calls whose target "
      "uniquely resolved to a single in-project symbol are returned (standard-library calls, macros, calls into "
      "external crates and ambiguous names like `new`/`default` are dropped); the response reports "
      "`unresolved_count` so `total: 0` is not misread as \"this function calls nothing\". Each row carries "
      "`target_id` and `resolution` (\"resolved\" or \"unresolved\"; this tool does no name fallback). "
      "`include_unresolved=true` also returns calls without an in-project target. `limit=0` is count-only. Symbol ids "
      "are project-local; pass the `project` of the row that produced the id.\n\n"
      "Every response carries a `confidence` block whose counts each name their own denominator: "
      "`counts_scope: \"returned_page\"` governs `page_rows` and `page_resolved` (THIS page's rows), while the "
      "symbol-wide `symbol_unresolved_calls` is stated separately; because pages are pre-filtered to resolved calls "
      "unless `include_unresolved=true`, `page_resolved` is NOT a resolution rate. `authoritative_for_refactor: "
      "false` + `verification` say the evidence is static and in-project: confirm with a build before deleting or "
      "renaming. Emitted in `concise` responses too.",
      {
          required("symbol_id", ValueKind::int64),
          defaulted("include_unresolved", ValueKind::flag, false,
                    "Include calls whose target symbol couldn't be resolved\n(typically stdlib, macros, external "
                    "crates). Default `false`\n— surfaces only in-project callees, which is what most\nimpact-analysis "
                    "questions want."),
          defaulted("limit", ValueKind::uint, 50, "`0` = count only: `results: []`, real `total`, `next_cursor: null`."),
          optional("cursor", ValueKind::optional_text),
          optional("project", ValueKind::optional_text,
                   "Project the symbol_id belongs to. Symbol ids are project-local; pass the `project` value from the "
                   "row that produced the id. Defaults to \"primary\"."),
          optional("response_format", ValueKind::optional_text,
                   "\"detailed\" (default) or \"concise\". Concise ref rows keep file/line/kind/name/target_id/"
                   "resolution/resolved_by/influence and drop column spans and snippets."),
      }};
  return tool;
}

}  // namespace vossik::mcp_server
