/*
 * Builds the one record that describes the `search_symbols` tool: its published name, the prose a
 * client reads and its ordered parameter list. No search runs here. `input_schema` turns the
 * record into a JSON schema, and `decode_arguments` walks the same list to check a call and fill
 * in defaults, so changing a kind or a default changes both. List order shows up in the schema's
 * properties and in the decoded record.
 */
#include "tools/tools_internal.hpp"

namespace vossik::mcp_server {

// The record is built on the first call and lives until the program ends, so callers may keep the
// reference; C++ guarantees a single initialization even when threads race to it. The names and
// descriptions are views of string literals, which live as long.
const ToolDefinition& search_symbols_tool() {
  // `query` is the one parameter without a default: leaving it out gives "missing field `query`",
  // while an empty string decodes normally, as browse mode needs. An omitted `limit` becomes 20
  // and an explicit 0 stays 0, which keeps count-only apart from the default page; an explicit
  // null is refused, since `uint` is not a nullable kind. Adjacent literals join with nothing
  // between them, so the space ending a fragment is part of the text.
  static const ToolDefinition tool{
      "search_symbols",
      "Find symbols by name across the indexed projects — use INSTEAD OF `grep` for a function/class/type name when "
      "you want resolved hits with signatures + reference counts, not raw text matches. ASCII case-insensitive PREFIX "
      "match on the symbol name only; when nothing matches by prefix, names containing the query's tokens may follow, "
      "tagged `matched_by: \"name_tokens\"` and ranked last. For text inside source (comments, string literals, code "
      "snippets) use `search_text`. An EMPTY `query` is browse mode: it matches every symbol and returns the whole "
      "table ranked by `ref_count` (paginated with `cursor`). `limit=0` is count-only.\n\n"
      "Every row carries BOTH denominators: `ref_count` (references that RESOLVED to this symbol) and "
      "`name_fallback_count` (same-name, same-language references that resolved to nothing). The second is an UPPER "
      "BOUND on how much the first undercounts, NOT more references: for a common name it is dominated by unrelated "
      "same-name uses, nearly all of them standard-library calls that share the name.\n\n"
      "A 0 IS EARNED: it ships only where the index holds a USE-BEARING row with this name (an `import` names, never "
      "uses), and then means no unresolved reference matches this symbol's name, language and call shape. Where "
      "there is no such row the field is ABSENT and `name_fallback_unmeasured` names why, in the row. "
      "`name_fallback_shape_excluded` counts the same-name unresolved calls the CALL-SHAPE filter dropped, so a 0 "
      "beside a non-zero there is about the filter, not the symbol: read it as \"cannot tell unused from "
      "unrecorded\", never as unused. Which zeros are vacuous is MEASURED in `project_overview.count_basis`. NOT the "
      "same population as `same_name_unresolved` of `safe_delete`, which is name-only across all reference kinds and "
      "therefore much larger. ABSENT = not reported (an import row, or a daemon older than change I040), never zero.\n\n"
      "The pair reconciles with `find_references` at its DEFAULT `exclude_tests=false`: `ref_count == "
      "total_resolved` and `ref_count + name_fallback_count == total`; with `exclude_tests=true` those totals are "
      "filtered and do NOT match. `id` is `null` for import pseudo-symbols (jump via `path` + `start_line`).\n\n"
      "Fans out across projects by default (see `project`); merged hits keep the ranking, and each row's `project` "
      "routes follow-up `get_symbol`/`read_code` calls. Cursors are single-query: replay them VERBATIM, never beside "
      "a list of queries; resource `vossik://docs/cursors`. Ranking: exact match, then minified last, then "
      "definitions before imports, then `ref_count` descending, then shorter path, then name.",
      {
          required("query", ValueKind::query_input,
                   "Symbol name fragment — or a LIST of them, run in one call, each\nwith its own `batches` entry. "
                   "ASCII case-insensitive prefix match."),
          optional("kind", ValueKind::optional_text, "Optional kind filter (e.g. \"function\", \"class\", \"method\")."),
          optional("lang", ValueKind::optional_text, "Optional language filter (e.g. \"rust\", \"python\")."),
          optional("path_glob", ValueKind::optional_text, "Optional GLOB to restrict to file paths."),
          defaulted("limit", ValueKind::uint, 20,
                    "Page size, default 20; `0` = count only: `results: []`, real `total`, `next_cursor: null`."),
          optional("cursor", ValueKind::optional_text,
                   "Opaque cursor from `next_cursor`. Pass it back VERBATIM or get\n`invalid_cursor`. Resource "
                   "`vossik://docs/cursors`."),
          optional("project", ValueKind::optional_text,
                   "Narrow to one project. Omit (default) to fan out across primary + every available linked project; "
                   "each hit is tagged with its `project`. Pass the literal \"primary\" to scope to primary only."),
          optional("response_format", ValueKind::optional_text,
                   "\"detailed\" (default) or \"concise\". Concise keeps id/name/kind/path/lines/truncated "
                   "signature/ref_count/project/parent_id — roughly half the tokens. Use concise when scanning many "
                   "results before drilling into one."),
      }};
  // The initializer ends with the parameters, so `handler` keeps its default nullptr in this
  // object. The object is const: code that wants a handler on it has to set it on a copy.
  return tool;
}

}  // namespace vossik::mcp_server
