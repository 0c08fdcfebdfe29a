// The environment the logging set-up reads: VOSSIK_LOG and NO_COLOR.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vossik/platform/log.hpp"
#include "vossik/platform/log_filter.hpp"

namespace vossik::log {
namespace {

// Well-formed UTF-8 (shortest forms, no surrogates, at most U+10FFFF). Kept
// here so the logger depends on nothing else of this layer.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    int len;
    std::uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + static_cast<std::size_t>(len) > s.size()) return false;
    for (int k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return false;
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;
    i += static_cast<std::size_t>(len);
  }
  return true;
}

}  // namespace

std::string choose_filter_text(const std::optional<std::string>& log_option, const char* env_value) {
  if (log_option) return *log_option;
  if (env_value != nullptr && valid_utf8(env_value)) return env_value;
  return "info";
}

std::string choose_filter_text(const std::optional<std::string>& log_option) {
  if (log_option) return *log_option;  // VOSSIK_LOG is not even read
  return choose_filter_text(log_option, std::getenv("VOSSIK_LOG"));
}

bool ansi_from_env_value(const char* no_color) {
  if (no_color == nullptr || *no_color == '\0') return true;
  return !valid_utf8(no_color);
}

bool ansi_from_env() { return ansi_from_env_value(std::getenv("NO_COLOR")); }

}  // namespace vossik::log
