// Character-level helpers shared by the core sources.
#pragma once

#include <cstddef>
#include <string_view>

namespace vossik::plugins::text_internal {

// Unicode White_Space.
bool is_white_space(char32_t c);
// The character at byte `i` and its length; U+FFFD (length 1) when malformed.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t* len);
// Drops trailing characters while `pred` holds.
std::string_view trim_end_while(std::string_view s, bool (*pred)(char32_t));

}  // namespace vossik::plugins::text_internal
