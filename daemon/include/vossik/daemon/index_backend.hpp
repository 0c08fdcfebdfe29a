// The one query interface every read of a project's index passes through.
// The daemon's dispatcher calls it on the `LocalIndex`; the MCP server calls
// it on a daemon client or on a `LocalIndex` of its own. Operations are in
// slot order. Each runs to completion on the calling thread (a call's pool
// thread in the daemon) and answers its record or an error; defaults for
// absent RPC parameters are applied by the caller.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "vossik/daemon/records/impact_records.hpp"
#include "vossik/daemon/records/ref_records.hpp"
#include "vossik/daemon/records/status_records.hpp"
#include "vossik/daemon/records/symbol_records.hpp"
#include "vossik/daemon/tree_state.hpp"
#include "vossik/daemon/records/activation_records.hpp"
#include "vossik/indexer/db/connection.hpp"
#include "vossik/indexer/generations/generations.hpp"
#include "vossik/platform/error.hpp"
#include "vossik/plugins/extract.hpp"

namespace vossik::daemon {

// What `project_overview` asks of the index besides `stats` and
// `entry_points`: the most referenced symbols, and index health rows (one
// more than it shows, which tells a cut list). The daemon reads the same
// questions once after its start, so that the first overview finds them
// answered.
inline constexpr std::uint64_t kOverviewTopSymbols = 10;
inline constexpr std::uint64_t kOverviewHealthAsked = 51;

// The `resolution` filter of `find_references` and `find_callers`.
enum class ResolutionFilter { Resolved, NameFallback };

// One requested line range of `symbols_overlapping`.
struct LineRange {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  friend bool operator==(const LineRange&, const LineRange&) = default;
};

// Which daemon stands behind an index, as its registration tells.
struct NoDaemon {};  // an in-process index
struct DaemonMatching {
  std::string version;
};
struct DaemonDiffers {
  std::string client;  // this program's build (or version) text
  std::string daemon;  // the registration's
  std::uint32_t pid = 0;
};
struct DaemonVersionUnknown {
  std::string reason;
};
using DaemonVersion = std::variant<NoDaemon, DaemonMatching, DaemonDiffers, DaemonVersionUnknown>;

class IndexBackend {
 public:
  virtual ~IndexBackend() = default;

