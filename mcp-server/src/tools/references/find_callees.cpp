/*
 * Lists the calls made inside one symbol's body, a page at a time. The handler prepares the query
 * with the helpers shared by the reference tools, asks the backend for one page, then fills a
 * ReferencePage that the shared writer turns into text. Order matters: the page token is settled
 * after the backend has answered and before the next cursor is encoded, and the rows are inspected
 * for counts and provenance before they are moved into the page. An empty answer is confirmed
 * against the symbol itself, so an unknown id does not look like a function that calls nothing.
 */
#include "server/call_pipeline_internal.hpp"
#include "support/cursors_internal.hpp"
#include "tools/framework/tool_handler_internal.hpp"
#include "tools/framework/tools_internal.hpp"
#include "tools/references/reference_page_writer_internal.hpp"

namespace vossik::mcp_server {

// The arguments as decoded by the definition below.
struct FindCalleesArgs {
  std::int64_t symbol_id = 0;
  bool include_unresolved = false;
  std::uint64_t limit = 50;
  std::optional<std::string> cursor;
  std::optional<std::string> project;
  std::optional<std::string> response_format;
};

namespace {

ToolOutcome find_callees_handler(const ToolCall& call, const FindCalleesArgs& args) {
  const std::int64_t symbol_id = args.symbol_id;
  if (auto refused = invalid_symbol_id_error(symbol_id)) return std::move(*refused);
  // Routing, cursor, limit and response format are all settled here, so a bad argument is refused
  // before the callee query runs.
  auto prepared =
      prepare_reference_query(call.server, args.project, {args.cursor, args.limit, args.response_format});
  if (!prepared.ok()) return std::move(prepared).error();
  ReferenceQuery& q = prepared.value();
  daemon::IndexBackend& backend = *q.project.backend;
  const bool include_unresolved = args.include_unresolved;

  auto answered = backend.find_callees(symbol_id, include_unresolved, q.page.limit, q.page.offset);
  // The error helper looks the symbol up first, so an id that does not exist is reported as such
  // and not as a general backend failure.
  if (!answered.ok()) return reference_page_error(q.project, symbol_id, answered.error());
  // On a first page the token is still unset and is taken here; for a call that came with a cursor
  // this does nothing. The cursor encoded further down carries q.token, so this cannot move below
  // it.
  settle_page_token(call.server, q);
  daemon::CalleesPage reply = std::move(answered).value();
  // Handed over under the same root and id that confirm_symbol looks up below, hence before that
  // call.
  if (reply.symbol) keep_symbol_row_in_call(backend, q.project.root, symbol_id, *reply.symbol);
  if (reply.freshness) keep_freshness_in_call(backend, std::move(*reply.freshness));
  // Zero on both counts fits an unknown id as well as a function without calls, so the symbol is
  // confirmed. With total 0 and unresolved 3 the lookup is skipped, since the calls themselves
  // show that the id is known.
  if (reply.total == 0 && reply.unresolved == 0) {
    auto row = confirm_symbol(q.project, symbol_id);
    if (!row.ok()) return std::move(row).error();
  }

  ReferencePage page;
  page.tool = ReferenceTool::find_callees;
  page.format = q.format;
  page.total = reply.total;
  // The count is written only when unresolved calls were left out; with include_unresolved they
  // can appear as rows, each with its own resolution.
  if (!include_unresolved) page.unresolved_count = reply.unresolved;
  const PageCounts counts = page_resolution_counts(reply.rows);
  // This and the other reads of reply.rows must stay above the move into page.rows, which leaves
  // the vector with nothing dependable to inspect.
  page.provenance = row_provenance_disclosures(reply.rows, daemon_build_relation(backend));
  page.provenance_omitted = q.format == ResponseFormat::concise && concise_drops_provenance(reply.rows);
  page.next_cursor = encode_page_cursor(q.page.offset, q.page.limit, reply.total, q.token);
  // The shape complement is passed empty because the confidence for callees returns before using
  // it.
  page.confidence = reference_page_confidence(ReferenceTool::find_callees, counts, {}, reply.unresolved);
  page.rows = std::move(reply.rows);
  return reply_outcome(tool_text_reply(write_reference_page(std::move(page))));
}

}  // namespace

const ToolDefinition& find_callees_tool() {
  static const ToolDefinition tool = define_tool<FindCalleesArgs, &find_callees_handler>(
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
      required<&FindCalleesArgs::symbol_id>("symbol_id"),
      defaulted<&FindCalleesArgs::include_unresolved>(
          "include_unresolved",
          false,
          "Include calls whose target symbol couldn't be resolved\n(typically stdlib, macros, external "
          "crates). Default `false`\n— surfaces only in-project callees, which is what most\nimpact-analysis "
          "questions want."),
      defaulted<&FindCalleesArgs::limit>(
          "limit", 50, "`0` = count only: `results: []`, real `total`, `next_cursor: null`."),
      optional<&FindCalleesArgs::cursor>("cursor"),
      optional<&FindCalleesArgs::project>(
          "project",
          "Project the symbol_id belongs to. Symbol ids are project-local; pass the `project` value from the "
          "row that produced the id. Defaults to \"primary\".").trimmed(),
      optional<&FindCalleesArgs::response_format>(
          "response_format",
          "\"detailed\" (default) or \"concise\". Concise ref rows keep file/line/kind/name/target_id/"
          "resolution/resolved_by/influence and drop column spans and snippets.").trimmed());
  return tool;
}

}  // namespace vossik::mcp_server
