/*
 * Cuts UTF-8 text by characters instead of bytes and finds whole-word occurrences of a literal.
 * The small helpers recognise continuation bytes, so that cuts and neighbour lookups land on
 * character boundaries. For a search, the caller builds the pattern once with `whole_word_pattern`
 * and hands it to `filter_whole_word_matches`, which asks `is_word_char` about the characters on
 * both sides of each candidate.
 */
#include "support/text_trim_internal.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "vossik/core/unicode_text.hpp"
#include "vossik/platform/utf8.hpp"

namespace vossik::mcp_server {

namespace {

// UTF-8 continuation bytes have the form 10xxxxxx; the cast keeps the mask independent of whether
// char is signed.
bool continues(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Byte length of the first `n` characters.
std::size_t prefix_bytes(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  while (i < text.size() && n > 0) {
    ++i;
    while (i < text.size() && continues(text[i])) ++i;
    --n;
  }
  return i;
}

// The character that ends just before `pos`, or nothing at the start.
std::optional<char32_t> char_before(std::string_view text, std::size_t pos) {
  if (pos == 0) return std::nullopt;
  // Steps back over at most three continuation bytes, since a UTF-8 character has no more than
  // four bytes.
  std::size_t start = pos - 1;
  while (start > 0 && continues(text[start]) && pos - start < 4) --start;
  std::size_t i = start;
  return core::unicode::next_code_point(text, i);
}

std::optional<char32_t> char_at(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return std::nullopt;
  return core::unicode::next_code_point(text, pos);
}

// Stays at the 32-bit maximum instead of wrapping round to a small number.
std::uint32_t saturating_add(std::uint32_t a, std::uint64_t b) {
  const std::uint64_t sum = a + b;
  return sum > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                         : static_cast<std::uint32_t>(sum);
}

}  // namespace

std::size_t char_count(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) { return !continues(c); }));
}

// Adding 3 rounds up: 5 characters give 8 / 4 = 2 tokens, and empty text gives 0.
std::size_t token_estimate(std::string_view text) { return (char_count(text) + 3) / 4; }

std::string truncate_with_ellipsis(std::string_view text, std::size_t max) {
  if (char_count(text) <= max) return std::string(text);
  // The ellipsis comes on top of `max`: "abcdef" with 3 becomes three letters and the ellipsis,
  // four characters in all.
  return std::string(text.substr(0, prefix_bytes(text, max))) + "\u2026";
}

MarkedText truncate_marker(std::string_view text, std::size_t max_tokens) {
  if (token_estimate(text) <= max_tokens) return {std::string(text), false};
  // Signed arithmetic matters here: for 2 tokens the result is -8, which an unsigned type would
  // turn into a huge length. For 100 tokens it is 384, which leaves room for the 13 characters of
  // the marker within 400.
  const long long wanted = 4LL * static_cast<long long>(max_tokens) - 16;
  const std::size_t keep = static_cast<std::size_t>(std::max<long long>(wanted, 16));
  return {std::string(text.substr(0, prefix_bytes(text, keep))) + std::string(kTruncationMarker), true};
}

bool is_word_char(char32_t c) {
  // ASCII needs no engine: letters, digits and the underscore.
  if (c < 0x80)
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  // Compiled on the first non-ASCII character and then shared by all calls; it is deliberately
  // never freed, so no destructor runs at exit.
  static const re2::RE2* word = [] {
    re2::RE2::Options options;
    options.set_log_errors(false);
    auto* re = new re2::RE2(R"([\p{L}\p{Nl}\p{M}\p{Nd}\p{Pc}\x{200C}\x{200D}])", options);
    if (!re->ok()) {
      std::fputs("static pattern compiles\n", stderr);
      std::abort();
    }
    return re;
  }();
  std::string one;
  platform::append_utf8(one, static_cast<std::uint32_t>(c));
  return re2::RE2::FullMatch(one, *word);
}

std::shared_ptr<const re2::RE2> whole_word_pattern(std::string_view literal) {
  if (literal.empty()) return nullptr;
  re2::RE2::Options options;
  options.set_log_errors(false);
  // Quoting makes the literal's special characters match themselves, so "a.b" does not find "axb".
  auto re = std::make_shared<const re2::RE2>(re2::RE2::QuoteMeta(literal), options);
  if (!re->ok()) return nullptr;
  return re;
}

std::optional<WholeWordMatches> filter_whole_word_matches(std::string_view text, const re2::RE2& pattern,
                                                          std::size_t max_lines) {
  WholeWordMatches out;
  std::uint32_t line = 1;
  std::size_t previous_start = 0;
  std::size_t pos = 0;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece match;
  while (pos <= text.size() &&
         pattern.Match(input, pos, text.size(), re2::RE2::UNANCHORED, &match, 1)) {
    const std::size_t start = static_cast<std::size_t>(match.data() - text.data());
    const std::size_t end = start + match.size();
    auto before = char_before(text, start);
    auto after = char_at(text, end);
    const bool bounded = (!before || !is_word_char(*before)) && (!after || !is_word_char(*after));
    // Resuming at the candidate's end could skip an overlapping match. Searching "a.a" in
    // "ba.a.a", the candidate at 1 is refused because "b" precedes it, and the good one at 3
    // starts inside it.
    if (!bounded || match.empty()) {
      // Resume one character after the refused candidate's start.
      std::size_t next = start + 1;
      while (next < text.size() && continues(text[next])) ++next;
      pos = next;
      if (start >= text.size()) break;
      continue;
    }
    // Only the newlines since the last accepted match are counted, so the text is not recounted
    // from the top for each match. The number is that of the line on which the match starts.
    line = saturating_add(line, static_cast<std::uint64_t>(
                                    std::count(text.begin() + static_cast<std::ptrdiff_t>(previous_start),
                                               text.begin() + static_cast<std::ptrdiff_t>(start), '\n')));
    previous_start = start;
    out.count = saturating_add(out.count, 1);
    // Several matches on one line add to `count` but list the line once. Past `max_lines` the
    // counting goes on and only the list stops growing; the first line is kept even when the limit
    // is 0.
    if (out.lines.empty() || out.lines.back() != line) {
      if (!out.lines.empty() && out.lines.size() >= max_lines) {
        out.lines_truncated = true;
      } else {
        out.lines.push_back(line);
      }
    }
    pos = end;
  }
  if (out.count == 0) return std::nullopt;
  return out;
}

}  // namespace vossik::mcp_server
