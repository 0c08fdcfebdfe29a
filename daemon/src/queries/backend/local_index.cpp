// The `LocalIndex` slots: each leases its read connection (or none) and
// hands it to its query body or analysis engine; the dispatcher has checked
// the parameters before it gets here.
#include "queries/backend/local_index_internal.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <utility>
#include <vector>

#include "analyses/freshness/index_freshness_internal.hpp"
#include "analyses/graph/edge_shares_internal.hpp"
#include "analyses/graph/graph_engines_internal.hpp"
#include "analyses/identity/symbol_identity_internal.hpp"
#include "analyses/ranking/repo_map_internal.hpp"
#include "analyses/refactor/refactor_evidence_internal.hpp"
#include "analyses/resolution/index_health_internal.hpp"
#include "analyses/resolution/resolution_gaps_internal.hpp"
#include "queries/plugins/path_claim_internal.hpp"
#include "queries/pool/call_scope_internal.hpp"
#include "queries/references/imports_internal.hpp"
#include "queries/references/name_fallback_internal.hpp"
#include "queries/references/references_internal.hpp"
#include "queries/snapshot/content_revision_internal.hpp"
#include "queries/snapshot/generation_scope_internal.hpp"
#include "queries/snapshot/snapshot_watch_internal.hpp"
#include "queries/status/health_internal.hpp"
#include "queries/status/progress_texts_internal.hpp"
#include "queries/status/stats_internal.hpp"
#include "queries/status/status_parts_internal.hpp"
#include "queries/symbols/overlap_internal.hpp"
#include "queries/symbols/symbol_lookup_internal.hpp"
#include "queries/symbols/symbol_search_internal.hpp"
#include "queries/text/files_text_internal.hpp"
#include "queries/text/span_internal.hpp"
#include "vossik/daemon/client.hpp"
#include "vossik/indexer/files/eligibility.hpp"
#include "vossik/platform/log.hpp"

