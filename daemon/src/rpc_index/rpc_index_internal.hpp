// `RpcIndex`: the query interface answered by the project's daemon. Each
// operation is one call through the daemon client; the three call paths
// (plain, reworded for an unknown method, with the older-reply fix-ups),
// the filter-capability check and its cell, and the shared page readers are
// here; the operations' bodies sit in files by area.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vossik/daemon/index_backend.hpp"
#include "vossik/daemon/client.hpp"

namespace vossik::daemon {

// The filter names a daemon advertises, asked once per handle (and once
// more after the daemon behind the handle was replaced).
struct FilterCapabilities {
  std::mutex fill;
  std::atomic<bool> filled{false};
  std::set<std::string> names;  // written under `fill` before `filled`
  std::uint32_t filled_for_pid = 0;
};

// "the running daemon is older than this client and lacks `<method>`. …"
std::string older_daemon_text(std::string_view method);
// "the running daemon predates the `<capability>` filter …"
std::string predates_filter_text(std::string_view capability);
// The whole chain of an error contains "unknown method".
bool names_unknown_method(const Error& error);

// A reply that does not read fails its operation under this context.
template <class T>
Result<T> decoded(Result<T> read) {
  if (!read.ok()) return std::move(read).error().context("decoding RPC result");
  return read;
}

// What `daemon_version` tells from a registration read, against this
// program's version and build texts.
DaemonVersion judge_daemon_version(const std::optional<std::filesystem::path>& root, std::string_view own_version,
                                   std::string_view own_build);

class RpcIndex : public IndexBackend {
 public:
  // `root` is absent for a handle opened by port alone.
  RpcIndex(std::shared_ptr<DaemonClient> client, std::optional<std::filesystem::path> root);

  // The plain call; a reply is decoded by the operation.
  Result<nlohmann::ordered_json> call(std::string_view method, nlohmann::ordered_json params);
  Result<nlohmann::ordered_json> call_known_method(std::string_view method, nlohmann::ordered_json params);
  Result<nlohmann::ordered_json> call_with_fixups(std::string_view method, nlohmann::ordered_json params);
  // Succeeds when the filter is not in use or the daemon advertises it.
  Status ensure_filter_capability(std::string_view capability, bool in_use);
  // The restarts the daemon client saw during the current tool call.
  static std::vector<RestartNotice> restarts_in_this_call();

  bool is_daemon_backed() const override { return true; }
  DaemonVersion daemon_version() const override;
  Result<Stats> stats() override;
  Result<ExplainDependencyResp> explain_dependency(std::int64_t from, std::int64_t to, bool reverse) override;
  Result<ChangeImpactResp> change_impact(std::vector<std::int64_t> seeds, std::uint32_t max_depth,
                                         std::string role_filter, std::uint64_t limit) override;
  Result<HandleResolution> resolve_symbol_identity(std::string path, std::string identity_name, std::string kind,
                                                   std::string fingerprint) override;
  Result<std::optional<PathClaims>> path_claims(std::vector<std::string> paths) override;
  Result<std::optional<PartialSources>> partial_sources() override;
  Result<std::optional<ContentRevision>> read_content_revision() override;
  Result<std::optional<Freshness>> index_freshness() override;
  Result<std::optional<std::int64_t>> read_epoch() override;
  Result<std::optional<SafeDeleteResp>> safe_delete(std::int64_t symbol_id) override;
  Result<std::optional<CheckRenameResp>> check_rename(std::int64_t symbol_id, std::string new_name) override;
  Result<ResolutionGapsResp> resolution_gaps(std::optional<std::string> lang, std::optional<std::string> path_glob,
                                             bool exclude_tests, std::uint64_t limit) override;
  Result<std::vector<FileResolution>> index_health(std::uint64_t limit) override;
  Result<SymbolPage> search_symbols(std::string query, std::optional<std::string> kind,
                                    std::optional<std::string> lang, std::optional<std::string> path_glob,
                                    std::uint64_t limit, std::uint64_t offset) override;
  Result<SymbolSearch> search_symbols_ex(std::string query, std::optional<std::string> kind,
                                         std::optional<std::string> lang, std::optional<std::string> path_glob,
                                         std::uint64_t limit, std::uint64_t offset) override;
  Result<std::optional<SymbolRow>> get_symbol(std::int64_t id) override;
  Result<std::vector<std::optional<SymbolRow>>> get_symbols(std::vector<std::int64_t> ids) override;
  Result<std::optional<SymbolRow>> symbol_at(std::string path, std::uint32_t line) override;
  Result<std::vector<std::string>> similar_symbol_names(std::string query, std::uint64_t n) override;
  Result<FileListPage> list_files(std::string path_glob, std::uint64_t limit, std::uint64_t offset) override;
  Result<SymbolPage> file_outline(std::string path, bool top_level_only, std::uint64_t limit,
                                  std::uint64_t offset) override;
  Result<RefsReply> find_references(std::int64_t symbol_id, bool include_definition, bool exclude_tests,
                                    std::optional<ResolutionFilter> resolution, std::uint64_t limit,
                                    std::uint64_t offset) override;
  Result<CallersReply> find_callers(std::int64_t symbol_id, bool exclude_tests,
                                    std::optional<ResolutionFilter> resolution, std::uint64_t limit,
                                    std::uint64_t offset) override;
  Result<CalleesPage> find_callees(std::int64_t symbol_id, bool include_unresolved, std::uint64_t limit,
                                   std::uint64_t offset) override;
  Result<ImportPage> imports_of(std::string path, std::uint64_t limit, std::uint64_t offset) override;
  Result<ImportPage> importers_of(std::string module, std::uint64_t limit, std::uint64_t offset) override;
  Result<ImportersReply> importers_of_file(std::string file, std::uint64_t limit, std::uint64_t offset) override;
  Result<TextHitPage> search_text(std::string query, std::optional<std::string> lang,
                                  std::optional<std::string> path_glob, std::optional<std::string> category,
                                  std::uint32_t context_tokens, std::uint64_t limit, std::uint64_t offset) override;
  Result<TextFiles> search_text_files(std::string query, std::optional<std::string> lang,
                                      std::optional<std::string> path_glob, std::optional<std::string> category,
                                      std::uint32_t context_tokens, std::uint64_t limit) override;
  Result<TextHitPage> search_text_rows(std::string query, std::uint32_t context_tokens,
                                       std::vector<std::string> paths) override;
  Result<std::optional<std::string>> read_span(std::string path, std::uint32_t start_line, std::uint32_t end_line,
                                               std::uint32_t context_lines) override;
  Result<std::vector<FileRow>> entry_points() override;
  Result<std::vector<ReferencedSymbol>> top_referenced_symbols(std::uint64_t n) override;
  Result<std::vector<RankedSymbol>> repo_map(std::vector<std::int64_t> focus_ids, std::uint64_t limit) override;
  Result<FileOverlap> symbols_overlapping(std::string path, std::vector<LineRange> ranges) override;
  Result<Health> health() override;
  Result<std::optional<ResolveProgress>> resolve_progress() override;
  Result<SymbolNames> symbol_names(std::string path) override;
  Result<std::optional<AgedTreeObservation>> tree_state(std::chrono::milliseconds max_age) override;

 private:
  std::shared_ptr<DaemonClient> client_;
  std::optional<std::filesystem::path> root_;
  std::shared_ptr<FilterCapabilities> capabilities_;
};

}  // namespace vossik::daemon
