// Strict UTF-8 validation.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vossik::platform {

// True when `text` is well-formed UTF-8: shortest-form sequences only, no
// surrogate code points (U+D800..U+DFFF), nothing above U+10FFFF. NUL bytes
// are valid UTF-8 and accepted; callers that forbid them check separately.
bool is_valid_utf8(std::string_view text);

// The text with U+FFFD in place of every byte that does not begin a valid
// UTF-8 sequence: safe to show in a message or a reply.
std::string lossy_utf8(std::string_view text);

// Appends the UTF-8 encoding of the code point `cp` (at most U+10FFFF;
// callers pass scalar values).
void append_utf8(std::string& out, std::uint32_t cp);

}  // namespace vossik::platform