namespace vossik::daemon {

namespace {

// The answer kept for `key` on the state the leased connection reads, or
// the one `read` gives, kept unless its name-fallback counts failed. The
// connection goes back before the answer is copied for the caller.
// `seen` is shown the state the connection reads.
template <class Value, class Read, class RowsOf, class Seen>
Result<Value> read_kept(ReadPool& pool, KeptAnswers<Value>& kept, const std::string& key, Read&& read,
                        RowsOf&& rows_of, Seen&& seen) {
  std::shared_ptr<const Value> answer;
  {
    VOSSIK_TRY_ASSIGN(ReadLease lease, pool.checkout());
    indexer::db::Connection& conn = lease.connection();
    const auto ticket = pooled_snapshot_watch().observe(conn, read_generation_scope(conn));
    seen(ticket);
    answer = kept.find(ticket, key);
    if (!answer) {
      const std::uint64_t failures = name_fallback_failures_on_this_thread();
      VOSSIK_TRY_ASSIGN(Value fresh, read(conn));
      const bool sound = name_fallback_failures_on_this_thread() == failures;
      const std::size_t rows = rows_of(fresh);
      answer = kept.keep(sound ? ticket : std::nullopt, key, std::move(fresh), rows);
    }
  }
  return *answer;
}

std::size_t one_row(const std::optional<SymbolRow>&) { return 1; }

// The parts of a key, each ended by a NUL. Only a path may hold a NUL, and
// every other part is a fixed word or a number, so no two asks share a key.
template <class... Parts>
std::string answer_key(const Parts&... parts) {
  std::string key;
  ((key += parts, key += '\0'), ...);
  return key;
}

}  // namespace

LocalIndex::LocalIndex(std::shared_ptr<ReadPool> pool, std::shared_ptr<ServingStatus> serving)
    : pool_(std::move(pool)), serving_(std::move(serving)) {
  // A restart on the same state reads the heaviest names the last run kept
  // instead of weighing every unresolved reference again.
  ref_lists_->names().keep_across_restarts();
  // Every pooled connection is made known to the watch of the shared caches
  // before the first call. A connection seen for the first time could hide a
  // commit, so what was kept before it is dropped then: otherwise the first
  // burst of concurrent calls dropped the name groups and kept answers once
  // per connection it reached for the first time.
  std::vector<ReadLease> leases;
  while (auto lease = pool_->try_checkout()) leases.push_back(std::move(*lease));
  for (auto& lease : leases) {
    (void)pooled_snapshot_watch().observe(lease.connection(), read_generation_scope(lease.connection()));
  }
  // Given back last taken first, so the pool hands them out in its old order.
  while (!leases.empty()) leases.pop_back();
}

LocalIndex::~LocalIndex() {
  start_stop_.store(true);
  if (start_reader_.thread.joinable()) (void)start_reader_.thread.join();
  if (names_reader_.thread.joinable()) (void)names_reader_.thread.join();
  if (tally_reader_.thread.joinable()) (void)tally_reader_.thread.join();
  if (health_reader_.thread.joinable()) (void)health_reader_.thread.join();
  if (names_list_reader_.thread.joinable()) (void)names_list_reader_.thread.join();
  if (freshness_refresher_.joinable()) (void)freshness_refresher_.join();
}

std::function<void(const std::optional<SnapshotTicket>&)> LocalIndex::tally_behind() {
  return [this](const std::optional<SnapshotTicket>& ticket) {
    if (!ticket || !name_fallback_tally_stale(*ticket)) return;
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(start_mu_);
    // One read at a time: a state that changed while it read is read once
    // the next call finds the tally stale.
    if (start_stop_.load() || tally_reader_.running) return;
    // Read once the state has held as long as the last read took: while an
    // agent saves every 200 ms the tally of the mixed corpus (0.9-1.2 s) was
    // read back to back for states gone before it was done, a processor the
    // calls lost, and the counts were read by name all the same.
    if (tally_stale_ticket_ != ticket) {
      tally_stale_ticket_ = ticket;
      tally_stale_since_ = now;
    }
    if (now - tally_stale_since_ < tally_read_took_) return;
    (void)read_behind(tally_reader_, "vossik-tally", &LocalIndex::read_name_tally_behind);
  };
}

void LocalIndex::read_name_tally_behind() {
  // No call waits for it: they count by name meanwhile.
  platform::lower_current_thread_priority();
  read_name_tally();
}

void LocalIndex::read_name_tally() {
  // A call of its own, so that the read sees one snapshot; stopped when the
  // index closes.
  CallContext context(start_stop_);
  CallScope scope(context);
  const auto t0 = std::chrono::steady_clock::now();
  auto lease = pool_->checkout();
  if (!lease.ok()) return;
  Status read = read_name_fallback_tally(lease->connection(), start_stop_);
  {
    std::lock_guard lock(start_mu_);
    tally_read_took_ = std::chrono::steady_clock::now() - t0;
  }
  if (!read.ok()) {
    VOSSIK_WARN("vossik_daemon::local_index", "the name-fallback groups could not be read ahead",
                log::field("error", read.error()));
    return;
  }
  VOSSIK_INFO("vossik_daemon::local_index", "name-fallback groups read ahead",
              log::field("elapsed_ms", static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                      std::chrono::steady_clock::now() - t0)
                                                                      .count())),
              log::field("stopped", context.expired()));
}

void LocalIndex::attach_plugin_state(std::shared_ptr<ProjectPluginState> state) {
  pool_->set_label(state->name);
  plugin_state_ = std::move(state);
}

Result<Health> LocalIndex::health() {
  VOSSIK_TRY_ASSIGN(ReadLease lease, pool_->checkout());
  return local_health(lease.connection());
}

Result<std::optional<ContentRevision>> LocalIndex::read_content_revision() {
  VOSSIK_TRY_ASSIGN(ReadLease lease, pool_->checkout());
  // A client that asks for the revision has usually just seen it move: the
  // heavy names are carried over to the new state before its next page.
  read_names_behind(lease.connection());
  return load_content_revision(lease.connection());
}

