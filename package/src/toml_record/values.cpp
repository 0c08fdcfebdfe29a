// Readers of single values and the message parts of the record layer.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "vossik/package/toml_record.hpp"

namespace vossik::package {
namespace {

// Decodes one UTF-8 character at `i` (the text is valid UTF-8: toml++ checks).
char32_t decode(std::string_view s, std::size_t& i) {
  // The unsigned cast matters where char is signed: a byte of 0x80 or above would otherwise turn
  // negative and be returned as if it were ASCII.
  const auto c = static_cast<unsigned char>(s[i++]);
  if (c < 0x80) return c;
  int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
  // The mask drops the length bits of the lead byte: 0x1F, 0x0F or 0x07 for one, two or three
  // following bytes. For E2 80 8B, extra is 2, the lead gives 0x2, and two six-bit shifts make
  // U+200B. The bound on i in the loop stops a cut-off sequence at the end of the text.
  char32_t cp = c & (0x3F >> extra);
  while (extra-- > 0 && i < s.size()) cp = (cp << 6) | (static_cast<unsigned char>(s[i++]) & 0x3F);
  return cp;
}

// Both ends are inclusive, so a single character is written with lo equal to hi.
struct Range {
  char32_t lo, hi;
};

// Characters shown as \u{...}: controls, invisible format characters,
// separators other than the space, private use, and the common combining
// marks (which would otherwise attach to the quote before them).
constexpr Range kEscaped[] = {
    {0x0000, 0x001F},   {0x007F, 0x009F},   {0x00AD, 0x00AD},   {0x0300, 0x036F},
    {0x0483, 0x0489},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x180E, 0x180E},   {0x1AB0, 0x1AFF},   {0x1DC0, 0x1DFF},
    {0x200B, 0x200F},   {0x2028, 0x202E},   {0x2060, 0x206F},   {0x20D0, 0x20FF},
    {0xD800, 0xF8FF},   {0xFE00, 0xFE0F},   {0xFE20, 0xFE2F},   {0xFEFF, 0xFEFF},
    {0xFFF9, 0xFFFB},   {0xE0000, 0xE0FFF}, {0xF0000, 0x10FFFF},
};

bool needs_unicode_escape(char32_t cp) {
  return std::any_of(std::begin(kEscaped), std::end(kEscaped),
                     [cp](const Range& r) { return cp >= r.lo && cp <= r.hi; });
}

// Writes the shortest digits that read back as the same double, never in exponent form, so 1e21
// comes out as 1000000000000000000000.0. NaN and the infinities are handled first, as they have no
// digits to print.
std::string format_float(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // Fixed notation can need over 300 characters at either end of the double range, and 512 holds
  // the longest, so the error code of to_chars is not consulted.
  char buf[512];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string out(buf, res.ptr);
  // A whole number prints without a point, and the suffix keeps 1.0 from reading like the integer
  // 1 in a message.
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

// Ties a message to the place of the offending node; the span stays empty when the node has no
// source position.
ReadError at(std::string message, const toml::node& node) {
  return ReadError{std::move(message), {}, span_of(node)};
}

// T sets the upper limit, while width is only the wording for the message, so a caller has to keep
// the two in step.
template <class T>
ReadResult<T> read_unsigned(const toml::node& node, std::string_view width) {
  if (const auto* v = node.as_integer()) {
    const std::int64_t n = v->get();
    // The sign is tested before the cast, since -1 would otherwise become a huge unsigned number.
    // For u16, 65535 passes and 65536 is refused. For u64 the second test can't fail, because TOML
    // integers arrive as signed 64-bit values.
    if (n < 0 || static_cast<std::uint64_t>(n) > std::numeric_limits<T>::max())
      return at(fmt::format("invalid value: integer `{}`, expected {}", n, width), node);
    return static_cast<T>(n);
  }
  return invalid_type(node, width);
}

}  // namespace

std::string quote_string(std::string_view text) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t begin = i;
    const char32_t cp = decode(text, i);
    switch (cp) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (needs_unicode_escape(cp)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        } else {
          out.append(text.substr(begin, i - begin));
        }
    }
  }
  out += '"';
  return out;
}

