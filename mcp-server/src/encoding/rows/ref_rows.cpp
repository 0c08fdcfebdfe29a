/*
 * Turns the daemon's `RefRow` records into a `results` member, in full or concise form. The
 * concise form takes two steps: `ref_rows_to_reply_rows` moves the kept fields into
 * `ConciseRefRow`, then `write_ref_results_concise` writes them. Both array writers start with a
 * key, so the caller must have an object open.
 */
#include "encoding/rows/ref_rows_internal.hpp"

namespace vossik::mcp_server {

ConciseRefRow ref_reply_row(RefRow row) {
  ConciseRefRow out;
  out.file = std::move(row.file);
  out.line = row.line;
  out.kind = std::move(row.kind);
  out.name = std::move(row.name);
  out.target_id = row.target_id;
  out.resolution = std::move(row.resolution);
  out.in_test = row.in_test;
  // Resolver and influence travel together: a row without influence loses its `resolved_by` even
  // when the daemon filled it in.
  if (row.influence && row.influence->class_name != "builtin_only") {
    out.resolved_by = std::move(row.resolved_by);
    out.influence = std::move(row.influence);
  }
  return out;
}

std::vector<ConciseRefRow> ref_rows_to_reply_rows(std::vector<RefRow> rows) {
  std::vector<ConciseRefRow> out;
  out.reserve(rows.size());
  for (RefRow& row : rows) out.push_back(ref_reply_row(std::move(row)));
  return out;
}

void serialize_ref_row(CompactWriter& w, const RefRow& r) { daemon::write_wire(w, r); }

void serialize_ref_row_concise(CompactWriter& w, const ConciseRefRow& r) {
  w.begin_object();
  w.member("file", r.file);
  w.member_uint("line", r.line);
  w.member("kind", r.kind);
  w.member("name", r.name);
  w.optional_int("target_id", r.target_id);
  w.member("resolution", r.resolution);
  w.optional_bool("in_test", r.in_test);
  w.optional_member("resolved_by", r.resolved_by);
  if (r.influence) {
    w.key("influence");
    daemon::write_wire(w, *r.influence);
  }
  w.end_object();
}

void write_ref_results(CompactWriter& w, const std::vector<RefRow>& rows) {
  w.key("results");
  w.begin_array();
  for (const RefRow& row : rows) serialize_ref_row(w, row);
  w.end_array();
}

void write_ref_results_concise(CompactWriter& w, const std::vector<ConciseRefRow>& rows) {
  // The member is written for an empty list too, as "results":[], so readers can rely on the key.
  w.key("results");
  w.begin_array();
  for (const ConciseRefRow& row : rows) serialize_ref_row_concise(w, row);
  w.end_array();
}

}  // namespace vossik::mcp_server