Result<Stats> LocalIndex::stats() {
  wait_for_start_answer(kStartStats);
  return read_stats(true);
}

Result<Stats> LocalIndex::read_stats(bool health_behind) {
  LiveState live = read_live_state(serving_.get());
  VOSSIK_TRY_ASSIGN(ReadLease lease, pool_->checkout());
  if (health_behind) read_names_behind(lease.connection());
  // A census read again (a commit since) is the overview's first call: its
  // index health, the longest of its reads (2.2 to 2.9 s of the 3.6 s on the
  // 35,000-file corpus), is read beside the census instead of after it.
  std::function<void()> reading;
  if (health_behind) reading = [this] { read_health_behind(); };
  return query_stats(lease.connection(), std::move(live), plugin_state_.get(), stats_cache_.get(), reading);
}

Result<SymbolPage> LocalIndex::search_symbols(std::string query, std::optional<std::string> kind,
                                              std::optional<std::string> lang, std::optional<std::string> path_glob,
                                              std::uint64_t limit, std::uint64_t offset) {
  VOSSIK_TRY_ASSIGN(SymbolSearch search, search_symbols_ex(std::move(query), std::move(kind), std::move(lang),
                                                           std::move(path_glob), limit, offset));
  return SymbolPage{std::move(search.rows), search.total};
}

Result<SymbolSearch> LocalIndex::search_symbols_ex(std::string query, std::optional<std::string> kind,
                                                   std::optional<std::string> lang,
                                                   std::optional<std::string> path_glob, std::uint64_t limit,
                                                   std::uint64_t offset) {
  VOSSIK_TRY_ASSIGN(ReadLease lease, pool_->checkout());
  // Only the suggestions of an empty page have the list read behind them:
  // read for every state a search met (one read per save while an agent
  // saves back to back), renames saved back to back are seen after 1.1 s
  // at p50 against 0.7 s without (mixed corpus, Release).
  const std::shared_ptr<const NameList> names = kept_names(lease.connection(), false);
  return run_symbol_search(lease.connection(), query, kind, lang, path_glob, limit, offset, rank_cache_.get(),
                           names.get());
}

Result<std::optional<SymbolRow>> LocalIndex::get_symbol(std::int64_t id) {
  return read_kept(
      *pool_, *kept_symbols_, answer_key("get_symbol", std::to_string(id)),
      [&](indexer::db::Connection& conn) { return query_get_symbol(conn, id); }, one_row, tally_behind());
}

Result<std::vector<std::optional<SymbolRow>>> LocalIndex::get_symbols(std::vector<std::int64_t> ids) {
  // One lease: every row comes from the one snapshot.
  VOSSIK_TRY_ASSIGN(ReadLease lease, pool_->checkout());
  return query_get_symbols(lease.connection(), ids);
}

Result<std::optional<SymbolRow>> LocalIndex::symbol_at(std::string path, std::uint32_t line) {
  return read_kept(
      *pool_, *kept_symbols_, answer_key("symbol_at", path, std::to_string(line)),
      [&](indexer::db::Connection& conn) { return query_symbol_at(conn, path, line); }, one_row, tally_behind());
}

Result<std::vector<std::string>> LocalIndex::similar_symbol_names(std::string query, std::uint64_t n) {
  VOSSIK_TRY_ASSIGN(ReadLease lease, pool_->checkout());
  // Asked after a search that found nothing: an agent polling for a name
  // not yet indexed asks again at the same state.
  if (list_answers(query))
    if (auto names = kept_names(lease.connection(), true)) return similar_names_in(*names, query, n);
  return query_similar_symbol_names(lease.connection(), query, n);
}

