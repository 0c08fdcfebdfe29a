// Input a grammar cannot survive: refused before the file reaches the parser.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vossik::plugins {

// Longest heredoc delimiter the Ruby grammar handles: its scanner keeps the
// delimiter length in one byte of its saved state and aborts the process
// when a longer one is restored.
inline constexpr std::size_t kMaxRubyHeredocDelimiterBytes = 255;

// Why `source` must not be parsed as `language_id` (a language word as
// stored for files: "ruby", "rust", ...); none when it may be. Ruby: a
// heredoc opener (`<<`, optional `~` or `-`, then an identifier or a
// '...', "..." or `...` delimiter) whose delimiter is 256 bytes or longer
// but shorter than the 1020 characters at which the grammar stops saving
// the delimiter (and so no longer fails). The scan does not know strings
// from code, so `'<<'` followed by a quote far away also counts. Other
// languages: always none. Linear in the size of `source`.
std::optional<std::string> grammar_input_refusal(std::string_view language_id, std::string_view source);

}  // namespace vossik::plugins
