// The two line layouts (text and JSON), value renderings and the time stamp.
#include <cmath>
#include <cstdint>
#include <ctime>

#include <fmt/format.h>

#include "vossik/platform/log.hpp"
#include "log_internal.hpp"
#include "vossik/platform/utf8.hpp"

namespace vossik::log {
namespace {

// Decodes one code point at s[i]; an invalid byte yields U+FFFD and length 1.
std::uint32_t next_code_point(std::string_view s, std::size_t i, std::size_t& len) {
  auto c = static_cast<unsigned char>(s[i]);
  // Stays 1 on each failing path and is raised only at the end, so a caller that advances by `len`
  // makes progress on broken input and resumes at the very next byte.
  len = 1;
  if (c < 0x80) return c;
  int n;
  std::uint32_t cp;
  // C0 and C1 could only start overlong forms, and bytes from F5 up would exceed U+10FFFF, so
  // neither is accepted as a lead byte.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0xFFFD;
  }
  // A sequence cut off by the end of the text is invalid; this test also keeps the loop below
  // within bounds.
  if (i + static_cast<std::size_t>(n) > s.size()) return 0xFFFD;
  for (int k = 1; k < n; ++k) {
    auto cc = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
    if ((cc & 0xC0) != 0x80) return 0xFFFD;
    // Each continuation byte adds six bits: C3 A9 starts as 3 and becomes 3 * 64 + 41 = 233, which
    // is U+00E9.
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Well-formed bytes can still spell an overlong form, a surrogate or a value beyond the Unicode
  // range, and these count as invalid too.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
    return 0xFFFD;
  len = static_cast<std::size_t>(n);
  return cp;
}

using vossik::platform::append_utf8;

// Shortest round-trip decimal; integral values keep a ".0" so a float never
// reads as an integer.
std::string float_text(double v) {
  // NaN and infinity are handled first, since their text has no point and would otherwise get a
  // `.0`. For the rest, 3.0 formats as `3` and becomes `3.0`, while `1e+20` already reads as a
  // float and is left alone.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  std::string s = fmt::format("{}", v);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

// ANSI styling of one piece: ESC[<code>m piece ESC[0m.
void styled(std::string& out, bool ansi, int code, std::string_view piece) {
  if (!ansi) {
    out += piece;
    return;
  }
  fmt::format_to(std::back_inserter(out), "\x1b[{}m{}\x1b[0m", code, piece);
}

constexpr int kDim = 2, kBold = 1, kItalic = 3;

int level_color(Level l) {
  switch (l) {
    case Level::Trace: return 35;
    case Level::Debug: return 34;
    case Level::Info: return 32;
    case Level::Warn: return 33;
    case Level::Error: return 31;
  }
  return 31;
}

// Five columns for each level, so that what follows the level lines up.
std::string_view padded_level(Level l) {
  switch (l) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return " INFO";
    case Level::Warn: return " WARN";
    case Level::Error: return "ERROR";
  }
  return "ERROR";
}

// Turns `r#type` into `type`. Only the text layout does this; JSON writes field names as they are.
std::string_view shown_name(std::string_view name) {
  if (name.substr(0, 2) == "r#") name.remove_prefix(2);
  return name;
}

// Appends the text rendering of `v` named `name`; false when it cannot be rendered.
bool text_value(std::string& out, bool ansi, std::string_view name, const Value& v) {
  // Text is quoted and escaped, while display and debug renderings keep their own form apart from
  // line breaks. On false the caller has already written the name, so the whole line has to be
  // discarded.
  switch (v.kind()) {
    case Value::Kind::Text: out += debug_quote(v.str()); return true;
    case Value::Kind::Signed: fmt::format_to(std::back_inserter(out), "{}", v.as_signed()); return true;
    case Value::Kind::Unsigned: fmt::format_to(std::back_inserter(out), "{}", v.as_unsigned()); return true;
    case Value::Kind::Float: out += float_text(v.as_float()); return true;
    case Value::Kind::Bool: out += v.as_bool() ? "true" : "false"; return true;
    case Value::Kind::Display:
    case Value::Kind::Debug: out += detail::escape_line_breaks(v.str()); return true;
    case Value::Kind::Error: {
      out += detail::escape_message(v.str());
      // Sources follow as a second pair: a field `err` with one source reads `err=open failed
      // err.sources=[no such file]`.
      if (!v.sources().empty()) {
        out += ' ';
        styled(out, ansi, kItalic, name);
        styled(out, ansi, kItalic, ".sources");
        styled(out, ansi, kDim, "=");
        out += '[';
        for (std::size_t i = 0; i < v.sources().size(); ++i) {
          if (i) out += ", ";
          out += detail::escape_message(v.sources()[i]);
        }
        out += ']';
      }
      return true;
    }
    case Value::Kind::Failed: return false;
  }
  return false;
}

// Fields in order, one space apart; "log." fields left out; the message bare.
bool text_fields(std::string& out, bool ansi, std::string_view message, bool has_message,
                 const std::vector<Field>& fields) {
  bool first = true;
  if (has_message) {
    out += detail::escape_message(message);
    first = false;
  }
  for (const auto& f : fields) {
    // Skipped before the separator is written, so a left-out field leaves no double space.
    if (f.name.substr(0, 4) == "log.") continue;
    if (!first) out += ' ';
    first = false;
    // A field of this name is shown like the event's own message: no name and no quotes.
    if (f.name == "message") {
      if (f.value.kind() == Value::Kind::Failed) return false;
      out += detail::escape_message(f.value.kind() == Value::Kind::Text ? f.value.str() : f.value.plain());
      continue;
    }
    std::string_view name = shown_name(f.name);
    styled(out, ansi, kItalic, name);
    styled(out, ansi, kDim, "=");
    if (!text_value(out, ansi, name, f.value)) return false;
  }
  return true;
}

bool json_value(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Text:
    case Value::Kind::Display:
    case Value::Kind::Debug:
    // Only the head of an error is written; its sources do not appear in JSON.
    case Value::Kind::Error: out += detail::json_string(v.str()); return true;
    case Value::Kind::Signed: fmt::format_to(std::back_inserter(out), "{}", v.as_signed()); return true;
    case Value::Kind::Unsigned: fmt::format_to(std::back_inserter(out), "{}", v.as_unsigned()); return true;
    case Value::Kind::Float:
      // JSON has no notation for NaN or infinity.
      if (!std::isfinite(v.as_float())) out += "null";
      else out += float_text(v.as_float());
      return true;
    case Value::Kind::Bool: out += v.as_bool() ? "true" : "false"; return true;
    case Value::Kind::Failed: return false;
  }
  return false;
}

// Members of `fields` without braces; a separator before each when `comma`.
bool json_members(std::string& out, const std::vector<Field>& fields, bool comma) {
  for (const auto& f : fields) {
    if (comma) out += ',';
    comma = true;
    out += detail::json_string(f.name);
    out += ':';
    // Leaves `out` with a name but no value. render_json() gives up the whole line in that case.
    if (!json_value(out, f.value)) return false;
  }
  return true;
}

// The name comes after the fields, so a span `conn` with id 7 becomes `{"id":7,"name":"conn"}`.
// The comma between them depends on there being fields.
bool json_span(std::string& out, const detail::SpanView& s) {
  out += '{';
  if (!json_members(out, s.fields, false)) return false;
  if (!s.fields.empty()) out += ',';
  out += "\"name\":";
  out += detail::json_string(s.name);
  out += '}';
  return true;
}

// Days since 1970-01-01 to a proleptic Gregorian date.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Counts from 1 March of year 0 instead, so that the leap day is the last day of a counted year.
  // Day 0 becomes 719468, which lies in era 4 at day 135080, year 369 of that era, day 306 of the
  // year; that comes out as 1 January 1970.
  z += 719468;
  // An era is 400 years or 146097 days. Division truncates toward zero, so negative days are
  // shifted first to round down and keep the day within the era non-negative.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months are numbered from March as 0. Five consecutive months from March on have 153 days,
  // which gives this formula the uneven month lengths without a table.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close a counted year that began the March before, so the calendar year is
  // one higher.
  if (m <= 2) ++y;
}

}  // namespace

