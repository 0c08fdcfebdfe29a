/*
 * Appends object members to a string as JSON text, without building a document first. Each put
 * method goes through `member`, which writes the comma, the escaped key and the colon and returns
 * the output, so the value must be appended straight after. The enclosing braces are not written
 * here.
 */
#include "server/wire/text_writer_internal.hpp"

#include <charconv>

#include "vossik/core/json_writer.hpp"

namespace vossik::daemon::wire {

namespace {

template <class Int>
void append_integer(std::string& out, Int value) {
  char buf[24];
  // `to_chars` writes no terminator, so the append must stop at `end`; the longest value,
  // -9223372036854775808, takes 20 characters.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;  // 24 bytes hold every 64-bit integer
  out.append(buf, end);
}

}  // namespace

void append_u64(std::string& out, std::uint64_t value) { append_integer(out, value); }
void append_i64(std::string& out, std::int64_t value) { append_integer(out, value); }

std::string& TextObjectWriter::member(std::string_view key) {
  if (!first_) out_ += ',';
  first_ = false;
  core::append_json_string(out_, key);
  out_ += ':';
  return out_;
}

TextObjectWriter& TextObjectWriter::put_text(std::string_view key, std::string_view value) {
  core::append_json_string(member(key), value);
  return *this;
}

TextObjectWriter& TextObjectWriter::put_opt_text(std::string_view key, const std::optional<std::string>& value) {
  // An empty optional still writes its member, as `"key":null`, so the key is not left out.
  if (value) return put_text(key, *value);
  member(key) += "null";
  return *this;
}

TextObjectWriter& TextObjectWriter::put_u64(std::string_view key, std::uint64_t value) {
  append_u64(member(key), value);
  return *this;
}

TextObjectWriter& TextObjectWriter::put_i64(std::string_view key, std::int64_t value) {
  append_i64(member(key), value);
  return *this;
}

TextObjectWriter& TextObjectWriter::put_opt_i64(std::string_view key, const std::optional<std::int64_t>& value) {
  if (value) return put_i64(key, *value);
  member(key) += "null";
  return *this;
}

TextObjectWriter& TextObjectWriter::put_bool(std::string_view key, bool value) {
  member(key) += value ? "true" : "false";
  return *this;
}

}  // namespace vossik::daemon::wire
