// Structured logging: events with a level, a target naming the module
// (`vossik_indexer::writer`), a message and ordered named fields; spans that
// a thread enters and leaves; one process-wide subscriber that filters events
// and writes each one as a single text or JSON line.
//
//   constexpr std::string_view kTarget = "vossik_indexer::writer";
//   VOSSIK_INFO(kTarget, "committed batch", log::field("n", n), log::display("path", p));
//   auto span = VOSSIK_DEBUG_SPAN(kTarget, "commit_batch", log::field("n", n));
//   auto entered = span.enter();
//
// (inside `namespace vossik`, `log::` names this namespace.)
//
// The macros test the level before they evaluate the message or the fields,
// so a filtered-out event costs one comparison and a lookup of the thread's
// subscriber.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "vossik/platform/error.hpp"
#include "vossik/platform/log_filter.hpp"

namespace vossik::log {

// ---------------------------------------------------------------------------
// Field values

class Value {
 public:
  enum class Kind : std::uint8_t {
    Text,      // shown in debug form ("quoted", escaped) in text, a JSON string
    Signed,
    Unsigned,
    Float,
    Bool,
    Error,     // message plus causes ("NAME.sources=[a, b]")
    Display,   // plain text, as the emitting code rendered it
    Debug,     // a pre-rendered debug form, shown as it stands
    Failed,    // rendering the value failed; the event becomes the failure line
  };

  static Value text(std::string s) { return Value(Kind::Text, std::move(s)); }
  static Value signed_int(std::int64_t v) { Value x(Kind::Signed, {}); x.i_ = v; return x; }
  static Value unsigned_int(std::uint64_t v) { Value x(Kind::Unsigned, {}); x.u_ = v; return x; }
  static Value floating(double v) { Value x(Kind::Float, {}); x.f_ = v; return x; }
  static Value boolean(bool v) { Value x(Kind::Bool, {}); x.b_ = v; return x; }
  static Value error(std::string message, std::vector<std::string> sources) {
    Value x(Kind::Error, std::move(message));
    x.sources_ = std::move(sources);
    return x;
  }
  static Value display(std::string s) { return Value(Kind::Display, std::move(s)); }
  static Value debug(std::string s) { return Value(Kind::Debug, std::move(s)); }
  static Value failed(std::string why) { return Value(Kind::Failed, std::move(why)); }

  Kind kind() const { return kind_; }
  // Text, error message, display or debug text, or the failure reason.
  const std::string& str() const { return s_; }
  std::int64_t as_signed() const { return i_; }
  std::uint64_t as_unsigned() const { return u_; }
  double as_float() const { return f_; }
  bool as_bool() const { return b_; }
  const std::vector<std::string>& sources() const { return sources_; }

  // Plain text: text unquoted, numbers in decimal, booleans true/false. What
  // field filters of directives compare against.
  std::string plain() const;

 private:
  Value(Kind k, std::string s) : kind_(k), s_(std::move(s)) {}
  Kind kind_;
  std::string s_;
  std::int64_t i_ = 0;
  std::uint64_t u_ = 0;
  double f_ = 0;
  bool b_ = false;
  std::vector<std::string> sources_;
};

struct Field {
  std::string name;
  Value value;
};

// field("path", "src/a.py") is text, shown "src/a.py" (quoted) in text lines.
inline Field field(std::string_view name, std::string_view v) { return {std::string(name), Value::text(std::string(v))}; }
inline Field field(std::string_view name, const char* v) { return field(name, std::string_view(v)); }
inline Field field(std::string_view name, const std::string& v) { return field(name, std::string_view(v)); }
inline Field field(std::string_view name, const std::filesystem::path& v) { return field(name, v.native()); }
inline Field field(std::string_view name, bool v) { return {std::string(name), Value::boolean(v)}; }
inline Field field(std::string_view name, double v) { return {std::string(name), Value::floating(v)}; }
inline Field field(std::string_view name, float v) { return field(name, static_cast<double>(v)); }
template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
Field field(std::string_view name, T v) {
  if constexpr (std::is_signed_v<T>) return {std::string(name), Value::signed_int(static_cast<std::int64_t>(v))};
  else return {std::string(name), Value::unsigned_int(static_cast<std::uint64_t>(v))};
}
// An error: its outermost message, then its causes.
Field field(std::string_view name, const Error& e);

// A value marked for display rendering: written as fmt renders it ("{}").
template <class T>
Field display(std::string_view name, const T& v) {
  try {
    return {std::string(name), Value::display(fmt::format("{}", v))};
  } catch (const std::exception& e) {
    return {std::string(name), Value::failed(e.what())};
  }
}

// A value given in its debug form already (records: `IndexStats { files_seen: 3, ... }`).
inline Field debug(std::string_view name, std::string rendered) {
  return {std::string(name), Value::debug(std::move(rendered))};
}

// The debug rendering of text: double quotes, with quote, backslash and
// control characters escaped ("a\"b\n" -> "\"a\\\"b\\n\"").
std::string debug_quote(std::string_view text);

// ---------------------------------------------------------------------------
// Spans

namespace detail {
struct SpanData;
}

class SpanGuard;

// A handle on a span; copies share the span. A default-constructed handle is
// a disabled span: entering and recording on it do nothing.
class Span {
 public:
  Span() = default;
  explicit Span(std::shared_ptr<detail::SpanData> data) : data_(std::move(data)) {}