// The bare text without quotes or escapes, which is what filter values are compared with. The
// default case covers all kinds kept as a string.
std::string Value::plain() const {
  switch (kind_) {
    case Kind::Signed: return fmt::format("{}", i_);
    case Kind::Unsigned: return fmt::format("{}", u_);
    case Kind::Float: return float_text(f_);
    case Kind::Bool: return b_ ? "true" : "false";
    default: return s_;
  }
}

// Works by code point, so multi-byte characters stay readable. Each invalid byte is replaced by
// U+FFFD, so broken input still gives valid UTF-8.
std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len;
    std::uint32_t cp = next_code_point(text, i, len);
    i += len;
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", cp);
      continue;
    }
    append_utf8(out, cp);
  }
  out += '"';
  return out;
}

std::string format_log_timestamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto us = duration_cast<microseconds>(t.time_since_epoch()).count();
  // Times before 1970 are shown as the epoch, so the divisions and remainders below work on
  // non-negative numbers.
  if (us < 0) us = 0;
  std::int64_t secs = us / 1'000'000;
  auto micros = static_cast<std::int64_t>(us % 1'000'000);
  // For 90061000005 microseconds this gives 90061 seconds, so day 1 with 3661 seconds left and 5
  // microseconds: `1970-01-02T01:01:01.000005Z`.
  std::int64_t days = secs / 86400;
  std::int64_t rem = secs % 86400;
  std::int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", y, m, d, rem / 3600, (rem / 60) % 60, rem % 60,
                     micros);
}

std::string format_log_timestamp() { return format_log_timestamp(std::chrono::system_clock::now()); }

