/*
 * Turns daemon symbol rows into the JSON that tool replies carry, and converts them between the
 * detailed, concise and fan-out shapes. Detailed rows go through the daemon's own wire writers,
 * either as a whole object or as members of an object the caller has open, while concise rows are
 * written field by field here. The conversions take their rows by value and move the strings out,
 * so a caller that passes an lvalue pays for a copy and one that moves gives up its rows.
 */
#include "encoding/rows/symbol_rows_internal.hpp"

#include "support/text_trim_internal.hpp"
#include "vossik/core/json_writer.hpp"
#include "vossik/platform/utf8.hpp"

namespace vossik::mcp_server {

ConciseSymbolRow concise_symbol_row(SymbolRow row, std::optional<std::string> project) {
  ConciseSymbolRow out;
  out.project = std::move(project);
  out.id = row.id;
  out.name = std::move(row.name);
  out.kind = std::move(row.kind);
  out.path = std::move(row.path);
  out.start_line = row.start_line;
  out.end_line = row.end_line;
  out.parent_id = row.parent_id;
  // The signature is cut to the limit instead of being moved whole like the other texts; an absent
  // one stays absent.
  if (row.signature) out.signature = truncate_with_ellipsis(*row.signature, kConciseSignatureChars);
  out.ref_count = row.ref_count;
  out.name_fallback_count = row.name_fallback_count;
  out.name_fallback_unmeasured = std::move(row.name_fallback_unmeasured);
  out.name_fallback_shape_excluded = row.name_fallback_shape_excluded;
  return out;
}

void write_symbol_row_object(CompactWriter& w, const SymbolRow& row) { daemon::write_wire(w, row); }

void serialize_symbol_row(CompactWriter& w, const SymbolRow& row) { daemon::write_wire_members(w, row); }

Result<std::string> symbol_row_to_json(const SymbolRow& row) {
  // Written compactly member by member, then laid out one member a line:
  // every value of the row is a scalar, so the members are the top-level
  // commas of the compact text.
  std::string compact;
  CompactWriter w(compact);
  write_symbol_row_object(w, row);
  // The check covers the whole compact text, so bad bytes in one field turn the row into an error
  // and no partial text is returned.
  if (!platform::is_valid_utf8(compact)) return Error("symbol row text is not valid UTF-8");
  std::string out = "{\n  ";
  bool in_string = false;
  // Skips the outer braces, which are written by hand around the loop. `{"id":7,"name":"a,b"}`
  // becomes the lines `"id": 7,` and `"name": "a,b"`: the second comma stays as it is because
  // `in_string` is set there. A nested array or object would be broken at its commas without
  // deeper indentation, so this layout holds only while each member is a scalar.
  for (std::size_t i = 1; i + 1 < compact.size(); ++i) {
    char c = compact[i];
    if (in_string) {
      out += c;
      // Copies the escaped character along with its backslash; otherwise the quote in `\"` would
      // end the string early and the rest of the text would be laid out as JSON syntax.
      if (c == '\\') out += compact[++i];
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    if (c == ',') out += ",\n  ";
    else if (c == ':') out += ": ";
    else out += c;
  }
  out += "\n}";
  return out;
}

void write_concise_symbol_row(CompactWriter& w, const ConciseSymbolRow& r) {
  w.begin_object();
  w.optional_member("project", r.project);
  w.optional_int("id", r.id);
  w.member("name", r.name);
  w.member("kind", r.kind);
  w.member("path", r.path);
  w.member_uint("start_line", r.start_line);
  w.member_uint("end_line", r.end_line);
  w.optional_int("parent_id", r.parent_id);
  w.optional_member("signature", r.signature);
  w.optional_int("ref_count", r.ref_count);
  w.optional_uint("name_fallback_count", r.name_fallback_count);
  w.optional_member("name_fallback_unmeasured", r.name_fallback_unmeasured);
  w.optional_uint("name_fallback_shape_excluded", r.name_fallback_shape_excluded);
  w.end_object();
}

void write_fan_out_symbol_row(CompactWriter& w, const FanOutSymbolRow& r) {
  w.begin_object();
  w.member("project", r.project);
  // Uses the member form so that the row's fields sit beside `project` in one flat object instead
  // of in a nested one.
  serialize_symbol_row(w, r.row);
  w.end_object();
}

void write_concise_symbol_results(CompactWriter& w, const std::vector<ConciseSymbolRow>& rows) {
  w.key("results");
  w.begin_array();
  for (const auto& row : rows) write_concise_symbol_row(w, row);
  w.end_array();
}

void write_outline_results(CompactWriter& w, const std::vector<SymbolRow>& rows) {
  w.key("results");
  w.begin_array();
  for (const auto& row : rows) write_symbol_row_object(w, row);
  w.end_array();
}

std::vector<ConciseSymbolRow> symbol_rows_to_concise(std::vector<SymbolRow> rows, const std::string& project) {
  std::vector<ConciseSymbolRow> out;
  out.reserve(rows.size());
  for (SymbolRow& row : rows) out.push_back(concise_symbol_row(std::move(row), project));
  return out;
}

std::vector<FanOutSymbolRow> symbol_rows_to_fan_out_rows(std::vector<SymbolRow> rows, const std::string& project) {
  std::vector<FanOutSymbolRow> out;
  out.reserve(rows.size());
  for (SymbolRow& row : rows) out.push_back(FanOutSymbolRow{project, std::move(row)});
  return out;
}

std::vector<ConciseSymbolRow> fan_out_rows_to_concise(std::vector<FanOutSymbolRow> rows) {
  std::vector<ConciseSymbolRow> out;
  out.reserve(rows.size());
  // The two moves take different members of the same row, so the order in which the arguments are
  // evaluated does not matter.
  for (FanOutSymbolRow& row : rows) out.push_back(concise_symbol_row(std::move(row.row), std::move(row.project)));
  return out;
}

}  // namespace vossik::mcp_server
