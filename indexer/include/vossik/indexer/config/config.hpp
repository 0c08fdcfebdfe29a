// The project configuration `.vossik.toml`: its records, the loader and the
// commented default file that `vossik init` writes.
//
// Every key is optional. Absent numeric keys stay absent in the records; each
// consumer applies its own default. A failed load never yields a partial
// `Config`: the caller gets the whole record or the error chain.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vossik/indexer/config/links.hpp"
#include "vossik/indexer/config/plugins.hpp"
#include "vossik/platform/error.hpp"

namespace vossik::indexer::config {

inline constexpr std::string_view kConfigFileName = ".vossik.toml";
// A larger file is refused as unreadable rather than parsed.
inline constexpr std::uint64_t kMaxConfigFileBytes = 1024 * 1024;
// Durations taken from the file saturate here, so that adding one to any
// clock's `now()` cannot overflow (about 100 years).
inline constexpr std::chrono::milliseconds kMaxConfigDuration{3'155'760'000'000LL};

struct IndexConfig {
  std::optional<std::uint64_t> max_file_size_mb;
  std::vector<std::string> extra_ignores;
};

struct LanguagesConfig {
  std::vector<std::string> enabled;
};

struct WatcherConfig {
  std::optional<std::string> mode;
  std::optional<std::uint64_t> debounce_ms;
  std::optional<std::uint64_t> poll_interval_ms;

  // `debounce_ms` as a duration, saturated at kMaxConfigDuration.
  std::optional<std::chrono::milliseconds> debounce() const;
};

struct DaemonConfig {
  std::optional<std::uint64_t> idle_timeout_min;
  std::optional<std::uint64_t> reconcile_interval_min;

  // `reconcile_interval_min` x 60 s, saturated at kMaxConfigDuration (0 stays
  // 0: no periodic reconciliation).
  std::optional<std::chrono::milliseconds> reconcile_interval() const;
};

struct LoggingConfig {
  std::optional<std::string> level;
  std::optional<std::string> format;
};

struct WorkspaceConfig {
  std::optional<std::string> name;
};

struct Config {
  IndexConfig index;
  LanguagesConfig languages;
  WatcherConfig watcher;
  DaemonConfig daemon;
  LoggingConfig logging;
  WorkspaceConfig workspace;
  std::vector<LinkConfig> links;
  std::vector<PluginRequest> plugins;
  UpdateMap update;

  // Reads `<dir>/.vossik.toml`. A missing file (or directory) gives the
  // default Config. Otherwise the errors are, outermost first:
  //   "reading <path>" over the system's error (not a regular file, larger
  //     than kMaxConfigFileBytes, not UTF-8, ...);
  //   "parsing <path>" over "parsing manifest" over the reader's message
  //     with line and column;
  //   "parsing <path>" over an update entry's own message.
  static Result<Config> load(const std::filesystem::path& dir);
};

// Reads the whole text of a `.vossik.toml` (a leading byte-order mark is
// skipped). Errors: "parsing manifest" over the reader's message, or an
// update entry's message.
Result<Config> parse_project_config(std::string_view text);

// The names of the obsolete `[watcher]` keys that are set: "mode", then
// "poll_interval_ms".
std::vector<std::string> set_watcher_tuning_keys(const WatcherConfig& watcher);

// Resolves the links of a loaded configuration (see links.hpp).
Result<LinkResolution> resolve_linked_projects(const Config& config,
                                               const std::filesystem::path& primary_root);
// The same, with the links this user has not approved for the project moved
// to `unapproved_links` (the user store's approvals read once).
Result<LinkResolution> resolve_approved_links(const Config& config, const std::filesystem::path& primary_root);

// The file `vossik init` writes, byte for byte (44 lines, LF endings).
inline constexpr std::string_view kDefaultConfigText = R"vossik_toml(# vossik project configuration.
# All fields are optional; the values below are the defaults.

[index]
# Maximum file size the indexer will read, in megabytes. Files above
# this limit are skipped during indexing and refused by read_code.
# Raise this for codebases with large generated files (e.g. WPF
# `.g.xaml`, `.resx`, large `.dataset` SQL). Accepted range: 1 KiB to
# 1 GiB; out-of-range values fall back to the 2 MiB default with a
# warning. Takes effect on process restart (daemon / `vossik`).
max_file_size_mb = 2
extra_ignores = []

[languages]
enabled = ["rust", "csharp", "python", "typescript", "php", "ruby"]

[watcher]
# How long events are coalesced before the indexer reacts, in
# milliseconds. Raise it on a slow or networked filesystem where a
# single save arrives as a burst; lower it for a snappier index at the
# cost of more re-parses. Read by `vossik watch` and by the daemon.
debounce_ms = 200

[daemon]
idle_timeout_min = 30
reconcile_interval_min = 30   # safety-net full re-walk cadence; 0 disables

[logging]
level = "info"
format = "text"          # or "json"

# ── Workspace links (optional) ─────────────────────────────────
# Declare related vossik projects so a single MCP session can
# query multiple indices. Tool calls take an optional `project`
# parameter; omitting it targets the local ("primary") index.
#
# [workspace]
# name = "my-project"   # optional; defaults to root dir name
#
# [[links]]
# name         = "upstream"
# path         = "../upstream/source"   # relative to this file, or absolute
# relationship = "base"                 # base | dependency | fork_source | sibling | worktree
# description  = "Upstream base product"
)vossik_toml";

}  // namespace vossik::indexer::config