std::shared_ptr<const NameList> LocalIndex::kept_names(indexer::db::Connection& conn, bool read_if_missing) {
  const std::optional<SnapshotKey> key = snapshot_key(conn, 0);
  // A scoped generation view keeps no list.
  if (!key || key->scoped) return nullptr;
  if (auto names = kept_names_->of(*key)) return names;
  // Carried over from the list of the state before in a few milliseconds
  // (the files one save wrote), where the index's scans take 110-170 ms
  // on the 35,000-file corpus: a name saved back to back is looked for
  // at a new state on every poll.
  if (auto carried = kept_names_->carry(conn); carried.ok() && *carried) return *carried;
  if (!read_if_missing) return nullptr;
  std::lock_guard lock(start_mu_);
  // One read at a time: a state that changed while it read is read when a
  // call next finds the list stale.
  if (!start_stop_.load() && !names_list_reader_.running)
    (void)read_behind(names_list_reader_, "vossik-symnames", &LocalIndex::read_kept_names);
  return nullptr;
}

void LocalIndex::read_kept_names() {
  CallContext context(start_stop_);
  CallScope scope(context);
  auto lease = pool_->checkout();
  if (!lease.ok()) return;
  if (Status read = kept_names_->read(lease->connection(), start_stop_); !read.ok())
    VOSSIK_WARN("vossik_daemon::local_index", "the symbol names could not be kept", log::field("error", read.error()));
}

Result<FileListPage> LocalIndex::list_files(std::string path_glob, std::uint64_t limit, std::uint64_t offset) {
  VOSSIK_TRY_ASSIGN(ReadLease lease, pool_->checkout());
  indexer::db::Connection& conn = lease.connection();
  std::optional<FileCountKey> key;
  if (auto snapshot = snapshot_key(conn, 0)) key = FileCountKey{std::move(*snapshot), path_glob};
  VOSSIK_TRY_ASSIGN(std::uint64_t total,
                    file_count_cache_->get(key, [&] { return count_listed_files(conn, path_glob); }));
  return query_list_files(conn, path_glob, limit, offset, total);
}

Result<SymbolPage> LocalIndex::file_outline(std::string path, bool top_level_only, std::uint64_t limit,
                                            std::uint64_t offset) {
  return read_kept(
      *pool_, *kept_outlines_,
      answer_key(path, top_level_only ? "top" : "all", std::to_string(limit), std::to_string(offset)),
      [&](indexer::db::Connection& conn) { return query_file_outline(conn, path, top_level_only, limit, offset); },
      [](const SymbolPage& page) { return page.rows.size(); }, tally_behind());
}

Result<RefsReply> LocalIndex::find_references(std::int64_t symbol_id, bool include_definition, bool exclude_tests,
                                              std::optional<ResolutionFilter> resolution, std::uint64_t limit,
                                              std::uint64_t offset) {
  VOSSIK_TRY_ASSIGN(ReadLease lease, pool_->checkout());
  // Started first: a heavy name is carried over to a new state faster than
  // its population is listed here, and the page waits for it.
  read_names_behind(lease.connection());
  return query_find_references(lease.connection(), *ref_lists_, symbol_id, include_definition, exclude_tests,
                               resolution, limit, offset);
}

Result<CallersReply> LocalIndex::find_callers(std::int64_t symbol_id, bool exclude_tests,
                                              std::optional<ResolutionFilter> resolution, std::uint64_t limit,
                                              std::uint64_t offset) {
  VOSSIK_TRY_ASSIGN(ReadLease lease, pool_->checkout());
  read_names_behind(lease.connection());
  return query_find_callers(lease.connection(), *ref_lists_, symbol_id, exclude_tests, resolution, limit, offset);
}

Result<CalleesPage> LocalIndex::find_callees(std::int64_t symbol_id, bool include_unresolved, std::uint64_t limit,
                                             std::uint64_t offset) {
  VOSSIK_TRY_ASSIGN(ReadLease lease, pool_->checkout());
  return query_find_callees(lease.connection(), symbol_id, include_unresolved, limit, offset);
}

