// Wire form of the reference rows and of the rename and delete evidence.
#include "server/wire/field_writer_internal.hpp"
#include "server/wire/records_text_internal.hpp"
#include "server/wire/records_wire_internal.hpp"
#include "server/wire/text_writer_internal.hpp"

namespace vossik::daemon::wire {

namespace {

// The members of a reference row and of its influence, for the tree and for
// the text alike.
template <class Writer>
void influence_members(Writer& w, const RefInfluence& i) {
  w.put_text("class", i.class_name);
  if (i.component) w.put_text("component", *i.component);
}

void put_influence(ObjectWriter& w, const RefInfluence& i) { w.put("influence", to_wire(i)); }
void put_influence(TextObjectWriter& w, const RefInfluence& i) {
  TextObjectWriter nested(w.member("influence"));
  influence_members(nested, i);
  nested.finish();
}

template <class Writer>
void ref_row_members(Writer& w, const RefRow& r) {
  w.put_text("file", r.file)
      .put_u32("line", r.line)
      .put_u32("col", r.col)
      .put_u32("end_line", r.end_line)
      .put_u32("end_col", r.end_col)
      .put_text("kind", r.kind)
      .put_text("name", r.name)
      .put_opt_text("snippet", r.snippet)
      .put_opt_i64("target_id", r.target_id)
      .put_text("resolution", r.resolution);
  if (r.roles != 0) w.put_u32("roles", r.roles);
  if (r.name_asserted) w.put_bool("name_asserted", *r.name_asserted);
  if (r.in_test) w.put_bool("in_test", *r.in_test);
  if (r.qualifier) w.put_text("qualifier", *r.qualifier);
  if (r.resolved_by) w.put_text("resolved_by", *r.resolved_by);
  if (r.influence) put_influence(w, *r.influence);
}

void append_rows(std::string& out, const std::vector<RefRow>& rows) {
  append_list(out, rows, [](std::string& o, const RefRow& r) { append_wire(o, r); });
}

void append_opt_u64(std::string& out, const std::optional<std::uint64_t>& value) {
  if (value) append_u64(out, *value);
  else out += "null";
}

}  // namespace

Json to_wire(const RefInfluence& i) {
  ObjectWriter w(2);
  influence_members(w, i);
  return w.finish();
}

Json to_wire(const RefRow& r) {
  ObjectWriter w(16);
  ref_row_members(w, r);
  return w.finish();
}

void append_wire(std::string& out, const RefRow& r) {
  TextObjectWriter w(out);
  ref_row_members(w, r);
  w.finish();
}

Json to_wire(const RefCounts& c) {
  ObjectWriter w(6);
  w.put_u64("visible_total", c.visible_total);
  if (c.visible_resolved) w.put_u64("visible_resolved", *c.visible_resolved);
  w.put_u64("excluded_total", c.excluded_total);
  if (c.excluded_resolved) w.put_u64("excluded_resolved", *c.excluded_resolved);
  if (c.excluded_name_fallback) w.put_u64("excluded_name_fallback", *c.excluded_name_fallback);
  if (c.page_name_asserted) w.put_u64("page_name_asserted", *c.page_name_asserted);
  return w.finish();
}

Json to_wire(const RefsReply& r) {
  return ObjectWriter(3)
      .put("rows", to_wire(r.rows))
      .put("definition", r.definition ? to_wire(*r.definition) : Json(nullptr))
      .put("counts", to_wire(r.counts))
      .finish();
}

Json to_wire(const CallersReply& r) {
  return ObjectWriter(2).put("rows", to_wire(r.rows)).put("counts", to_wire(r.counts)).finish();
}

void append_refs_positional(std::string& out, const RefsReply& r, bool long_form) {
  out += '[';
  append_rows(out, r.rows);
  out += ',';
  if (r.definition) append_wire(out, *r.definition);
  else out += "null";
  out += ',';
  append_u64(out, r.counts.visible_total);
  if (long_form) {
    out += ',';
    append_u64(out, r.counts.excluded_total);
    out += ',';
    append_opt_u64(out, r.counts.visible_resolved);
  }
  out += ']';
}

void append_callers_positional(std::string& out, const CallersReply& r, bool long_form) {
  out += '[';
  append_rows(out, r.rows);
  out += ',';
  append_u64(out, r.counts.visible_total);
  if (long_form) {
    out += ',';
    append_u64(out, r.counts.excluded_total);
  }
  out += ']';
}

Json to_wire(const CalleesPage& p) {
  Json arr = Json::array();
  arr.push_back(to_wire(p.rows));
  arr.push_back(p.total);
  arr.push_back(p.unresolved);
  return arr;
}

Json to_wire(const UseHandle& h) {
  ObjectWriter w(5);
  w.put_text("path", h.path).put_u32("line", h.line).put_text("kind", h.kind).put_text("role", h.role);
  if (h.symbol) w.put_text("symbol", *h.symbol);
  return w.finish();
}

Json to_wire(const EvidenceChannel& c) {
  return ObjectWriter(2).put_text("channel", c.channel).put_text("status", c.status).finish();
}

Json to_wire(const UncoveredOccurrence& o) {
  return ObjectWriter(4)
      .put_text("path", o.path)
      .put_u32("line", o.line)
      .put_u64("occurrences", o.occurrences)
      .put_u64("explained", o.explained)
      .finish();
}

Json to_wire(const TextCandidateWindow& t) {
  ObjectWriter w(6);
  w.put_u64("candidate_limit", t.candidate_limit).put_u64("candidates_examined", t.candidates_examined);
  if (t.candidates_available) w.put_u64("candidates_available", *t.candidates_available);
  w.put_bool("defining_file_verified", t.defining_file_verified)
      .put_bool("saturated", t.saturated)
      .put_text("semantics", t.semantics);
  return w.finish();
}

Json to_wire(const MemberCensusBasis& b) {
  ObjectWriter w(8);
  w.put_opt_text("container", b.container)
      .put_opt_text("container_kind", b.container_kind)
      .put_u64("same_named_containers", b.same_named_containers)
      .put_u64("declared_in", b.declared_in)
      .put_text_list("unexpanded_supertypes", b.unexpanded_supertypes);
  if (b.unexpanded_supertypes_total) w.put_u64("unexpanded_supertypes_total", *b.unexpanded_supertypes_total);
  if (b.undeclared_containers_with_supertypes)
    w.put_u64("undeclared_containers_with_supertypes", *b.undeclared_containers_with_supertypes);
  if (b.semantics) w.put_text("semantics", *b.semantics);
  return w.finish();
}

Json to_wire(const SafeDeleteResp& r) {
  ObjectWriter w(22);
  w.put_i64("symbol_id", r.symbol_id)
      .put_text("name", r.name)
      .put_text("path", r.path)
      .put_text_list("reasons", r.reasons)
      .put_u64("resolved_refs", r.resolved_refs)
      .put_u64("resolved_production_refs", r.resolved_production_refs);
  if (!r.resolved_handles.empty()) w.put("resolved_handles", to_wire(r.resolved_handles));
  w.put_u64("same_name_unresolved", r.same_name_unresolved)
      .put_opt_u64("same_name_unresolved_production", r.same_name_unresolved_production)
      .put_text_list("text_occurrence_files", r.text_occurrence_files);
  if (!r.newly_orphaned.empty()) w.put("newly_orphaned", to_wire(r.newly_orphaned));
  w.put_bool("truncated", r.truncated)
      .put_bool("text_scan_reliable", r.text_scan_reliable)
      .put("text_candidate_window", r.text_candidate_window ? to_wire(*r.text_candidate_window) : Json(nullptr));
  if (r.text_window_unavailable) w.put_text("text_window_unavailable", *r.text_window_unavailable);
  if (r.production_split_unavailable) w.put_text("production_split_unavailable", *r.production_split_unavailable);
  w.put("member_census_basis", r.member_census_basis ? to_wire(*r.member_census_basis) : Json(nullptr));
  if (r.census_basis_unavailable) w.put_text("census_basis_unavailable", *r.census_basis_unavailable);
  w.put_opt_f64("name_resolution_rate_pct", r.name_resolution_rate_pct)
      .put_text("graph_semantics", r.graph_semantics)
      .put_bool("authoritative_for_refactor", r.authoritative_for_refactor)
      .put_text("verification", r.verification);
  return w.finish();
}

Json to_wire(const std::optional<SafeDeleteResp>& r) { return r ? to_wire(*r) : Json(nullptr); }

Json to_wire(const CheckRenameResp& r) {
  ObjectWriter w(24);
  w.put_i64("symbol_id", r.symbol_id)
      .put_text("old_name", r.old_name)
      .put_text("new_name", r.new_name)
      .put_text_list("reasons", r.reasons);
  if (!r.collisions.empty()) w.put("collisions", to_wire(r.collisions));
  w.put_u64("unresolved_refs_named_new", r.unresolved_refs_named_new)
      .put("edit_sites", to_wire(r.edit_sites))
      .put_u64("edit_sites_total", r.edit_sites_total)
      .put_opt_u64("same_name_unresolved", r.same_name_unresolved)
      .put_opt_u64("same_name_unresolved_production", r.same_name_unresolved_production)
      .put_text_list("text_occurrence_files", r.text_occurrence_files)
      .put_opt_bool("text_scan_reliable", r.text_scan_reliable)
      .put("text_candidate_window", r.text_candidate_window ? to_wire(*r.text_candidate_window) : Json(nullptr));
  if (r.text_window_unavailable) w.put_text("text_window_unavailable", *r.text_window_unavailable);
  if (r.miss_risk_unavailable) w.put_text("miss_risk_unavailable", *r.miss_risk_unavailable);
  if (r.uncovered_occurrences) w.put("uncovered_occurrences", to_wire(*r.uncovered_occurrences));
  if (r.roster_unavailable) w.put_text("roster_unavailable", *r.roster_unavailable);
  if (r.evidence_channels) w.put("evidence_channels", to_wire(*r.evidence_channels));
  w.put("member_census_basis", r.member_census_basis ? to_wire(*r.member_census_basis) : Json(nullptr));
  if (r.census_basis_unavailable) w.put_text("census_basis_unavailable", *r.census_basis_unavailable);
  w.put_bool("truncated", r.truncated)
      .put_text("graph_semantics", r.graph_semantics)
      .put_bool("authoritative_for_refactor", r.authoritative_for_refactor)
      .put_text("verification", r.verification);
  return w.finish();
}

Json to_wire(const std::optional<CheckRenameResp>& r) { return r ? to_wire(*r) : Json(nullptr); }

}  // namespace vossik::daemon::wire
