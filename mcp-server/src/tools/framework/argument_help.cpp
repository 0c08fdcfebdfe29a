/*
 * Words JSON values and schema types for the hints in error replies, and folds argument names into
 * a form where spelling variants compare equal. The `type` keyword is first read into a list of
 * names, from which the phrase and the example are then built. A nullopt means the schema says
 * nothing usable, and callers then skip the check or leave out the example. Folding decodes,
 * filters, lower-cases and re-encodes one character at a time.
 */
#include "tools/framework/argument_checker_internal.hpp"

namespace vossik::mcp_server {

namespace {

bool starts_with_vowel(std::string_view name) {
  return !name.empty() && std::string_view("aeiou").find(name.front()) != std::string_view::npos;
}

// One UTF-8 character at `i` (advancing it); invalid bytes pass as themselves.
char32_t next_char(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  int extra = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : 0;
  // Falls back to one byte when the sequence would run past the end, so reads stay in range and
  // `i` still advances.
  if (extra && i + extra >= s.size()) extra = 0;
  char32_t c = extra == 0 ? b : extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k <= extra; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += 1 + extra;
  return c;
}

// Reverses `next_char`: 0xE9 becomes C3 A9, from 0xC0 | 3 and 0x80 | 0x29.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool in(char32_t c, char32_t lo, char32_t hi) { return c >= lo && c <= hi; }

// The Unicode lower-case mapping for the scripts argument names use.
void append_lower(std::string& out, char32_t c) {
  // In these Latin, Greek and Cyrillic blocks the small letter lies 32 above the capital, as 0x410
  // to 0x430. 0xD7 is the multiplication sign and 0x3A2 is unassigned, so neither may shift.
  if (in(c, 'A', 'Z') || (in(c, 0xC0, 0xDE) && c != 0xD7) || (in(c, 0x391, 0x3AB) && c != 0x3A2) ||
      in(c, 0x410, 0x42F))
    return append_utf8(out, c + 32);
  // Must come before the even/odd rule below, whose first range includes 0x130 and would turn it
  // into 0x131, the dotless i.
  if (c == 0x130) {  // capital I with dot: i and a combining dot
    append_utf8(out, 'i');
    return append_utf8(out, 0x307);
  }
  if (in(c, 0x400, 0x40F)) return append_utf8(out, c + 80);
  if (c == 0x178) return append_utf8(out, 0xFF);
  if (c == 0x386) return append_utf8(out, 0x3AC);
  if (in(c, 0x388, 0x38A)) return append_utf8(out, c + 37);
  if (c == 0x38C) return append_utf8(out, 0x3CC);
  if (in(c, 0x38E, 0x38F)) return append_utf8(out, c + 63);
  if (c == 0x4C0) return append_utf8(out, 0x4CF);
  // In the ranges below capital and small letter are neighbours, but the capital is even in some
  // and odd in others: 0x100 goes to 0x101, 0x139 to 0x13A. Small letters fail the parity test and
  // fall through unchanged.
  bool even = c % 2 == 0;
  if ((in(c, 0x100, 0x137) && even) || (in(c, 0x139, 0x148) && !even) || (in(c, 0x14A, 0x177) && even) ||
      (in(c, 0x179, 0x17E) && !even) || (in(c, 0x460, 0x481) && even) || (in(c, 0x48A, 0x4BF) && even) ||
      (in(c, 0x4C1, 0x4CE) && !even) || (in(c, 0x4D0, 0x52F) && even))
    return append_utf8(out, c + 1);
  append_utf8(out, c);
}

}  // namespace

// Signed and unsigned storage both read as "integer". A value stored as floating point is a
// "number" even when it is whole, such as 3.0.
std::string json_type_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer";
    case Json::value_t::number_float: return "number";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    default: return "object";
  }
}

// Accepts both spellings of the keyword: "string" gives one name, ["string", "null"] gives two in
// order. An empty list or a non-string entry yields nullopt, so a half-read list is never used.
std::optional<std::vector<std::string>> schema_type_names(const Json& schema) {
  if (!schema.is_object()) return std::nullopt;
  auto type = schema.find("type");
  if (type == schema.end()) return std::nullopt;
  if (type->is_string()) return std::vector<std::string>{type->get<std::string>()};
  if (!type->is_array() || type->empty()) return std::nullopt;
  std::vector<std::string> names;
  for (const Json& name : *type) {
    if (!name.is_string()) return std::nullopt;
    names.push_back(name.get<std::string>());
  }
  return names;
}

// A nullable type such as ["string", "null"] has two names and so gives nullopt, as does a
// composed schema.
std::optional<std::string> single_type_name(const Json& schema) {
  if (schema.is_object())
    for (const char* key : {"$ref", "oneOf", "anyOf", "allOf", "not"})
      if (schema.contains(key)) return std::nullopt;
  auto names = schema_type_names(schema);
  if (!names || names->size() != 1) return std::nullopt;
  return names->front();
}

// Null is set aside and added last: {"array", "null"} with string items reads "a LIST of strings
// (or null)". Only adjacent repeats are merged. With no other name the result is "null", even for
// an empty list.
std::string describe_expected_type(const std::vector<std::string>& types, const std::optional<std::string>& items) {
  bool nullable = false;
  std::vector<std::string> names;
  for (const std::string& name : types) {
    if (name == "null") {
      nullable = true;
      continue;
    }
    if (!names.empty() && names.back() == name) continue;
    names.push_back(name);
  }
  if (names.empty()) return "null";
  std::string text;
  for (const std::string& name : names) {
    if (!text.empty()) text += " or ";
    if (name == "array") text += "a LIST of " + (items ? *items + "s" : std::string("values"));
    else text += (starts_with_vowel(name) ? "an " : "a ") + name;
  }
  return nullable ? text + " (or null)" : text;
}

// The first type other than null decides: {"null", "integer"} gives 123. A list whose element type
// is unknown gets no example. An empty `items` simply compares unequal to each literal, so it
// needs no test.
std::optional<std::string> list_example_text(const std::vector<std::string>& types,
                                             const std::optional<std::string>& items) {
  for (const std::string& name : types) {
    if (name == "null") continue;
    if (name == "array") {
      if (items == "string") return "[\"alpha\", \"beta\"]";
      if (items == "integer" || items == "number") return "[123, 456]";
      if (items == "boolean") return "[true, false]";
      return std::nullopt;
    }
    if (name == "string") return "\"alpha\"";
    if (name == "integer" || name == "number") return "123";
    if (name == "boolean") return "true";
    return std::nullopt;
  }
  return std::nullopt;
}

// "Symbol-ID", "symbolId" and "symbol_id" all become "symbolid". A name of separators alone
// becomes empty, which callers must not take as a match.
std::string normalize_argument_name(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    char32_t c = next_char(name, i);
    if (c == ' ' || c == '-' || c == '.' || c == '_') continue;
    append_lower(out, c);
  }
  return out;
}

}  // namespace vossik::mcp_server
