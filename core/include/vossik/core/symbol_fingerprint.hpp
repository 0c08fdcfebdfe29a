// The signature fingerprints a stable symbol handle carries. The daemon's
// identity resolution compares against the same functions, so a handle
// minted by the MCP server and the daemon's answer agree.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vossik::core {

// Runs of Unicode white space become one blank; leading and trailing ones go.
std::string collapse_whitespace(std::string_view text);
// 16 lower-case hex digits: FNV-1a 64 of the collapsed text (absent = "").
std::string fingerprint_text(std::optional<std::string_view> text);
// The last non-empty piece of `name` cut at ":", "." and "#"; the whole name
// when every piece is empty.
std::string_view short_name(std::string_view name);
// The fingerprint of the signature with every whole word equal to the
// symbol's short name replaced by "$NAME".
std::string shape_fingerprint(std::optional<std::string_view> signature, std::string_view name);

}  // namespace vossik::core
