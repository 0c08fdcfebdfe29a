/*
 * Validates, encodes and repairs UTF-8. lossy_utf8 returns valid text as it is; otherwise it tests
 * one sequence at a time with is_valid_utf8 and puts a replacement character for each byte that
 * starts no valid sequence.
 */
#include "vossik/platform/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace vossik::platform {

bool is_valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    // Source text is mostly ASCII: eight such bytes are passed at once
    // (the snippet reads check whole file starts with this).
    while (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      // The mask picks the top bit of each byte, so one non-ASCII byte among the eight hands over
      // to the decoder below.
      if ((word & 0x8080808080808080ull) != 0) break;
      p += 8;
    }
    // The fast path may have used up the text exactly, as with 16 ASCII bytes, and then there is
    // no byte to read.
    if (p == end) break;
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;  // continuation byte, overlong lead C0/C1, or F5..FF
    }
    if (static_cast<std::size_t>(end - p) < len) return false;
    for (std::size_t i = 1; i < len; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    // Refuses overlong forms and surrogates: E0 80 80 decodes to 0, which needs only one byte.
    if (len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return false;
    if (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) return false;
    p += len;
  }
  return true;
}

// The value isn't checked, so a surrogate is encoded into bytes that is_valid_utf8 refuses. 0x20AC
// takes the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string lossy_utf8(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (c < 0x80 || (i + len <= text.size() && is_valid_utf8(text.substr(i, len)))) {
      out.append(text.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Moving on by one byte keeps valid text after a broken sequence: E2 82 41 gives two
      // replacement characters and then "A".
      ++i;
    }
  }
  return out;
}

}  // namespace vossik::platform
