/*
 * Writes one page of outline symbols or of import rows as JSON. Both outline forms share one
 * template for the page members and differ only in how rows are written. The import page goes into
 * an object the caller has already opened, so it returns no text of its own.
 */
#include "encoding/tool_replies/outline_import_pages_internal.hpp"

namespace vossik::mcp_server {

namespace {

// `write_rows` must write the `results` key as well as the array, since no key is written before
// it is called.
template <class Page, class WriteRows>
std::string write_outline_page(const Page& page, WriteRows write_rows) {
  std::string text;
  text.reserve(128);
  CompactWriter w(text);
  w.begin_object();
  write_rows(w, page.results);
  w.member_uint("total", page.total);
  w.nullable_member("next_cursor", page.next_cursor);
  if (page.degraded) write_degraded_output(w, &*page.degraded);
  w.end_object();
  return text;
}

}  // namespace

std::string serialize_outline_page(const OutlinePage& page) {
  return write_outline_page(page, [](CompactWriter& w, const std::vector<SymbolRow>& rows) {
    write_outline_results(w, rows);
  });
}

std::string serialize_outline_page_concise(const ConciseOutlinePage& page) {
  return write_outline_page(page, [](CompactWriter& w, const std::vector<ConciseSymbolRow>& rows) {
    w.key("results");
    w.begin_array();
    for (const ConciseSymbolRow& row : rows) {
      // The row writer is shared with replies that do name the project, so a row with one is
      // copied and cleared; the page itself is const. Other rows are written without a copy.
      if (!row.project) {
        write_concise_symbol_row(w, row);
        continue;
      }
      ConciseSymbolRow bare = row;
      bare.project.reset();
      write_concise_symbol_row(w, bare);
    }
    w.end_array();
  });
}

void write_import_rows(CompactWriter& w, std::string_view key, const ImportPageRecord* page) {
  w.key(key);
  // The key is already out, so a value has to follow it even without a page.
  if (!page) return w.null();
  w.begin_object();
  w.key("results");
  daemon::write_wire(w, page->results);
  w.member_uint("total", page->total);
  w.nullable_member("next_cursor", page->next_cursor);
  if (page->scope_ambiguity) {
    w.key("scope_ambiguity");
    w.begin_object();
    daemon::write_wire_members(w, page->scope_ambiguity->census);
    w.member("semantics", page->scope_ambiguity->semantics);
    w.end_object();
  }
  w.optional_member("scope_ambiguity_unavailable", page->scope_ambiguity_unavailable);
  w.end_object();
}

}  // namespace vossik::mcp_server