Result<ImportPage> LocalIndex::imports_of(std::string path, std::uint64_t limit, std::uint64_t offset) {
  VOSSIK_TRY_ASSIGN(ReadLease lease, pool_->checkout());
  return query_imports_of(lease.connection(), path, limit, offset);
}

Result<ImportPage> LocalIndex::importers_of(std::string module, std::uint64_t limit, std::uint64_t offset) {
  VOSSIK_TRY_ASSIGN(ReadLease lease, pool_->checkout());
  return query_importers_of(lease.connection(), module, limit, offset);
}

Result<ImportersReply> LocalIndex::importers_of_file(std::string file, std::uint64_t limit, std::uint64_t offset) {
  VOSSIK_TRY_ASSIGN(ReadLease lease, pool_->checkout());
  return query_importers_of_file(lease.connection(), file, limit, offset);
}

Result<TextHitPage> LocalIndex::search_text(std::string query, std::optional<std::string> lang,
                                            std::optional<std::string> path_glob, std::optional<std::string> category,
                                            std::uint32_t context_tokens, std::uint64_t limit, std::uint64_t offset) {
  VOSSIK_TRY_ASSIGN(ReadLease lease, pool_->checkout());
  return query_search_text(lease.connection(), query, lang, path_glob, category, context_tokens, limit, offset);
}

Result<IndexBackend::TextFiles> LocalIndex::search_text_files(std::string query, std::optional<std::string> lang,
                                                              std::optional<std::string> path_glob,
                                                              std::optional<std::string> category, std::uint32_t,
                                                              std::uint64_t limit) {
  VOSSIK_TRY_ASSIGN(ReadLease lease, pool_->checkout());
  VOSSIK_TRY_ASSIGN(TextHitPage page, query_search_text_files(lease.connection(), query, lang, path_glob, category, limit));
  return TextFiles{std::move(page), false};
}

Result<TextHitPage> LocalIndex::search_text_rows(std::string query, std::uint32_t context_tokens,
                                                 std::vector<std::string> paths) {
  // An excerpt of a large file costs the full-text index far more than
  // finding it: the files are spread over connections and read at once.
  const std::size_t groups = std::min(paths.size(), pool_->size());
  if (groups <= 1) {
    VOSSIK_TRY_ASSIGN(ReadLease lease, pool_->checkout());
    return query_search_text_rows(lease.connection(), query, context_tokens, paths);
  }
  std::vector<std::vector<std::string>> shares(groups);
  for (std::size_t i = 0; i < paths.size(); ++i) shares[i % groups].push_back(paths[i]);
  std::vector<Result<TextHitPage>> found(groups, Result<TextHitPage>(Error("not run")));
  std::vector<std::function<void()>> jobs;
  for (std::size_t g = 0; g < groups; ++g) {
    jobs.emplace_back([&, g] {
      auto lease = pool_->checkout();
      if (!lease.ok()) {
        found[g] = std::move(lease).error();
        return;
      }
      found[g] = query_search_text_rows(lease->connection(), query, context_tokens, shares[g]);
    });
  }
  run_concurrently(jobs);
  std::map<std::string, TextHit> by_path;
  for (auto& share : found) {
    if (!share.ok()) return std::move(share).error();
    for (auto& row : share->rows) by_path.emplace(row.path, std::move(row));
  }
  TextHitPage page;
  for (const auto& path : paths) {
    auto it = by_path.find(path);
    if (it != by_path.end()) page.rows.push_back(std::move(it->second));
  }
  page.total = page.rows.size();
  return page;
}

Result<std::optional<std::string>> LocalIndex::read_span(std::string path, std::uint32_t start_line,
                                                         std::uint32_t end_line, std::uint32_t context_lines) {
  // Reads the disk, not the index: no lease. The opened file is checked
  // against the project root once more when the root is known.
  std::filesystem::path root;
  if (plugin_state_) {
    std::error_code ec;
    root = std::filesystem::canonical(plugin_state_->name, ec);
    if (ec) root.clear();
  }
  return read_span_text(path, root, start_line, end_line, context_lines);
}

