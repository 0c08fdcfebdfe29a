// `LocalIndex`: the `IndexBackend` over the project's index database. Every
// query operation leases one read connection for its whole body (so its
// statements see one snapshot), decides its generation scope on it, and
// gives it back on every exit. `path_claims`, `read_span` and
// `resolve_progress` lease none.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "analyses/graph/graph_cache_internal.hpp"
#include "analyses/resolution/index_health_internal.hpp"
#include "analyses/resolution/resolution_gaps_internal.hpp"
#include "vossik/daemon/index_backend.hpp"
#include "queries/plugins/plugin_state_internal.hpp"
#include "queries/pool/read_pool_internal.hpp"
#include "queries/backend/kept_answers_internal.hpp"
#include "queries/symbols/kept_names_internal.hpp"
#include "queries/references/ref_list_cache_internal.hpp"
#include "queries/status/serving_status_internal.hpp"
#include "queries/status/stats_internal.hpp"
#include "queries/symbols/symbol_rank_cache_internal.hpp"
#include "vossik/platform/thread.hpp"

namespace vossik::daemon {

class LocalIndex : public IndexBackend {
 public:
  explicit LocalIndex(std::shared_ptr<ReadPool> pool, std::shared_ptr<ServingStatus> serving = nullptr);
  ~LocalIndex() override;

  // Keeps `state` (replacing an earlier one) and offers its name, the
  // project root, to the pool as the evidence key; the first name offered
  // stays the key.
  void attach_plugin_state(std::shared_ptr<ProjectPluginState> state);
  std::shared_ptr<ProjectPluginState> plugin_state() const { return plugin_state_; }
  const std::shared_ptr<ReadPool>& pool() const { return pool_; }
  const std::shared_ptr<ServingStatus>& serving() const { return serving_; }
  // How long a freshness answer is reused while the revision holds (2 s;
  // the tests lengthen it so that no assertion depends on timing), and the
  // age from which a call answered with it starts the next comparison in
  // the background (three quarters of it unless given).
  void set_freshness_cache_age(std::chrono::steady_clock::duration age,
                               std::optional<std::chrono::steady_clock::duration> refresh_after = std::nullopt) {
    freshness_age_ = age;
    freshness_refresh_after_ = refresh_after.value_or(age * 3 / 4);
  }
  // The symbol graph kept for later calls on the same snapshot.
  GraphCache& graph_cache() { return *graph_cache_; }
  // The last index health answer, kept while the snapshot holds.
  IndexHealthCache& index_health_cache() { return *index_health_cache_; }
  // The busiest files' reads the index health keeps between commits.
  FileHealthKept& index_health_files() { return *index_health_files_; }
  ResolutionGapsCache& resolution_gaps_cache() { return *resolution_gaps_cache_; }
  // The overview's other answers kept per snapshot: the most referenced
  // symbols (per count) and the entry points.
  using TopReferencedCache = SnapshotMemo<SnapshotKey, std::vector<ReferencedSymbol>>;
  using EntryPointsCache = SnapshotMemo<SnapshotKey, std::vector<FileRow>>;
  TopReferencedCache& top_referenced_cache() { return *top_referenced_cache_; }
  const KeptNames& kept_symbol_names() const { return *kept_names_; }
  // The last file listing's count, kept for its snapshot and pattern: the
  // next page of the same listing does not count again.
  struct FileCountKey {
    SnapshotKey snapshot;
    std::string path_glob;
    friend bool operator==(const FileCountKey&, const FileCountKey&) = default;
  };
  using FileCountCache = SnapshotMemo<FileCountKey, std::uint64_t>;
  FileCountCache& file_count_cache() { return *file_count_cache_; }
  EntryPointsCache& entry_points_cache() { return *entry_points_cache_; }
  // Each symbol's references kept per snapshot for its pages and callers.
  RefListCache& ref_lists() { return *ref_lists_; }

  // Reads, on a thread of its own, the answers whose first call reads the
  // whole index (the overview's census and index health, its most
  // referenced symbols and its entry points), so that the first such call
  // finds them kept; a call for one of them made meanwhile waits for it
  // instead of reading the index a second time beside it. The daemon calls
  // this once it serves and again once its initial reconcile is done: what
  // was read for a snapshot the reconcile kept is found kept the second
  // time, what it replaced is read again. A call while they are read has
  // them read once more when done.
  void read_start_answers();
  // Reads the groups of every name's unresolved references for the state
  // the index is in now (`read_name_fallback_tally`), so that the
  // name-fallback counts of a symbol row read no reference. The short reads
  // have it read again on a thread of their own (`vossik-tally`) when they
  // find it read for another state and that state has held as long as the
  // last read took; until then the counts are read by name.
  void read_name_tally();

  bool is_daemon_backed() const override { return false; }
  DaemonVersion daemon_version() const override { return NoDaemon{}; }
  std::optional<std::string> first_index_progress() override;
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