// Gives the "found" half of a type error. Each as_ call is dereferenced unchecked because the case
// label has already fixed the node's type.
std::string describe_unexpected(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string:
      return "string " + quote_string(node.as_string()->get());
    case toml::node_type::integer:
      return fmt::format("integer `{}`", node.as_integer()->get());
    case toml::node_type::floating_point:
      return fmt::format("floating point `{}`", format_float(node.as_floating_point()->get()));
    case toml::node_type::boolean:
      return fmt::format("boolean `{}`", node.as_boolean()->get() ? "true" : "false");
    case toml::node_type::array:
      return "sequence";
    default:  // tables and date-times
      return "map";
  }
}

// Joins the names in the caller's order. Two names give `a` or `b`, and three give one of `a`,
// `b`, `c`.
std::string expected_names(const std::vector<std::string_view>& names) {
  if (names.empty()) return "there are no fields";
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

namespace {
std::optional<SourceSpan> span_from(const toml::source_region& src) {
  if (src.begin.line == 0) return std::nullopt;
  return SourceSpan{{static_cast<std::uint32_t>(src.begin.line),
                     static_cast<std::uint32_t>(src.begin.column)},
                    {static_cast<std::uint32_t>(src.end.line),
                     static_cast<std::uint32_t>(src.end.column)}};
}
}  // namespace

std::optional<SourceSpan> span_of(const toml::node& node) { return span_from(node.source()); }
std::optional<SourceSpan> span_of(const toml::key& key) { return span_from(key.source()); }

// An integer 5 where text is wanted gives: invalid type: integer `5`, expected a string.
ReadError invalid_type(const toml::node& node, std::string_view expected) {
  return at(fmt::format("invalid type: {}, expected {}", describe_unexpected(node), expected), node);
}

// Fills in a span only if the error has none, so the more precise position set by an inner reader
// survives when an outer one adds its own.
ReadError with_span(ReadError error, const std::optional<SourceSpan>& span) {
  if (!error.span) error.span = span;
  return error;
}

ReadResult<std::string> read_string(const toml::node& node) {
  if (const auto* s = node.as_string()) return s->get();
  return invalid_type(node, "a string");
}

ReadResult<bool> read_bool(const toml::node& node) {
  if (const auto* b = node.as_boolean()) return b->get();
  return invalid_type(node, "a boolean");
}

ReadResult<std::uint16_t> read_u16(const toml::node& node) {
  return read_unsigned<std::uint16_t>(node, "u16");
}
ReadResult<std::uint32_t> read_u32(const toml::node& node) {
  return read_unsigned<std::uint32_t>(node, "u32");
}
ReadResult<std::uint64_t> read_u64(const toml::node& node) {
  return read_unsigned<std::uint64_t>(node, "u64");
}

// Stops at the first element that is not a string, and the error carries that element's span
// rather than the list's. An empty array is valid and gives an empty list.
ReadResult<std::vector<std::string>> read_string_list(const toml::node& node) {
  const auto* array = node.as_array();
  if (array == nullptr) return invalid_type(node, "a sequence");
  std::vector<std::string> out;
  out.reserve(array->size());
  for (const auto& element : *array) {
    auto s = read_string(element);
    if (!s.ok()) return std::move(s).error();
    out.push_back(std::move(s).value());
  }
  return out;
}

// Accepts exactly 71 characters: the 7 of the prefix and 64 digits. The length is tested first,
// which keeps the iterator offset below within the text. Uppercase hex is refused, so one digest
// has one spelling.
bool is_install_identity(std::string_view text) {
  constexpr std::string_view kPrefix = "sha256:";
  if (text.size() != kPrefix.size() + 64 || text.substr(0, kPrefix.size()) != kPrefix) return false;
  return std::all_of(text.begin() + kPrefix.size(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A node of another type fails with the type error from read_string; only a string in the wrong
// form gets the message below, which quotes it with its invisible characters escaped.
ReadResult<std::string> read_install_identity(const toml::node& node) {
  auto s = read_string(node);
  if (!s.ok()) return s;
  if (!is_install_identity(s.value()))
    return at(fmt::format("not an install identity: expected `sha256:` and 64 lowercase hex "
                          "digits, got {}",
                          quote_string(s.value())),
              node);
  return s;
}

// Returns the position of the name in names, so the caller's list must follow the order of the
// values it maps to. A variant may be written as a string, or as a table with one key whose value
// is an empty table or empty array, such as { name = {} }.
ReadResult<std::size_t> read_enum(const toml::node& node,
                                  const std::vector<std::string_view>& names) {
  // The span is passed in because the name may come from the string node or from a table key, and
  // the error should point at whichever it was.
  auto name_index = [&](std::string_view name,
                        std::optional<SourceSpan> span) -> ReadResult<std::size_t> {
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == name) return i;
    return ReadError{fmt::format("unknown variant `{}`, expected {}", name, expected_names(names)),
                     {},
                     span};
  };

  if (const auto* s = node.as_string()) return name_index(s->get(), span_of(node));
  if (const auto* table = node.as_table()) {
    if (table->empty()) return at("wanted exactly 1 element, found 0 elements", node);
    if (table->size() > 1) return at("wanted exactly 1 element, more than 1 element", node);
    // The iterator owns the pair it hands out, so it must outlive the binding.
    auto first = table->begin();
    const auto& [key, value] = *first;
    // The name is judged before its value, so an unknown variant is reported even if the value is
    // wrong too.
    auto index = name_index(key.str(), span_of(key));
    if (!index.ok()) return index;
    switch (value.type()) {
      case toml::node_type::table:
        if (!value.as_table()->empty()) return at("expected empty table", value);
        return index;
      case toml::node_type::array:
        if (!value.as_array()->empty()) return at("expected empty array", value);
        return index;
      case toml::node_type::string: return at("expected table, found string", value);
      case toml::node_type::integer: return at("expected table, found integer", value);
      case toml::node_type::floating_point: return at("expected table, found float", value);
      case toml::node_type::boolean: return at("expected table, found boolean", value);
      default: return at("expected table, found datetime", value);
    }
  }
  return at("wanted string or table", node);
}

// ---- record helpers -----------------------------------------------------------

std::vector<std::pair<const toml::key*, const toml::node*>> entries_in_document_order(
    const toml::table& table) {
  std::vector<std::pair<const toml::key*, const toml::node*>> out;
  out.reserve(table.size());
  // The pointers refer to keys and nodes inside the table, so it must outlive the result and keep
  // its entries in the meantime.
  for (const auto& [key, node] : table) out.emplace_back(&key, &node);
  auto order = [](const toml::key* k) {
    const auto& b = k->source().begin;
    // Keys without a position (built in code, not parsed) keep their sorted order after the rest.
    return std::pair<std::uint64_t, std::uint64_t>(b.line == 0 ? UINT64_MAX : b.line, b.column);
  };
  // toml++ iterates a table in key order, so the sort by line and then column brings back the
  // order of the document. Entries on one line, as in an inline table, are told apart by column.
  // Stability keeps key order among those without a position.
  std::stable_sort(out.begin(), out.end(),
                   [&](const auto& a, const auto& b) { return order(a.first) < order(b.first); });
  return out;
}

namespace detail {

ReadError unknown_field(std::string_view key, const std::vector<std::string_view>& names,
                        std::optional<SourceSpan> span) {
  return ReadError{fmt::format("unknown field `{}`, expected {}", key, expected_names(names)), {},
                   span};
}

ReadError missing_field(std::string_view key, std::optional<SourceSpan> span) {
  return ReadError{fmt::format("missing field `{}`", key), {}, span};
}

// With index 1 and count 2 the text ends in "with 2 elements"; the plural s is dropped only for a
// count of 1.
ReadError invalid_length(std::size_t index, std::string_view record, std::size_t count,
                         std::optional<SourceSpan> span) {
  return ReadError{fmt::format("invalid length {}, expected struct {} with {} element{}", index,
                               record, count, count == 1 ? "" : "s"),
                   {},
                   span};
}

bool is_datetime(const toml::node& node) {
  const auto t = node.type();
  return t == toml::node_type::date || t == toml::node_type::time ||
         t == toml::node_type::date_time;
}

}  // namespace detail
// Writes a quoted TOML string. It works byte by byte, and UTF-8 stays intact because bytes of 0x80
// and above match no case and are copied as they are.
std::string toml_basic_string(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          static constexpr char kHex[] = "0123456789ABCDEF";
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace vossik::package