Result<std::vector<FileRow>> LocalIndex::entry_points() {
  wait_for_start_answer(kStartEntries);
  return read_entry_points();
}

Result<std::vector<FileRow>> LocalIndex::read_entry_points() {
  VOSSIK_TRY_ASSIGN(ReadLease lease, pool_->checkout());
  indexer::db::Connection& conn = lease.connection();
  return entry_points_cache_->get(snapshot_key(conn, 0), [&] { return query_entry_points(conn); });
}

Result<std::vector<ReferencedSymbol>> LocalIndex::top_referenced_symbols(std::uint64_t n) {
  if (n == kOverviewTopSymbols) wait_for_start_answer(kStartTop);
  return read_top_referenced(n);
}

Result<std::vector<ReferencedSymbol>> LocalIndex::read_top_referenced(std::uint64_t n) {
  VOSSIK_TRY_ASSIGN(ReadLease lease, pool_->checkout());
  indexer::db::Connection& conn = lease.connection();
  return top_referenced_cache_->get(snapshot_key(conn, n), [&] { return query_top_referenced_symbols(conn, n); });
}

Result<FileOverlap> LocalIndex::symbols_overlapping(std::string path, std::vector<LineRange> ranges) {
  VOSSIK_TRY_ASSIGN(ReadLease lease, pool_->checkout());
  return query_symbols_overlapping(lease.connection(), path, ranges);
}

Result<SymbolNames> LocalIndex::symbol_names(std::string path) {
  VOSSIK_TRY_ASSIGN(ReadLease lease, pool_->checkout());
  return query_symbol_names(lease.connection(), path);
}

Result<std::optional<PartialSources>> LocalIndex::partial_sources() {
  VOSSIK_TRY_ASSIGN(ReadLease lease, pool_->checkout());
  return load_partial_sources(lease.connection(), read_generation_scope(lease.connection()));
}

Result<std::optional<ResolveProgress>> LocalIndex::resolve_progress() {
  if (!serving_) return std::optional<ResolveProgress>();
  return resolve_progress_semantics(*serving_);
}

std::optional<std::string> LocalIndex::first_index_progress() {
  if (!serving_ || !serving_->first_index_running()) return std::nullopt;
  std::optional<std::uint64_t> files;
  if (auto lease = pool_->checkout(); lease.ok()) {
    if (auto n = lease->connection().query_int64("SELECT COUNT(*) FROM files"); n.ok() && *n >= 0)
      files = static_cast<std::uint64_t>(*n);
  }
  return first_index_text(*serving_, files);
}

Result<std::optional<PathClaims>> LocalIndex::path_claims(std::vector<std::string> paths) {
  if (!plugin_state_) return std::optional<PathClaims>();
  ProjectPluginState::SlotView slot = plugin_state_->slot();
  if (!slot.set) return std::optional<PathClaims>();
  const PluginActivation* activation = slot.set->activation.get();
  PathClaims out;
  const std::filesystem::path root(plugin_state_->name);
  for (auto& path : paths) out.claims.push_back(classify_path_claim(root, std::move(path), *slot.set));
  out.packages_consulted = activation ? activation->report.packages : 0;
  out.package_scope = slot.builtin_only ? "builtin_only" : "project";
  if (activation) {
    out.requested_not_installed = requested_not_installed_of(activation->report);
    RefusalMask mask = refusal_mask_of(activation->report);
    out.package_refusals = refusal_names(mask);
    out.signature_refusals = refusal_names(signature_refusals(mask));
  }
  std::optional<std::string> state;
  if (serving_) state = reconcile_semantics(*serving_).first;
  out.lifecycle_state = state.value_or("ready");
  return std::optional<PathClaims>(std::move(out));
}

Result<std::optional<std::int64_t>> LocalIndex::read_epoch() {
  VOSSIK_TRY_ASSIGN(ReadLease lease, pool_->checkout());
  return read_generation_scope(lease.connection()).active;
}