namespace detail {

// For text shown without quotes. It neutralises line breaks and the listed control characters, and
// leaves tabs, quotes and backslashes as they are. It works on bytes and does not repair invalid
// UTF-8.
std::string escape_message(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case 0x07: out += "\\x07"; continue;
      case 0x08: out += "\\x08"; continue;
      case 0x0C: out += "\\x0c"; continue;
      case 0x1B: out += "\\x1b"; continue;
      case 0x7F: out += "\\x7f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      default: break;
    }
    // C1 controls: U+0080..U+009F, encoded C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < text.size()) {
      auto n = static_cast<unsigned char>(text[i + 1]);
      if (n >= 0x80 && n <= 0x9F) {
        fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", n);
        ++i;
        continue;
      }
    }
    out += static_cast<char>(c);
  }
  return out;
}

// Working on single bytes cannot split a character, because in UTF-8 these two values occur only
// as themselves.
std::string escape_line_breaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else out += c;
  }
  return out;
}

// Same walk as debug_quote() but with the escapes JSON allows. Replacing invalid bytes matters
// here, since a JSON line has to be valid UTF-8.
std::string json_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len;
    std::uint32_t cp = next_code_point(text, i, len);
    i += len;
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      default: break;
    }
    if (cp < 0x20) {
      fmt::format_to(std::back_inserter(out), "\\u{:04x}", cp);
      continue;
    }
    append_utf8(out, cp);
  }
  out += '"';
  return out;
}

// Walks from the innermost span outwards and then reverses, so the outermost comes first. A null
// start gives an empty chain. The raw pointer is enough because each span holds its parent and the
// caller holds the innermost.
std::vector<SpanView> span_chain(const std::shared_ptr<SpanData>& innermost) {
  std::vector<SpanView> chain;
  for (const SpanData* s = innermost.get(); s != nullptr; s = s->parent.get())
    chain.push_back(SpanView{s->name, s->fields_snapshot()});
  return {std::make_move_iterator(chain.rbegin()), std::make_move_iterator(chain.rend())};
}

// After the time stamp, a line reads like ` INFO conn{id=7}: accepted bytes=5`. No value is
// returned when any field of the event or of a span fails to render, so a partial line never
// reaches a writer.
std::optional<std::string> render_text(const EventView& ev, const std::vector<SpanView>& context, bool ansi,
                                       std::string_view timestamp) {
  std::string out;
  out.reserve(128);
  styled(out, ansi, kDim, timestamp);
  out += ' ';
  styled(out, ansi, level_color(ev.level), padded_level(ev.level));
  out += ' ';
  if (!context.empty()) {
    for (const auto& span : context) {
      styled(out, ansi, kBold, span.name);
      // Built apart from the line because the braces depend on the outcome: a span whose fields
      // are all left out shows just its name.
      std::string inner;
      if (!text_fields(inner, ansi, {}, false, span.fields)) return std::nullopt;
      if (!inner.empty()) {
        styled(out, ansi, kBold, "{");
        out += inner;
        styled(out, ansi, kBold, "}");
      }
      // Nested spans join without a space, as in `outer:inner: text`; the single space comes after
      // the last one.
      styled(out, ansi, kDim, ":");
    }
    out += ' ';
  }
  if (!text_fields(out, ansi, ev.message, !ev.message.empty(), ev.fields)) return std::nullopt;
  out += '\n';
  return out;
}

// `span` is the innermost span of the event's context, while `spans` lists what the thread has
// entered. The two can disagree when the event was given an explicit parent. Without a context
// both keys are left out.
std::optional<std::string> render_json(const EventView& ev, const std::vector<SpanView>& context,
                                       const std::vector<SpanView>& thread_spans, std::string_view timestamp) {
  std::string out;
  out.reserve(160);
  out += "{\"timestamp\":";
  out += json_string(timestamp);
  out += ",\"level\":";
  out += json_string(level_name(ev.level));
  out += ",\"fields\":{";
  bool has_message = !ev.message.empty();
  if (has_message) {
    out += "\"message\":";
    out += json_string(ev.message);
  }
  // The message, if there is one, is already the first member, so this flag puts a comma before
  // the first field.
  if (!json_members(out, ev.fields, has_message)) return std::nullopt;
  out += '}';
  if (!context.empty()) {
    out += ",\"span\":";
    if (!json_span(out, context.back())) return std::nullopt;
    out += ",\"spans\":[";
    for (std::size_t i = 0; i < thread_spans.size(); ++i) {
      if (i) out += ',';
      if (!json_span(out, thread_spans[i])) return std::nullopt;
    }
    out += ']';
  }
  out += "}\n";
  return out;
}

// Uses names only, because one of the values is what could not be rendered. Line breaks in the
// names are escaped so that the notice stays on one line.
std::string render_failure_line(const EventView& ev) {
  std::string out = "Unable to format the following event. Name: ";
  out += escape_line_breaks(ev.name);
  out += "; Fields: [message";
  for (const auto& f : ev.fields) {
    out += ", ";
    out += escape_line_breaks(f.name);
  }
  out += "]\n";
  return out;
}

}  // namespace detail
}  // namespace vossik::log
