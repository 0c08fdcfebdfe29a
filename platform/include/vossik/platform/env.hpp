// Strict parsers for numbers and texts taken from the environment.
//
// Every reader returns std::nullopt when the variable is unset or its value
// does not parse; what "unset" means for a given setting (a default, 0 as
// "off", ...) stays with the caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vossik::platform {

// Decimal unsigned 64-bit: an optional single leading '+', then one or more
// ASCII digits, nothing else (no blanks, no '-', no hex, no exponent), and no
// overflow. Leading zeros are fine.
std::optional<std::uint64_t> parse_u64_strict(std::string_view text);

// Decimal signed 64-bit: an optional single leading '+' or '-', then one or
// more ASCII digits; the whole int64 range including INT64_MIN.
std::optional<std::int64_t> parse_i64_strict(std::string_view text);

// Removes Unicode white space (the White_Space property: ASCII blanks and
// controls \t\n\v\f\r, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000) from both ends of UTF-8 text.
std::string_view trim_unicode_whitespace(std::string_view text);

// Whether white space around the value is trimmed before parsing. Some
// settings trim, others take the value as it is.
enum class EnvTrim { kNone, kTrim };

// The raw value of a variable, or nullopt when unset.
std::optional<std::string> env_raw(const char* name);

// The value when set and valid UTF-8 (an empty value is returned as such).
std::optional<std::string> env_text(const char* name);

// The value when set, non-empty and valid UTF-8.
std::optional<std::string> env_nonempty_text(const char* name);

// The value as an unsigned / signed 64-bit decimal (see the parsers above),
// after UTF-8 validation and optional trimming.
std::optional<std::uint64_t> env_u64(const char* name, EnvTrim trim = EnvTrim::kNone);
std::optional<std::int64_t> env_i64(const char* name, EnvTrim trim = EnvTrim::kNone);

// Durations given as unsigned decimal counts. Values beyond the range of the
// duration type are clamped to its maximum.
std::optional<std::chrono::milliseconds> env_duration_ms(const char* name,
                                                         EnvTrim trim = EnvTrim::kNone);
std::optional<std::chrono::seconds> env_duration_s(const char* name,
                                                   EnvTrim trim = EnvTrim::kNone);

}  // namespace vossik::platform
