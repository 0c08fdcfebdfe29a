/*
 * Defines the list_files tool: its name, the contract text for its reply, and four parameters. The
 * definition is shared and constant, and no listing takes place in this code.
 */
#include "tools/tools_internal.hpp"

namespace vossik::mcp_server {

// Only the path glob is required. The cursor and the project may be left out, and the limit
// carries a default of 50. The text gives limit=0 a meaning of its own, a count without rows, so
// an explicit 0 has to stay distinct from an omitted limit.
const ToolDefinition& list_files_tool() {
  static const ToolDefinition tool{
      "list_files",
      "List the files that are HERE — use INSTEAD OF `ls`, `find` and `wc -l`. Answers \"what is in this "
      "directory\", which `search_text` (\"what matches this\") structurally cannot. Returns one row per indexed file "
      "matching `path_glob`, ordered by path, with `path`, `lang`, `indexed_as`, `symbols`, and `lines`/`bytes` "
      "measured from disk for this reply (the index stores no line count).\n\n"
      "`indexed_as: \"code\"` = a language extractor parsed the file and `symbols` is a real population; `\"text\"` = "
      "FTS5 only, symbol-blind: `symbols` is then absent with `symbols_unmeasured`, NEVER a `0` that would read as "
      "\"declares nothing\". `disk_unmeasured` likewise replaces `lines`/`bytes` and names one of `not_readable` (a "
      "finding on an indexed row, not a blank), `measure_budget_exhausted` (this reply's read budget ran out first) "
      "or `too_large_to_measure` (over the file-size limit; the row proves the file is indexed, so this is NOT the "
      "`too_large` of `index_coverage`).\n\n"
      "`path_glob` is an SQLite GLOB in which `*` CROSSES `/`: `src/*` is recursive and `src/*.rs` also matches "
      "`src/a/b.rs`.\n\n"
      "`results` lists the index, so a file without a row cannot appear in it. `not_indexed` is the second "
      "population: files on disk the index cannot see at all, measured by reading ONE directory (the glob's literal "
      "prefix, named in `not_indexed_scan.directory`) and asking the index which of its entries it holds. An empty "
      "`not_indexed` is a measurement; when no scan ran the list is absent and `not_indexed_unmeasured` says why "
      "(`count_only`, `glob_prefix_not_a_directory`, `subtree_too_large`). Each entry carries a walker `reason`, or "
      "`not_walker_excluded` when the walk alone proved nothing — `index_coverage(path)` gives the full verdict for "
      "one path.\n\n"
      "`limit=0` is count-only. Serves a single project, picked by `project`; there is NO fan-out.",
      {
          required("path_glob", ValueKind::text,
                   "SQLite GLOB over project-relative paths. `*` CROSSES `/`, so\n`src/*` is recursive; anchor with "
                   "the extension (`src/*.rs`) or\na deeper prefix to narrow."),
          optional("project", ValueKind::optional_text,
                   "Which project to list. Defaults to \"primary\"; unlike search_symbols/search_text this does NOT fan "
                   "out."),
          defaulted("limit", ValueKind::uint, 50),
          optional("cursor", ValueKind::optional_text, "Opaque pagination cursor from `next_cursor`."),
      }};
  // Returning a reference is sound because the static object lives until the program ends.
  return tool;
}

}  // namespace vossik::mcp_server
