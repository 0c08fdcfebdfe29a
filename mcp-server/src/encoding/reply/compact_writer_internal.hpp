// The compact struct writer: typed reply records are written member by
// member straight into the reply text, without building a JSON value first.
// Number and string forms are the core writer's (shortest round-trip floats
// with ".0" on whole values, NaN and infinities as null, only the listed
// escapes).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vossik::mcp_server {

class CompactWriter {
 public:
  explicit CompactWriter(std::string& out) : out_(out) {}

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

  // Whether the innermost open object or array already holds an entry.
  bool has_entries() const { return need_comma_; }

 private:
  void separate();

  std::string& out_;
  bool need_comma_ = false;
};

}  // namespace vossik::mcp_server