Result<ExplainDependencyResp> LocalIndex::explain_dependency(std::int64_t from, std::int64_t to, bool reverse) {
  VOSSIK_TRY_ASSIGN(ReadLease lease, pool_->checkout());
  return resolved_dependencies(lease.connection(), *graph_cache_, from, to, reverse, shares_beside(*pool_, lease, kEdgeIdsPerShare));
}

Result<ChangeImpactResp> LocalIndex::change_impact(std::vector<std::int64_t> seeds, std::uint32_t max_depth,
                                                   std::string role_filter, std::uint64_t limit) {
  VOSSIK_TRY_ASSIGN(ReadLease lease, pool_->checkout());
  Connection& conn = lease.connection();
  ImpactQuestion question = impact_question(seeds, max_depth, role_filter, limit);
  return graph_cache_->impact_answers().get(snapshot_key(conn, 0), question, [&] {
    return compute_change_impact(conn, *graph_cache_, std::move(seeds), role_filter, limit, max_depth,
                                 shares_beside(*pool_, lease, kEdgeIdsPerShare));
  });
}

Result<HandleResolution> LocalIndex::resolve_symbol_identity(std::string path, std::string identity_name,
                                                             std::string kind, std::string fingerprint) {
  VOSSIK_TRY_ASSIGN(ReadLease lease, pool_->checkout());
  return resolve_symbol_handle(lease.connection(), SymbolHandle{std::move(path), std::move(identity_name),
                                                                std::move(kind), std::move(fingerprint)});
}

Result<ResolutionGapsResp> LocalIndex::resolution_gaps(std::optional<std::string> lang,
                                                       std::optional<std::string> path_glob, bool exclude_tests,
                                                       std::uint64_t limit) {
  VOSSIK_TRY_ASSIGN(ReadLease lease, pool_->checkout());
  // The scan reads every reference: on a large index its shares are read
  // side by side on connections nobody is waiting for, each held to the
  // snapshot this lease read.
  return resolution_gaps_of_snapshot(lease.connection(), *resolution_gaps_cache_, lang, path_glob, limit,
                                     exclude_tests, shares_beside(*pool_, lease, kGapIdsPerShare));
}

Result<std::vector<FileResolution>> LocalIndex::index_health(std::uint64_t limit) {
  if (limit == kOverviewHealthAsked) wait_for_start_answer(kStartHealth);
  return read_index_health(limit);
}

Result<std::vector<FileResolution>> LocalIndex::read_index_health(std::uint64_t limit) {
  VOSSIK_TRY_ASSIGN(ReadLease lease, pool_->checkout());
  return index_health_of_snapshot(lease.connection(), *index_health_cache_, limit, index_health_files_.get());
}

Result<std::vector<RankedSymbol>> LocalIndex::repo_map(std::vector<std::int64_t> focus_ids, std::uint64_t limit) {
  return local_repo_map(*pool_, *graph_cache_, focus_ids, limit);
}

