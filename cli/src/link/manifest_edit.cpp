// Text-level editing of the `[[links]]` array of tables in `.vossik.toml`.
//
// The general TOML writer would regenerate the document and lose comments
// and layout, so the edit works on the text: a small scanner finds the table
// headers (skipping strings, comments and multi-line values), the document is
// read with the TOML reader for the values, and only the lines of one
// `[[links]]` table are added or removed.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

#include "link/manifest_edit_internal.hpp"
#include "link/link_internal.hpp"
#include "vossik/package/toml_record.hpp"
#include "vossik/platform/ascii.hpp"
#include "vossik/platform/utf8.hpp"

namespace vossik::cli::link {

namespace {

struct Line {
  std::size_t begin = 0;  // offset of the first byte
  std::size_t end = 0;    // offset after the line break (or the text's end)
  enum class Kind { Blank, Comment, Content } kind = Kind::Blank;
};

struct Header {
  std::size_t line = 0;  // index into lines
  std::vector<std::string> keys;
  bool array = false;
};

struct Scan {
  std::vector<Line> lines;
  std::vector<Header> headers;
};

bool is_bare_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

using vossik::platform::append_utf8;

// Reads the dotted key of a header starting at `i` (after the opening
// brackets); stops at the closing bracket. The text is valid TOML.
std::vector<std::string> read_header_keys(std::string_view t, std::size_t& i) {
  std::vector<std::string> keys;
  auto skip_ws = [&] {
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t')) ++i;
  };
  for (;;) {
    skip_ws();
    if (i >= t.size()) break;
    std::string key;
    if (t[i] == '"') {
      ++i;
      while (i < t.size() && t[i] != '"') {
        if (t[i] == '\\' && i + 1 < t.size()) {
          char e = t[i + 1];
          i += 2;
          switch (e) {
            case 'b': key += '\b'; break;
            case 't': key += '\t'; break;
            case 'n': key += '\n'; break;
            case 'f': key += '\f'; break;
            case 'r': key += '\r'; break;
            case 'u':
            case 'U': {
              std::size_t n = e == 'u' ? 4 : 8;
              std::uint32_t cp = 0;
              for (std::size_t k = 0; k < n && i < t.size(); ++k, ++i) {
                char h = t[i];
                cp = cp * 16 + static_cast<std::uint32_t>(
                                   h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
              }
              append_utf8(key, cp);
              break;
            }
            default: key += e; break;
          }
          continue;
        }
        key += t[i++];
      }
      ++i;  // closing quote
    } else if (t[i] == '\'') {
      ++i;
      while (i < t.size() && t[i] != '\'') key += t[i++];
      ++i;
    } else {
      while (i < t.size() && is_bare_key_char(t[i])) key += t[i++];
    }
    keys.push_back(std::move(key));
    skip_ws();
    if (i < t.size() && t[i] == '.') {
      ++i;
      continue;
    }
    break;
  }
  return keys;
}

Scan scan(std::string_view t) {
  Scan s;
  enum class Str { None, Basic, Literal, MlBasic, MlLiteral } str = Str::None;
  int depth = 0;  // open brackets and braces of a value
  std::size_t i = 0;
  while (i <= t.size()) {
    Line line;
    line.begin = i;
    const bool continued = str != Str::None || depth > 0;
    bool content = continued;
    bool comment = false;
    bool at_start = !continued;
    while (i < t.size() && t[i] != '\n') {
      char c = t[i];
      if (str == Str::Basic || str == Str::MlBasic) {
        if (c == '\\') {
          i += 2;
          continue;
        }
        if (c == '"') {
          if (str == Str::Basic) {
            str = Str::None;
          } else if (t.substr(i, 3) == "\"\"\"") {
            // Up to two more quotes may belong to the content.
            std::size_t j = i + 3;
            while (j < t.size() && t[j] == '"' && j < i + 5) ++j;
            i = j;
            str = Str::None;
            continue;
          }
        }
        ++i;
        continue;
      }
      if (str == Str::Literal || str == Str::MlLiteral) {
        if (c == '\'') {
          if (str == Str::Literal) {
            str = Str::None;
          } else if (t.substr(i, 3) == "'''") {
            std::size_t j = i + 3;
            while (j < t.size() && t[j] == '\'' && j < i + 5) ++j;
            i = j;
            str = Str::None;
            continue;
          }
        }
        ++i;
        continue;
      }
      if (c == ' ' || c == '\t' || c == '\r') {
        ++i;
        continue;
      }
      if (c == '#') {
        if (!content) comment = true;
        while (i < t.size() && t[i] != '\n') ++i;
        break;
      }
      if (at_start && depth == 0 && c == '[') {
        Header h;
        h.line = s.lines.size();
        h.array = i + 1 < t.size() && t[i + 1] == '[';
        i += h.array ? 2 : 1;
        h.keys = read_header_keys(t, i);
        s.headers.push_back(std::move(h));
        content = true;
        at_start = false;
        // Skip the closing brackets; the rest of the line is blanks or a comment.
        while (i < t.size() && t[i] == ']') ++i;
        continue;
      }
      at_start = false;
      content = true;
      if (c == '"') {
        if (t.substr(i, 3) == "\"\"\"") {
          str = Str::MlBasic;
          i += 3;
        } else {
          str = Str::Basic;
          ++i;
        }
        continue;
      }
      if (c == '\'') {
        if (t.substr(i, 3) == "'''") {
          str = Str::MlLiteral;
          i += 3;
        } else {
          str = Str::Literal;
          ++i;
        }
        continue;
      }
      if (c == '[' || c == '{') ++depth;
      if ((c == ']' || c == '}') && depth > 0) --depth;
      ++i;
    }
    if (i < t.size()) ++i;  // the line break
    line.end = i;
    line.kind = content ? Line::Kind::Content : comment ? Line::Kind::Comment : Line::Kind::Blank;
    if (line.begin == t.size() && line.end == t.size()) break;  // no last, empty line
    s.lines.push_back(line);
    if (i >= t.size()) break;
  }
  return s;
}

// One `[[links]]` table: its header's line and its last content line.
struct Element {
  std::size_t header_line = 0;
  std::size_t last_content_line = 0;
};

std::vector<Element> link_elements(const Scan& s) {
  std::vector<Element> out;
  for (std::size_t h = 0; h < s.headers.size(); ++h) {
    const Header& hd = s.headers[h];
    if (!(hd.array && hd.keys.size() == 1 && hd.keys[0] == "links")) continue;
    // The table runs to the next header that is not one of its own sub-tables.
    std::size_t end_line = s.lines.size();
    for (std::size_t k = h + 1; k < s.headers.size(); ++k) {
      const Header& next = s.headers[k];
      if (next.keys.size() > 1 && next.keys[0] == "links") continue;
      end_line = next.line;
      break;
    }
    std::size_t last = hd.line;
    for (std::size_t l = hd.line; l < end_line; ++l) {
      if (s.lines[l].kind == Line::Kind::Content) last = l;
    }
    out.push_back(Element{hd.line, last});
  }
  return out;
}

// The names of the `links` tables, or nothing when `links` is not an array of
// tables written with `[[links]]` headers (absent: `*absent` is set).
struct LinksView {
  bool absent = false;
  bool array_of_tables = false;
  std::vector<std::string> names;  // "" where `name` is missing or not a string
  std::vector<Element> elements;
};

Result<LinksView> view_links(std::string_view text, const Scan& s) {
  toml::table doc;
  try {
    doc = toml::parse(text);
  } catch (const toml::parse_error& e) {
    const auto& b = e.source().begin;
    return Error(std::string(e.description()) + " at line " + std::to_string(b.line) +
                 ", column " + std::to_string(b.column));
  }
  LinksView v;
  const toml::node* links = doc.get("links");
  if (links == nullptr) {
    v.absent = true;
    return v;
  }
  v.elements = link_elements(s);
  const toml::array* arr = links->as_array();
  if (arr == nullptr || v.elements.empty() || arr->size() != v.elements.size()) return v;
  for (const auto& el : *arr) {
    if (!el.is_table()) return v;
  }
  v.array_of_tables = true;
  for (const auto& el : *arr) {
    const toml::node* n = el.as_table()->get("name");
    const auto* str = n != nullptr ? n->as_string() : nullptr;
    v.names.push_back(str != nullptr ? str->get() : std::string());
  }
  return v;
}

}  // namespace


Error link_not_found_error(const std::vector<std::string>& existing, std::string_view name) {
  std::string list;
  for (std::size_t i = 0; i < existing.size(); ++i) {
    if (i) list += ", ";
    list += existing[i];
  }
  if (existing.empty()) list = "(none configured)";
  return Error("link '" + std::string(name) + "' not found; existing: " + list);
}

Result<std::string> append_link_table(std::string_view text, std::string_view name,
                                      std::string_view path, std::string_view relationship,
                                      std::string_view description) {
  Scan s = scan(text);
  VOSSIK_TRY_ASSIGN(LinksView v, view_links(text, s));
  if (!v.absent && !v.array_of_tables) return Error("[[links]] is not an array of tables");
  for (const auto& existing : v.names) {
    if (platform::ascii_iequal(existing, name))
      return Error("link '" + std::string(name) + "' already exists");
  }

  std::string table = "[[links]]\n";
  table += "name = " + package::toml_basic_string(name) + "\n";
  table += "path = " + package::toml_basic_string(path) + "\n";
  table += "relationship = " + package::toml_basic_string(relationship) + "\n";
  if (!description.empty()) table += "description = " + package::toml_basic_string(description) + "\n";

  std::string out(text);
  if (!v.elements.empty()) {
    // Right after the last link table, keeping the links together.
    const Line& last = s.lines[v.elements.back().last_content_line];
    std::size_t at = last.end;
    std::string insert = "\n" + table;
    if (at == out.size() && (out.empty() || out.back() != '\n')) insert = "\n" + insert;
    out.insert(at, insert);
    return out;
  }
  if (!out.empty() && out.back() != '\n') out += '\n';
  if (!out.empty() && !s.lines.empty() && s.lines.back().kind != Line::Kind::Blank) out += '\n';
  out += table;
  return out;
}

Result<RemovedLink> remove_link_table(std::string_view text, std::string_view name) {
  Scan s = scan(text);
  VOSSIK_TRY_ASSIGN(LinksView v, view_links(text, s));
  if (v.absent || !v.array_of_tables) return link_not_found_error({}, name);
  std::size_t match = v.names.size();
  for (std::size_t i = 0; i < v.names.size(); ++i) {
    if (platform::ascii_iequal(v.names[i], name)) {
      match = i;
      break;
    }
  }
  if (match == v.names.size()) return link_not_found_error(v.names, name);

  const Element& el = v.elements[match];
  // Comment lines right above the header belong to the table.
  std::size_t first = el.header_line;
  while (first > 0 && s.lines[first - 1].kind == Line::Kind::Comment) --first;
  std::size_t last = el.last_content_line;
  // Drop one separating blank line so the neighbours stay as they were spaced.
  const bool blank_before = first > 0 && s.lines[first - 1].kind == Line::Kind::Blank;
  const bool blank_or_end_after =
      last + 1 >= s.lines.size() || s.lines[last + 1].kind == Line::Kind::Blank;
  if (blank_before && blank_or_end_after) --first;

  std::size_t begin = s.lines[first].begin;
  std::size_t end = s.lines[last].end;
  std::string out(text.substr(0, begin));
  out += text.substr(end);
  return RemovedLink{std::move(out), v.names[match]};
}

}  // namespace vossik::cli::link
