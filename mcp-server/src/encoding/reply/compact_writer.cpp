/*
 * Appends JSON tokens to `out_` in call order, with `need_comma_` as the one piece of state that
 * decides on separators. A value, key or opening bracket first calls `separate`, then sets the
 * flag for whatever follows. Nesting is not tracked, so callers must pair begins with ends and
 * write a key before an object member's value.
 */
#include "encoding/reply/compact_writer_internal.hpp"

#include <charconv>

#include "vossik/core/json_writer.hpp"

namespace vossik::mcp_server {

void CompactWriter::separate() {
  if (need_comma_) out_ += ',';
}

void CompactWriter::begin_object() {
  separate();
  out_ += '{';
  need_comma_ = false;
}

void CompactWriter::end_object() {
  out_ += '}';
  // The closed object is itself a finished value, so a sibling after it needs a comma even when
  // the object was empty.
  need_comma_ = true;
}

void CompactWriter::begin_array() {
  separate();
  out_ += '[';
  need_comma_ = false;
}

void CompactWriter::end_array() {
  out_ += ']';
  need_comma_ = true;
}

void CompactWriter::key(std::string_view name) {
  separate();
  core::append_json_string(out_, name);
  out_ += ':';
  // The value must follow the colon directly: key a, integer 1, key b gives "a":1,"b": with a
  // comma only before the second key.
  need_comma_ = false;
}

void CompactWriter::string(std::string_view text) {
  separate();
  core::append_json_string(out_, text);
  need_comma_ = true;
}

void CompactWriter::null() {
  separate();
  out_ += "null";
  need_comma_ = true;
}

void CompactWriter::boolean(bool value) {
  separate();
  out_ += value ? "true" : "false";
  need_comma_ = true;
}

void CompactWriter::integer(std::int64_t value) {
  separate();
  char buffer[24];
  // The longest 64-bit value, -9223372036854775808, takes 20 characters, so the buffer cannot
  // overflow and the error code is not looked at.
  auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out_.append(buffer, end);
  need_comma_ = true;
}

void CompactWriter::unsigned_integer(std::uint64_t value) {
  separate();
  char buffer[24];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out_.append(buffer, end);
  need_comma_ = true;
}

void CompactWriter::number(double value) {
  separate();
  core::append_json_number(out_, value);
  need_comma_ = true;
}

void CompactWriter::json(const nlohmann::ordered_json& value) {
  separate();
  core::append_json(out_, value);
  need_comma_ = true;
}

void CompactWriter::member_strings(std::string_view name, std::span<const std::string> texts) {
  key(name);
  begin_array();
  for (const std::string& text : texts) string(text);
  end_array();
}

}  // namespace vossik::mcp_server
