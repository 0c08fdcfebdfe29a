/*
 * Answers file_outline calls: it routes the path to a project, reads one page of symbols from that
 * project's backend and returns a reply fitted to size. define_tool ties the parameter list, the
 * FileOutlineArgs fields and file_outline_handler together, so arguments arrive already decoded.
 * The handler checks cursor and format before it fetches the outline, and each refusal returns a
 * ToolError at once. A total of 0 starts a second query that separates an indexed file without
 * symbols from one the index cannot answer for.
 */
#include "main/index_server_internal.hpp"
#include "server/project_routing_internal.hpp"
#include "support/cursors_internal.hpp"
#include "support/project_slots_internal.hpp"
#include "support/stable_handles_internal.hpp"
#include "support/tool_errors_internal.hpp"
#include "tools/files/file_outline_internal.hpp"
#include "tools/files/file_tool_texts_internal.hpp"
#include "tools/framework/tool_handler_internal.hpp"
#include "tools/framework/tools_internal.hpp"
#include "vossik/daemon/index_backend.hpp"

namespace vossik::mcp_server {

// The arguments as decoded by the definition below.
struct FileOutlineArgs {
  std::string path;
  bool top_level_only = false;
  // The defaults in this struct repeat those in the definition below, 100 and false, and the two
  // places should agree. 0 is a valid limit and asks for the count alone.
  std::uint64_t limit = 100;
  std::optional<std::string> cursor;
  std::optional<std::string> project;
  std::optional<std::string> response_format;
};

namespace {

// Echoes the path as the caller gave it and adds the resolution note as did_you_mean. An empty
// path counts as relative, and that test must come first, because front() on an empty string is
// undefined.
ToolError no_outline(const ToolCall& call, const std::string& project, const std::string& given, std::string_view hint) {
  std::string text(hint);
  if (given.empty() || given.front() != '/') text += texts::kRelativePathSentence;
  return tool_error_with_did_you_mean(
      tool_error_with_hint(tool_error_with_query(tool_error_new("no_outline"), given), text),
      path_resolution_note(call.server, project, given));
}

ToolOutcome file_outline_handler(const ToolCall& call, const FileOutlineArgs& args) {
  const std::string& given = args.path;
  auto routed_or = route_absolute_path(call.server, args.project, given);
  if (!routed_or.ok()) return std::move(routed_or).error();
  RoutedPath routed = std::move(routed_or).value();
  daemon::IndexBackend& backend = *routed.backend;

  // Read before the page, since the cursor is decoded against this token and the same token goes
  // into the reply's paging input.
  const std::optional<std::string> token = read_snapshot_token(backend, routed.project);
  auto offset = decode_page_cursor(args.cursor, token);
  if (auto* refused = std::get_if<ToolError>(&offset)) return std::move(*refused);
  // A larger limit is lowered to the cap without an error, and 0 stays 0.
  const std::uint64_t page_size = std::min(args.limit, kOutlinePageCap);
  auto format = parse_response_format(args.response_format);
  if (auto* refused = std::get_if<ToolError>(&format)) return std::move(*refused);

  const bool top_level_only = args.top_level_only;
  const std::uint64_t start = std::get<std::uint64_t>(offset);
  auto fetched = backend.file_outline(routed.path, top_level_only, page_size, start);
  if (!fetched.ok()) return map_daemon_call_error(fetched.error());
  daemon::SymbolPage page = std::move(fetched).value();
  // Drops any child rows that the backend sent in spite of the flag. page.total is left as the
  // backend reported it.
  if (top_level_only)
    std::erase_if(page.rows, [](const daemon::SymbolRow& row) { return row.parent_id.has_value(); });

  // Tests total, not the rows: with limit 0 or a cursor past the end the page can be empty
  // although the file has symbols.
  if (page.total == 0) {
    // Nothing listed: the file is either indexed without symbols or not
    // indexed at all, and only the index can say which.
    auto probe = backend.symbols_overlapping(routed.path, {});
    // If the probe itself fails, the answer is still no_outline, with a hint of its own, rather
    // than the mapped daemon error used for the first fetch.
    if (!probe.ok()) return no_outline(call, routed.project, given, texts::kOutlineProbeFailedHint);
    if (!probe.value().file_found) return no_outline(call, routed.project, given, texts::kOutlineNotIndexedHint);
    // A row no active contribution backs is one every other read is gated
    // away from; an empty outline would call the file indexed.
    if (const auto& claim = probe.value().claim; claim && !claim->claimed_by_active)
      return no_outline(call, routed.project, given, texts::kOutlineUnclaimedHint);
    // Reached only when the file was found and no claim says it lacks an active contribution, so
    // the empty outline is a success. A probe that carries no claim at all passes too.
    return reply_outcome(tool_text_reply(empty_outline_reply(routed.path, probe.value())));
  }

  const auto workspace = workspace_id_for_project(call.server, routed.project);
  for (auto& row : page.rows) attach_stable_handle(row, workspace, routed.project);
  // Moves page.rows but still reads page.total, which the move leaves alone. The fitting step may
  // shorten the page, so it gets start and page_size along with the rows.
  OutlinePageInput input{std::move(page.rows), std::get<ResponseFormat>(format), start, page_size, page.total, token};
  return reply_outcome(tool_text_reply(fit_outline_page(std::move(input)).text));
}

}  // namespace

const ToolDefinition& file_outline_tool() {
  // Each member pointer names the field that belongs to the parameter, so a renamed field is
  // caught by the compiler, while the quoted names are what callers send.
  static const ToolDefinition tool = define_tool<FileOutlineArgs, &file_outline_handler>(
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
      required<&FileOutlineArgs::path>("path"),
      defaulted<&FileOutlineArgs::top_level_only>(
          "top_level_only",
          false,
          "Return only symbols with no parent (top-level functions, types, impls/classes — no methods, "
          "fields, or nested items). A big file's full outline can run to several pages; the top-level view "
          "usually fits one. `total` counts the filtered set. Default false."),
      defaulted<&FileOutlineArgs::limit>(
          "limit",
          100,
          "Page size, default 100 — generated files can have thousands\nof symbols, so the response is "
          "bounded."),
      optional<&FileOutlineArgs::cursor>("cursor"),
      optional<&FileOutlineArgs::project>(
          "project",
          "Override path-based auto-routing. When omitted, an absolute `path` routes to the project whose root "
          "contains it; a relative `path` defaults to primary. Paths outside every indexed root return "
          "`path_outside_known_roots`.").trimmed(),
      optional<&FileOutlineArgs::response_format>(
          "response_format",
          "\"detailed\" (default) or \"concise\". Concise keeps id/name/kind/parent_id/start_line/end_line/"
          "truncated signature — a skeleton outline at roughly half the tokens. Use concise for large files "
          "when you only need the shape.").trimmed());
  return tool;
}

}  // namespace vossik::mcp_server
