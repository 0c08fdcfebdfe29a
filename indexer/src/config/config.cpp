// Reading `.vossik.toml` into `Config`.

#include "vossik/indexer/config/config.hpp"

#include <cerrno>
#include <limits>
#include <sstream>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "vossik/package/toml_record.hpp"
#include "vossik/platform/fs.hpp"
#include "vossik/platform/utf8.hpp"

namespace vossik::indexer::config {

namespace tr = vossik::package;
using tr::field;
using tr::Presence;
using tr::RecordLayout;

namespace {

// ---- record descriptions ----------------------------------------------------
// Every key of the six plain sections has a default, so an array form may
// stop anywhere and `index = []` equals an absent `[index]`.

const RecordLayout<IndexConfig>& index_layout() {
  // Built on the first call and kept until the process ends, so the reference returned here stays
  // valid for the reader `config_layout` makes from it; the other layouts follow the same pattern.
  // Field order matters as well as the names, because the array form of a section gives its values
  // by position.
  static const RecordLayout<IndexConfig> layout{
      "IndexConfig",
      {field("max_file_size_mb", Presence::kDefaulted, &IndexConfig::max_file_size_mb, tr::read_u64),
       field("extra_ignores", Presence::kDefaulted, &IndexConfig::extra_ignores,
             tr::read_string_list)}};
  return layout;
}

const RecordLayout<LanguagesConfig>& languages_layout() {
  static const RecordLayout<LanguagesConfig> layout{
      "LanguagesConfig",
      {field("enabled", Presence::kDefaulted, &LanguagesConfig::enabled, tr::read_string_list)}};
  return layout;
}

const RecordLayout<WatcherConfig>& watcher_layout() {
  // All three keys are read as plain values; no range or spelling of `mode` is checked at this
  // point. Turning `debounce_ms` into a duration is left to `WatcherConfig::debounce`.
  static const RecordLayout<WatcherConfig> layout{
      "WatcherConfig",
      {field("mode", Presence::kDefaulted, &WatcherConfig::mode, tr::read_string),
       field("debounce_ms", Presence::kDefaulted, &WatcherConfig::debounce_ms, tr::read_u64),
       field("poll_interval_ms", Presence::kDefaulted, &WatcherConfig::poll_interval_ms,
             tr::read_u64)}};
  return layout;
}

const RecordLayout<DaemonConfig>& daemon_layout() {
  static const RecordLayout<DaemonConfig> layout{
      "DaemonConfig",
      {field("idle_timeout_min", Presence::kDefaulted, &DaemonConfig::idle_timeout_min,
             tr::read_u64),
       field("reconcile_interval_min", Presence::kDefaulted, &DaemonConfig::reconcile_interval_min,
             tr::read_u64)}};
  return layout;
}

const RecordLayout<LoggingConfig>& logging_layout() {
  static const RecordLayout<LoggingConfig> layout{
      "LoggingConfig",
      {field("level", Presence::kDefaulted, &LoggingConfig::level, tr::read_string),
       field("format", Presence::kDefaulted, &LoggingConfig::format, tr::read_string)}};
  return layout;
}

const RecordLayout<WorkspaceConfig>& workspace_layout() {
  static const RecordLayout<WorkspaceConfig> layout{
      "WorkspaceConfig",
      {field("name", Presence::kDefaulted, &WorkspaceConfig::name, tr::read_string)}};
  return layout;
}

tr::ReadResult<LinkRelationship> read_link_relationship(const toml::node& node) {
  // The position of the matching name is cast straight to the enum, so this list must keep the
  // order of the `LinkRelationship` enumerators: "fork_source" is at index 2 and becomes the
  // enumerator with value 2. A name inserted in the middle here alone would shift the meaning of
  // those after it.
  auto index =
      tr::read_enum(node, {"base", "dependency", "fork_source", "sibling", "worktree"});
  if (!index.ok()) return std::move(index).error();
  return static_cast<LinkRelationship>(index.value());
}

const RecordLayout<LinkConfig>& link_layout() {
  // `name` and `path` have no default and come first, so an array form must give at least these
  // two, while `relationship` and `description` may be left off its end.
  static const RecordLayout<LinkConfig> layout{
      "LinkConfig",
      {field("name", Presence::kRequired, &LinkConfig::name, tr::read_string),
       field("path", Presence::kRequired, &LinkConfig::path, tr::read_string),
       field("relationship", Presence::kDefaulted, &LinkConfig::relationship,
             read_link_relationship),
       field("description", Presence::kDefaulted, &LinkConfig::description, tr::read_string)}};
  return layout;
}

const RecordLayout<PluginRequest>& plugin_layout() {
  // `digest` goes through its own reader instead of `read_string`, so a value that reader refuses
  // fails the whole configuration while it is being read, before a `PluginRequest` exists.
  static const RecordLayout<PluginRequest> layout{
      "PluginRequest",
      {field("digest", Presence::kRequired, &PluginRequest::digest, tr::read_install_identity),
       field("file", Presence::kDefaulted, &PluginRequest::file, tr::read_string)}};
  return layout;
}

tr::ReadResult<UpdateFrom> read_update_from(const toml::node& node) {
  // The same cast by position as for link relationships: "url" is 0 and "registry" is 1, which
  // must match the `UpdateFrom` enumerators.
  auto index = tr::read_enum(node, {"url", "registry"});
  if (!index.ok()) return std::move(index).error();
  return static_cast<UpdateFrom>(index.value());
}

// `source` is unset when absent from a table, but the array form must give
// it: `[]` is refused for its length.
const RecordLayout<UpdateConfig>& update_layout() {
  static const RecordLayout<UpdateConfig> layout{
      "UpdateConfig",
      {field("source", Presence::kOptional, &UpdateConfig::source, tr::read_string),
       field("from", Presence::kDefaulted, &UpdateConfig::from, read_update_from),
       field("auto_apply", Presence::kDefaulted, &UpdateConfig::auto_apply, tr::read_bool)}};
  return layout;
}

// The `update` table: free keys (package ids), each an UpdateConfig.
tr::ReadResult<UpdateMap> read_update_map(const toml::node& node) {
  const auto* table = node.as_table();
  if (table == nullptr) {
    if (node.is_date() || node.is_time() || node.is_date_time()) {
      // A date-time reaches a map as its one private entry, whose text is
      // then refused as an entry.
      std::ostringstream text;
      // The node has exactly one of the three types, so one of these casts gives a pointer and the
      // other two give null; the text is never a mix.
      if (const auto* d = node.as_date()) text << d->get();
      if (const auto* t = node.as_time()) text << t->get();
      if (const auto* dt = node.as_date_time()) text << dt->get();
      return tr::ReadError{fmt::format("invalid type: string {}, expected struct UpdateConfig",
                                       tr::quote_string(text.str())),
                           {},
                           tr::span_of(node)};
    }
    return tr::invalid_type(node, "a map");
  }
  UpdateMap out;
  // A toml++ table iterates in key order. Going in document order instead makes the first bad
  // entry in the file the one that is reported, since the loop returns at the first error.
  for (const auto& [key, value] : tr::entries_in_document_order(*table)) {
    auto entry = tr::read_record(*value, update_layout());
    if (!entry.ok()) {
      auto error = std::move(entry).error();
      // The record reader does not know under which key its entry stands, so the package id is put
      // in front of the path: a path of `from` inside entry `a` becomes `a`, `from`.
      error.key_path.insert(error.key_path.begin(), std::string(key->str()));
      return tr::with_span(std::move(error), tr::span_of(*value));
    }
    // TOML refuses a key defined twice in a table, so no entry is dropped here as a duplicate.
    out.emplace(std::string(key->str()), std::move(entry).value());
  }
  return out;
}

const RecordLayout<Config>& config_layout() {
  // Each section is defaulted, so an empty document is a valid configuration. `links` and
  // `plugins` are lists of records, while `update` needs its own reader because its keys are free
  // and no fixed layout can name them.
  static const RecordLayout<Config> layout{
      "Config",
      {field("index", Presence::kDefaulted, &Config::index, tr::record_reader(index_layout())),
       field("languages", Presence::kDefaulted, &Config::languages,
             tr::record_reader(languages_layout())),
       field("watcher", Presence::kDefaulted, &Config::watcher, tr::record_reader(watcher_layout())),
       field("daemon", Presence::kDefaulted, &Config::daemon, tr::record_reader(daemon_layout())),
       field("logging", Presence::kDefaulted, &Config::logging, tr::record_reader(logging_layout())),
       field("workspace", Presence::kDefaulted, &Config::workspace,
             tr::record_reader(workspace_layout())),
       field("links", Presence::kDefaulted, &Config::links, tr::record_list_reader(link_layout())),
       field("plugins", Presence::kDefaulted, &Config::plugins,
             tr::record_list_reader(plugin_layout())),
       field("update", Presence::kDefaulted, &Config::update, read_update_map)}};
  return layout;
}

// Converts to milliseconds, clamping at `kMaxConfigDuration`. `scale` is a divisor and must not be
// zero.
std::chrono::milliseconds saturating_ms(std::uint64_t value, std::uint64_t scale) {
  const auto cap = static_cast<std::uint64_t>(kMaxConfigDuration.count());
  // Compares by division because `value * scale` could wrap around in 64 bits and pass as a small
  // number. Rounding down is exact enough: with a cap of 100,000 and a scale of 60,000 the
  // quotient is 1, so 1 gives 60,000 and 2 gives the cap. Past this test the product is at most
  // the cap, so the cast below cannot overflow either.
  if (value != 0 && value > cap / scale) return kMaxConfigDuration;
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(value * scale));
}

}  // namespace