 private:
  // The answers `read_start_answers` reads, one bit each.
  enum StartAnswer : unsigned { kStartStats = 1, kStartHealth = 2, kStartTop = 4, kStartEntries = 8 };
  void read_start_answers_now();
  // Waits (within the current call's deadline) while `which` is being read
  // ahead; then the call reads it as usual and finds it kept.
  void wait_for_start_answer(StartAnswer which);
  void start_answer_read(unsigned which);
  // `health_behind`: a census read afresh has the overview's index health
  // read behind it.
  Result<Stats> read_stats(bool health_behind = false);
  Result<std::vector<FileResolution>> read_index_health(std::uint64_t limit);
  Result<std::vector<FileRow>> read_entry_points();
  Result<std::vector<ReferencedSymbol>> read_top_referenced(std::uint64_t n);
  // Reads the heaviest names again behind the calls when a reference call
  // found the ones kept read for an earlier snapshot (a commit since); one
  // read at a time, a further ask meanwhile reads once more when it ends.
  void read_names_behind(indexer::db::Connection& conn);
  void read_names_now();
  // What a short read calls with the state it reads: reads the name-fallback
  // groups behind the calls when those kept are of another state.
  std::function<void(const std::optional<SnapshotTicket>&)> tally_behind();
  // The overview's index health read on a thread of its own, one read at a
  // time; its call waits for it meanwhile.
  void read_health_behind();
  void read_health_now();
  // The distinct symbol names kept for the connection's state, or none; with
  // `read_if_missing` a list of another state is read again behind the calls.
  std::shared_ptr<const NameList> kept_names(indexer::db::Connection& conn, bool read_if_missing);
  void read_kept_names();
  // A thread that reads behind the calls, once more when asked while it
  // reads.
  struct BehindReader {
    bool running = false;
    bool again = false;
    platform::Thread thread;
  };
  // With `start_mu_` held: runs `read` on a thread named `name`, or has the
  // running one run it once more; false when no thread could be started.
  bool read_behind(BehindReader& reader, const char* name, void (LocalIndex::*read)());
  // `read_name_tally` on the thread the short reads start for it, lowered
  // behind the calls.
  void read_name_tally_behind();

  std::shared_ptr<ReadPool> pool_;
  std::shared_ptr<ServingStatus> serving_;
  std::shared_ptr<ProjectPluginState> plugin_state_;
  std::unique_ptr<GraphCache> graph_cache_ = std::make_unique<GraphCache>();
  std::unique_ptr<StatsCache> stats_cache_ = std::make_unique<StatsCache>();
  std::unique_ptr<SymbolRankCache> rank_cache_ = std::make_unique<SymbolRankCache>();
  std::unique_ptr<IndexHealthCache> index_health_cache_ = std::make_unique<IndexHealthCache>();
  std::unique_ptr<FileHealthKept> index_health_files_ = std::make_unique<FileHealthKept>();
  std::unique_ptr<ResolutionGapsCache> resolution_gaps_cache_ = std::make_unique<ResolutionGapsCache>();
  std::unique_ptr<TopReferencedCache> top_referenced_cache_ = std::make_unique<TopReferencedCache>();
  std::unique_ptr<EntryPointsCache> entry_points_cache_ = std::make_unique<EntryPointsCache>();
  std::unique_ptr<FileCountCache> file_count_cache_ = std::make_unique<FileCountCache>();
  std::unique_ptr<RefListCache> ref_lists_ = std::make_unique<RefListCache>();
  std::unique_ptr<KeptNames> kept_names_ = std::make_unique<KeptNames>();
  // The answers of `get_symbol` and `symbol_at`, and the outline pages.
  std::unique_ptr<KeptAnswers<std::optional<SymbolRow>>> kept_symbols_ =
      std::make_unique<KeptAnswers<std::optional<SymbolRow>>>(10'000);
  std::unique_ptr<KeptAnswers<SymbolPage>> kept_outlines_ = std::make_unique<KeptAnswers<SymbolPage>>(20'000);

  // The last freshness comparison, reused for 2 s while the revision holds.
  // A walk of a large project takes its whole time budget, so a call that
  // finds the answer past `freshness_refresh_after_` starts the next
  // comparison on a thread of its own and callers that keep asking never
  // wait for one; a call that finds the answer expired while a comparison
  // of the same revision runs waits for it instead of walking too.
  struct FreshnessEntry {
    std::chrono::steady_clock::time_point at;
    Freshness report;
    std::optional<ContentRevision> revision;
  };
  void start_freshness_refresh();
  void refresh_freshness();
  // Called with `freshness_mu_` held when a comparison of `revision` that
  // started at `at` ends.
  void finish_freshness_comparison(const std::optional<ContentRevision>& revision,
                                   std::chrono::steady_clock::time_point at, const Result<Freshness>& report);
  std::mutex freshness_mu_;
  std::condition_variable freshness_refreshed_;
  std::chrono::steady_clock::duration freshness_age_ = std::chrono::seconds(2);
  std::chrono::steady_clock::duration freshness_refresh_after_ = std::chrono::milliseconds(1500);
  std::optional<FreshnessEntry> freshness_;
  bool freshness_refreshing_ = false;
  // The revisions being compared now, one entry per comparison.
  std::vector<std::optional<ContentRevision>> freshness_comparing_;
  platform::Thread freshness_refresher_;

  std::mutex start_mu_;
  std::condition_variable start_read_;
  unsigned start_pending_ = 0;  // StartAnswer bits being read now
  std::atomic<bool> start_stop_{false};
  BehindReader start_reader_;
  BehindReader names_reader_;
  BehindReader tally_reader_;
  // The state the short reads last found the tally stale for, since when,
  // and how long the last tally read took (under `start_mu_`).
  std::optional<SnapshotTicket> tally_stale_ticket_;
  std::chrono::steady_clock::time_point tally_stale_since_{};
  std::chrono::steady_clock::duration tally_read_took_{};
  BehindReader health_reader_;
  BehindReader names_list_reader_;
};


}  // namespace vossik::daemon
