/*
 * Turns one request for a symbol's references or call sites into a written page. The target is
 * parsed first, then the shared query settings are prepared, the index is asked, and its reply is
 * spread over a `ReferencePage` for the writer. Each step that can fail returns its `ToolError` at
 * once, so later steps work on settled values. The reply's rows are read by several helpers before
 * they move into the page, which fixes the order of the last steps.
 */
#include "tools/references/symbol_references_internal.hpp"

#include "encoding/checks/reply_checks_internal.hpp"
#include "server/call_pipeline_internal.hpp"
#include "support/cursors_internal.hpp"
#include "support/reply_blocks_internal.hpp"
#include "tools/navigation/symbol_target_internal.hpp"
#include "tools/references/member_census_internal.hpp"
#include "tools/references/reference_page_writer_internal.hpp"

namespace vossik::mcp_server {

namespace {

// The page the tool asks the index for; a page of call sites carries no
// definition.
Result<daemon::RefsReply> ask_index(daemon::IndexBackend& backend, ReferenceTool tool, std::int64_t id,
                                    const SymbolReferenceArgs& args, bool include_definition,
                                    const ReferenceQuery& q) {
  const auto filter = daemon_resolution_filter(q.filter);
  if (tool == ReferenceTool::find_references)
    return backend.find_references(id, include_definition, args.exclude_tests, filter, q.page.limit, q.page.offset);
  // `include_definition` has no effect from here on: the callers query has no such argument.
  auto callers = backend.find_callers(id, args.exclude_tests, filter, q.page.limit, q.page.offset);
  if (!callers.ok()) return std::move(callers).error();
  daemon::CallersReply& r = callers.value();
  // The caller reply takes the shape of a references reply, so the rest of the path handles one
  // type. The initializer is positional and must follow the member order of `RefsReply`;
  // `std::nullopt` fills the definition's place.
  return daemon::RefsReply{std::move(r.rows), std::nullopt, r.counts, std::move(r.symbol), std::move(r.freshness),
                           std::move(r.pending)};
}

}  // namespace

ToolOutcome symbol_reference_page(const ToolCall& call, ReferenceTool tool, const SymbolReferenceArgs& args,
                                  bool include_definition) {
  auto parsed = parse_symbol_target(call.server, args.symbol_id.text, args.project);
  if (!parsed.ok()) return std::move(parsed).error();
  const SymbolTarget target = std::move(parsed).value();
  // The project comes from the parsed target, not from `args.project`, because a bare name may
  // have been found in another project of the fan-out.
  auto prepared = prepare_reference_query(call.server, target.project,
                                          {args.cursor, args.limit, args.response_format, &args.resolution});
  if (!prepared.ok()) return std::move(prepared).error();
  ReferenceQuery& q = prepared.value();
  daemon::IndexBackend& backend = *q.project.backend;

  auto answered = ask_index(backend, tool, target.id, args, include_definition, q);
  if (!answered.ok()) return reference_page_error(q.project, target.id, answered.error());
  // This has to follow the index call, since a first page takes its token from what that call
  // read, and precede `encode_page_cursor`, which puts the token into the next cursor.
  settle_page_token(call.server, q);
  daemon::RefsReply reply = std::move(answered).value();
  // Kept before `shape_complement_disclosure` runs, which looks for the symbol row among what this
  // call has already read.
  if (reply.symbol) keep_symbol_row_in_call(backend, q.project.root, target.id, *reply.symbol);
  if (reply.freshness) keep_freshness_in_call(backend, std::move(*reply.freshness));
  auto totals = resolution_totals(reply.counts, q.filter);
  if (auto* refused = std::get_if<ToolError>(&totals)) return std::move(*refused);
  const ResolutionTotals& t = std::get<ResolutionTotals>(totals);

  ReferencePage page;
  page.tool = tool;
  page.format = q.format;
  // The test uses the counts, not the rows: a `limit` of 0 brings no rows though references exist.
  // Both counts must be zero, so 0 visible with 5 excluded is not an empty population and skips
  // the check that the symbol exists.
  if (reply.counts.visible_total == 0 && reply.counts.excluded_total == 0) {
    auto row = confirm_symbol(q.project, target.id);
    if (!row.ok()) return std::move(row).error();
    if (tool == ReferenceTool::find_callers) {
      page.census = take_member_census(backend, row.value());
    } else if (const auto& reason = row.value().name_fallback_unmeasured) {
      page.zero_unmeasured = std::string(unmeasured_reason_text(*reason));
    }
  }
  if (args.exclude_tests) page.excluded_test_refs = excluded_test_refs_block(reply.counts);
  page.total = t.total;
  page.total_resolved = t.total_resolved;
  page.total_resolved_unavailable = total_resolved_unavailable(t.total_resolved);
  page.excluded_by_resolution = t.excluded_by_resolution;
  // This and the next helpers read `reply.rows`, so they must run before the rows are moved into
  // the page below.
  const ShapeComplement shape = shape_complement_disclosure(q.project, reply.rows, target.id);
  const PageCounts counts = page_resolution_counts(reply.rows);
  page.provenance = row_provenance_disclosures(reply.rows, daemon_build_relation(backend));
  page.provenance_omitted = q.format == ResponseFormat::concise && concise_drops_provenance(reply.rows);
  // Needs `page.total` already set, since the cursor is worked out from offset, limit and total
  // together.
  page.next_cursor = encode_page_cursor(q.page.offset, q.page.limit, page.total, q.token);
  page.pending = std::move(reply.pending);
  page.project = q.project.name;
  page.confidence = reference_page_confidence(tool, counts, shape, 0);
  page.rows = std::move(reply.rows);
  page.definition = std::move(reply.definition);
  return reply_outcome(attach_resolved_symbol(tool_text_reply(write_reference_page(std::move(page))), target.note));
}

}  // namespace vossik::mcp_server