Result<std::optional<Freshness>> LocalIndex::index_freshness() {
  if (!plugin_state_) return std::optional<Freshness>();
  VOSSIK_TRY_ASSIGN(ReadLease lease, pool_->checkout());
  read_names_behind(lease.connection());
  std::optional<ContentRevision> revision = load_content_revision(lease.connection());
  using Clock = std::chrono::steady_clock;
  std::unique_lock lock(freshness_mu_);
  // A clock that went back leaves the age unmeasurable: the entry counts as fresh.
  auto reusable = [&](Clock::time_point now) {
    return freshness_ && (now < freshness_->at || now - freshness_->at < freshness_age_) &&
           freshness_->revision == revision;
  };
  auto comparing_this = [&] {
    return std::find(freshness_comparing_.begin(), freshness_comparing_.end(), revision) != freshness_comparing_.end();
  };
  // Calls on one revision compare once: a call waits for a comparison of
  // its own revision, never for one of another. While saves land back to
  // back every commit is a new revision, and calls that queued behind the
  // comparison of the revision before and then compared again one after
  // another took up to 777 ms (p90 466 ms) on the 35,000-file corpus for
  // a comparison of 150-250 ms.
  Clock::time_point now = Clock::now();
  while (!reusable(now) && comparing_this()) {
    freshness_refreshed_.wait(lock);
    now = Clock::now();
  }
  std::optional<WriterBlocked> blocked = serving_ ? writer_blocked_of(*serving_) : std::nullopt;
  if (reusable(now)) {
    if (now >= freshness_->at && now - freshness_->at >= freshness_refresh_after_ && !freshness_refreshing_)
      start_freshness_refresh();
    Freshness cached = freshness_->report;
    cached.writer_blocked = std::move(blocked);
    return std::optional<Freshness>(std::move(cached));
  }
  freshness_comparing_.push_back(revision);
  lock.unlock();
  auto report = compare_index_with_disk(lease.connection(), *plugin_state_);
  lock.lock();
  finish_freshness_comparison(revision, now, report);
  if (!report.ok()) return std::move(report).error();
  report->writer_blocked = std::move(blocked);
  return std::optional<Freshness>(std::move(report).value());
}

void LocalIndex::finish_freshness_comparison(const std::optional<ContentRevision>& revision,
                                             std::chrono::steady_clock::time_point at, const Result<Freshness>& report) {
  if (auto it = std::find(freshness_comparing_.begin(), freshness_comparing_.end(), revision);
      it != freshness_comparing_.end())
    freshness_comparing_.erase(it);
  // Of comparisons that overlap, the one that started last is kept.
  if (report.ok() && (!freshness_ || freshness_->at <= at)) freshness_ = FreshnessEntry{at, *report, revision};
  freshness_refreshed_.notify_all();
}

void LocalIndex::start_freshness_refresh() {
  // The previous refresher has stored its answer and is only returning.
  if (freshness_refresher_.joinable()) (void)freshness_refresher_.join();
  auto spawned = platform::Thread::spawn("vossik-freshen", [this] { refresh_freshness(); });
  if (!spawned.ok()) return;  // the next expired call compares itself
  freshness_refresher_ = std::move(spawned).value();
  freshness_refreshing_ = true;
}

void LocalIndex::refresh_freshness() {
  // Whatever happens below, waiting calls are let go (with an answer when
  // there is one).
  struct Finish {
    LocalIndex& index;
    ~Finish() {
      std::lock_guard lock(index.freshness_mu_);
      index.freshness_refreshing_ = false;
      index.freshness_refreshed_.notify_all();
    }
  } finish{*this};
  // A call of its own, so that the comparison reads one snapshot as a
  // call's would; never queued behind calls for a connection: a busy pool
  // skips this refresh, and the call that finds the answer expired compares
  // itself.
  CallContext context;
  CallScope scope(context);
  auto lease = pool_->try_checkout();
  if (!lease) return;
  std::optional<ContentRevision> revision = load_content_revision(lease->connection());
  const auto at = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(freshness_mu_);
    freshness_comparing_.push_back(revision);
  }
  auto report = compare_index_with_disk(lease->connection(), *plugin_state_);
  std::lock_guard lock(freshness_mu_);
  finish_freshness_comparison(revision, at, report);
}

Result<std::optional<SafeDeleteResp>> LocalIndex::safe_delete(std::int64_t symbol_id) {
  VOSSIK_TRY_ASSIGN(ReadLease lease, pool_->checkout());
  return safe_delete_evidence(lease.connection(), symbol_id);
}

Result<std::optional<CheckRenameResp>> LocalIndex::check_rename(std::int64_t symbol_id, std::string new_name) {
  VOSSIK_TRY_ASSIGN(ReadLease lease, pool_->checkout());
  return check_rename_evidence(lease.connection(), symbol_id, new_name);
}

}  // namespace vossik::daemon
