/*
 * Supplies the fixed definition of one tool, meaning its name, the description offered to clients
 * and its single optional argument; no project data is gathered here.
 */
#include "tools/tools_internal.hpp"

namespace vossik::mcp_server {

const ToolDefinition& project_overview_tool() {
  // Built on the first call and kept until the program ends, so the returned reference can be
  // held. C++ makes this initialisation thread-safe, and later calls return the same object. The
  // limits in the description (top 10 symbols, 50 failures, 20 entry points) are plain text that
  // nothing here ties to the code producing the reply, so a change to a limit or a field name has
  // to be made in this string as well.
  static const ToolDefinition tool{
      "project_overview",
      "Orient in an unfamiliar codebase — use INSTEAD OF `ls -R`, `cloc` and the README. Reports languages, file and "
      "symbol counts, entry points and the top 10 symbols ranked by RESOLVED references. These counts rank symbols, "
      "not blast radius: for `ref_count` together with `name_fallback_count` use `search_symbols`.\n\n"
      "Health: `last_indexed_at_ns` is absent on empty indexes; `parse_error_files` names up to 50 failures (path, "
      "language, error) and is absent when there are none. With `[[links]]`, `linked_projects` includes every "
      "configured link.\n\n"
      "`resolver_degradation` is THREE-STATE: absent means the index did not report; "
      "`tier3_import_boost_skipped: true` makes the resolution figures a FLOOR. Read its `semantics`; the remedy is "
      "in resource `vossik://docs/resolver-degradation`.\n\n"
      "`plugin_activation` is ALWAYS PRESENT: either availability is reported (active and pending generations, "
      "coverage classes, rollback retention) or it is unavailable (an older daemon: no coverage counts, which NEVER "
      "means there are no plug-ins). `coverage_reasons` qualifies it: [] is measured, absence is unreported; the "
      "code catalogue is resource `vossik://docs/reason-codes`.\n\n"
      "SIZE is measured and varies with the language and extension vocabulary: `file_health` is capped at 50, "
      "`entry_points` at 20 with `entry_points_total` and `entry_points_truncated`; the other lists are capped or "
      "bounded by their vocabulary, except `linked_projects`, which is UNCAPPED (one entry per configured link).",
      {
          optional("project", ValueKind::optional_text,
                   "Pin the overview to one project. Defaults to \"primary\"; pass a link name to summarize that "
                   "project instead. The primary overview already lists `linked_projects` with stats, so you usually "
                   "don't need to call this per-link."),
      }};
  return tool;
}

}  // namespace vossik::mcp_server
