// Compact JSON text in the layout our wire formats fix, which nlohmann's own
// `dump` does not produce: floats in the shortest form that reads back to the
// same double, plain for magnitudes from 1e-5 up to (not including) 1e16 and
// always with a digit after the point there (`0.00001`, `100.0`), otherwise
// one digit, an optional fraction and an exponent without padding (`1e+16`,
// `1.5e-6`); NaN and infinities as null. Strings escape only the quotation
// mark, the reverse solidus and the controls below U+0020 (`\b \t \n \f \r`,
// else `\u00xx` in lower case); DEL and non-ASCII stay raw UTF-8. Objects are
// written in their stored member order, with no white space anywhere.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vossik::core {

// Appends `value` as compact JSON text.
void append_json(std::string& out, const nlohmann::ordered_json& value);
std::string to_json_text(const nlohmann::ordered_json& value);

// The pieces, for writers that print records without building a value first.
void append_json_string(std::string& out, std::string_view text);
void append_json_number(std::string& out, double value);

// Writes a value straight into `out`, entry by entry, without building a
// JSON value first: what the replies that are written member by member use.
class JsonTextWriter {
 public:
  explicit JsonTextWriter(std::string& out) : out_(out) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // A member's key (with the comma when the object already holds members);
  // the value follows.
  void key(std::string_view name);

  // Values: an array element, or the value after key().
  void string(std::string_view text);
  void null();
  void boolean(bool value);
  void integer(std::int64_t value);
  void unsigned_integer(std::uint64_t value);
  void number(double value);
  void json(const nlohmann::ordered_json& value);

  // key + value.
  void member(std::string_view name, std::string_view text) { key(name), string(text); }
  void member(std::string_view name, const char* text) { key(name), string(text); }
  void member(std::string_view name, bool value) { key(name), boolean(value); }
  void member_int(std::string_view name, std::int64_t value) { key(name), integer(value); }
  void member_uint(std::string_view name, std::uint64_t value) { key(name), unsigned_integer(value); }
  void member_number(std::string_view name, double value) { key(name), number(value); }
  void member_null(std::string_view name) { key(name), null(); }
  void member_json(std::string_view name, const nlohmann::ordered_json& value) { key(name), json(value); }
  void member_strings(std::string_view name, std::span<const std::string> texts);

  // Omitted when absent.
  void optional_member(std::string_view name, const std::optional<std::string>& text) {
    if (text) member(name, *text);
  }
  void optional_int(std::string_view name, const std::optional<std::int64_t>& value) {
    if (value) member_int(name, *value);
  }
  void optional_uint(std::string_view name, const std::optional<std::uint64_t>& value) {
    if (value) member_uint(name, *value);
  }
  void optional_bool(std::string_view name, const std::optional<bool>& value) {
    if (value) member(name, *value);
  }
  // Null when absent.
  void nullable_member(std::string_view name, const std::optional<std::string>& text) {
    if (text) member(name, *text);
    else member_null(name);
  }
  void nullable_int(std::string_view name, const std::optional<std::int64_t>& value) {
    if (value) member_int(name, *value);
    else member_null(name);
  }

 private:
  void separate();

  std::string& out_;
  bool need_comma_ = false;
};

}  // namespace vossik::core
