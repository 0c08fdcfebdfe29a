#include "vossik/plugins/parse_guard.hpp"

namespace vossik::plugins {

namespace {

// Bytes the grammar's scanner may take into an unquoted heredoc word. Any
// non-ASCII byte counts: a byte count is never below the scanner's
// character count, so nothing it would choke on slips through.
bool heredoc_word_byte(unsigned char c) {
  return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c >= 0x80;
}

// Whether the delimiter starting at `at` is longer than the grammar allows.
// Looks at no more than the allowed length plus one byte, so the whole scan
// stays linear however many openers the file holds.
bool delimiter_too_long(std::string_view source, std::size_t at) {
  constexpr std::size_t kLimit = kMaxRubyHeredocDelimiterBytes;
  if (at >= source.size()) return false;
  const char first = source[at];
  if (first == '\'' || first == '"' || first == '`') {
    // The scanner reads to the closing quote, or to the end of the file.
    const std::string_view window = source.substr(at + 1, kLimit + 1);
    return window.size() > kLimit && window.find(first) == std::string_view::npos;
  }
  std::size_t length = 0;
  while (at + length < source.size() && length <= kLimit &&
         heredoc_word_byte(static_cast<unsigned char>(source[at + length]))) {
    ++length;
  }
  return length > kLimit;
}

bool has_overlong_heredoc_delimiter(std::string_view source) {
  for (std::size_t i = source.find("<<"); i != std::string_view::npos; i = source.find("<<", i + 1)) {
    std::size_t at = i + 2;
    if (at < source.size() && (source[at] == '~' || source[at] == '-')) ++at;
    if (delimiter_too_long(source, at)) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> grammar_input_refusal(std::string_view language_id, std::string_view source) {
  if (language_id == "ruby" && has_overlong_heredoc_delimiter(source)) {
    return std::string("heredoc delimiter longer than 255 bytes: the Ruby grammar cannot parse this file");
  }
  return std::nullopt;
}

}  // namespace vossik::plugins
