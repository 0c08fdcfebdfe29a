#include "encoding/checks/reply_checks_internal.hpp"
#include "server/call_pipeline_internal.hpp"
#include "support/cursors_internal.hpp"
#include "support/reply_blocks_internal.hpp"
#include "tools/framework/tool_handler_internal.hpp"
#include "tools/framework/tools_internal.hpp"
#include "tools/navigation/symbol_target_internal.hpp"
#include "tools/references/reference_page_writer_internal.hpp"

namespace vossik::mcp_server {

// The arguments as decoded by the definition below.
struct FindReferencesArgs {
  SymbolIdOrString symbol_id;
  bool include_definition = false;
  bool exclude_tests = false;
  std::optional<std::string> resolution;
  std::uint64_t limit = 50;
  std::optional<std::string> cursor;
  std::optional<std::string> project;
  std::optional<std::string> response_format;
};

namespace {

ToolOutcome find_references_handler(const ToolCall& call, const FindReferencesArgs& args) {
  auto parsed = parse_symbol_target(call.server, args.symbol_id.text, args.project);
  if (!parsed.ok()) return std::move(parsed).error();
  const SymbolTarget target = std::move(parsed).value();
  auto prepared = prepare_reference_query(call.server, target.project,
                                          {args.cursor, args.limit, args.response_format, &args.resolution});
  if (!prepared.ok()) return std::move(prepared).error();
  ReferenceQuery& q = prepared.value();
  daemon::IndexBackend& backend = *q.project.backend;
  const bool exclude_tests = args.exclude_tests;

  auto answered = backend.find_references(target.id, args.include_definition, exclude_tests,
                                          daemon_resolution_filter(q.filter), q.page.limit, q.page.offset);
  if (!answered.ok()) return reference_page_error(q.project, target.id, answered.error());
  settle_page_token(call.server, q);
  daemon::RefsReply reply = std::move(answered).value();
  if (reply.symbol) keep_symbol_row_in_call(backend, q.project.root, target.id, *reply.symbol);
  if (reply.freshness) keep_freshness_in_call(backend, std::move(*reply.freshness));
  auto totals = resolution_totals(reply.counts, q.filter);
  if (auto* refused = std::get_if<ToolError>(&totals)) return std::move(*refused);
  const ResolutionTotals& t = std::get<ResolutionTotals>(totals);

  ReferencePage page;
  page.tool = ReferenceTool::find_references;
  page.format = q.format;
  if (reply.counts.visible_total == 0 && reply.counts.excluded_total == 0) {
    auto row = confirm_symbol(q.project, target.id);
    if (!row.ok()) return std::move(row).error();
    if (const auto& reason = row.value().name_fallback_unmeasured)
      page.zero_unmeasured = std::string(unmeasured_reason_text(*reason));
  }
  if (exclude_tests) page.excluded_test_refs = excluded_test_refs_block(reply.counts);
  page.total = t.total;
  page.total_resolved = t.total_resolved;
  page.total_resolved_unavailable = total_resolved_unavailable(t.total_resolved);
  page.excluded_by_resolution = t.excluded_by_resolution;
  const ShapeComplement shape = shape_complement_disclosure(q.project, reply.rows, target.id);
  const PageCounts counts = page_resolution_counts(reply.rows);
  page.provenance = row_provenance_disclosures(reply.rows, daemon_build_relation(backend));
  page.provenance_omitted = q.format == ResponseFormat::concise && concise_drops_provenance(reply.rows);
  page.next_cursor = encode_page_cursor(q.page.offset, q.page.limit, page.total, q.token);
  page.pending = std::move(reply.pending);
  page.project = q.project.name;
  page.confidence = reference_page_confidence(ReferenceTool::find_references, counts, shape, 0);
  page.rows = std::move(reply.rows);
  page.definition = std::move(reply.definition);
  return reply_outcome(attach_resolved_symbol(tool_text_reply(write_reference_page(std::move(page))), target.note));
}

}  // namespace

const ToolDefinition& find_references_tool() {
  static const ToolDefinition tool = define_tool<FindReferencesArgs, &find_references_handler>(
      "find_references",
      "Find every use of a symbol across the indexed project — use INSTEAD OF `grep` for a name when you need typed "
      "resolution rather than raw text matches. For call sites only, prefer `find_callers`.\n\n"
      "Kinds emitted: `call`, `method_call`, `type`, `member_access` (a name the resolver PROVED binds neither a type "
      "nor a data member, or, from a packaged extractor, one EMITTED as a member access and often unresolved), "
      "`import` (the name an import statement NAMES, at its own span: the edit site a rename must rewrite, in no call "
      "graph and no type dimension), and `read`/`write` (a data member read or assigned through an explicit receiver "
      "— `self.radius`, `$this->prop`, `@ivar` — plus, in C#, an unambiguous bare member name; a compound assignment "
      "emits `write` alone, one reference per syntactic site). `binding` rows are stored but never returned here; "
      "`inherit`/`implement` are declared but emitted by no plug-in — do not filter for them. Full taxonomy, "
      "including the language-dependent `type` vs `member_access` split: resource `vossik://docs/ref-kinds`.\n\n"
      "Each hit carries `target_id` (resolved symbol id, or null) and `resolution`: \"resolved\" = unique match; "
      "\"name_fallback\" = same-language name match whose identity is NOT guaranteed. Rows sort RESOLVED FIRST, so "
      "page 1 is the confident page.\n\n"
      "TWO AGGREGATES with DIFFERENT DENOMINATORS: `total` counts EVERY same-name match including `name_fallback` "
      "rows; `total_resolved` is the resolved subset and the ONLY one comparable to `ref_count` of `search_symbols`/"
      "`get_symbol` (also resolved-only). `total` >> `ref_count` is EXPECTED for common names and does NOT mean a "
      "larger blast radius. Both totals honour `exclude_tests`; a row's `name_fallback_count` does not, so compare "
      "them at the default `exclude_tests=false`.\n\n"
      "`include_definition=true` returns the definition in a separate `definition` field, not mixed into `results`. "
      "`limit=0` is count-only. `symbol_id` also takes an exact name or \"path:line\"; ids are project-local, so pass "
      "the row's `project`. Every response carries a `confidence` block (`counts_scope`, `page_rows`, "
      "`authoritative_for_refactor: false`, `verification`) stating its own scope: read `page_rows` before believing "
      "a zero — `limit=0` and a fully excluded page both return one.",
      required<&FindReferencesArgs::symbol_id>(
          "symbol_id", "An id, `\"path:line\"`, or an exact name; several matches\nrefuse with `candidates`."),
      defaulted<&FindReferencesArgs::include_definition>("include_definition", false),
      defaulted<&FindReferencesArgs::exclude_tests>(
          "exclude_tests",
          false,
          "Hide references that live in test code (test-convention paths like tests/, spec/, *_test.*, "
          "*.spec.*, plus rust `mod tests` blocks). The response reports `excluded_test_refs` split by "
          "resolution, because the hidden set is exactly the one whose per-row `resolution` you can no "
          "longer inspect. Default false."),
      optional<&FindReferencesArgs::resolution>(
          "resolution",
          "One arm only: `resolved` or `name_fallback`. Omit for both; `excluded_by_resolution` says what it "
          "hid."),
      defaulted<&FindReferencesArgs::limit>(
          "limit", 50, "`0` = count only: `results: []`, real `total`, `next_cursor: null`."),
      optional<&FindReferencesArgs::cursor>("cursor"),
      optional<&FindReferencesArgs::project>(
          "project",
          "Project of the symbol. An id or relative `path:line` defaults to \"primary\"; a name with no "
          "`project` is looked up in every fan-out project."),
      optional<&FindReferencesArgs::response_format>(
          "response_format",
          "\"detailed\" (default) or \"concise\". Concise ref rows keep file/line/kind/name/target_id/"
          "resolution/resolved_by/influence and drop column spans and snippets — use when scanning many "
          "reference sites."));
  return tool;
}

}  // namespace vossik::mcp_server
