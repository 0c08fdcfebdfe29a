// Text helpers: UTF-8 validation, Unicode white space, small cuts.
#include <cstdint>
#include <cstring>

#include "core/text_internal.hpp"
#include "core/syntax_internal.hpp"

namespace vossik::plugins {

namespace {

// Masks off all but the top two bits, which are 10 in every UTF-8 continuation byte: 0xA9 & 0xC0
// is 0x80, while the lead byte 0xC3 gives 0xC0.
inline bool is_cont(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

bool is_valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    // ASCII fast path, eight bytes at a time.
    if (i + 8 <= n) {
      std::uint64_t chunk;
      // memcpy because `p + i` need not be aligned for a 64-bit load. The mask then tests the high
      // bit of all eight bytes at once, so byte order does not matter. A chunk with a non-ASCII
      // byte falls through to the single-character path, and the next round tries eight bytes
      // again.
      std::memcpy(&chunk, p + i, 8);
      if ((chunk & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    const unsigned char b = p[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    // Smallest code point that needs this length; a smaller decoded value is an overlong form. C0
    // 80 decodes to 0, below 0x80, and is rejected.
    char32_t min;
    char32_t cp;
    if ((b & 0xE0) == 0xC0) {
      len = 2;
      min = 0x80;
      cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3;
      min = 0x800;
      cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4;
      min = 0x10000;
      cp = b & 0x07;
    } else {
      return false;
    }
    // Must come before the continuation loop, which reads up to `p[i + len - 1]`; a character cut
    // off by the end of the text is invalid.
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if (!is_cont(p[i + k])) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // Well-formed bits can still encode a forbidden value: ED A0 80 gives 0xD800, a surrogate, and
    // F4 90 80 80 gives 0x110000, past the last code point.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

namespace text_internal {

bool is_white_space(char32_t c) {
  return (c >= 0x9 && c <= 0xD) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes the character starting at `i`; U+FFFD for a malformed sequence
// (never white space), consuming one byte.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t* len) {
  // `i` must be less than `s.size()`; both trimming loops ensure this by testing for an empty text
  // first.
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t n = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
  if (n == 0 || i + n > s.size()) {
    *len = 1;
    return 0xFFFD;
  }
  char32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if (!is_cont(c)) {
      *len = 1;
      return 0xFFFD;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  *len = n;
  return cp;
}

// Start offset of the last character of a non-empty text.
std::size_t last_char_start(std::string_view s) {
  // On an empty text this subtraction would wrap around. Stepping back stops after three
  // continuation bytes, since a character has at most four bytes.
  std::size_t i = s.size() - 1;
  std::size_t steps = 0;
  while (i > 0 && steps < 3 && is_cont(static_cast<unsigned char>(s[i]))) {
    --i;
    ++steps;
  }
  return i;
}

std::string_view trim_end_while(std::string_view s, bool (*pred)(char32_t)) {
  while (!s.empty()) {
    const std::size_t start = last_char_start(s);
    std::size_t len = 0;
    const char32_t c = decode_at(s, start, &len);
    // The decoded character must end exactly at the end of the text. For a space followed by a
    // stray 0x80, decoding starts at the space with length 1, which leaves a byte over, so
    // trimming stops and keeps both.
    if (start + len != s.size() || !pred(c)) break;
    s = s.substr(0, start);
  }
  return s;
}

}  // namespace text_internal

std::string_view trim_white_space_end(std::string_view text) {
  return text_internal::trim_end_while(text, text_internal::is_white_space);
}

std::string_view trim_white_space_start(std::string_view text) {
  while (!text.empty()) {
    std::size_t len = 0;
    const char32_t c = text_internal::decode_at(text, 0, &len);
    // A malformed byte decodes to U+FFFD, which is not white space, so it ends the trimming and
    // stays in the text.
    if (!text_internal::is_white_space(c)) break;
    text.remove_prefix(len);
  }
  return text;
}

std::string_view trim_white_space(std::string_view text) {
  return trim_white_space_start(trim_white_space_end(text));
}

std::optional<std::string> text_before_pattern(std::string_view text, std::string_view pattern) {
  const std::size_t pos = text.rfind(pattern);
  // With pattern "::", "a::b::c" gives "a::b" and "::x" gives none, so a returned string is never
  // empty.
  if (pos == std::string_view::npos || pos == 0) return std::nullopt;
  return std::string(text.substr(0, pos));
}

std::optional<std::pair<std::string_view, std::string_view>> split_once_backslash(std::string_view text) {
  const std::size_t pos = text.rfind('\\');
  if (pos == std::string_view::npos) return std::nullopt;
  // A backslash at position 0 still splits: "\Foo" gives ("", "Foo"). Both halves are views into
  // `text` and live only as long as its buffer.
  return std::make_pair(text.substr(0, pos), text.substr(pos + 1));
}

std::string_view trim_trailing_colons(std::string_view text) {
  while (!text.empty() && text.back() == ':') text.remove_suffix(1);
  return text;
}

std::optional<std::string> keep_if_capitalized(std::optional<std::string> text) {
  // Tests one byte, which is enough: the first byte of a non-ASCII character falls outside 'A' to
  // 'Z' whether char is signed or not.
  if (!text || text->empty() || (*text)[0] < 'A' || (*text)[0] > 'Z') return std::nullopt;
  return text;
}

// `insert` reports true for a new name, hence the negation.
bool name_set_insert(NameSet& set, std::string name) { return !set.insert(std::move(name)).second; }

void name_set_extend(NameSet& set, const std::vector<std::string>& names) {
  for (const std::string& n : names) set.insert(n);
}

bool scopes_contain_name(const std::vector<NameSet>& scopes, std::string_view name) {
  for (const NameSet& s : scopes) {
    // NameHash and `std::equal_to<>` are both transparent, so this lookup builds no temporary
    // std::string.
    if (s.find(name) != s.end()) return true;
  }
  return false;
}

}  // namespace vossik::plugins
