// Unicode character classes and case mapping for text the system compares
// or splits: symbol names, search literals, signatures. One source for the
// whole system, ICU (Debian's libicu): `towlower` and friends are locale-bound
// and map one character to one, while the full lower-case mapping can give
// several (U+0130 becomes "i" and a combining dot).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vossik::core::unicode {

// The code point starting at text[i]; `i` moves past it. A byte that does
// not start a valid UTF-8 sequence reads as U+FFFD and moves one byte.
char32_t next_code_point(std::string_view text, std::size_t& i);

bool is_white_space(char32_t c);   // the White_Space property
bool is_alphabetic(char32_t c);    // the Alphabetic property
bool is_numeric(char32_t c);       // general categories Nd, Nl, No
bool is_uppercase(char32_t c);     // the Uppercase property
bool is_lowercase(char32_t c);     // the Lowercase property

// The full lower-case mapping of one character, appended as UTF-8.
void append_lowercase(std::string& out, char32_t c);
// Every character of `text` replaced by its full lower-case mapping.
std::string to_lowercase(std::string_view text);

// Every character of `text` replaced by its full upper-case mapping.
std::string to_uppercase(std::string_view text);

// Whether `text` holds only ASCII bytes.
bool is_ascii(std::string_view text);

}  // namespace vossik::core::unicode
