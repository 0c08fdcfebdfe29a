// Wire form of the symbol, file, import and text records.
#include "server/wire/field_writer_internal.hpp"
#include "server/wire/records_text_internal.hpp"
#include "server/wire/records_wire_internal.hpp"
#include "server/wire/text_writer_internal.hpp"

namespace vossik::daemon::wire {

namespace {

// The shape shared by the paged lists: a two-element array of rows and total. The total is the
// caller's figure and not the row count, so 50 rows out of 1200 give [[50 rows],1200].
template <class Row>
Json page(const std::vector<Row>& rows, std::uint64_t total) {
  Json arr = Json::array();
  arr.push_back(to_wire(rows));
  arr.push_back(total);
  return arr;
}

// The members of a symbol row, for the tree and for the text alike.
template <class Writer>
void symbol_row_members(Writer& w, const SymbolRow& r) {
  // One body serves both writers, which keeps the tree and the direct text from drifting apart;
  // each Writer must therefore offer every put method used here. Optional members in this chain
  // are written as null when absent.
  w.put_opt_i64("id", r.id)
      .put_text("name", r.name)
      .put_text("kind", r.kind)
      .put_text("lang", r.lang)
      .put_text("path", r.path)
      .put_u32("start_line", r.start_line)
      .put_u32("start_col", r.start_col)
      .put_u32("end_line", r.end_line)
      .put_u32("end_col", r.end_col)
      .put_opt_text("signature", r.signature)
      .put_opt_text("doc", r.doc)
      .put_opt_i64("parent_id", r.parent_id)
      .put_opt_text("container_name", r.container_name)
      .put_opt_text("qualified_name", r.qualified_name);
  // Left out when absent, unlike the null members around it. Turning this into put_opt_text would
  // add a key to every row without a visibility.
  if (r.visibility) w.put_text("visibility", *r.visibility);
  w.put_opt_text("module", r.module).put_opt_i64("ref_count", r.ref_count);
  // The three fallback members are tested on their own, so a count of 0 is sent and a missing
  // count can come with the text that says why.
  if (r.name_fallback_count) w.put_u64("name_fallback_count", *r.name_fallback_count);
  if (r.name_fallback_unmeasured) w.put_text("name_fallback_unmeasured", *r.name_fallback_unmeasured);
  if (r.name_fallback_shape_excluded) w.put_u64("name_fallback_shape_excluded", *r.name_fallback_shape_excluded);
  if (r.stable_handle) w.put_text("stable_handle", *r.stable_handle);
}

}  // namespace

Json to_wire(const SymbolRow& r) {
  ObjectWriter w(21);
  symbol_row_members(w, r);
  return w.finish();
}

// Appends to out and leaves what is already there, so rows can be written one after another into
// the same buffer.
void append_wire(std::string& out, const SymbolRow& r) {
  TextObjectWriter w(out);
  symbol_row_members(w, r);
  w.finish();
}

void append_wire(std::string& out, const std::optional<SymbolRow>& row) {
  // The dereference selects the overload for a plain row; passing row itself would call this
  // function again without end.
  if (row) append_wire(out, *row);
  else out += "null";
}

// The brackets and the comma are written by hand and must keep spelling the shape that page()
// builds, since the same page can also go out as a tree.
void append_wire(std::string& out, const SymbolPage& p) {
  out += '[';
  append_list(out, p.rows, [](std::string& o, const SymbolRow& r) { append_wire(o, r); });
  out += ',';
  append_u64(out, p.total);
  out += ']';
}

Json to_wire(const std::optional<SymbolRow>& row) { return row ? to_wire(*row) : Json(nullptr); }

Json to_wire(const SymbolPage& p) { return page(p.rows, p.total); }

// A score that is not finite is written as null, so a reader cannot assume a number.
Json to_wire(const RankedSymbol& r) {
  return ObjectWriter(8)
      .put_i64("id", r.id)
      .put_text("name", r.name)
      .put_text("kind", r.kind)
      .put_text("path", r.path)
      .put_u32("start_line", r.start_line)
      .put_opt_text("signature", r.signature)
      .put_opt_text("qualified_name", r.qualified_name)
      .put_f64("score", r.score)
      .finish();
}

Json to_wire(const FileRow& r) {
  return ObjectWriter(4).put_i64("id", r.id).put_text("path", r.path).put_text("lang", r.lang).put_i64("size", r.size).finish();
}

Json to_wire(const FileListRow& r) {
  return ObjectWriter(4)
      .put_text("path", r.path)
      .put_text("lang", r.lang)
      .put_text("kind", r.kind)
      .put_i64("symbols", r.symbols)
      .finish();
}

Json to_wire(const FileListPage& p) { return page(p.rows, p.total); }

Json to_wire(const ImportRow& r) {
  return ObjectWriter(4)
      .put_text("file", r.file)
      .put_text("module", r.module)
      .put_opt_text("alias", r.alias)
      .put_u32("line", r.line)
      .finish();
}

Json to_wire(const ImportPage& p) { return page(p.rows, p.total); }

// The two states share matched_by but differ in the rest, so a reader has to look at state before
// it reads names or cap.
Json to_wire(const TokenTier& tier) {
  if (const auto* served = std::get_if<TokenTierServed>(&tier)) {
    return ObjectWriter(3).put_state_tag("served").put_text("matched_by", served->matched_by).put_u64("names", served->names).finish();
  }
  // std::get throws if the variant holds neither of the two states, so a further alternative needs
  // its own branch before this line.
  const auto& refused = std::get<TokenTierRefused>(tier);
  return ObjectWriter(5)
      .put_state_tag("refused")
      .put_text("matched_by", refused.matched_by)
      .put_text("bound", refused.bound)
      .put_u64("matched", refused.matched)
      .put_u64("cap", refused.cap)
      .finish();
}

Json to_wire(const SymbolSearch& s) {
  ObjectWriter w(3);
  w.put("rows", to_wire(s.rows)).put_u64("total", s.total);
  // Without a tier the member is missing, not null.
  if (s.tier) w.put("tier", to_wire(*s.tier));
  return w.finish();
}

Json to_wire(const ScopeAmbiguity& a) {
  return ObjectWriter(4)
      .put_u64("dropped_importers", a.dropped_importers)
      .put_text_list("ambiguous_keys", a.ambiguous_keys)
      .put_text_list("declaring_package_roots", a.declaring_package_roots)
      .put_u64("declaring_files", a.declaring_files)
      .finish();
}

Json to_wire(const ImportersReply& r) {
  ObjectWriter w(4);
  w.put("rows", to_wire(r.rows)).put_u64("total", r.total);
  if (r.scope_ambiguity) w.put("scope_ambiguity", to_wire(*r.scope_ambiguity));
  // Only true is ever written; absence means false.
  if (r.scope_unmeasured) w.put_bool("scope_unmeasured", true);
  return w.finish();
}

Json to_wire(const SymbolNames& n) {
  Json names = Json::array();
  // Each entry is positional, for example ["run","function",42], which spares repeating three keys
  // per symbol. Clients read by index, so new fields may only go at the end.
  for (const auto& entry : n.names) names.push_back(Json::array({entry.name, entry.kind, entry.start_line}));
  return ObjectWriter(3)
      .put_bool("file_found", n.file_found)
      .put_bool("parse_error", n.parse_error)
      .put("names", std::move(names))
      .finish();
}

Json to_wire(const FileClaim& c) {
  return ObjectWriter(3)
      .put_opt_i64("active_generation", c.active_generation)
      .put_bool("claimed_by_active", c.claimed_by_active)
      .put_bool("claimed_by_pending", c.claimed_by_pending)
      .finish();
}

// Accepted and refused are matched by type, and whatever else the variant holds falls through to
// "unrecognised" instead of failing. Only a refusal carries a detail text.
Json to_wire(const FactsState& facts) {
  if (std::holds_alternative<FactsAccepted>(facts)) return ObjectWriter(1).put_state_tag("accepted").finish();
  if (const auto* refused = std::get_if<FactsRefused>(&facts)) {
    return ObjectWriter(2).put_state_tag("refused").put_text("detail", refused->detail).finish();
  }
  return ObjectWriter(1).put_state_tag("unrecognised").finish();
}

Json to_wire(const OverlapSymbol& s) {
  ObjectWriter w(3);
  // The caller count is written even when direct_callers_unmeasured follows, so a reader should
  // check for that text before trusting a 0.
  w.put("symbol", to_wire(s.symbol)).put_u64("direct_callers", s.direct_callers);
  if (s.direct_callers_unmeasured) w.put_text("direct_callers_unmeasured", *s.direct_callers_unmeasured);
  return w.finish();
}

// The optional parts are each left out when absent, but symbols is written in every case, also
// when file_found is false.
Json to_wire(const FileOverlap& o) {
  ObjectWriter w(8);
  w.put_bool("file_found", o.file_found).put_i64("mtime_ns", o.mtime_ns).put_bool("is_code", o.is_code);
  // The hash goes out as an array of numbers from 0 to 255, one per byte.
  if (o.content_hash) w.put("content_hash", byte_list(*o.content_hash));
  if (o.claim) w.put("claim", to_wire(*o.claim));
  if (o.extraction_diagnostics) w.put_text_list("extraction_diagnostics", *o.extraction_diagnostics);
  if (o.facts) w.put("facts", to_wire(*o.facts));
  w.put("symbols", to_wire(o.symbols));
  return w.finish();
}

Json to_wire(const MatchLine& m) {
  ObjectWriter w(3);
  w.put_u32("line", m.line).put_text("text", m.text);
  // Written only for a shortened line; most readers can treat absence as false.
  if (m.text_truncated) w.put_bool("text_truncated", true);
  return w.finish();
}

Json to_wire(const EnclosingSymbol& s) {
  return ObjectWriter(3).put_text("name", s.name).put_text("kind", s.kind).put_u32("start_line", s.start_line).finish();
}

// A line with no enclosing symbol still gets its entry, with the symbol left out, so the line
// numbers stay complete.
Json to_wire(const MatchEnclosure& e) {
  ObjectWriter w(2);
  w.put_u32("line", e.line);
  if (e.symbol) w.put("symbol", to_wire(*e.symbol));
  return w.finish();
}

// The count comes from the record and may exceed the number of listed lines; lines_truncated tells
// whether the list was cut.
Json to_wire(const FileMatches& m) {
  ObjectWriter w(7);
  Json lines = Json::array();
  for (std::uint32_t line : m.lines) lines.push_back(line);
  w.put_u64("count", m.count).put("lines", std::move(lines)).put_bool("lines_truncated", m.lines_truncated);
  if (m.line_text) w.put("line_text", to_wire(*m.line_text));
  // The text and the reason for its lack are tested separately, here and for enclosing, so this
  // converter does not ensure that exactly one of them appears.
  if (m.line_text_unavailable) w.put_text("line_text_unavailable", *m.line_text_unavailable);
  if (m.enclosing) w.put("enclosing", to_wire(*m.enclosing));
  if (m.enclosing_unavailable) w.put_text("enclosing_unavailable", *m.enclosing_unavailable);
  return w.finish();
}

Json to_wire(const TextHit& h) {
  ObjectWriter w(8);
  w.put_text("path", h.path)
      .put_text("lang", h.lang)
      .put_text("kind", h.kind)
      .put_u32("line", h.line)
      .put_text("snippet", h.snippet);
  if (h.matches_in_file) w.put("matches_in_file", to_wire(*h.matches_in_file));
  if (h.matches_in_file_unmeasured) w.put_text("matches_in_file_unmeasured", *h.matches_in_file_unmeasured);
  // Sent only when the record has it, and separate from line, which is required.
  if (h.snippet_line) w.put_u32("snippet_line", *h.snippet_line);
  return w.finish();
}

Json to_wire(const TextHitPage& p) { return page(p.rows, p.total); }

// A bare array read by position: name, kind, then reference count.
Json to_wire(const ReferencedSymbol& s) { return Json::array({s.name, s.kind, s.ref_count}); }

}  // namespace vossik::daemon::wire