  virtual bool is_daemon_backed() const = 0;
  virtual DaemonVersion daemon_version() const = 0;
  // While the project's first index is being built, what it has done so far:
  // the reads of the index then answer this instead of what is there, which
  // lacks whatever is not written yet. None once it is done, and for an
  // index nobody is building.
  virtual std::optional<std::string> first_index_progress() { return std::nullopt; }
  virtual Result<Stats> stats() = 0;
  virtual Result<ExplainDependencyResp> explain_dependency(std::int64_t from, std::int64_t to, bool reverse) = 0;
  virtual Result<ChangeImpactResp> change_impact(std::vector<std::int64_t> seeds, std::uint32_t max_depth,
                                                 std::string role_filter, std::uint64_t limit) = 0;
  virtual Result<HandleResolution> resolve_symbol_identity(std::string path, std::string identity_name,
                                                           std::string kind, std::string fingerprint) = 0;
  virtual Result<std::optional<PathClaims>> path_claims(std::vector<std::string> paths) = 0;
  virtual Result<std::optional<PartialSources>> partial_sources() = 0;
  virtual Result<std::optional<ContentRevision>> read_content_revision() = 0;
  virtual Result<std::optional<Freshness>> index_freshness() = 0;
  virtual Result<std::optional<std::int64_t>> read_epoch() = 0;
  virtual Result<std::optional<SafeDeleteResp>> safe_delete(std::int64_t symbol_id) = 0;
  virtual Result<std::optional<CheckRenameResp>> check_rename(std::int64_t symbol_id, std::string new_name) = 0;
  virtual Result<ResolutionGapsResp> resolution_gaps(std::optional<std::string> lang,
                                                     std::optional<std::string> path_glob, bool exclude_tests,
                                                     std::uint64_t limit) = 0;
  virtual Result<std::vector<FileResolution>> index_health(std::uint64_t limit) = 0;
  virtual Result<SymbolPage> search_symbols(std::string query, std::optional<std::string> kind,
                                            std::optional<std::string> lang, std::optional<std::string> path_glob,
                                            std::uint64_t limit, std::uint64_t offset) = 0;
  virtual Result<SymbolSearch> search_symbols_ex(std::string query, std::optional<std::string> kind,
                                                 std::optional<std::string> lang,
                                                 std::optional<std::string> path_glob, std::uint64_t limit,
                                                 std::uint64_t offset) = 0;
  virtual Result<std::optional<SymbolRow>> get_symbol(std::int64_t id) = 0;
  // `get_symbol` of each id, answered in the order asked (an id asked twice
  // is answered twice, one without a row is none), in one round trip where
  // the index allows. The default asks one id at a time.
  virtual Result<std::vector<std::optional<SymbolRow>>> get_symbols(std::vector<std::int64_t> ids);
  virtual Result<std::optional<SymbolRow>> symbol_at(std::string path, std::uint32_t line) = 0;
  virtual Result<std::vector<std::string>> similar_symbol_names(std::string query, std::uint64_t n) = 0;
  virtual Result<FileListPage> list_files(std::string path_glob, std::uint64_t limit, std::uint64_t offset) = 0;
  virtual Result<SymbolPage> file_outline(std::string path, bool top_level_only, std::uint64_t limit,
                                          std::uint64_t offset) = 0;
  virtual Result<RefsReply> find_references(std::int64_t symbol_id, bool include_definition, bool exclude_tests,
                                            std::optional<ResolutionFilter> resolution, std::uint64_t limit,
                                            std::uint64_t offset) = 0;
  virtual Result<CallersReply> find_callers(std::int64_t symbol_id, bool exclude_tests,
                                            std::optional<ResolutionFilter> resolution, std::uint64_t limit,
                                            std::uint64_t offset) = 0;
  virtual Result<CalleesPage> find_callees(std::int64_t symbol_id, bool include_unresolved, std::uint64_t limit,
                                           std::uint64_t offset) = 0;
  virtual Result<ImportPage> imports_of(std::string path, std::uint64_t limit, std::uint64_t offset) = 0;
  virtual Result<ImportPage> importers_of(std::string module, std::uint64_t limit, std::uint64_t offset) = 0;
  virtual Result<ImportersReply> importers_of_file(std::string file, std::uint64_t limit, std::uint64_t offset) = 0;
  virtual Result<TextHitPage> search_text(std::string query, std::optional<std::string> lang,
                                          std::optional<std::string> path_glob, std::optional<std::string> category,
                                          std::uint32_t context_tokens, std::uint64_t limit,
                                          std::uint64_t offset) = 0;
  // The files `search_text` would list from its first row, up to `limit`,
  // with its `total`, for a caller that reads the files itself and needs
  // full rows for only a few of them (`search_text_rows`). When
  // `rows_complete` is false a row holds only `path`, `lang`, `kind` and the
  // "no_literal_spelling" mark of an FTS5 expression. An index that cannot
  // list files alone answers the full rows (this default).
  struct TextFiles {
    TextHitPage page;
    bool rows_complete = false;
  };
  virtual Result<TextFiles> search_text_files(std::string query, std::optional<std::string> lang,
                                              std::optional<std::string> path_glob,
                                              std::optional<std::string> category, std::uint32_t context_tokens,
                                              std::uint64_t limit);
  // `search_text`'s rows of the named files, in the order named; a file the
  // query does not match is left out.
  virtual Result<TextHitPage> search_text_rows(std::string query, std::uint32_t context_tokens,
                                               std::vector<std::string> paths);
  // `path` is canonical and under the project root (the dispatcher checks).
  virtual Result<std::optional<std::string>> read_span(std::string path, std::uint32_t start_line,
                                                       std::uint32_t end_line, std::uint32_t context_lines) = 0;
  virtual Result<std::vector<FileRow>> entry_points() = 0;
  virtual Result<std::vector<ReferencedSymbol>> top_referenced_symbols(std::uint64_t n) = 0;
  virtual Result<std::vector<RankedSymbol>> repo_map(std::vector<std::int64_t> focus_ids, std::uint64_t limit) = 0;
  virtual Result<FileOverlap> symbols_overlapping(std::string path, std::vector<LineRange> ranges) = 0;
  virtual Result<Health> health() = 0;
  virtual Result<std::optional<ResolveProgress>> resolve_progress() = 0;
  virtual Result<SymbolNames> symbol_names(std::string path) = 0;
  // How git sees the project's working tree, as the daemon behind this index
  // keeps it: at most `max_age` old (zero: observed for this call). None
  // where nothing keeps it (an in-process index, a daemon that predates the
  // method): the caller then observes the tree itself.
  virtual Result<std::optional<AgedTreeObservation>> tree_state(std::chrono::milliseconds max_age);
};

// An in-process index of a project: `connections` read-only connections to
// `db`, whose reads are reported as read evidence under `root` (the key a
// daemon of that root reports).
Result<std::shared_ptr<IndexBackend>> open_local_index(const std::filesystem::path& db,
                                                       const std::filesystem::path& root,
                                                       std::size_t connections = 2);

// What an in-process index knows of the project's plug-in packages.
struct InProcessPlugins {
  // The extractor slot's built-ins; none leaves the slot empty, so path
  // eligibility reads as unavailable.
  std::optional<std::vector<plugins::ExtractorHandle>> extractors;
  // The plug-in set the process indexed with, whose claims the read side
  // answers (and whose workers it keeps).
  std::shared_ptr<const indexer::generations::PluginHost> lane;
  // The package reports taken, in order (each none when the step could not
  // run); none taken leaves the reports pending.
  std::vector<std::optional<std::vector<SilentEnable>>> reports;
};

// An in-process index served by one connection the caller has opened, one
// query at a time (a process that is not the daemon and keeps no watcher).
std::shared_ptr<IndexBackend> local_index_over_connection(indexer::db::Connection connection,
                                                          const std::filesystem::path& root, InProcessPlugins plugins);

// The package report step over an open index: the project's coverage gaps,
// the activation offers over them, and the approvals recorded for the offers
// whose parity basis qualifies (the records of what was enabled). None when
// the census, the user store or the approvals cannot be used.
std::optional<std::vector<SilentEnable>> report_plugin_activation(indexer::db::Connection& connection,
                                                                  const std::filesystem::path& root);

}  // namespace vossik::daemon
