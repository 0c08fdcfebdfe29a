/*
 * Holds the steps shared by the reference tools, from checking arguments to describing how far a
 * page can be trusted. A query is prepared first, which routes it and parses cursor, format and
 * filter; after the backend has answered, the token is settled, and the remaining helpers derive
 * totals, provenance notes and the confidence block from the counts and rows. Missing measurements
 * are not turned into zeros: they stay empty or are replaced by a text that says why. Errors come
 * back as values, and a failed or empty query can be checked against the symbol it was about.
 */
#include "tools/references/reference_pages_internal.hpp"

#include <algorithm>

#include "support/cursors_internal.hpp"
#include "encoding/checks/reply_checks_internal.hpp"
#include "server/call_pipeline_internal.hpp"
#include "tools/navigation/navigation_texts_internal.hpp"
#include "vossik/platform/gcc12_string_warnings.hpp"

namespace vossik::mcp_server {

std::variant<PageParams, ToolError> reference_page_params(const std::optional<std::string>& cursor,
                                                          std::uint64_t limit,
                                                          const std::optional<std::string>& token) {
  auto offset = decode_page_cursor(cursor, token);
  if (auto* refused = std::get_if<ToolError>(&offset)) return std::move(*refused);
  // An oversized limit is lowered to the maximum without an error. Zero passes through unchanged,
  // which the tools document as count-only.
  return PageParams{std::get<std::uint64_t>(offset), std::min(limit, kReferencePageLimitMax)};
}

// Gives the total under the filter, the resolved part of it and the number the filter hides. With
// 10 visible and 7 resolved, the resolved filter yields 7, 7 and 3, and the other one 3, 0 and 7;
// without a filter it is 10, 7 and no hidden count.
std::variant<ResolutionTotals, ToolError> resolution_totals(const daemon::RefCounts& counts,
                                                            std::optional<ResolutionFilter> filter) {
  const std::uint64_t t = counts.visible_total;
  if (!filter) return ResolutionTotals{t, counts.visible_resolved, std::nullopt};
  // Without a resolved count the filtered total cannot be worked out, so the filter is refused. An
  // unfiltered call goes through above with the count left empty.
  if (!counts.visible_resolved) return resolution_filter_unavailable_error();
  const std::uint64_t r = *counts.visible_resolved;
  // The counts are unsigned, so a resolved count above the total would wrap to a huge number; it
  // gives 0 instead.
  const std::uint64_t rest = r > t ? 0 : t - r;
  if (*filter == ResolutionFilter::resolved) return ResolutionTotals{r, r, rest};
  return ResolutionTotals{rest, 0, r};
}

std::optional<std::string> total_resolved_unavailable(const std::optional<std::uint64_t>& total_resolved) {
  if (total_resolved) return std::nullopt;
  return std::string(texts::kTotalResolvedUnavailable);
}

ExcludedTestRefs excluded_test_refs_block(const daemon::RefCounts& counts) {
  ExcludedTestRefs block;
  block.total = counts.excluded_total;
  // The split is given only when both halves are known; one half alone is replaced by the text,
  // while the total stands in either case.
  if (counts.excluded_resolved && counts.excluded_name_fallback) {
    block.resolved = counts.excluded_resolved;
    block.name_fallback = counts.excluded_name_fallback;
  } else {
    block.breakdown = std::string(texts::kExcludedBreakdownUnavailable);
  }
  return block;
}

// Sorts the daemon's version state into the three explanations a page can give for absent fields.
// With no daemon, or a matching one, the build cannot be the cause, so the absence is put down to
// the rows; a differing daemon is taken as the older side, and any other state is left
// unattributed.
DaemonBuildRelation daemon_build_relation(const daemon::DaemonVersion& version) {
  if (std::holds_alternative<daemon::NoDaemon>(version) || std::holds_alternative<daemon::DaemonMatching>(version))
    return DaemonBuildRelation::rows_absent;
  if (std::holds_alternative<daemon::DaemonDiffers>(version)) return DaemonBuildRelation::daemon_predates;
  return DaemonBuildRelation::unattributed;
}

DaemonBuildRelation daemon_build_relation(const daemon::IndexBackend& backend) {
  return daemon_build_relation(daemon_version_in_call(backend));
}

// Rows with any other resolution, such as "unresolved", count towards page_rows only, so the two
// partial counts need not add up to it.
PageCounts page_resolution_counts(const std::vector<RefRow>& rows) {
  PageCounts counts;
  counts.page_rows = rows.size();
  for (const RefRow& row : rows) {
    if (row.resolution == "resolved") ++counts.page_resolved;
    else if (row.resolution == "name_fallback") ++counts.page_name_fallback;
  }
  return counts;
}

// Explains fields that are absent from the whole page. A single row that carries the field is
// enough to drop its note, because the field is then evidently available.
ProvenanceDisclosures row_provenance_disclosures(const std::vector<RefRow>& rows, DaemonBuildRelation relation) {
  ProvenanceDisclosures out;
  // An empty page has no fields to miss; without this return, the influence and test role notes
  // would appear on every empty page.
  if (rows.empty()) return out;
  auto pick = [relation](std::string_view predates, std::string_view absent, std::string_view unattributed) {
    switch (relation) {
      case DaemonBuildRelation::daemon_predates: return std::string(predates);
      case DaemonBuildRelation::rows_absent: return std::string(absent);
      case DaemonBuildRelation::unattributed: break;
    }
    return std::string(unattributed);
  };
  const bool any_resolved = std::any_of(rows.begin(), rows.end(), [](const RefRow& r) { return r.resolution == "resolved"; });
  const bool any_resolved_by = std::any_of(rows.begin(), rows.end(), [](const RefRow& r) { return r.resolved_by.has_value(); });
  const bool any_influence = std::any_of(rows.begin(), rows.end(), [](const RefRow& r) { return r.influence.has_value(); });
  const bool any_in_test = std::any_of(rows.begin(), rows.end(), [](const RefRow& r) { return r.in_test.has_value(); });
  // resolved_by is expected only of resolved rows, so its absence from a page of pure name matches
  // needs no explanation.
  if (any_resolved && !any_resolved_by)
    out.resolved_by_unavailable =
        pick(texts::kResolvedByPredates, texts::kResolvedByRowsAbsent, texts::kResolvedByUnattributed);
  if (!any_influence)
    out.influence_unavailable =
        pick(texts::kInfluencePredates, texts::kInfluenceRowsAbsent, texts::kInfluenceUnattributed);
  if (!any_in_test)
    out.test_role_unavailable =
        pick(texts::kTestRolePredates, texts::kTestRoleRowsAbsent, texts::kTestRoleUnattributed);
  return out;
}

// True when some row has resolved_by but no influence, or an influence of class "builtin_only".
// The callees handler uses it to announce on concise pages that provenance was left out.
bool concise_drops_provenance(const std::vector<RefRow>& rows) {
  return std::any_of(rows.begin(), rows.end(), [](const RefRow& r) {
    return (!r.influence && r.resolved_by) || (r.influence && r.influence->class_name == "builtin_only");
  });
}

ShapeComplement shape_complement_disclosure(const RoutedProject& project, const std::vector<RefRow>& rows,
                                            std::int64_t symbol_id) {
  // A page that shows name matches needs no complement and skips the symbol lookup. An empty page
  // does go on to the lookup.
  if (std::any_of(rows.begin(), rows.end(), [](const RefRow& r) { return r.resolution == "name_fallback"; }))
    return {};
  auto row = symbol_row_in_call(*project.backend, project.root, symbol_id);
  if (!row.ok() || !row.value()) return {std::nullopt, std::string(texts::kShapeRowUnavailable)};
  const auto& symbol = *row.value();
  if (symbol.name_fallback_shape_excluded) return {symbol.name_fallback_shape_excluded, std::nullopt};
  // Neither a count nor the mark that it was not measured means the daemon does not know the
  // counter; the mark alone means that the counter was withheld.
  if (!symbol.name_fallback_unmeasured) return {std::nullopt, std::string(texts::kShapeDaemonPredates)};
  return {std::nullopt, std::string(texts::kShapeCounterWithheld)};
}

Result<ReferenceQuery, ToolError> prepare_reference_query(const IndexServer& server,
                                                          const std::optional<std::string>& project,
                                                          const ReferencePageArgs& args) {
  auto routed = route_project(server, project);
  if (!routed.ok()) return std::move(routed).error();
  ReferenceQuery q;
  q.project = std::move(routed).value();
  // The cursor is decoded against the snapshot token, so the token has to be read first. Without a
  // cursor there is nothing to compare, and settle_page_token fetches it after the query instead.
  if (args.cursor) {
    q.token = read_snapshot_token(*q.project.backend, q.project.name);
    q.token_settled = true;
  }
  auto page = reference_page_params(args.cursor, args.limit, q.token);
  if (auto* refused = std::get_if<ToolError>(&page)) return std::move(*refused);
  q.page = std::get<PageParams>(page);
  auto format = parse_response_format(args.response_format);
  if (auto* refused = std::get_if<ToolError>(&format)) return std::move(*refused);
  q.format = std::get<ResponseFormat>(format);
  if (args.resolution) {
    auto filter = parse_resolution_filter(*args.resolution);
    if (auto* refused = std::get_if<ToolError>(&filter)) return std::move(*refused);
    // The parser may accept a value and still return no filter, so an empty q.filter does not
    // prove that the argument was absent.
    q.filter = std::get<std::optional<ResolutionFilter>>(filter);
  }
  return q;
}

// Runs at most once per query: a token read for a cursor is kept, so the next cursor carries the
// token the incoming one was checked against.
void settle_page_token(const IndexServer& server, ReferenceQuery& q) {
  if (q.token_settled) return;
  q.token = page_snapshot_token(server, *q.project.backend, q.project.name);
  q.token_settled = true;
}

std::optional<daemon::ResolutionFilter> daemon_resolution_filter(std::optional<ResolutionFilter> filter) {
  if (!filter) return std::nullopt;
  return *filter == ResolutionFilter::resolved ? daemon::ResolutionFilter::Resolved
                                               : daemon::ResolutionFilter::NameFallback;
}

Result<daemon::SymbolRow, ToolError> confirm_symbol(const RoutedProject& project, std::int64_t id) {
  auto row = symbol_row_in_call(*project.backend, project.root, id);
  if (!row.ok()) return map_daemon_call_error(row.error());
  if (!row.value()) return symbol_not_found_error(id);
  return std::move(*row.value());
}

// Chooses the more useful of two errors. Only a definite "symbol_not_found" replaces the original
// failure; if the lookup itself fails for another reason, that second error is dropped and the
// first is reported.
ToolError reference_page_error(const RoutedProject& project, std::int64_t id, const Error& failed) {
  auto row = confirm_symbol(project, id);
  if (!row.ok() && row.error().error == "symbol_not_found") return std::move(row).error();
  return map_daemon_call_error(failed);
}

// Page counts and symbol-wide numbers share this block, so counts_scope is set to tell which
// denominator the page counts have.
CallGraphConfidence reference_page_confidence(ReferenceTool tool, const PageCounts& counts,
                                              const ShapeComplement& shape, std::uint64_t unresolved_calls) {
  CallGraphConfidence c;
  c.counts_scope = std::string(texts::kCountsScope);
  c.page_rows = counts.page_rows;
  c.page_resolved = counts.page_resolved;
  c.authoritative_for_refactor = false;
  c.verification = std::string(texts::kReferenceVerification);
  // Callees get no name matches, so this branch returns before the name-fallback and shape fields,
  // which stay at their defaults.
  if (tool == ReferenceTool::find_callees) {
    c.graph_semantics = std::string(texts::kCalleesGraphSemantics);
    c.symbol_unresolved_calls = unresolved_calls;
    return c;
  }
  c.graph_semantics = std::string(texts::kReferencesGraphSemantics);
  c.page_name_fallback = counts.page_name_fallback;
  c.symbol_shape_excluded_refs = shape.count;
  // The explanation comes only with a count above zero; a measured 0 is still reported, but
  // without the text.
  if (shape.count && *shape.count > 0) c.symbol_shape_excluded_semantics = std::string(texts::kShapeExcludedSemantics);
  c.symbol_shape_excluded_unavailable = shape.unavailable;
  return c;
}
}  // namespace vossik::mcp_server
