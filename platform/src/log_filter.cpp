/*
 * Turns filter text such as `info,net[conn{id=7}]=debug` into a list of directives and answers
 * from it what may be logged. Parsing skips bad pieces with a warning, sorts the list from most to
 * least specific and stores the highest level in it. Directives with a span name or a field value
 * are dynamic and are matched against spans; the others are static and decide on events and spans
 * directly. Static decisions take the first directive that applies, so they depend on the sorting,
 * while span matching takes the most verbose match.
 */
#include "vossik/platform/log_filter.hpp"

#include <algorithm>

#include "vossik/platform/log.hpp"
#include "vossik/platform/ascii.hpp"

namespace vossik::log {
namespace {

constexpr std::string_view kInvalidDirective = "invalid filter directive";
constexpr std::string_view kBadLevel =
    "error parsing level filter: expected one of \"off\", \"error\", \"warn\", \"info\", \"debug\", "
    "\"trace\", or a number 0-5";

// A directive may begin with '[' or a word character ("-", ":", "_", a letter
// or digit; bytes of non-ASCII letters count as letters).
bool valid_first(char c) {
  // Plain char may be signed, in which case bytes from 0x80 up would be negative and fail the last
  // comparison.
  auto u = static_cast<unsigned char>(c);
  return c == '[' || c == '-' || c == ':' || c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || u >= 0x80;
}

// The level is left out on purpose: parse() uses this to let a later directive replace an earlier
// one, so `net=info,net=debug` ends up as debug.
bool same_directive(const LogDirective& a, const LogDirective& b) {
  return a.target == b.target && a.span == b.span && a.fields == b.fields;
}

// Most specific first: with a target before without, longer target first,
// then with a span name first, then more field filters first.
bool more_specific(const LogDirective& a, const LogDirective& b) {
  // Directives equal in all these points compare as equivalent, which the sort requires;
  // stable_sort then keeps them in the order of the text.
  bool at = !a.target.empty(), bt = !b.target.empty();
  if (at != bt) return at;
  if (a.target.size() != b.target.size()) return a.target.size() > b.target.size();
  bool as = a.span.has_value(), bs = b.span.has_value();
  if (as != bs) return as;
  return a.fields.size() > b.fields.size();
}

// A plain prefix test that knows no separators: `net` covers `net::tcp` and `network` alike.
// substr() shortens itself for a target shorter than the directive's, and the comparison then
// fails.
bool target_applies(const LogDirective& d, std::string_view target) {
  return d.target.empty() || target.substr(0, d.target.size()) == d.target;
}

bool value_matches(const std::string& wanted, std::string_view plain) {
  if (wanted == plain) return true;
  // A quoted value matches the text inside the quotes.
  if (wanted.size() >= 2 && wanted.front() == '"' && wanted.back() == '"')
    return std::string_view(wanted).substr(1, wanted.size() - 2) == plain;
  return false;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "ERROR";
}

std::optional<LevelFilter> parse_level_filter(std::string_view text) {
  // The digit is cast directly, so the numeric values of LevelFilter are part of the filter syntax
  // and must not be reordered.
  if (text.size() == 1 && text[0] >= '0' && text[0] <= '5')
    return static_cast<LevelFilter>(text[0] - '0');
  if (platform::ascii_iequal(text, "off")) return LevelFilter::Off;
  if (platform::ascii_iequal(text, "error")) return LevelFilter::Error;
  if (platform::ascii_iequal(text, "warn")) return LevelFilter::Warn;
  if (platform::ascii_iequal(text, "info")) return LevelFilter::Info;
  if (platform::ascii_iequal(text, "debug")) return LevelFilter::Debug;
  if (platform::ascii_iequal(text, "trace")) return LevelFilter::Trace;
  return std::nullopt;
}

// A field filter with only a name can be checked against the names an event carries, so
// `[{id}]=debug` is static. One with a value, as in `[{id=7}]=debug`, needs the span's values and
// is dynamic.
bool LogDirective::is_dynamic() const {
  if (span) return true;
  return std::any_of(fields.begin(), fields.end(), [](const FieldFilter& f) { return f.value.has_value(); });
}

// Reads one trimmed piece from left to right, cutting the consumed part off `rest`.
// `net[conn{id=7}]=debug` gives target `net`, span `conn`, field `id` with value `7`, and level
// debug. On false, `reason` is set and `out` may be half filled, so it must not be used.
bool LogFilter::parse_directive(std::string_view piece, LogDirective& out, std::string& reason) {
  out = LogDirective{};
  if (piece.empty() || !valid_first(piece.front())) {
    reason = kInvalidDirective;
    return false;
  }
  std::size_t stop = piece.find_first_of("=[");
  if (stop == std::string_view::npos) {
    // A bare word: a level when it reads as one, a target otherwise.
    if (auto lvl = parse_level_filter(piece)) {
      out.level = *lvl;
    } else {
      out.target = std::string(piece);
      out.level = LevelFilter::Trace;
    }
    return true;
  }
  out.target = std::string(piece.substr(0, stop));
  std::string_view rest = piece.substr(stop);
  if (rest.front() == '[') {
    rest.remove_prefix(1);
    std::size_t end = rest.find_first_of("]{");
    if (end == std::string_view::npos) {
      reason = kInvalidDirective;
      return false;
    }
    std::string_view span = rest.substr(0, end);
    // `[]` and `[{id}]` leave the span name unset, which means a span of whatever name.
    if (!span.empty()) out.span = std::string(span);
    rest.remove_prefix(end);
    if (rest.front() == '{') {
      std::size_t close = rest.find('}');
      if (close == std::string_view::npos) {
        reason = kInvalidDirective;
        return false;
      }
      // The text between the braces is one field filter. The first `=` splits it, so `q=a=b` is
      // the field `q` with the value `a=b`. Without `=` the whole text is the name and only its
      // presence counts.
      std::string_view list = rest.substr(1, close - 1);
      if (platform::trim_ascii_space(list).empty()) {
        reason = kInvalidDirective;
        return false;
      }
      FieldFilter ff;
      std::size_t eq = list.find('=');
      std::string_view name = platform::trim_ascii_space(list.substr(0, eq));
      if (name.empty()) {
        reason = "invalid field filter: the field name is empty";
        return false;
      }
      ff.name = std::string(name);
      if (eq != std::string_view::npos) {
        std::string_view value = platform::trim_ascii_space(list.substr(eq + 1));
        if (value.empty()) {
          reason = "invalid field filter: the value after `=` is empty";
          return false;
        }
        ff.value = std::string(value);
      }
      out.fields.push_back(std::move(ff));
      rest.remove_prefix(close + 1);
      if (rest.empty() || rest.front() != ']') {
        reason = kInvalidDirective;
        return false;
      }
    }
    // Both ways here leave `rest` at the closing bracket: the search stopped on it, or the check
    // after the braces confirmed it.
    rest.remove_prefix(1);  // ']'
    // A directive without a level opens everything it selects: `net[conn]` means trace, just as
    // `net=` does below.
    if (rest.empty()) {
      out.level = LevelFilter::Trace;
      return true;
    }
    if (rest.front() != '=') {
      reason = kInvalidDirective;
      return false;
    }
  } else if (out.target.empty()) {
    // "=info": nothing before the '='. (Unreachable through valid_first, kept
    // for callers that skip it.)
    reason = kInvalidDirective;
    return false;
  }
  rest.remove_prefix(1);  // '='
  if (rest.empty()) {
    out.level = LevelFilter::Trace;
    return true;
  }
  auto lvl = parse_level_filter(rest);
  if (!lvl) {
    reason = kBadLevel;
    return false;
  }
  out.level = *lvl;
  return true;
}

LogFilter LogFilter::parse(std::string_view text, EmptyFilter empty, std::vector<std::string>* warnings) {
  LogFilter f;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t comma = text.find(',', pos);
    std::string_view piece = text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    // Going one past the end stops the loop after the last piece. The loop condition admits pos
    // equal to the size, so a trailing comma yields one empty piece, which is skipped.
    pos = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
    if (piece.empty()) continue;
    LogDirective d;
    std::string reason;
    if (!parse_directive(platform::trim_ascii_space(piece), d, reason)) {
      if (warnings) warnings->push_back(fmt::format("ignoring `{}`: {}", piece, reason));
      continue;
    }
    auto same = std::find_if(f.directives_.begin(), f.directives_.end(),
                             [&](const LogDirective& x) { return same_directive(x, d); });
    if (same != f.directives_.end()) *same = std::move(d);
    else f.directives_.push_back(std::move(d));
  }
  // This also applies when the text had directives but all of them were rejected.
  if (f.directives_.empty() && empty == EmptyFilter::ErrorOnly) {
    LogDirective d;
    d.level = LevelFilter::Error;
    f.directives_.push_back(std::move(d));
  }
  std::stable_sort(f.directives_.begin(), f.directives_.end(), more_specific);
  // The maximum covers static and dynamic directives, so it is an upper bound for what can pass:
  // `info,[req]=debug` gives debug. Callers rely on it to reject early without looking at the
  // directives.
  for (const auto& d : f.directives_) {
    if (static_cast<std::uint8_t>(d.level) > static_cast<std::uint8_t>(f.max_level_)) f.max_level_ = d.level;
    if (d.is_dynamic()) f.has_dynamic_ = true;
  }
  return f;
}

LogFilter LogFilter::parse_reporting(std::string_view text, EmptyFilter empty) {
  std::vector<std::string> warnings;
  LogFilter f = parse(text, empty, &warnings);
  // Written straight to standard error because init_logging() parses the filter before its
  // subscriber is installed.
  for (const auto& w : warnings) write_stderr(w + "\n");
  return f;
}

// The first applicable directive settles the matter, even against a more permissive one further
// down: with `info,net=warn` an info event for `net` is refused by `net=warn`. No value means that
// no static directive applied, which is distinct from a refusal.
std::optional<bool> LogFilter::static_decision(Level level, std::string_view target,
                                               const std::vector<std::string_view>& field_names) const {
  for (const auto& d : directives_) {
    if (d.is_dynamic() || !target_applies(d, target)) continue;
    bool has_all = std::all_of(d.fields.begin(), d.fields.end(), [&](const FieldFilter& ff) {
      return std::find(field_names.begin(), field_names.end(), ff.name) != field_names.end();
    });
    // A directive whose fields are missing does not refuse; the next, less specific one gets to
    // decide.
    if (!has_all) continue;
    return passes(level, d.level);
  }
  return std::nullopt;
}

// Answers before the fields are known and must not refuse what static_decision() would accept.
// With `net[{id}]=debug,net=info` a debug event for `net` gets true here, because it might carry
// `id`.
bool LogFilter::may_pass_static(Level level, std::string_view target) const {
  for (const auto& d : directives_) {
    if (d.is_dynamic() || !target_applies(d, target)) continue;
    if (!d.fields.empty()) {
      // Applies only when the event has the fields: may decide either way.
      if (passes(level, d.level)) return true;
      continue;
    }
    return passes(level, d.level);
  }
  return false;
}

// Looks at all matching directives and keeps the most verbose level, unlike static_decision(). Off
// means that nothing matched or that the matches are themselves off. A directive without a span
// name can match on its field values alone.
LevelFilter LogFilter::span_match_level(std::string_view target, std::string_view name,
                                        const std::vector<FieldView>& fields) const {
  LevelFilter best = LevelFilter::Off;
  if (!has_dynamic_) return best;
  for (const auto& d : directives_) {
    if (!d.is_dynamic() || !target_applies(d, target)) continue;
    if (d.span && *d.span != name) continue;
    // All field filters must be met, each by some field of that name. With no field filters this
    // holds at once, and the span name alone decides.
    bool ok = std::all_of(d.fields.begin(), d.fields.end(), [&](const FieldFilter& ff) {
      return std::any_of(fields.begin(), fields.end(), [&](const FieldView& fv) {
        return fv.name == ff.name && (!ff.value || value_matches(*ff.value, fv.plain));
      });
    });
    if (ok && static_cast<std::uint8_t>(d.level) > static_cast<std::uint8_t>(best)) best = d.level;
  }
  return best;
}

}  // namespace vossik::log
