/*
 * Serves the get_symbol tool, which turns an id, an exact name or a file position into one full
 * symbol record. The handler parses the target first, and asks a project's backend for the row
 * only if parsing did not already yield one. It then attaches a stable handle, serializes the row
 * and adds notes on how the target was resolved. Failures at any of the lookup steps return early
 * as tool errors.
 */
#include "encoding/rows/symbol_rows_internal.hpp"
#include "main/index_server_internal.hpp"
#include "server/call_pipeline_internal.hpp"
#include "server/project_routing_internal.hpp"
#include "support/reply_blocks_internal.hpp"
#include "support/stable_handles_internal.hpp"
#include "support/tool_errors_internal.hpp"
#include "tools/framework/tool_handler_internal.hpp"
#include "tools/framework/tools_internal.hpp"
#include "tools/navigation/navigation_texts_internal.hpp"
#include "tools/navigation/symbol_target_internal.hpp"
#include "vossik/daemon/index_backend.hpp"
#include "vossik/platform/env.hpp"

namespace vossik::mcp_server {

// The arguments as decoded by the definition below.
struct GetSymbolArgs {
  // The handler reads only the text of this value, so numbers and strings go through the same
  // target parser.
  SymbolIdOrString id;
  std::optional<std::string> project;
};

namespace {

ToolOutcome get_symbol_handler(const ToolCall& call, const GetSymbolArgs& args) {
  const std::string& argument = args.id.text;
  const std::optional<std::string>& project = args.project;
  auto parsed = parse_symbol_target(call.server, argument, project);
  // The result object is moved from because it is not used again; the same pattern recurs at the
  // other early returns.
  if (!parsed.ok()) return std::move(parsed).error();
  SymbolTarget target = std::move(parsed).value();

  // An absent project and an empty one both become "primary". This name serves the stable handle
  // only; the routing below still receives target.project unchanged.
  std::string owner = target.project.value_or("");
  if (owner.empty()) owner = "primary";

  daemon::SymbolRow row;
  // When parsing has already found the row, it is taken over as it is, which saves the routing and
  // a second read.
  if (target.row) {
    row = std::move(*target.row);
  } else {
    auto routed = route_project(call.server, target.project);
    if (!routed.ok()) return std::move(routed).error();
    auto fetched = symbol_row_in_call(*routed.value().backend, routed.value().root, target.id);
    // Two outcomes are kept apart: a failed call is mapped to a daemon error, while a successful
    // call with an empty value means that no such symbol exists. The second error quotes the
    // argument as the caller gave it.
    if (!fetched.ok()) return map_daemon_call_error(fetched.error());
    if (!fetched.value())
      return tool_error_with_hint(tool_error_with_query(tool_error_new("symbol_not_found"), argument),
                                  texts::kPositionNotFoundHint);
    row = std::move(*fetched.value());
  }
  // Has to come before serialize_symbol_row, which writes the row as it stands at that moment.
  attach_stable_handle(row, workspace_id_for_project(call.server, owner), owner);

  std::string text;
  text.reserve(512);
  CompactWriter w(text);
  w.begin_object();
  serialize_symbol_row(w, row);
  if (target.queried_line && *target.queried_line < row.start_line)
    w.member("resolved_from", texts::kResolvedFromLeadingAnnotation);
  w.end_object();
  return reply_outcome(attach_resolved_symbol(tool_text_reply(std::move(text)), target.note));
}

}  // namespace

const ToolDefinition& get_symbol_tool() {
  // The handler and the argument struct are bound as template arguments, and a parameter names the
  // struct field it fills. A renamed field therefore fails to compile, while the quoted names "id"
  // and "project" are what callers send and can drift unnoticed.
  static const ToolDefinition tool = define_tool<GetSymbolArgs, &get_symbol_handler>(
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
      required<&GetSymbolArgs::id>(
          "id", "An id, `\"path:line\"`, or an exact name; several matches\nrefuse with `candidates`."),
      optional<&GetSymbolArgs::project>(
          "project",
          "Project of the symbol. An id or relative `path:line` defaults to \"primary\"; a name with no "
          "`project` is looked up in every fan-out project.").trimmed());
  return tool;
}

}  // namespace vossik::mcp_server
