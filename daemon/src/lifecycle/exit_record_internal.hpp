// The traces a daemon leaves on its way out: the exit record `daemon.exit`
// (one compact JSON object: pid, cause, time) and the shutdown line in
// `daemon.log`. Both are best effort and never follow a symbolic link below
// the root, so a `.vossik` (or a name in it) that arrived as a link cannot
// redirect them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vossik/platform/beneath.hpp"

namespace vossik::daemon {

// `{"pid":7,"cause":"…","at_unix_s":1700000000}`, no blanks, no line end.
std::string render_exit_record(std::uint32_t pid, std::string_view cause, std::uint64_t at_unix_s);
// The cause as a JSON string (quote, backslash and control characters escaped).
std::string json_escape_cause(std::string_view cause);

// Replaces the record at `path`; failures are ignored.
void write_exit_record(const platform::PathBeneath& path, std::uint32_t pid, std::string_view cause);

// The process-wide exit-record location, set once by the entry; the first
// value stays.
void set_exit_record_path(platform::PathBeneath path);
std::optional<platform::PathBeneath> exit_record_path();

std::uint32_t current_pid();

// "process=vossik-daemon pid=<pid> shutting down: <cause>".
std::string shutdown_line(std::uint32_t pid, std::string_view cause);

// Appends the shutdown line to `daemon.log` and rewrites `daemon.exit`.
void record_shutdown_cause(const std::filesystem::path& root, std::string_view cause);

}  // namespace vossik::daemon
