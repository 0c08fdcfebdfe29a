/*
 * Turns JSON values into compact text by appending to a string. There are two ways in:
 * append_value walks a finished tree recursively, while JsonTextWriter emits tokens as its caller
 * names them. Both end in the same routines for strings, integers and doubles, so a value reads
 * the same whichever way it was written. The writer holds just one comma flag and does not check
 * nesting, so its caller must pair begins with ends and give each key one value.
 */
#include "vossik/core/json_writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace vossik::core {

namespace {

using Json = nlohmann::ordered_json;

// Whether any byte of `word` is a control character, '"' or '\\' (exact:
// the borrow tricks below only ever err past a byte that does match).
bool word_needs_escape(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  // Subtracting one makes a zero byte borrow and sets its high bit; the ~x term drops bytes whose
  // high bit was already set, such as those of multi-byte UTF-8.
  auto has_zero = [](std::uint64_t x) { return (x - kOnes) & ~x & kHighs; };
  // For a single byte: 0x1F - 0x20 wraps to 0xFF and is flagged, 0x20 gives 0 and is not, and 0xC3
  // gives 0xA3 but is cleared by ~word.
  const std::uint64_t below_space = (word - kOnes * 0x20) & ~word & kHighs;
  return (below_space | has_zero(word ^ (kOnes * '"')) | has_zero(word ^ (kOnes * '\\'))) != 0;
}

template <class Int>
void append_integer(std::string& out, Int v) {
  // The longest results, such as -9223372036854775808, take 20 characters. to_chars writes no
  // terminator, so the text is bounded by `end`.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;  // 24 bytes hold every 64-bit integer
  out.append(buf, end);
}

// Recurses once per nesting level, so stack use grows with the depth of the value. A discarded
// value is written as null to keep the output well formed.
void append_value(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      append_integer(out, v.get<std::int64_t>());
      return;
    case Json::value_t::number_unsigned:
      append_integer(out, v.get<std::uint64_t>());
      return;
    case Json::value_t::number_float:
      append_json_number(out, v.get<double>());
      return;
    case Json::value_t::string:
      append_json_string(out, v.get_ref<const std::string&>());
      return;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const Json& element : v) {
        if (!first) out += ',';
        first = false;
        append_value(out, element);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : v.items()) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, key);
        out += ':';
        append_value(out, member);
      }
      out += '}';
      return;
    }
    case Json::value_t::binary: {
      // Not produced by our records; written as its bytes, like a byte string.
      out += '[';
      bool first = true;
      for (std::uint8_t byte : v.get_binary()) {
        if (!first) out += ',';
        first = false;
        append_integer(out, static_cast<unsigned>(byte));
      }
      out += ']';
      return;
    }
  }
}

}  // namespace

// Only quotes, backslashes and bytes below 0x20 are escaped. Bytes from 0x80 up are copied without
// a check, so the output is valid UTF-8 only if `text` is.
void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  const char* data = text.data();
  const std::size_t size = text.size();
  std::size_t run = 0;  // start of the bytes copied unchanged
  std::size_t i = 0;
  while (i < size) {
    // Replies are mostly text that needs no escape: skip it eight bytes at a time.
    while (i + 8 <= size) {
      std::uint64_t word;
      // memcpy allows a read at any alignment. Byte order does not matter, since the test asks
      // only whether some byte matches, not which.
      std::memcpy(&word, data + i, 8);
      // i stays at the start of the word, and the code below then advances byte by byte until the
      // match is passed.
      if (word_needs_escape(word)) break;
      i += 8;
    }
    if (i >= size) break;
    unsigned char c = static_cast<unsigned char>(data[i]);
    ++i;
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // i is already past c, hence the -1. For ab"c the quote is met with run 0 and i 3: two bytes
    // are copied, run becomes 3, and the final append adds the c.
    out.append(data + run, i - 1 - run);
    run = i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(data + run, size - run);
  out += '"';
}

