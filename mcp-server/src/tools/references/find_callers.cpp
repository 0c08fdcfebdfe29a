#include "server/call_pipeline_internal.hpp"
#include "support/cursors_internal.hpp"
#include "support/reply_blocks_internal.hpp"
#include "tools/framework/tool_handler_internal.hpp"
#include "tools/framework/tools_internal.hpp"
#include "tools/navigation/symbol_target_internal.hpp"
#include "tools/references/member_census_internal.hpp"
#include "tools/references/reference_page_writer_internal.hpp"

namespace vossik::mcp_server {

// The arguments as decoded by the definition below.
struct FindCallersArgs {
  SymbolIdOrString symbol_id;
  bool exclude_tests = false;
  std::optional<std::string> resolution;
  std::uint64_t limit = 50;
  std::optional<std::string> cursor;
  std::optional<std::string> project;
  std::optional<std::string> response_format;
};

namespace {

ToolReply callers_page(const ToolCall& call, const FindCallersArgs& args, std::int64_t symbol_id,
                       const std::optional<std::string>& project) {
  auto prepared = prepare_reference_query(call.server, project,
                                          {args.cursor, args.limit, args.response_format, &args.resolution});
  if (!prepared.ok()) return tool_error_reply(prepared.error());
  ReferenceQuery& q = prepared.value();
  daemon::IndexBackend& backend = *q.project.backend;
  const bool exclude_tests = args.exclude_tests;

  auto answered = backend.find_callers(symbol_id, exclude_tests, daemon_resolution_filter(q.filter), q.page.limit,
                                       q.page.offset);
  if (!answered.ok()) return tool_error_reply(reference_page_error(q.project, symbol_id, answered.error()));
  settle_page_token(call.server, q);
  daemon::CallersReply reply = std::move(answered).value();
  if (reply.symbol) keep_symbol_row_in_call(backend, q.project.root, symbol_id, *reply.symbol);
  if (reply.freshness) keep_freshness_in_call(backend, std::move(*reply.freshness));
  auto totals = resolution_totals(reply.counts, q.filter);
  if (auto* refused = std::get_if<ToolError>(&totals)) return tool_error_reply(*refused);
  const ResolutionTotals& t = std::get<ResolutionTotals>(totals);

  ReferencePage page;
  page.tool = ReferenceTool::find_callers;
  page.format = q.format;
  if (reply.counts.visible_total == 0 && reply.counts.excluded_total == 0) {
    auto row = confirm_symbol(q.project, symbol_id);
    if (!row.ok()) return tool_error_reply(row.error());
    page.census = take_member_census(backend, row.value());
  }
  if (exclude_tests) page.excluded_test_refs = excluded_test_refs_block(reply.counts);
  page.total = t.total;
  page.total_resolved = t.total_resolved;
  page.total_resolved_unavailable = total_resolved_unavailable(t.total_resolved);
  page.excluded_by_resolution = t.excluded_by_resolution;
  const ShapeComplement shape = shape_complement_disclosure(q.project, reply.rows, symbol_id);
  const PageCounts counts = page_resolution_counts(reply.rows);
  page.provenance = row_provenance_disclosures(reply.rows, daemon_build_relation(backend));
  page.provenance_omitted = q.format == ResponseFormat::concise && concise_drops_provenance(reply.rows);
  page.next_cursor = encode_page_cursor(q.page.offset, q.page.limit, page.total, q.token);
  page.pending = std::move(reply.pending);
  page.project = q.project.name;
  page.confidence = reference_page_confidence(ReferenceTool::find_callers, counts, shape, 0);
  page.rows = std::move(reply.rows);
  return tool_text_reply(write_reference_page(std::move(page)));
}

ToolOutcome find_callers_handler(const ToolCall& call, const FindCallersArgs& args) {
  auto parsed = parse_symbol_target(call.server, args.symbol_id.text, args.project);
  if (!parsed.ok()) return std::move(parsed).error();
  const SymbolTarget& target = parsed.value();
  return reply_outcome(attach_resolved_symbol(callers_page(call, args, target.id, target.project), target.note));
}

}  // namespace

const ToolDefinition& find_callers_tool() {
  static const ToolDefinition tool = define_tool<FindCallersArgs, &find_callers_handler>(
      "find_callers",
      "Find who calls a function — use INSTEAD OF `grep` for a name when you only care about CALL SITES (not type "
      "uses, reads, or writes). Returns incoming call edges only; `find_references` mixes all reference kinds. Each "
      "hit carries `target_id` and `resolution` (`resolved` = unique `target_id` match; `name_fallback` = "
      "same-language name match whose identity is NOT guaranteed). Every row states `in_test`, so production and test "
      "call sites are separable WITHOUT hiding either; `exclude_tests` hides the test ones. `limit=0` is count-only. "
      "`symbol_id` also takes an exact name or \"path:line\"; ids are project-local, so pass the row's `project`.\n\n"
      "Caveat: name-fallback matches by method name, not receiver type, so common names (`new`, `from`) over-match "
      "unrelated calls; use `resolution=\"resolved\"` for the high-confidence hits. Rows sort RESOLVED FIRST, so "
      "page 1 is the confident page either way. For type-precise impact prefer `find_references` on the containing "
      "class, which also captures `Foo.method()` chains.\n\n"
      "TWO DENOMINATORS: `total` counts every same-name match including `name_fallback`; `total_resolved` is the "
      "resolved subset. It is a CALL-KIND SUBSET of `ref_count` (which spans every reference kind), so it is at most "
      "`ref_count`, and EQUAL to it when every resolved reference is a call — true for most functions.\n\n"
      "Every response carries a `confidence` block: `counts_scope: \"returned_page\"` states that `page_rows`, "
      "`page_resolved` and `page_name_fallback` count THIS page's rows, not the symbol-wide `total` — read "
      "`page_rows` before believing a zero, since `limit=0` and a fully excluded page both return one. "
      "`authoritative_for_refactor: false` + `verification` say the evidence is static and in-project. Emitted in "
      "`concise` too.",
      required<&FindCallersArgs::symbol_id>(
          "symbol_id", "An id, `\"path:line\"`, or an exact name; several matches\nrefuse with `candidates`."),
      defaulted<&FindCallersArgs::exclude_tests>(
          "exclude_tests",
          false,
          "Hide call sites that live in test code (test-convention paths like tests/, spec/, *_test.*, "
          "*.spec.*, plus rust `mod tests` blocks). The response reports `excluded_test_refs` split by "
          "resolution, because the hidden set is exactly the one whose per-row `resolution` you can no "
          "longer inspect. Default false. Same semantics as on `find_references`."),
      optional<&FindCallersArgs::resolution>(
          "resolution",
          "One arm only: `resolved` or `name_fallback`. Omit for both; `excluded_by_resolution` says what it "
          "hid."),
      defaulted<&FindCallersArgs::limit>(
          "limit", 50, "`0` = count only: `results: []`, real `total`, `next_cursor: null`."),
      optional<&FindCallersArgs::cursor>("cursor"),
      optional<&FindCallersArgs::project>(
          "project",
          "Project of the symbol. An id or relative `path:line` defaults to \"primary\"; a name with no "
          "`project` is looked up in every fan-out project."),
      optional<&FindCallersArgs::response_format>(
          "response_format",
          "\"detailed\" (default) or \"concise\". Concise ref rows keep file/line/kind/name/target_id/"
          "resolution/resolved_by/influence and drop column spans and snippets — use when scanning many call "
          "sites."));
  return tool;
}

}  // namespace vossik::mcp_server
