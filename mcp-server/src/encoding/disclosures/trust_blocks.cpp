/*
 * Streams three blocks through a CompactWriter, each as one keyed member of an object the caller
 * has already opened. The records arrive fully worked out: the functions fix names and order but
 * derive no counts and compare none. Two of them take a pointer and write null when there is no
 * record.
 */
#include "encoding/disclosures/trust_blocks_internal.hpp"

namespace vossik::mcp_server {

// Takes a reference, so this block has no null form; the caller must have a filled record.
void write_call_graph_confidence(CompactWriter& w, const CallGraphConfidence& b) {
  w.key("confidence");
  w.begin_object();
  w.member("graph_semantics", b.graph_semantics);
  w.member("counts_scope", b.counts_scope);
  w.member_uint("page_rows", b.page_rows);
  w.member_uint("page_resolved", b.page_resolved);
  // The optional counts are handed over as optionals, not unwrapped to 0, so that a count nobody
  // measured is not reported as a measured zero.
  w.optional_uint("page_name_fallback", b.page_name_fallback);
  w.optional_uint("symbol_unresolved_calls", b.symbol_unresolved_calls);
  w.optional_uint("symbol_shape_excluded_refs", b.symbol_shape_excluded_refs);
  w.optional_member("symbol_shape_excluded_semantics", b.symbol_shape_excluded_semantics);
  w.optional_member("symbol_shape_excluded_unavailable", b.symbol_shape_excluded_unavailable);
  w.member("authoritative_for_refactor", b.authoritative_for_refactor);
  w.member("verification", b.verification);
  w.end_object();
}

void write_excluded_test_refs(CompactWriter& w, const ExcludedTestRefs* b) {
  w.key("excluded_test_refs");
  // The key has been written by now, so null must follow as its value before returning.
  if (b == nullptr) return w.null();
  w.begin_object();
  w.member_uint("total", b->total);
  w.optional_uint("resolved", b->resolved);
  w.optional_uint("name_fallback", b->name_fallback);
  w.optional_member("breakdown", b->breakdown);
  w.end_object();
}

void write_member_census(CompactWriter& w, const MemberCensus* c) {
  w.key("target_is_type");
  if (c == nullptr) return w.null();
  w.begin_object();
  w.member("kind", c->kind);
  w.member_uint("declarations_counted", c->declarations_counted);
  w.member_uint("member_count", c->member_count);
  // This total has its own field and is not taken from the length of the list below, so a list
  // holding only some of the members can stand beside the full figure.
  w.member_uint("members_with_callers_total", c->members_with_callers_total);
  w.key("members_with_callers");
  w.begin_array();
  // Rows keep the order of the vector; any sorting or cutting has to be done before the call.
  for (const MemberCallers& m : c->members_with_callers) {
    w.begin_object();
    w.nullable_int("id", m.id);
    w.member("name", m.name);
    w.member("kind", m.kind);
    w.member("path", m.path);
    w.member_uint("start_line", m.start_line);
    w.member_uint("direct_callers", m.direct_callers);
    w.end_object();
  }
  w.end_array();
  w.member("members_complete", c->members_complete);
  w.optional_member("members_unmeasured", c->members_unmeasured);
  w.member("semantics", c->semantics);
  w.end_object();
}

}  // namespace vossik::mcp_server
