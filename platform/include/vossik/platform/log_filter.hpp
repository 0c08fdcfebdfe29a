// Log levels and the directive filter ("warn,vossik_indexer=debug,[commit_batch]=trace").
//
// The filter text is read leniently: a directive that does not parse is left
// out with a warning line ("ignoring `<piece>`: <reason>") and reading never
// fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vossik::log {

// Event and span levels. The numeric value is the verbosity: an event passes a
// filter level when its value is at most the filter's.
enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// A filter level: a level or Off.
enum class LevelFilter : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

constexpr bool passes(Level level, LevelFilter filter) {
  return static_cast<std::uint8_t>(level) <= static_cast<std::uint8_t>(filter);
}

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_name(Level level);

// Reads "off", "error", "warn", "info", "debug", "trace" in any case, or one
// digit 0..5.
std::optional<LevelFilter> parse_level_filter(std::string_view text);

struct FieldFilter {
  std::string name;
  std::optional<std::string> value;  // absent: the field only has to be present
  bool operator==(const FieldFilter&) const = default;
};

struct LogDirective {
  std::string target;  // empty: every target
  std::optional<std::string> span;
  std::vector<FieldFilter> fields;
  LevelFilter level = LevelFilter::Trace;

  // A directive that needs the thread's spans or a field value; the others
  // decide on level, target (and field names) alone.
  bool is_dynamic() const;
};

// What a filter text that yields no directive means. `vossik` (and the
// daemon) fall back to ERROR for every target; `vossik-mcp` lets nothing pass.
enum class EmptyFilter : std::uint8_t { ErrorOnly, Nothing };

// One field of an event or span as the filter sees it: its name and the plain
// text of its value (text unquoted, numbers in decimal, booleans true/false).
struct FieldView {
  std::string_view name;
  std::string_view plain;
};

class LogFilter {
 public:
  // Lets nothing pass.
  LogFilter() = default;

  // Builds the filter; every bad piece appends one warning line (without the
  // line end) to `warnings` when given.
  static LogFilter parse(std::string_view text, EmptyFilter empty = EmptyFilter::ErrorOnly,
                         std::vector<std::string>* warnings = nullptr);

  // Parses `text` and writes each warning, with a line end, straight to
  // standard error (not through logging), as the programs do at start-up.
  static LogFilter parse_reporting(std::string_view text, EmptyFilter empty = EmptyFilter::ErrorOnly);

  // Directives, most specific first.
  const std::vector<LogDirective>& directives() const { return directives_; }
  // The most verbose level among the directives; Off when there are none.
  LevelFilter max_level() const { return max_level_; }
  bool has_dynamic() const { return has_dynamic_; }

  // The decision of the directives without span name and field values, for
  // an event or span of `target` with the given field names. `std::nullopt`
  // when none applies.
  std::optional<bool> static_decision(Level level, std::string_view target,
                                      const std::vector<std::string_view>& field_names) const;

  // True when the target test alone may let `level` pass (a quick pre-check
  // made before an event's fields are built). Never false for an event that
  // `static_decision` would let pass.
  bool may_pass_static(Level level, std::string_view target) const;

  // The most verbose level among the dynamic directives that match a span
  // with this target, name and fields; Off when none matches.
  LevelFilter span_match_level(std::string_view target, std::string_view name,
                               const std::vector<FieldView>& fields) const;

  // Parses one trimmed directive. On failure returns the reason text.
  static bool parse_directive(std::string_view piece, LogDirective& out, std::string& reason);

 private:
  std::vector<LogDirective> directives_;
  LevelFilter max_level_ = LevelFilter::Off;
  bool has_dynamic_ = false;
};

// The log filter text of the three programs: the value of `--log` when given,
// else `VOSSIK_LOG` when set and valid UTF-8 (an empty value included), else
// "info".
std::string choose_filter_text(const std::optional<std::string>& log_option);
// The same with the variable's value passed in (nullptr: unset), for tests.
std::string choose_filter_text(const std::optional<std::string>& log_option, const char* env_value);

}  // namespace vossik::log
