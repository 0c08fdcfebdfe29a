/*
 * Defines the file_outline tool as data: its name, the text agents read and six parameters, of
 * which only `path` is required. No outline is fetched in this code. The text promises behaviour
 * that file_outline_handler in files/file_outline.cpp carries out, such as paging by cursor, the
 * count-only reply for `limit=0` and the different answers for an indexed file without symbols and
 * one that was never indexed.
 */
#include "tools/tools_internal.hpp"

namespace vossik::mcp_server {

// Returns one shared object that is built on the first call and stays alive until program exit, so
// the reference can be held.
const ToolDefinition& file_outline_tool() {
  // The defaults false and 100 apply when the caller leaves out top_level_only or limit. The
  // parameters marked optional carry no default value, so their absence has a meaning of its own:
  // no project means routing by path, and no response_format means detailed rows.
  static const ToolDefinition tool{
      "file_outline",
      "Get a file's symbol structure — use INSTEAD OF reading its bytes to decide what to open. Symbols come in "
      "source order with parent/child relationships; `top_level_only=true` keeps only parentless symbols. `limit=0` "
      "returns only the count (`results: []`, real `total`, `next_cursor: null`). On token overflow the reply uses "
      "concise rows and a shorter page; `next_cursor` preserves every requested symbol, children included, and "
      "`degraded` reports the measured token counts and the deferred rows — row width can overflow regardless of "
      "`limit`.\n\n"
      "Absolute paths route by the longest project-root prefix; relative paths default to the primary project. A path "
      "outside every root yields `path_outside_known_roots` with the known roots in `did_you_mean`. Indexed files "
      "without declarations succeed with `total: 0` and a note (comment-only, re-export-only, text or data files). "
      "`no_outline` means the path was never indexed; with older daemons its hint may instead report that the "
      "empty-outline probe was unavailable.",
      {
          required("path", ValueKind::text),
          defaulted("top_level_only", ValueKind::flag, false,
                    "Return only symbols with no parent (top-level functions, types, impls/classes — no methods, "
                    "fields, or nested items). A big file's full outline can run to several pages; the top-level view "
                    "usually fits one. `total` counts the filtered set. Default false."),
          defaulted("limit", ValueKind::uint, 100,
                    "Page size, default 100 — generated files can have thousands\nof symbols, so the response is "
                    "bounded."),
          optional("cursor", ValueKind::optional_text),
          optional("project", ValueKind::optional_text,
                   "Override path-based auto-routing. When omitted, an absolute `path` routes to the project whose root "
                   "contains it; a relative `path` defaults to primary. Paths outside every indexed root return "
                   "`path_outside_known_roots`."),
          optional("response_format", ValueKind::optional_text,
                   "\"detailed\" (default) or \"concise\". Concise keeps id/name/kind/parent_id/start_line/end_line/"
                   "truncated signature — a skeleton outline at roughly half the tokens. Use concise for large files "
                   "when you only need the shape."),
      }};
  return tool;
}

}  // namespace vossik::mcp_server
