// The environment the logging set-up reads: VOSSIK_LOG and NO_COLOR.
#include <cstdlib>
#include <string_view>

#include "vossik/platform/log.hpp"
#include "vossik/platform/log_filter.hpp"
#include "vossik/platform/utf8.hpp"

namespace vossik::log {

// A given option wins even when it is empty. An environment value that is not valid UTF-8 is
// ignored like an unset one.
std::string choose_filter_text(const std::optional<std::string>& log_option, const char* env_value) {
  if (log_option) return *log_option;
  if (env_value != nullptr && platform::is_valid_utf8(env_value)) return env_value;
  return "info";
}

std::string choose_filter_text(const std::optional<std::string>& log_option) {
  if (log_option) return *log_option;  // VOSSIK_LOG is not even read
  return choose_filter_text(log_option, std::getenv("VOSSIK_LOG"));
}

// An empty value leaves colour on, as if the variable were unset, and so does one that is not
// valid UTF-8. `NO_COLOR=1` turns colour off.
bool ansi_from_env_value(const char* no_color) {
  if (no_color == nullptr || *no_color == '\0') return true;
  return !platform::is_valid_utf8(no_color);
}

bool ansi_from_env() { return ansi_from_env_value(std::getenv("NO_COLOR")); }

}  // namespace vossik::log
