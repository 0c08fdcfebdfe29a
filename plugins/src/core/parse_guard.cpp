#include "vossik/plugins/parse_guard.hpp"

namespace vossik::plugins {

namespace {

// Bytes the scanner may take into an unquoted heredoc word. Any non-ASCII
// byte counts: a byte count is never below the scanner's character count,
// so nothing it would choke on slips through.
bool heredoc_word_byte(unsigned char c) {
  return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c >= 0x80;
}

bool is_utf8_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The scanner keeps one character of the delimiter per code point. With a
// delimiter of this many characters or more open it gives up saving its
// state instead, and so never reads a truncated length back.
constexpr std::size_t kScannerDropsStateChars = 1020;
// Enough bytes for that many characters of UTF-8.
constexpr std::size_t kScanBytes = 4 * kScannerDropsStateChars;

// Whether the delimiter starting at `at` would take the grammar down: 256
// bytes or more, unless it surely holds so many characters that the scanner
// drops its state. Looks at no more than kScanBytes bytes.
bool delimiter_too_long(std::string_view source, std::size_t at) {
  if (at >= source.size()) return false;
  const char first = source[at];
  const bool quoted = first == '\'' || first == '"' || first == '`';
  // A quoted word runs to the closing quote, or to the end of the file.
  std::size_t i = quoted ? at + 1 : at;
  std::size_t bytes = 0;
  // Characters the scanner surely takes: every code point of a quoted word,
  // as each byte that does not continue a sequence starts one; only the
  // ASCII start of an unquoted word, as whether it takes other letters
  // depends on the locale.
  std::size_t sure_chars = 0;
  bool counting = true;
  for (; i < source.size() && bytes < kScanBytes; ++i, ++bytes) {
    const auto c = static_cast<unsigned char>(source[i]);
    if (quoted ? c == static_cast<unsigned char>(first) : !heredoc_word_byte(c)) break;
    if (!quoted && c >= 0x80) counting = false;
    if (counting && !is_utf8_continuation(c) && ++sure_chars >= kScannerDropsStateChars) return false;
  }
  return bytes > kMaxRubyHeredocDelimiterBytes;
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
