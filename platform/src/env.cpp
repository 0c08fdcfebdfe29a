/*
 * Reads environment variables as text, integers or durations, giving nullopt for anything it can't
 * use. A numeric read passes through stages: a getenv copy, a UTF-8 check, optional trimming, a
 * strict decimal parse and, for durations, a clamp to the target type. Each stage hands nullopt
 * on, so a caller of the numeric functions can't tell an unset variable from a malformed one.
 */
#include "vossik/platform/env.hpp"

#include <cstdlib>
#include <limits>

#include "vossik/platform/utf8.hpp"

namespace vossik::platform {

namespace {

// Parses one or more ASCII digits into a magnitude, nullopt on overflow or a
// stray character.
std::optional<std::uint64_t> parse_digits(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(ch - '0');
    // Tests before multiplying, since unsigned arithmetic would wrap silently. With value
    // 1844674407370955161, a digit of 5 gives exactly the 64-bit maximum and passes; a digit of 6
    // lowers the limit to 1844674407370955160 and is refused.
    if (value > (kMax - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

// Length of the white-space code point at the start of `s`, 0 if none.
std::size_t leading_space_len(std::string_view s) {
  if (s.empty()) return 0;
  // Plain char may be signed, in which case comparisons with bytes such as 0xC2 would never match.
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2 && s.size() >= 2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (s.size() >= 3) {
    if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
    if (c == 0xE2 && b(1) == 0x80 &&
        (b(2) <= 0x8A || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF) && b(2) >= 0x80)
      return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
    if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
    if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  }
  return 0;
}

// Length of the white-space code point ending `s`, 0 if none.
std::size_t trailing_space_len(std::string_view s) {
  // Tries each possible tail length and wants the match to fill the tail. For "a" followed by C2
  // A0, the tail A0 alone gives 0, then C2 A0 gives 2.
  for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    std::string_view tail = s.substr(s.size() - len);
    if (leading_space_len(tail) == len) return len;
  }
  return 0;
}

// Validates before trimming. The trimmed view points into the local text, so it must be copied
// before returning.
std::optional<std::string> prepared(const char* name, EnvTrim trim) {
  auto text = env_text(name);
  if (!text) return std::nullopt;
  if (trim == EnvTrim::kTrim) return std::string(trim_unicode_whitespace(*text));
  return text;
}

}  // namespace

// Takes one optional plus sign; "+" alone, "++5" and "-0" are refused by parse_digits.
std::optional<std::uint64_t> parse_u64_strict(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  return parse_digits(text);
}

std::optional<std::int64_t> parse_i64_strict(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  auto magnitude = parse_digits(text);
  if (!magnitude) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (*magnitude > kMax + 1) return std::nullopt;
    // The minimum has magnitude 2^63, one more than int64_t can hold, so it can't be made by
    // negating a converted magnitude.
    if (*magnitude == kMax + 1) return std::numeric_limits<std::int64_t>::min();
    return -static_cast<std::int64_t>(*magnitude);
  }
  if (*magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(*magnitude);
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  while (std::size_t n = leading_space_len(text)) text.remove_prefix(n);
  while (std::size_t n = trailing_space_len(text)) text.remove_suffix(n);
  return text;
}

std::optional<std::string> env_raw(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> env_text(const char* name) {
  auto value = env_raw(name);
  if (!value || !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

// Doesn't trim, so a value made only of spaces counts as nonempty.
std::optional<std::string> env_nonempty_text(const char* name) {
  auto value = env_text(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> env_u64(const char* name, EnvTrim trim) {
  auto text = prepared(name, trim);
  if (!text) return std::nullopt;
  return parse_u64_strict(*text);
}

std::optional<std::int64_t> env_i64(const char* name, EnvTrim trim) {
  auto text = prepared(name, trim);
  if (!text) return std::nullopt;
  return parse_i64_strict(*text);
}

namespace {
template <class Duration>
std::optional<Duration> to_duration(std::optional<std::uint64_t> count) {
  if (!count) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(Duration::max().count());
  // Saturates, because a count above the signed maximum would otherwise turn negative in the cast.
  if (*count > kMax) return Duration::max();
  return Duration(static_cast<typename Duration::rep>(*count));
}
}  // namespace

std::optional<std::chrono::milliseconds> env_duration_ms(const char* name, EnvTrim trim) {
  return to_duration<std::chrono::milliseconds>(env_u64(name, trim));
}

std::optional<std::chrono::seconds> env_duration_s(const char* name, EnvTrim trim) {
  return to_duration<std::chrono::seconds>(env_u64(name, trim));
}

}  // namespace vossik::platform