// An unset key stays `nullopt`, so a caller can tell it from an explicit 0, which gives a duration
// of zero.
std::optional<std::chrono::milliseconds> WatcherConfig::debounce() const {
  if (!debounce_ms) return std::nullopt;
  return saturating_ms(*debounce_ms, 1);
}

std::optional<std::chrono::milliseconds> DaemonConfig::reconcile_interval() const {
  if (!reconcile_interval_min) return std::nullopt;
  // Minutes to milliseconds: 30 gives 1,800,000.
  return saturating_ms(*reconcile_interval_min, 60'000);
}

Result<Config> parse_project_config(std::string_view text) {
  auto document = tr::TomlDocument::parse(text);
  // With no document to ask, the error is located in the caller's text; a record error further
  // down uses the text the document keeps.
  if (!document.ok()) return document.error().to_error(text).context("parsing manifest");
  const tr::TomlDocument& doc = document.value();
  auto config = tr::read_record_table(doc.root(), config_layout());
  if (!config.ok()) return config.error().to_error(doc.text()).context("parsing manifest");
  // Runs once the whole `update` map has been read, on top of the checks made for each field. Its
  // error goes up without the "parsing manifest" context that the two failures above carry.
  VOSSIK_TRY(check_update_entries(config.value().update));
  return std::move(config).value();
}

// Only a file that is not there counts as an empty configuration. Any other failure to read it,
// such as a denied permission, is returned, so that settings which exist are not silently replaced
// by defaults.
Result<Config> Config::load(const std::filesystem::path& dir) {
  const std::filesystem::path path = dir / kConfigFileName;
  auto text = platform::read_regular_file_capped(path, kMaxConfigFileBytes);
  if (!text.ok()) {
    const Error& error = text.error();
    // A missing file, or a missing directory on its path: the defaults.
    if (error.sys_errno() == ENOENT || error.sys_errno() == ENOTDIR) return Config{};
    // Rebuilt from the root cause and errno, so the message has a single "reading" context with
    // the full path while the errno stays available to the caller.
    return Error(error.root_cause(), error.sys_errno()).context("reading " + path.string());
  }
  // Checked before parsing, so that a wrong encoding is reported as a failure to read the file and
  // not as a TOML syntax error.
  if (!platform::is_valid_utf8(text.value()))
    return Error("stream did not contain valid UTF-8").context("reading " + path.string());
  return parse_project_config(text.value()).context("parsing " + path.string());
}

// Tests whether a key is present, not its value, so a key set to its usual value is listed too.
// `debounce_ms` is left out of the list even when set. The order is fixed, `mode` first.
std::vector<std::string> set_watcher_tuning_keys(const WatcherConfig& watcher) {
  std::vector<std::string> keys;
  if (watcher.mode) keys.emplace_back("mode");
  if (watcher.poll_interval_ms) keys.emplace_back("poll_interval_ms");
  return keys;
}

Result<LinkResolution> resolve_linked_projects(const Config& config,
                                               const std::filesystem::path& primary_root) {
  return resolve_linked_projects(config.links, primary_root);
}

Result<LinkResolution> resolve_approved_links(const Config& config, const std::filesystem::path& primary_root) {
  VOSSIK_TRY_ASSIGN(LinkResolution resolution, resolve_linked_projects(config.links, primary_root));
  // Approvals are loaded only when at least one link was resolved, so a project without links does
  // not depend on them. The hold changes `resolution` in place; `resolve_linked_projects` called
  // directly gives the links without this step.
  if (!resolution.resolved_links.empty())
    hold_unapproved_links(resolution, primary_root, load_link_approvals(primary_root));
  return resolution;
}

}  // namespace vossik::indexer::config
