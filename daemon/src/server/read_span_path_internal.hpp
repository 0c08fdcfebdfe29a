// Where a `read_span` request may read: its `abs_path` made canonical and
// checked to lie under the canonical project root (whole path components),
// before the query is called. The query checks again on the descriptor it
// opens, since the path can change in between.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "queries/text/span_internal.hpp"

namespace vossik::daemon {

struct SpanPathMissing {};  // the path does not exist: the reply is null
struct SpanPathRefused {
  std::string message;  // the -3 text
};
using SpanPath = std::variant<std::filesystem::path, SpanPathMissing, SpanPathRefused>;

// A relative `abs_path` is taken under `project_root`.
SpanPath resolve_span_path(const std::filesystem::path& project_root, const std::string& abs_path);

// A path as text for messages and replies (invalid UTF-8 shown as U+FFFD).
std::string path_display_string(const std::filesystem::path& path);

// The fault-injection delay between the path checks and the read, from
// VOSSIK_READ_SPAN_TOCTOU_DELAY_MS (a positive decimal, optional "+");
// read once per process.
std::optional<std::chrono::milliseconds> read_span_test_delay();

}  // namespace vossik::daemon
