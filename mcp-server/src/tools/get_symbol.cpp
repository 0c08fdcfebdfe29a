/*
 * Declares the name, description and parameters of the `get_symbol` tool as one shared definition,
 * with no symbol resolution of its own.
 */
#include "tools/tools_internal.hpp"

namespace vossik::mcp_server {

const ToolDefinition& get_symbol_tool() {
  // Built once, on the first call, and constant afterwards; concurrent first calls wait for the
  // initialization to finish. `id` is declared as symbol id or string because one parameter
  // carries three forms: a number, an exact name, or "path:line". The description text is what
  // tells a client how those forms are told apart, so a change to the accepted forms has to be
  // made in that text too.
  static const ToolDefinition tool{
      "get_symbol",
      "Resolve a symbol id or file position to its full record (signature, container, span) — use INSTEAD OF "
      "`Read`-ing a file to find where a symbol is defined. Returns the complete metadata but NEVER the source body: "
      "for the bytes call `read_code` in ONE call, passing this row's `id` straight to it — no extra hop.\n\n"
      "Rows carry `ref_count` (RESOLVED references only) beside `name_fallback_count`, an UPPER BOUND on how much the "
      "first undercounts — never more references, never proof a symbol is unused. An absent count with "
      "`name_fallback_unmeasured` means nothing could be counted, which is not zero. Full contract, including when a "
      "0 is vacuous: resource `vossik://docs/ref-kinds`.\n\n"
      "`id` accepts a numeric symbol id, an exact name, OR \"path:line\", which resolves the smallest symbol covering "
      "that point — INCLUDING a position inside the symbol's leading attribute/decorator block, so the row's own "
      "`start_line` can be below the line you asked about; `resolved_from` says so when that happens. The last colon "
      "separates the line, so Windows paths parse. Ids are project-local. An absolute path routes itself to the "
      "owning project (longest root prefix wins) and is stripped of that root, exactly as in `file_outline` and "
      "`read_code`; relative paths default to primary.\n\n"
      "The returned `id`, `path`, `start_line` and `end_line` are reusable handles: `id` goes to `read_code`, "
      "`find_references` or `find_callers`, or form \"<path>:<start_line>-<end_line>\" for the path-range form of "
      "`read_code`. Import rows have `id: null`; navigate via `path` + `start_line` instead.",
      {
          required("id", ValueKind::symbol_id_or_string,
                   "An id, `\"path:line\"`, or an exact name; several matches\nrefuse with `candidates`."),
          optional("project", ValueKind::optional_text,
                   "Project of the symbol. An id or relative `path:line` defaults to \"primary\"; a name with no "
                   "`project` is looked up in every fan-out project."),
      }};
  // Hands out the static itself rather than a copy, so each call yields the same address and the
  // reference remains usable until static destruction at exit.
  return tool;
}

}  // namespace vossik::mcp_server
