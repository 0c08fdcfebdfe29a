#include "encoding/tool_replies/refactor_replies_internal.hpp"

#include <limits>

#include "encoding/disclosures/trust_blocks_internal.hpp"
#include "encoding/reply/compact_writer_internal.hpp"
#include "encoding/rows/symbol_rows_internal.hpp"

namespace vossik::mcp_server {

namespace {

// A percentage that is always written: null when unknown (the writer makes
// NaN and infinities null as well).
void write_pct(CompactWriter& w, std::string_view key, const std::optional<double>& value) {
  w.member_number(key, value.value_or(std::numeric_limits<double>::quiet_NaN()));
}

void write_ids(CompactWriter& w, std::string_view key, const std::vector<std::int64_t>& ids) {
  w.key(key);
  w.begin_array();
  for (std::int64_t id : ids) w.integer(id);
  w.end_array();
}

void write_nullable_uint(CompactWriter& w, std::string_view key, const std::optional<std::uint64_t>& value) {
  if (value) w.member_uint(key, *value);
  else w.member_null(key);
}

void write_nullable_bool(CompactWriter& w, std::string_view key, const std::optional<bool>& value) {
  if (value) w.member(key, *value);
  else w.member_null(key);
}

std::string start_text() {
  std::string text;
  text.reserve(128);
  return text;
}

}  // namespace

std::string write_safe_delete_reply(const daemon::SafeDeleteResp& r) {
  std::string text = start_text();
  CompactWriter w(text);
  w.begin_object();
  w.member_int("symbol_id", r.symbol_id);
  w.member("name", r.name);
  w.member("path", r.path);
  w.member_strings("reasons", r.reasons);
  w.member_uint("resolved_refs", r.resolved_refs);
  w.member_uint("resolved_production_refs", r.resolved_production_refs);
  if (!r.resolved_handles.empty()) serialize_use_handle(w, "resolved_handles", r.resolved_handles);
  w.member_uint("same_name_unresolved", r.same_name_unresolved);
  write_nullable_uint(w, "same_name_unresolved_production", r.same_name_unresolved_production);
  w.member_strings("text_occurrence_files", r.text_occurrence_files);
  if (!r.newly_orphaned.empty()) serialize_use_handle(w, "newly_orphaned", r.newly_orphaned);
  w.member("truncated", r.truncated);
  w.member("text_scan_reliable", r.text_scan_reliable);
  write_text_candidate_window(w, r.text_candidate_window);
  w.optional_member("text_window_unavailable", r.text_window_unavailable);
  w.optional_member("production_split_unavailable", r.production_split_unavailable);
  write_member_census_basis(w, r.member_census_basis);
  w.optional_member("census_basis_unavailable", r.census_basis_unavailable);
  write_pct(w, "name_resolution_rate_pct", r.name_resolution_rate_pct);
  w.member("graph_semantics", r.graph_semantics);
  w.member("authoritative_for_refactor", r.authoritative_for_refactor);
  w.member("verification", r.verification);
  w.end_object();
  return text;
}

std::string write_check_rename_reply(const daemon::CheckRenameResp& r) {
  std::string text = start_text();
  CompactWriter w(text);
  w.begin_object();
  w.member_int("symbol_id", r.symbol_id);
  w.member("old_name", r.old_name);
  w.member("new_name", r.new_name);
  w.member_strings("reasons", r.reasons);
  if (!r.collisions.empty()) serialize_use_handle(w, "collisions", r.collisions);
  w.member_uint("unresolved_refs_named_new", r.unresolved_refs_named_new);
  serialize_use_handle(w, "edit_sites", r.edit_sites);
  w.member_uint("edit_sites_total", r.edit_sites_total);
  write_nullable_uint(w, "same_name_unresolved", r.same_name_unresolved);
  write_nullable_uint(w, "same_name_unresolved_production", r.same_name_unresolved_production);
  w.member_strings("text_occurrence_files", r.text_occurrence_files);
  write_nullable_bool(w, "text_scan_reliable", r.text_scan_reliable);
  write_text_candidate_window(w, r.text_candidate_window);
  w.optional_member("text_window_unavailable", r.text_window_unavailable);
  w.optional_member("miss_risk_unavailable", r.miss_risk_unavailable);
  if (r.uncovered_occurrences) {
    w.key("uncovered_occurrences");
    w.begin_array();
    for (const daemon::UncoveredOccurrence& o : *r.uncovered_occurrences) {
      w.begin_object();
      w.member("path", o.path);
      w.member_uint("line", o.line);
      w.member_uint("occurrences", o.occurrences);
      w.member_uint("explained", o.explained);
      w.end_object();
    }
    w.end_array();
  }
  w.optional_member("roster_unavailable", r.roster_unavailable);
  if (r.evidence_channels) {
    w.key("evidence_channels");
    w.begin_array();
    for (const daemon::EvidenceChannel& c : *r.evidence_channels) {
      w.begin_object();
      w.member("channel", c.channel);
      w.member("status", c.status);
      w.end_object();
    }
    w.end_array();
  }
  write_member_census_basis(w, r.member_census_basis);
  w.optional_member("census_basis_unavailable", r.census_basis_unavailable);
  w.member("truncated", r.truncated);
  w.member("graph_semantics", r.graph_semantics);
  w.member("authoritative_for_refactor", r.authoritative_for_refactor);
  w.member("verification", r.verification);
  w.end_object();
  return text;
}

std::string write_change_impact_reply(const daemon::ChangeImpactResp& r, const TestRoleCut& cut) {
  std::string text = start_text();
  CompactWriter w(text);
  w.begin_object();
  write_ids(w, "seeds", r.seeds);
  if (!r.missing_seeds.empty()) write_ids(w, "missing_seeds", r.missing_seeds);
  w.key("affected");
  w.begin_array();
  for (const daemon::ImpactSymbol& s : r.affected) {
    w.begin_object();
    w.member_int("id", s.id);
    w.member("name", s.name);
    w.member("kind", s.kind);
    w.member("path", s.path);
    w.member_uint("start_line", s.start_line);
    w.member("package", s.package);
    w.member_uint("depth", s.depth);
    w.member("role", s.role);
    w.member("exported", s.exported);
    w.end_object();
  }
  w.end_array();
  w.member_uint("total_affected", r.total_affected);
  // The count means nothing without the filter it was taken under.
  const bool filter_reported = !r.role_filter_applied.empty();
  if (filter_reported && r.affected_matching_filter) w.member_uint("affected_matching_filter", *r.affected_matching_filter);
  if (filter_reported) w.member("role_filter_applied", r.role_filter_applied);
  w.member_uint("production_count", r.production_count);
  w.member_uint("test_count", r.test_count);
  w.key("test_role_dependents");
  w.begin_array();
  for (const daemon::ImpactTest& t : r.test_role_dependents) {
    w.begin_object();
    w.member_int("id", t.id);
    w.member("name", t.name);
    w.member("path", t.path);
    w.member_uint("start_line", t.start_line);
    w.member("lang", t.lang);
    w.end_object();
  }
  w.end_array();
  w.member_strings("test_role_files", r.test_role_files);
  if (r.test_role_population) {
    const daemon::TestRolePopulation& p = *r.test_role_population;
    w.key("test_role_population");
    w.begin_object();
    w.key("packages");
    w.begin_array();
    for (const daemon::PackageTestRoleFiles& f : p.packages) {
      w.begin_object();
      w.member("package", f.package);
      w.member_uint("files", f.files);
      w.end_object();
    }
    w.end_array();
    w.member_uint("files", p.files);
    w.member_uint("files_reached", p.files_reached);
    w.member("semantics", p.semantics);
    w.end_object();
  }
  if (!r.no_test_role_dependents.empty()) write_ids(w, "no_test_role_dependents", r.no_test_role_dependents);
  if (!r.witness_paths.empty()) {
    w.key("witness_paths");
    w.begin_array();
    for (const auto& path : r.witness_paths) write_path_hops(w, path);
    w.end_array();
  }
  w.member("truncated", r.truncated);
  if (r.affected_truncated) w.member("affected_truncated", true);
  if (r.max_depth_applied != 0) {
    w.member_uint("max_depth_applied", r.max_depth_applied);
    write_nullable_bool(w, "depth_limited", r.depth_limited);
  }
  if (r.stale_edges != 0) w.member_uint("stale_edges", r.stale_edges);
  w.member_uint("consulted_files", r.consulted_files);
  w.member_uint("unresolved_refs_in_scope", r.unresolved_refs_in_scope);
  write_pct(w, "resolution_rate_pct", r.resolution_rate_pct);
  w.member("graph_semantics", r.graph_semantics);
  w.member_uint("test_role_dependents_total", cut.total);
  w.member_uint("test_role_dependents_cap", cut.cap);
  w.member("test_role_dependents_truncated", cut.truncated);
  if (cut.omitted != 0) w.member_uint("test_role_dependents_omitted", cut.omitted);
  w.end_object();
  return text;
}

std::string write_explain_dependency_reply(const daemon::ExplainDependencyResp& r) {
  std::string text = start_text();
  CompactWriter w(text);
  w.begin_object();
  w.member("found", r.found);
  w.member("direction", r.direction);
  w.key("hops");
  write_path_hops(w, r.hops);
  write_pct(w, "from_file_resolution_pct", r.from_file_resolution_pct);
  write_pct(w, "to_file_resolution_pct", r.to_file_resolution_pct);
  if (r.stale_edges != 0) w.member_uint("stale_edges", r.stale_edges);
  w.member("graph_semantics", r.graph_semantics);
  w.end_object();
  return text;
}

std::string write_resolution_gaps_reply(const daemon::ResolutionGapsResp& r) {
  std::string text = start_text();
  CompactWriter w(text);
  w.begin_object();
  w.key("summary");
  w.begin_array();
  for (const daemon::GapSummaryRow& s : r.summary) {
    w.begin_object();
    w.member("lang", s.lang);
    w.member("ref_kind", s.ref_kind);
    w.member("qualifier_captured", s.qualifier_captured);
    w.member_uint("total", s.total);
    w.member_uint("resolved", s.resolved);
    write_pct(w, "resolved_pct", s.resolved_pct);
    w.end_object();
  }
  w.end_array();
  if (!r.qualifier_semantics.empty()) w.member("qualifier_semantics", r.qualifier_semantics);
  serialize_kind_resolution(w, "by_kind", r.by_kind);
  w.key("top_unresolved");
  w.begin_array();
  for (const daemon::GapName& g : r.top_unresolved) {
    w.begin_object();
    w.member("name", g.name);
    w.member("lang", g.lang);
    w.member("ref_kind", g.ref_kind);
    w.member("reason", g.reason);
    w.member_uint("count", g.count);
    w.member("example_path", g.example_path);
    w.member_uint("example_line", g.example_line);
    w.end_object();
  }
  w.end_array();
  w.member_uint("qualified_unresolved_refs", r.qualified_unresolved_refs);
  w.optional_uint("unresolved_import_refs", r.unresolved_import_refs);
  w.member_uint("receiver_unbound_refs", r.receiver_unbound_refs);
  w.member_uint("missing_receiver_refs", r.missing_receiver_refs);
  w.member_uint("ambiguous_refs", r.ambiguous_refs);
  w.member_uint("no_candidate_refs", r.no_candidate_refs);
  w.member_uint("unreachable_unique_refs", r.unreachable_unique_refs);
  w.member_uint("single_candidate_method_calls", r.single_candidate_method_calls);
  if (r.resolver_degradation) {
    const daemon::ResolverDegradation& d = *r.resolver_degradation;
    w.key("resolver_degradation");
    w.begin_object();
    w.member("tier3_import_boost_skipped", d.tier3_import_boost_skipped);
    w.optional_uint("work_budget", d.work_budget);
    if (d.stages_skipped) {
      w.key("stages_skipped");
      w.begin_array();
      for (const daemon::SkippedStage& s : *d.stages_skipped) {
        w.begin_object();
        w.member("stage", s.stage);
        w.member_uint("work_estimate", s.work_estimate);
        w.member_uint("budget", s.budget);
        w.member("env", s.env);
        w.end_object();
      }
      w.end_array();
    }
    w.member("semantics", d.semantics);
    w.end_object();
  }
  if (r.scope) {
    const daemon::GapScope& s = *r.scope;
    w.key("scope");
    w.begin_object();
    w.optional_member("lang", s.lang);
    w.optional_member("path_glob", s.path_glob);
    w.member("exclude_tests", s.exclude_tests);
    w.member_uint("test_refs_excluded", s.test_refs_excluded);
    w.member_uint("test_refs_excluded_unresolved", s.test_refs_excluded_unresolved);
    w.member("semantics", s.semantics);
    w.end_object();
  }
  if (r.dynamic_influence) {
    const daemon::DynamicInfluence& d = *r.dynamic_influence;
    w.key("dynamic_influence");
    w.begin_object();
    w.member_uint("builtin_only", d.builtin_only);
    w.member_uint("dynamic_endpoint", d.dynamic_endpoint);
    w.member_uint("dynamic_influenced", d.dynamic_influenced);
    w.member_uint("not_reported", d.not_reported);
    if (!d.components.empty()) w.member_strings("components", d.components);
    if (!d.semantics.empty()) w.member("semantics", d.semantics);
    w.end_object();
  }
  w.optional_uint("name_asserted_refs", r.name_asserted_refs);
  w.end_object();
  return text;
}

}  // namespace vossik::mcp_server
