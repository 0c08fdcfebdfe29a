// Strict UTF-8 validation.
#pragma once

#include <string_view>

namespace vossik::platform {

// True when `text` is well-formed UTF-8: shortest-form sequences only, no
// surrogate code points (U+D800..U+DFFF), nothing above U+10FFFF. NUL bytes
// are valid UTF-8 and accepted; callers that forbid them check separately.
bool is_valid_utf8(std::string_view text);

}  // namespace vossik::platform
