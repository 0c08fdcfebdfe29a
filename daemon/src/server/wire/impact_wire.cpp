// Wire form of the impact, dependency-path, identity and resolution-gap records.
#include "server/wire/field_writer_internal.hpp"
#include "server/wire/records_wire_internal.hpp"

namespace vossik::daemon::wire {

// All nine members are written for every row, so a reader may index them without testing for
// presence.
Json to_wire(const ImpactSymbol& s) {
  return ObjectWriter(9)
      .put_i64("id", s.id)
      .put_text("name", s.name)
      .put_text("kind", s.kind)
      .put_text("path", s.path)
      .put_u32("start_line", s.start_line)
      .put_text("package", s.package)
      .put_u32("depth", s.depth)
      .put_text("role", s.role)
      .put_bool("exported", s.exported)
      .finish();
}

Json to_wire(const ImpactTest& t) {
  return ObjectWriter(5)
      .put_i64("id", t.id)
      .put_text("name", t.name)
      .put_text("path", t.path)
      .put_u32("start_line", t.start_line)
      .put_text("lang", t.lang)
      .finish();
}

Json to_wire(const PackageTestRoleFiles& p) {
  return ObjectWriter(2).put_text("package", p.package).put_u64("files", p.files).finish();
}

// The files total is copied from the record, not added up from the package rows.
Json to_wire(const TestRolePopulation& p) {
  return ObjectWriter(4)
      .put("packages", to_wire(p.packages))
      .put_u64("files", p.files)
      .put_u64("files_reached", p.files_reached)
      .put_text("semantics", p.semantics)
      .finish();
}

// A hop without a weight has five members and one with a weight has six. The test is for presence,
// so a stored weight of 0 is still written.
Json to_wire(const PathHop& h) {
  ObjectWriter w(6);
  w.put_i64("id", h.id).put_text("name", h.name).put_text("kind", h.kind).put_text("path", h.path).put_u32(
      "start_line", h.start_line);
  if (h.weight) w.put_u32("weight", *h.weight);
  return w.finish();
}

// Three rules for absence meet in this reply: some members are left out when empty, zero or false,
// some are left out when they hold no value, and resolution_rate_pct is kept as null. Moving a
// member from one rule to another changes what clients see. The 22 is the member count when
// nothing is left out.
Json to_wire(const ChangeImpactResp& r) {
  ObjectWriter w(22);
  w.put_i64_list("seeds", r.seeds);
  // An empty missing_seeds is left out, whereas seeds is written even when empty.
  if (!r.missing_seeds.empty()) w.put_i64_list("missing_seeds", r.missing_seeds);
  // The total comes from the record and not from the length of the list, so a shortened list can
  // stand beside a larger total.
  w.put("affected", to_wire(r.affected)).put_u64("total_affected", r.total_affected);
  // The matching count belongs to the filter: written only beside it.
  if (!r.role_filter_applied.empty() && r.affected_matching_filter)
    w.put_u64("affected_matching_filter", *r.affected_matching_filter);
  // The filter is named even when the record holds no matching count, so its presence does not
  // promise the count.
  if (!r.role_filter_applied.empty()) w.put_text("role_filter_applied", r.role_filter_applied);
  w.put_u64("production_count", r.production_count)
      .put_u64("test_count", r.test_count)
      .put("test_role_dependents", to_wire(r.test_role_dependents))
      .put_text_list("test_role_files", r.test_role_files);
  if (r.test_role_population) w.put("test_role_population", to_wire(*r.test_role_population));
  if (!r.no_test_role_dependents.empty()) w.put_i64_list("no_test_role_dependents", r.no_test_role_dependents);
  if (!r.witness_paths.empty()) {
    // One array per path, each holding its hops in order: paths of three and two hops give
    // [[h,h,h],[h,h]].
    w.put("witness_paths", list_of(r.witness_paths, [](const std::vector<PathHop>& hops) { return to_wire(hops); }));
  }
  w.put_bool("truncated", r.truncated);
  // Written only when true, unlike truncated just above; a reader has to take absence as false.
  if (r.affected_truncated) w.put_bool("affected_truncated", true);
  // A depth of 0 stands for no depth to report and drops both members. With a depth of 3 and no
  // depth_limited value the reply holds 3 and null, so depth_limited has four readings: missing,
  // null, true and false.
  if (r.max_depth_applied != 0) {
    w.put_u32("max_depth_applied", r.max_depth_applied).put_opt_bool("depth_limited", r.depth_limited);
  }
  // Zero is left out here, so absence and zero read the same.
  if (r.stale_edges != 0) w.put_u64("stale_edges", r.stale_edges);
  w.put_u64("consulted_files", r.consulted_files)
      .put_u64("unresolved_refs_in_scope", r.unresolved_refs_in_scope)
      .put_opt_f64("resolution_rate_pct", r.resolution_rate_pct)
      .put_text("graph_semantics", r.graph_semantics);
  return w.finish();
}

// The hops member is written whatever found says, so a reader decides on found and not on the
// presence of hops.
Json to_wire(const ExplainDependencyResp& r) {
  ObjectWriter w(8);
  w.put_bool("found", r.found).put_text("direction", r.direction).put("hops", to_wire(r.hops));
  if (!r.missing.empty()) w.put_i64_list("missing", r.missing);
  // Both percentages keep their keys and turn null when there is no figure, so an unknown rate
  // cannot be read as 0.
  w.put_opt_f64("from_file_resolution_pct", r.from_file_resolution_pct)
      .put_opt_f64("to_file_resolution_pct", r.to_file_resolution_pct);
  if (r.stale_edges != 0) w.put_u64("stale_edges", r.stale_edges);
  w.put_text("graph_semantics", r.graph_semantics);
  return w.finish();
}

Json to_wire(const HandleCandidate& c) {
  ObjectWriter w(6);
  w.put_i64("symbol_id", c.symbol_id)
      .put_text("name", c.name)
      .put_text("kind", c.kind)
      .put_text("path", c.path)
      .put_u32("start_line", c.start_line);
  if (c.signature) w.put_text("signature", *c.signature);
  return w.finish();
}

// Only status is certain to be there. The other members follow their own fields and are not
// checked against the status, so whoever fills the record keeps them consistent.
Json to_wire(const HandleResolution& r) {
  ObjectWriter w(4);
  w.put_text("status", r.status);
  if (r.symbol_id) w.put_i64("symbol_id", *r.symbol_id);
  if (r.evidence) w.put_text("evidence", *r.evidence);
  if (!r.candidates.empty()) w.put("candidates", to_wire(r.candidates));
  return w.finish();
}

// The percentage is passed through, not worked out from total and resolved; without one the member
// is null.
Json to_wire(const GapSummaryRow& r) {
  return ObjectWriter(6)
      .put_text("lang", r.lang)
      .put_text("ref_kind", r.ref_kind)
      .put_bool("qualifier_captured", r.qualifier_captured)
      .put_u64("total", r.total)
      .put_u64("resolved", r.resolved)
      .put_opt_f64("resolved_pct", r.resolved_pct)
      .finish();
}

Json to_wire(const GapName& n) {
  return ObjectWriter(7)
      .put_text("name", n.name)
      .put_text("lang", n.lang)
      .put_text("ref_kind", n.ref_kind)
      .put_text("reason", n.reason)
      .put_u64("count", n.count)
      .put_text("example_path", n.example_path)
      .put_u32("example_line", n.example_line)
      .finish();
}

// The two filters appear only when set, while the exclusion flag and its counts are written even
// when false or 0.
Json to_wire(const GapScope& s) {
  ObjectWriter w(6);
  if (s.lang) w.put_text("lang", *s.lang);
  if (s.path_glob) w.put_text("path_glob", *s.path_glob);
  w.put_bool("exclude_tests", s.exclude_tests)
      .put_u64("test_refs_excluded", s.test_refs_excluded)
      .put_u64("test_refs_excluded_unresolved", s.test_refs_excluded_unresolved)
      .put_text("semantics", s.semantics);
  return w.finish();
}

Json to_wire(const DynamicInfluence& d) {
  ObjectWriter w(6);
  w.put_u64("builtin_only", d.builtin_only)
      .put_u64("dynamic_endpoint", d.dynamic_endpoint)
      .put_u64("dynamic_influenced", d.dynamic_influenced)
      .put_u64("not_reported", d.not_reported);
  if (!d.components.empty()) w.put_text_list("components", d.components);
  // An empty text counts as absent here, so no "" reaches the client.
  if (!d.semantics.empty()) w.put_text("semantics", d.semantics);
  return w.finish();
}

// Takes up to 16 members; the core counts are written even at zero, and the optional sections only
// when the record holds them.
Json to_wire(const ResolutionGapsResp& r) {
  ObjectWriter w(16);
  w.put("summary", to_wire(r.summary));
  if (!r.qualifier_semantics.empty()) w.put_text("qualifier_semantics", r.qualifier_semantics);
  w.put("by_kind", to_wire(r.by_kind))
      .put("top_unresolved", to_wire(r.top_unresolved))
      .put_u64("qualified_unresolved_refs", r.qualified_unresolved_refs);
  // Tested for presence and not for value: a measured count of 0 is written as 0, and a missing
  // member means there was no count.
  if (r.unresolved_import_refs) w.put_u64("unresolved_import_refs", *r.unresolved_import_refs);
  w.put_u64("receiver_unbound_refs", r.receiver_unbound_refs)
      .put_u64("missing_receiver_refs", r.missing_receiver_refs)
      .put_u64("ambiguous_refs", r.ambiguous_refs)
      .put_u64("no_candidate_refs", r.no_candidate_refs)
      .put_u64("unreachable_unique_refs", r.unreachable_unique_refs)
      .put_u64("single_candidate_method_calls", r.single_candidate_method_calls);
  if (r.resolver_degradation) w.put("resolver_degradation", to_wire(*r.resolver_degradation));
  if (r.scope) w.put("scope", to_wire(*r.scope));
  if (r.dynamic_influence) w.put("dynamic_influence", to_wire(*r.dynamic_influence));
  if (r.name_asserted_refs) w.put_u64("name_asserted_refs", *r.name_asserted_refs);
  return w.finish();
}

}  // namespace vossik::daemon::wire
