// Pure text rules the queries share: white-space collapsing, the signature
// fingerprints that symbol handles carry, the identifier test of the text
// candidate window, and the FTS5 operator words.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vossik::daemon {

// Runs of Unicode white space become one blank; leading and trailing ones go.
std::string collapse_whitespace(std::string_view text);
// The pieces of `text` between runs of Unicode white space, empty ones dropped.
std::vector<std::string> split_white_space(std::string_view text);
// 16 lower-case hex digits: FNV-1a 64 of the collapsed text (absent = "").
std::string fingerprint_text(std::optional<std::string_view> text);
// The last non-empty piece of `name` cut at ":", "." and "#"; the whole name
// when every piece is empty.
std::string_view short_name(std::string_view name);
// The fingerprint of the signature with every whole word equal to the
// symbol's short name replaced by "$NAME".
std::string shape_fingerprint(std::optional<std::string_view> signature, std::string_view name);
// ASCII letters, digits, "_" and "$" only; for ruby one trailing "?", "!"
// or "=" may follow.
bool is_identifier_for_lang(std::string_view language, std::string_view name);
// "OR", "AND", "NOT", "NEAR" exactly.
bool is_fts_operator_word(std::string_view word);

}  // namespace vossik::daemon
