/*
 * Turns a filled ReferencePage into the JSON text of a reply. The rows and the total come first,
 * then a block whose members and order depend on the tool, and last the confidence block and any
 * pending resolution. All helpers append to one writer over the same string, so the order of calls
 * is the order of the members in the reply. Concise pages give up their rows and definition to a
 * conversion, which is why the page is taken by value.
 */
#include "tools/references/reference_page_writer_internal.hpp"

#include "encoding/disclosures/freshness_blocks_internal.hpp"
#include "tools/navigation/navigation_texts_internal.hpp"

namespace vossik::mcp_server {

namespace {

// The concise branch moves the rows out, so nothing after this call may read page.rows.
void write_rows(CompactWriter& w, ReferencePage& page) {
  if (page.format == ResponseFormat::concise) write_ref_results_concise(w, ref_rows_to_reply_rows(std::move(page.rows)));
  else write_ref_results(w, page.rows);
}

void write_provenance(CompactWriter& w, const ReferencePage& page) {
  w.optional_member("resolved_by_unavailable", page.provenance.resolved_by_unavailable);
  w.optional_member("influence_unavailable", page.provenance.influence_unavailable);
  w.optional_member("test_role_unavailable", page.provenance.test_role_unavailable);
  if (page.format == ResponseFormat::concise && page.provenance_omitted)
    w.member("provenance_omitted", texts::kProvenanceOmitted);
}

// The last page carries an explicit null, so the member is present on every page.
void write_next_cursor(CompactWriter& w, const ReferencePage& page) {
  if (page.next_cursor) w.member("next_cursor", *page.next_cursor);
  else w.member_null("next_cursor");
}

}  // namespace

std::string write_reference_page(ReferencePage page) {
  std::string text;
  // Sized from the row count while the rows are still there: 50 rows reserve 16256 bytes. It is
  // only an estimate, and the string grows if it falls short.
  text.reserve(256 + page.rows.size() * 320);
  CompactWriter w(text);
  w.begin_object();
  write_rows(w, page);
  w.member_uint("total", page.total);
  switch (page.tool) {
    case ReferenceTool::find_references:
    case ReferenceTool::find_callers:
      if (page.tool == ReferenceTool::find_callers && page.census) write_member_census(w, &*page.census);
      w.optional_uint("total_resolved", page.total_resolved);
      w.optional_member("total_resolved_unavailable", page.total_resolved_unavailable);
      write_provenance(w, page);
      if (page.tool == ReferenceTool::find_references) w.optional_member("zero_unmeasured", page.zero_unmeasured);
      write_next_cursor(w, page);
      if (page.tool == ReferenceTool::find_references && page.definition) {
        w.key("definition");
        if (page.format == ResponseFormat::concise) serialize_ref_row_concise(w, ref_reply_row(std::move(*page.definition)));
        else serialize_ref_row(w, *page.definition);
      }
      if (page.excluded_test_refs) write_excluded_test_refs(w, &*page.excluded_test_refs);
      w.optional_uint("excluded_by_resolution", page.excluded_by_resolution);
      break;
    case ReferenceTool::find_callees:
      write_next_cursor(w, page);
      w.optional_uint("unresolved_count", page.unresolved_count);
      write_provenance(w, page);
      break;
  }
  write_call_graph_confidence(w, page.confidence);
  // The pending state is nested under the project's name, giving `index_freshness`, then the
  // project, then `resolution_pending`.
  if (page.pending) {
    Json entry = Json::object();
    entry["resolution_pending"] = resolution_pending_to_json(*page.pending);
    Json block = Json::object();
    block[page.project] = std::move(entry);
    w.member_json("index_freshness", block);
  }
  w.end_object();
  return text;
}

}  // namespace vossik::mcp_server
