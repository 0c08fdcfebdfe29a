/*
 * Decodes UTF-8 one code point at a time and answers property and case questions about it through
 * ICU. The case functions feed next_code_point into plain arithmetic for ASCII and into
 * append_mapped for the rest. Malformed bytes come out of them as U+FFFD.
 */
#include "vossik/core/unicode_text.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include "vossik/platform/utf8.hpp"

namespace vossik::core::unicode {

// Requires i < s.size(). It advances by at least one byte, so loops over it end. A bad or cut-off
// sequence uses up one byte and yields U+FFFD, and decoding resumes at the next byte.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    ++i;
    return c;
  }
  std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  if (n > 1 && i + n <= s.size() && platform::is_valid_utf8(s.substr(i, n))) {
    // Keeps the payload bits of the lead byte: for C3 A9, 0xC3 & 0x1F is 3, and (3 << 6) | 0x29 is
    // U+00E9.
    char32_t cp = c & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += n;
    return cp;
  }
  ++i;
  return 0xFFFD;
}

bool is_white_space(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }
bool is_alphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }

// Wider than decimal digits: Roman numeral characters and fractions such as U+00BD count too.
bool is_numeric(char32_t c) {
  auto type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_uppercase(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE); }
bool is_lowercase(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_LOWERCASE); }

namespace {

using CaseMap = int32_t (*)(UChar*, int32_t, const UChar*, int32_t, const char*, UErrorCode*);

// One character alone, in the root locale: the unconditional full mapping
// (a lone sigma has no context, so none of the conditional rules applies).
void append_mapped(std::string& out, char32_t c, CaseMap map) {
  // Two units, because a code point above U+FFFF needs a surrogate pair.
  UChar in[2] = {};
  int32_t in_len = 0;
  UBool error = false;
  U16_APPEND(in, in_len, 2, static_cast<UChar32>(c), error);
  UChar mapped[8];
  UErrorCode status = U_ZERO_ERROR;
  // A value past U+10FFFF has no UTF-16 form and is not mapped.
  int32_t len = error ? 0 : map(mapped, 8, in, in_len, "", &status);
  if (error || U_FAILURE(status)) {
    platform::append_utf8(out, c);
    return;
  }
  // One character can map to several: U+00DF in upper case is "SS".
  for (int32_t k = 0; k < len;) {
    UChar32 cp;
    U16_NEXT(mapped, k, len, cp);
    platform::append_utf8(out, static_cast<std::uint32_t>(cp));
  }
}

}  // namespace

void append_lowercase(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return;
  }
  append_mapped(out, c, u_strToLower);
}

std::string to_uppercase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t c = next_code_point(text, i);
    if (c < 0x80) {
      out += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    } else {
      append_mapped(out, c, u_strToUpper);
    }
  }
  return out;
}

// Each character is mapped without its neighbours, so a capital sigma at the end of a word becomes
// the ordinary small sigma, not the final form.
std::string to_lowercase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) append_lowercase(out, next_code_point(text, i));
  return out;
}

bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace vossik::core::unicode