// Writes a double so that it still reads as a floating number: 100 becomes 100.0 and negative zero
// -0.0. JSON has no form for NaN or infinity, so those become null.
void append_json_number(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // The shortest round-trip digits, in scientific form: "d[.ddd]e±XX".
  char buf[40];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  (void)ec;
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  bool negative = !sci.empty() && sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  std::size_t e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at)) {
    if (c != '.') digits += c;
  }
  // atoi needs a terminated string, which buf is not, hence the copy. It accepts the sign and the
  // padding zero, so "+02" gives 2.
  int exponent = std::atoi(std::string(sci.substr(e_at + 1)).c_str());

  if (negative) out += '-';
  // Plain decimals cover exponents -5 to 15: 1e-5 is written 0.00001, while 1e16 stays 1e+16.
  if (exponent >= -5 && exponent < 16) {
    if (exponent < 0) {
      out += "0.";
      // For 0.00012 the digits are "12" and the exponent is -4, so three zeros go between the
      // point and the digits.
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
      return;
    }
    // Digits before the point: 123.25 has digits "12325" and exponent 2, so three go before it.
    // 100 has the single digit "1" and is padded with two zeros.
    std::size_t int_len = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= int_len) {
      out += digits;
      out.append(int_len - digits.size(), '0');
      out += ".0";
    } else {
      out.append(digits, 0, int_len);
      out += '.';
      out.append(digits, int_len, std::string::npos);
    }
    return;
  }
  out += digits.front();
  if (digits.size() > 1) {
    out += '.';
    out.append(digits, 1, std::string::npos);
  }
  out += 'e';
  out += exponent < 0 ? '-' : '+';
  // The sign is already out, so only the magnitude is written, without padding: 2.5e-07 becomes
  // 2.5e-7.
  append_integer(out, exponent < 0 ? -exponent : exponent);
}

void append_json(std::string& out, const nlohmann::ordered_json& value) { append_value(out, value); }

std::string to_json_text(const nlohmann::ordered_json& value) {
  std::string out;
  append_value(out, value);
  return out;
}

void JsonTextWriter::separate() {
  if (need_comma_) out_ += ',';
}

void JsonTextWriter::begin_object() {
  separate();
  out_ += '{';
  need_comma_ = false;
}

void JsonTextWriter::end_object() {
  out_ += '}';
  // The closed container is itself a finished value of its parent, so the next sibling needs a
  // comma. This is why one flag serves any depth without a stack.
  need_comma_ = true;
}

void JsonTextWriter::begin_array() {
  separate();
  out_ += '[';
  need_comma_ = false;
}

void JsonTextWriter::end_array() {
  out_ += ']';
  need_comma_ = true;
}

void JsonTextWriter::key(std::string_view name) {
  separate();
  append_json_string(out_, name);
  out_ += ':';
  // The value after the colon must not get a comma; writing that value sets the flag again.
  need_comma_ = false;
}

void JsonTextWriter::string(std::string_view text) {
  separate();
  append_json_string(out_, text);
  need_comma_ = true;
}

void JsonTextWriter::null() {
  separate();
  out_ += "null";
  need_comma_ = true;
}

void JsonTextWriter::boolean(bool value) {
  separate();
  out_ += value ? "true" : "false";
  need_comma_ = true;
}

void JsonTextWriter::integer(std::int64_t value) {
  separate();
  append_integer(out_, value);
  need_comma_ = true;
}

void JsonTextWriter::unsigned_integer(std::uint64_t value) {
  separate();
  append_integer(out_, value);
  need_comma_ = true;
}

void JsonTextWriter::number(double value) {
  separate();
  append_json_number(out_, value);
  need_comma_ = true;
}

void JsonTextWriter::json(const nlohmann::ordered_json& value) {
  separate();
  append_json(out_, value);
  need_comma_ = true;
}

// Must be called where a key is allowed, inside an open object. An empty span still writes the
// member, as [].
void JsonTextWriter::member_strings(std::string_view name, std::span<const std::string> texts) {
  key(name);
  begin_array();
  for (const std::string& text : texts) string(text);
  end_array();
}

}  // namespace vossik::core