  bool is_enabled() const { return data_ != nullptr; }
  // Adds a value to the span (or replaces the value of a field of that name).
  void record(Field f) const;
  // Makes this span the thread's current span until the guard ends.
  [[nodiscard]] SpanGuard enter() const;

  const std::shared_ptr<detail::SpanData>& data() const { return data_; }

 private:
  std::shared_ptr<detail::SpanData> data_;
};

class SpanGuard {
 public:
  SpanGuard() = default;
  explicit SpanGuard(std::shared_ptr<detail::SpanData> data);
  SpanGuard(SpanGuard&& other) noexcept : data_(std::move(other.data_)) {}
  SpanGuard& operator=(SpanGuard&& other) noexcept;
  SpanGuard(const SpanGuard&) = delete;
  SpanGuard& operator=(const SpanGuard&) = delete;
  ~SpanGuard();

 private:
  std::shared_ptr<detail::SpanData> data_;
};

// Creates a span under the thread's subscriber; its parent is `parent` when
// given, else the thread's current span. Returns a disabled span when the
// filter rejects it.
Span make_span(Level level, std::string_view target, std::string_view name,
               std::vector<Field> fields = {}, const Span* parent = nullptr);

// The thread's current span (disabled when it is in none).
Span current_span();

// ---------------------------------------------------------------------------
// Events

// Quick test made before an event's message and fields are built. May say
// true for an event that the full test then rejects, never the reverse.
bool enabled(Level level, std::string_view target);
bool span_may_be_enabled(Level level, std::string_view target);

// Sends one event to the thread's subscriber. `name` identifies the emitting
// site ("event src/x.cpp:12"); it is shown only when rendering fails.
void emit(Level level, std::string_view target, std::string_view name, std::string message,
          std::vector<Field> fields = {}, const Span* parent = nullptr);

// Forwards a record of a library's plain logging interface (level, origin,
// text) as an event with the fields log.target, log.module_path, log.file and
// log.line. Records more verbose than the filter's most verbose level are
// dropped here.
void bridge(Level level, std::string_view origin, std::string_view message,
            std::string_view module_path = {}, std::string_view file = {},
            std::optional<std::uint32_t> line = std::nullopt);

// The most verbose level the thread's subscriber can let pass (Off when there
// is none), for libraries that filter at the source.
LevelFilter max_level();

// ---------------------------------------------------------------------------
// Outputs and the subscriber

// Where finished lines go. `write_line` gets one whole line with its line end
// and must write it in one piece with respect to other lines of this writer.
class LogWriter {
 public:
  virtual ~LogWriter() = default;
  virtual Status write_line(std::string_view line) = 0;
};

// Standard error: one write(2) sequence per line under the process's standard
// error lock. A closed standard error swallows lines silently.
std::shared_ptr<LogWriter> stderr_writer();
// Writes `text` to standard error under the same lock (for warnings that go
// around the logging facility).
void write_stderr(std::string_view text);

// Collects lines in memory (tests).
class StringWriter : public LogWriter {
 public:
  Status write_line(std::string_view line) override;
  std::string contents() const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::string buf_;
};

enum class Layout : std::uint8_t { Text, Json };

// Styling unless NO_COLOR holds a non-empty, valid UTF-8 value.
bool ansi_from_env();
// The same with the variable's value passed in (nullptr: unset).
bool ansi_from_env_value(const char* no_color);

// "2025-03-04T05:06:07.123456Z": UTC, microseconds truncated; a time before
// 1970 is written as 1970-01-01T00:00:00.000000Z.
std::string format_log_timestamp(std::chrono::system_clock::time_point t);
std::string format_log_timestamp();

class Subscriber {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  explicit Subscriber(LogFilter filter, Clock clock = {});

  // Adds an output; every passing event is rendered once per output. Call
  // before the subscriber is installed or scoped (outputs are not locked).
  void add_output(Layout layout, bool ansi, std::shared_ptr<LogWriter> writer);

  const LogFilter& filter() const { return *filter_; }

