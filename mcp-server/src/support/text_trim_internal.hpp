// Shortening quoted text to fixed sizes, the token estimate, and the
// whole-word mode of text search.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace vossik::mcp_server {

inline constexpr std::string_view kTruncationMarker = "\u2026[truncated]\u2026";

// Characters (Unicode scalar values) of UTF-8 text.
std::size_t char_count(std::string_view text);
// Characters / 4, a remainder counting as one more token.
std::size_t token_estimate(std::string_view text);

// The first `max` characters and U+2026 when the text is longer.
std::string truncate_with_ellipsis(std::string_view text, std::size_t max);

struct MarkedText {
  std::string text;
  bool truncated = false;
};
// Within `max_tokens`: the text whole; else its first max(4*t-16, 16)
// characters and the truncation marker.
MarkedText truncate_marker(std::string_view text, std::size_t max_tokens);

// Letters, letter numbers, marks, decimal digits, connector punctuation and
// the two joiners.
bool is_word_char(char32_t c);

// The case-sensitive pattern of one literal (the index already folded case
// to find the candidates; the whole-word check asks for the spelling as
// typed, like `rg -w`), or nothing for an empty literal or one the engine
// refuses. Word boundaries are tested in code around each match (the
// engine's own are ASCII-only).
std::shared_ptr<const re2::RE2> whole_word_pattern(std::string_view literal);

// What the whole-word scan finds in one file (the `count`, `lines` and
// `lines_truncated` of its match census).
struct WholeWordMatches {
  std::uint32_t count = 0;
  std::vector<std::uint32_t> lines;
  bool lines_truncated = false;
};
std::optional<WholeWordMatches> filter_whole_word_matches(std::string_view text, const re2::RE2& pattern,
                                                          std::size_t max_lines);

}  // namespace vossik::mcp_server
