// Internals of the logger shared by its source files: span records and the
// two line renderers. Not for use outside platform/src/log_*.cpp and tests.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vossik/platform/log.hpp"

namespace vossik::log::detail {

struct SpanData {
  Level level = Level::Info;
  std::string target;
  std::string name;
  std::shared_ptr<SpanData> parent;

  mutable std::mutex mu;
  std::vector<Field> fields;              // guarded by mu
  LevelFilter dynamic_level = LevelFilter::Off;  // guarded by mu; set by the filter's span directives
  std::shared_ptr<const LogFilter> filter;  // the creating subscriber's filter

  std::vector<Field> fields_snapshot() const {
    std::lock_guard lock(mu);
    return fields;
  }
  LevelFilter dynamic() const {
    std::lock_guard lock(mu);
    return dynamic_level;
  }
};

// A span as one line shows it.
struct SpanView {
  std::string name;
  std::vector<Field> fields;
};

struct EventView {
  Level level;
  std::string_view name;
  std::string_view message;
  const std::vector<Field>& fields;
};

// Outermost first: the chain of `innermost` and its ancestors.
std::vector<SpanView> span_chain(const std::shared_ptr<SpanData>& innermost);

// One text line with its line end; std::nullopt when a value cannot be rendered.
std::optional<std::string> render_text(const EventView& ev, const std::vector<SpanView>& context, bool ansi,
                                       std::string_view timestamp);
// One JSON line. `context` gives `span` (its last element); `thread_spans` gives `spans`.
std::optional<std::string> render_json(const EventView& ev, const std::vector<SpanView>& context,
                                       const std::vector<SpanView>& thread_spans, std::string_view timestamp);
// "Unable to format the following event. Name: ...; Fields: [...]\n"
std::string render_failure_line(const EventView& ev);

// The text layout's escape of messages and error texts: BEL, BS, FF, ESC, DEL
// as \xNN, C1 controls as \u{NN}; line feed and carriage return as \n and \r
// so a value cannot start a forged line.
std::string escape_message(std::string_view text);
// Display-marked values: only line feed and carriage return are escaped.
std::string escape_line_breaks(std::string_view text);
// A JSON string literal (quotes included); bytes that are not UTF-8 become U+FFFD.
std::string json_string(std::string_view text);

}  // namespace vossik::log::detail