  // Used by the free functions above.
  bool enabled_quick(Level level, std::string_view target) const;
  void event(Level level, std::string_view target, std::string_view name, std::string message,
             std::vector<Field> fields, const Span* parent);
  Span new_span(Level level, std::string_view target, std::string_view name,
                std::vector<Field> fields, const Span* parent);

 private:
  struct Output {
    Layout layout;
    bool ansi;
    std::shared_ptr<LogWriter> writer;
  };
  std::shared_ptr<const LogFilter> filter_;
  Clock clock_;
  std::vector<Output> outputs_;
};

// Installs the process-wide subscriber. Fails with "Unable to install global
// subscriber: ..." when one is installed already.
Status install_global_subscriber(std::shared_ptr<Subscriber> subscriber);

// Makes `subscriber` the default of the calling thread while it lives (tests,
// and threads that must log somewhere else); nests.
class ScopedSubscriber {
 public:
  explicit ScopedSubscriber(std::shared_ptr<Subscriber> subscriber);
  ~ScopedSubscriber();
  ScopedSubscriber(const ScopedSubscriber&) = delete;
  ScopedSubscriber& operator=(const ScopedSubscriber&) = delete;

 private:
  std::shared_ptr<Subscriber> subscriber_;
  Subscriber* previous_;
};

// The set-up of `vossik`: builds the filter from `filter_text` (bad
// directives reported on standard error), then installs a subscriber writing
// text (styled per NO_COLOR) or JSON lines to standard error. Ends the process
// with "Unable to install global subscriber: ..." if one is installed already.
void init_logging(std::string_view filter_text, bool json);

}  // namespace vossik::log

#define VOSSIK_LOG_STR_INNER_(x) #x
#define VOSSIK_LOG_STR_(x) VOSSIK_LOG_STR_INNER_(x)
#define VOSSIK_LOG_SITE_ "event " __FILE__ ":" VOSSIK_LOG_STR_(__LINE__)

// VOSSIK_EVENT(level, target, message, fields...): `message` and the fields
// are evaluated only when the level may pass.
#define VOSSIK_EVENT(lvl, target, msg, ...)                                                   \
  do {                                                                                       \
    if (::vossik::log::enabled((lvl), (target)))                                             \
      ::vossik::log::emit((lvl), (target), VOSSIK_LOG_SITE_, (msg), {__VA_ARGS__});            \
  } while (0)

#define VOSSIK_TRACE(target, msg, ...) VOSSIK_EVENT(::vossik::log::Level::Trace, target, msg __VA_OPT__(, ) __VA_ARGS__)
#define VOSSIK_DEBUG(target, msg, ...) VOSSIK_EVENT(::vossik::log::Level::Debug, target, msg __VA_OPT__(, ) __VA_ARGS__)
#define VOSSIK_INFO(target, msg, ...) VOSSIK_EVENT(::vossik::log::Level::Info, target, msg __VA_OPT__(, ) __VA_ARGS__)
#define VOSSIK_WARN(target, msg, ...) VOSSIK_EVENT(::vossik::log::Level::Warn, target, msg __VA_OPT__(, ) __VA_ARGS__)
#define VOSSIK_ERROR(target, msg, ...) VOSSIK_EVENT(::vossik::log::Level::Error, target, msg __VA_OPT__(, ) __VA_ARGS__)

// VOSSIK_SPAN(level, target, name, fields...) -> vossik::log::Span; the
// fields are evaluated only when the level may pass.
#define VOSSIK_SPAN(lvl, target, name, ...)                                  \
  (::vossik::log::span_may_be_enabled((lvl), (target))                       \
       ? ::vossik::log::make_span((lvl), (target), (name), {__VA_ARGS__})     \
       : ::vossik::log::Span())

#define VOSSIK_TRACE_SPAN(target, name, ...) VOSSIK_SPAN(::vossik::log::Level::Trace, target, name __VA_OPT__(, ) __VA_ARGS__)
#define VOSSIK_DEBUG_SPAN(target, name, ...) VOSSIK_SPAN(::vossik::log::Level::Debug, target, name __VA_OPT__(, ) __VA_ARGS__)
#define VOSSIK_INFO_SPAN(target, name, ...) VOSSIK_SPAN(::vossik::log::Level::Info, target, name __VA_OPT__(, ) __VA_ARGS__)
#define VOSSIK_WARN_SPAN(target, name, ...) VOSSIK_SPAN(::vossik::log::Level::Warn, target, name __VA_OPT__(, ) __VA_ARGS__)
#define VOSSIK_ERROR_SPAN(target, name, ...) VOSSIK_SPAN(::vossik::log::Level::Error, target, name __VA_OPT__(, ) __VA_ARGS__)
