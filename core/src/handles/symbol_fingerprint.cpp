/*
 * Computes short, repeatable fingerprints of signature text, which the stable handles embed. Text
 * first has its whitespace collapsed, so reformatting does not change the result, and is then
 * hashed with 64-bit FNV-1a. The shape variant also masks the symbol's own name, so a plain rename
 * keeps it. Changing any step changes the fingerprints, and they would no longer match those in
 * handles already issued.
 */
#include "vossik/core/symbol_fingerprint.hpp"

#include <cstdint>

#include "vossik/core/unicode_text.hpp"

namespace vossik::core {

namespace uni = core::unicode;

namespace {

bool is_word_char(char32_t c) { return c == U'_' || uni::is_alphabetic(c) || uni::is_numeric(c); }

}  // namespace

std::string collapse_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = i;
    char32_t c = uni::next_code_point(text, i);
    if (uni::is_white_space(c)) {
      // Set only once there is output, which drops leading space; trailing space is never written.
      // "  int\t f " becomes "int f".
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    out.append(text.substr(start, i - start));
  }
  return out;
}

std::string fingerprint_text(std::optional<std::string_view> text) {
  std::string collapsed = collapse_whitespace(text.value_or(std::string_view()));
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char b : collapsed) {
    h ^= b;
    h *= 1099511628211ull;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(16, '0');
  // Fills from the right, so the result always has 16 digits, with leading zeros kept.
  for (int k = 15; k >= 0; --k, h >>= 4) out[static_cast<std::size_t>(k)] = kHex[h & 0xF];
  return out;
}

// Takes the last non-empty part: "a::b.run" gives "run" and "Foo." gives "Foo". A name made only
// of separators comes back whole.
std::string_view short_name(std::string_view name) {
  std::size_t end = name.size();
  while (end > 0) {
    std::size_t cut = name.find_last_of(":.#", end - 1);
    std::size_t start = cut == std::string_view::npos ? 0 : cut + 1;
    if (start < end) return name.substr(start, end - start);
    if (cut == std::string_view::npos) break;
    end = cut;
  }
  return name;
}

std::string shape_fingerprint(std::optional<std::string_view> signature, std::string_view name) {
  std::string collapsed = collapse_whitespace(signature.value_or(std::string_view()));
  // An empty name would equal every empty token and scatter $NAME through the text.
  if (name.empty()) return fingerprint_text(collapsed);
  std::string_view own = short_name(name);
  std::string rewritten;
  rewritten.reserve(collapsed.size());
  std::string token;
  // Compares whole words only. For "Foo::run", the signature "int run(int run_id)" becomes "int
  // $NAME(int run_id)".
  auto flush = [&] {
    rewritten += token == own ? std::string("$NAME") : token;
    token.clear();
  };
  std::size_t i = 0;
  while (i < collapsed.size()) {
    std::size_t start = i;
    char32_t c = uni::next_code_point(collapsed, i);
    if (is_word_char(c)) {
      token.append(collapsed, start, i - start);
      continue;
    }
    flush();
    rewritten.append(collapsed, start, i - start);
  }
  // Writes out a word that ends the text, since no later character would flush it.
  flush();
  return fingerprint_text(rewritten);
}

}  // namespace vossik::core
