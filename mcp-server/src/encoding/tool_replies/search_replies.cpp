/*
 * Builds the search replies: small functions work out the disclosure blocks, matching writers put
 * them into JSON, and one envelope template serves all four reply forms. Each public reply
 * function passes that template a callback that writes its kind of row. The blocks are worked out
 * by the caller beforehand and carried in the envelope, so the template only decides which of them
 * appear and in what order.
 */
#include "encoding/tool_replies/search_replies_internal.hpp"

#include "support/reply_blocks_internal.hpp"

namespace vossik::mcp_server {

namespace {

void write_strings(CompactWriter& w, std::string_view key, const std::vector<std::string>& texts) {
  w.member_strings(key, texts);
}

// The origin is written exactly once if set, either right after `project` or after the hit's own
// members; `origin_first` moves it and changes nothing else.
void write_text_hit_row(CompactWriter& w, const TextHitRow& row, bool origin_first) {
  const daemon::TextHit& h = row.hit;
  w.begin_object();
  w.member("project", row.project);
  if (origin_first) w.optional_member("snippet_origin", row.snippet_origin);
  daemon::write_wire_members(w, h);
  if (!origin_first) w.optional_member("snippet_origin", row.snippet_origin);
  w.end_object();
}

// Calls `write_rows` once, between the opening and closing of the `results` array, so the callback
// must write complete elements and leave nothing open.
template <class WriteRows>
ToolReply write_envelope(const FanOutEnvelope& e, WriteRows&& write_rows) {
  std::string out;
  CompactWriter w(out);
  w.begin_object();
  if (e.projects_warming) write_strings(w, "projects_warming", *e.projects_warming);
  if (e.projects_excluded_from_fan_out)
    write_strings(w, "projects_excluded_from_fan_out", *e.projects_excluded_from_fan_out);
  w.key("results");
  w.begin_array();
  write_rows(w);
  w.end_array();
  w.member_uint("total", e.total);
  w.nullable_member("next_cursor", e.next_cursor);
  w.optional_member("hint", e.hint);
  w.optional_member("note", e.note);
  if (e.whole_word_window) {
    w.key("whole_word_window");
    write_whole_word_window(w, *e.whole_word_window);
  }
  if (e.text_scan) {
    w.key("text_scan");
    write_text_scan(w, *e.text_scan);
  }
  if (e.separator_scan) {
    w.key("separator_scan");
    write_separator_scan(w, *e.separator_scan);
  }
  // No key is written here, unlike for the blocks above: the called function gets the open object
  // and adds the member itself.
  if (e.empty_population) write_empty_population(w, &*e.empty_population);
  w.optional_member("snippet_origin_semantics", e.snippet_origin_semantics);
  w.end_object();
  // The writer fills `out` by reference, so the text may be moved away only after the closing
  // brace is written.
  return tool_text_reply(std::move(out));
}

}  // namespace

std::optional<std::string> snippet_origin_of(std::uint32_t line, const std::optional<std::uint32_t>& snippet_line) {
  if (!snippet_line) return std::string("unlocated");
  if (*snippet_line != line) return std::string("other_line");
  return std::nullopt;
}

TextHitRow concise_text_hit_row(TextHitRow row) {
  // The snippet is moved out, shortened and moved back. Any origin the row already had is
  // overwritten, so the marker describes the shortened snippet.
  SnippetHit shortened = mark_snippet_origin({std::move(row.hit.snippet), row.hit.line, row.hit.snippet_line, {}});
  row.hit.snippet = std::move(shortened.snippet);
  row.snippet_origin = std::move(shortened.snippet_origin);
  return row;
}

WholeWordWindow whole_word_window(std::uint64_t examined, std::uint64_t available, bool window_filled,
                                  bool has_text_scan) {
  WholeWordWindow block;
  block.candidates_examined = examined;
  block.candidates_available = available;
  // Either sign is enough. With 1000 examined of 1500 available the window is saturated even if
  // `window_filled` is false; with 40 of 40 it depends on the flag alone.
  block.saturated = window_filled || available > examined;
  // An unsaturated window is not enough for an exact total: 0 examined of 0 available with a text
  // scan gives `saturated` false and `total_exact` false.
  block.total_exact = !block.saturated && !has_text_scan;
  // Saturation is tested before short terms, so when both hold the reader gets the text about the
  // filled window.
  block.semantics = std::string(block.saturated ? kWindowFilledSemantics
                                : has_text_scan ? kWindowShortTermsSemantics
                                                : kWindowExactSemantics);
  return block;
}

TextScan text_scan_block(std::vector<std::string> short_terms, std::uint64_t index_total) {
  TextScan block;
  block.short_terms = std::move(short_terms);
  // The basis and its explanation hang on the same test and must change together: a total of 0
  // gives "not_searched", a total of 7 gives "floor".
  block.total_basis = index_total == 0 ? "not_searched" : "floor";
  block.semantics = std::string(index_total == 0 ? kTextScanNotSearchedSemantics : kTextScanFloorSemantics);
  return block;
}

// Builds a Json value instead of writing text as the other blocks do. `requested` and
// `not_widened` are left out when unset or empty, while a `widened` of 0 is still reported.
Json line_budget_to_json(const LineBudget& b) {
  Json out = Json::object();
  out["max_lines_per_file"] = b.max_lines_per_file;
  if (b.requested) out["requested"] = *b.requested;
  out["call_budget"] = b.call_budget;
  out["budget_scope"] = b.budget_scope;
  out["lines_source"] = b.lines_source;
  out["widened"] = b.widened;
  if (!b.not_widened.empty()) {
    Json list = Json::array();
    for (const auto& f : b.not_widened) {
      Json row = Json::object();
      row["path"] = f.path;
      row["reason"] = f.reason;
      list.push_back(std::move(row));
    }
    out["not_widened"] = std::move(list);
  }
  return out;
}

void write_file_matches(CompactWriter& w, const daemon::FileMatches& m) { daemon::write_wire(w, m); }

void write_whole_word_window(CompactWriter& w, const WholeWordWindow& b) {
  w.begin_object();
  w.member_uint("candidate_limit", b.candidate_limit);
  w.member_uint("candidates_examined", b.candidates_examined);
  w.member_uint("candidates_available", b.candidates_available);
  w.member("saturated", b.saturated);
  w.member("total_exact", b.total_exact);
  w.member("semantics", b.semantics);
  w.end_object();
}

void write_text_scan(CompactWriter& w, const TextScan& b) {
  w.begin_object();
  // A constant, not a field: the block is about terms too short for the index, so no state of it
  // could report true.
  w.member("reliable", false);
  w.member_strings("short_terms", b.short_terms);
  w.member_uint("minimum_term_chars", kMinimumTermChars);
  w.member("total_basis", b.total_basis);
  w.member("semantics", b.semantics);
  w.end_object();
}

void write_separator_scan(CompactWriter& w, const SeparatorScan& b) {
  w.begin_object();
  w.member("matched_as", kSeparatorMatchedAs);
  w.key("variants");
  w.begin_array();
  for (const auto& v : b.variants) {
    w.begin_object();
    w.member("query", v.query);
    // A variant without a total keeps its `query`, so an uncounted spelling is not mistaken for
    // one with zero matches.
    w.optional_uint("total", v.total);
    w.end_object();
  }
  w.end_array();
  w.end_object();
}

ToolReply search_text_reply_origin_first(const FanOutEnvelope& envelope, const std::vector<TextHitRow>& rows) {
  return write_envelope(envelope, [&](CompactWriter& w) {
    for (const auto& row : rows) write_text_hit_row(w, row, true);
  });
}

ToolReply search_text_reply_origin_last(const FanOutEnvelope& envelope, const std::vector<TextHitRow>& rows) {
  return write_envelope(envelope, [&](CompactWriter& w) {
    for (const auto& row : rows) write_text_hit_row(w, row, false);
  });
}

ToolReply search_symbols_fan_out_reply(const FanOutEnvelope& envelope, const std::vector<FanOutSymbolRow>& rows) {
  return write_envelope(envelope, [&](CompactWriter& w) {
    for (const auto& row : rows) write_fan_out_symbol_row(w, row);
  });
}

// Rows are passed on unchanged, so a `project` set on a concise row is kept, unlike in the concise
// outline page.
ToolReply search_symbols_fan_out_reply_concise(const FanOutEnvelope& envelope,
                                               const std::vector<ConciseSymbolRow>& rows) {
  return write_envelope(envelope, [&](CompactWriter& w) {
    for (const auto& row : rows) write_concise_symbol_row(w, row);
  });
}

}  // namespace vossik::mcp_server
