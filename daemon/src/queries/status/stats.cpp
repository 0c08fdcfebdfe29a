/*
 * Builds the `stats` answer from three sources: the live state, the index and the plug-in state.
 * The index part is the costly one, so query_stats looks for it in the shared cache under the
 * snapshot's ticket and calls read_index_part only on a miss. The live and plug-in fields are then
 * laid over a copy, so what is kept never holds them. read_live_state runs before a connection is
 * taken, and its result is passed in.
 */
#include "queries/status/stats_internal.hpp"

#include <algorithm>
#include <map>

#include "queries/plugins/activation_offers_internal.hpp"
#include "queries/pool/call_scope_internal.hpp"
#include "queries/snapshot/generation_scope_internal.hpp"
#include "queries/sql/shared_queries_internal.hpp"
#include "queries/sql/sql_internal.hpp"
#include "queries/status/progress_texts_internal.hpp"
#include "queries/status/status_parts_internal.hpp"

namespace vossik::daemon {

namespace {

// Bounds only the listed files; the parse_errors count covers all of them.
constexpr int kParseErrorSample = 50;

Result<std::uint64_t> basic_count(indexer::db::Connection& conn, const std::string& text) {
  VOSSIK_TRY_ASSIGN(std::int64_t n, sql::query_row(conn, text, {}, [](const sql::Stmt& s) { return s.i64(0); }));
  return static_cast<std::uint64_t>(n < 0 ? 0 : n);
}

// What the invalidation census adds to a reconciling detail.
std::string with_invalidation_census(std::string detail, const Result<std::int64_t>& census, std::uint64_t files) {
  // Three outcomes are kept apart: census failed, some rows marked, none marked. A failed census
  // must not read as zero, which would claim an ordinary reconcile.
  if (!census.ok()) {
    return detail + " The invalidation census could not be taken (" + census.error().one_line() +
           "), so this detail cannot say whether this is an ordinary reconcile or a schema-upgrade rebuild in which "
           "every row above is being replaced. Not knowing is not the same as no rebuild.";
  }
  if (*census > 0) {
    return detail + " SCHEMA-UPGRADE REBUILD: " + std::to_string(*census) + " of " + std::to_string(files) +
           " indexed files currently carry the invalidation sentinel a migration writes to force a re-parse, so the "
           "counters above are not merely partial - they describe rows that are being REPLACED. This is the long "
           "window: a full re-parse of a ~1 GB index has been measured at about ninety minutes, and this daemon answers "
           "every call throughout it.";
  }
  return detail + " No indexed file carries a migration's invalidation sentinel, so this is an ordinary reconcile and "
                  "not a schema-upgrade rebuild - the counters above are partial, not rows that are all being replaced.";
}

}  // namespace

// Without a serving state every field stays absent, and query_stats then skips the reconcile
// census too.
LiveState read_live_state(const ServingStatus* serving) {
  LiveState live;
  if (serving == nullptr) return live;
  live.resolve_progress = resolve_progress_semantics(*serving);
  live.writer_blocked = writer_blocked_of(*serving);
  auto [state, detail] = reconcile_semantics(*serving);
  live.state = std::move(state);
  live.state_detail = std::move(detail);
  return live;
}

namespace {

// What `stats` reads from the index itself: everything but the live state,
// the plug-in state and the reconcile census.
struct IndexPart {
  Stats stats;
  std::optional<std::vector<FileKindRow>> kinds;
  bool complete = false;  // every census in it was measured; worth keeping
};

// Reads wrapped in the TRY macros fail the whole call; those returning an optional only leave
// their field absent. The caller passes the scope so that every count here is taken under the same
// one.
Result<IndexPart> read_index_part(indexer::db::Connection& conn, const GenerationScope& scope) {
  IndexPart part;
  Stats& s = part.stats;
  VOSSIK_TRY_ASSIGN(s.files, basic_count(conn, "SELECT COUNT(*) FROM files"));
  // The rollup already holds the sum; counting the rows is the slower way, used only when the
  // rollup cannot be read. Imports below follow the same pattern.
  if (auto kept = symbols_rollup_total(conn, scope)) {
    s.symbols = *kept;
  } else {
    VOSSIK_TRY_ASSIGN(s.symbols, basic_count(conn, "SELECT COUNT(*) FROM symbols s WHERE 1 " +
                                                       active_generation_clause(scope, "s.generation_id")));
  }
  std::optional<ResolutionCensus> refs = refs_rollup_census(conn, scope);
  if (!refs) {
    VOSSIK_TRY_ASSIGN(ResolutionCensus counted, ref_resolution_counts(conn, scope));
    refs = std::move(counted);
  }
  s.refs = refs->refs;
  s.refs_resolved = refs->refs_resolved;
  s.lang_resolution = std::move(refs->lang_resolution);
  s.kind_resolution = std::move(refs->kind_resolution);
  if (auto kept = imports_rollup_total(conn, scope)) {
    s.imports = *kept;
  } else {
    VOSSIK_TRY_ASSIGN(s.imports, basic_count(conn, "SELECT COUNT(*) FROM imports i WHERE 1 " +
                                                       active_generation_clause(scope, "i.generation_id")));
  }
  VOSSIK_TRY_ASSIGN(s.parse_errors, basic_count(conn, "SELECT COUNT(*) FROM files WHERE parse_error IS NOT NULL"));

  // Loaded once and used twice: for the language tables here and for the file counts of the
  // activation disclosure below.
  std::optional<FileClaimCensus> claims = load_file_claim_census(conn);
  if (claims) part.kinds = claims->kinds;
  if (part.kinds) {
    std::vector<ExtensionCoverage> coverage;
    std::map<std::string, std::uint64_t> per_lang;
    for (const auto& row : *part.kinds) {
      coverage.push_back({row.lang, row.files, row.state});
      // Coverage keeps a row for each language and state, while by_lang adds the states up: rows
      // of 7 and 3 files for one language give 10.
      per_lang[row.lang] += row.files;
    }
    s.extension_coverage = std::move(coverage);
    s.by_lang.assign(per_lang.begin(), per_lang.end());
    // The map hands the languages over in name order and the stable sort keeps that order among
    // equal counts, matching the ORDER BY of the fallback statement.
    std::stable_sort(s.by_lang.begin(), s.by_lang.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
  } else {
    VOSSIK_TRY_ASSIGN(sql::Stmt st, sql::Stmt::prepare(conn, "SELECT lang, COUNT(*) FROM files GROUP BY lang ORDER BY 2 "
                                                              "DESC, 1 ASC"));
    for (;;) {
      VOSSIK_TRY_ASSIGN(bool more, st.step());
      if (!more) break;
      VOSSIK_TRY_ASSIGN(std::string lang, st.text(0));
      VOSSIK_TRY_ASSIGN(std::uint64_t n, st.u64(1));
      s.by_lang.emplace_back(std::move(lang), n);
    }
  }

  if (auto last = max_indexed_at(conn); last.ok()) s.last_indexed_at = *last;
  {
    VOSSIK_TRY_ASSIGN(sql::Stmt st, sql::Stmt::prepare(conn, "SELECT path, lang, parse_error FROM files WHERE parse_error "
                                                              "IS NOT NULL ORDER BY path LIMIT " +
                                                                  std::to_string(kParseErrorSample)));
    VOSSIK_TRY(st.bind({}));
    for (;;) {
      VOSSIK_TRY_ASSIGN(bool more, st.step());
      if (!more) break;
      ParseErrorFile f;
      VOSSIK_TRY_ASSIGN(f.path, st.text(0));
      VOSSIK_TRY_ASSIGN(f.lang, st.text(1));
      VOSSIK_TRY_ASSIGN(f.error, st.text(2));
      s.parse_error_files.push_back(std::move(f));
    }
  }
  auto version = schema_version_max(conn);
  // A version that cannot be read is reported as 0, not as an error.
  s.schema_version = version.ok() ? *version : 0;

  s.tier3_degraded = health_flag(resolver_health_value_on(conn, "tier3_degraded"));
  s.tier3_work_budget = health_count(resolver_health_value_on(conn, "tier3_work_budget"));
  s.resolver_degradation = stage_budget_report(conn);
  s.plugin_activation = build_activation_disclosure(conn, scope, claims ? &*claims : nullptr);

  bool census_complete = false;
  s.count_basis = symbol_kind_census(conn, scope, &census_complete);
  if (auto partial = load_partial_sources(conn, scope)) s.extraction_diagnostic_files = partial->total;
  s.withheld_grant_refusals = parse_error_census(conn);
  // A statement stopped by the call's deadline reads as an absent part.
  const CallContext* call = current_call();
  // An incomplete part still answers this call but is not kept, so one slow call cannot leave gaps
  // in the answers of later ones. Outside a call there is no deadline, and the census alone
  // decides.
  part.complete = census_complete && (call == nullptr || !call->expired());
  return part;
}

}  // namespace

Result<Stats> query_stats(indexer::db::Connection& conn, LiveState live, const ProjectPluginState* plugins,
                          StatsCache* cache, const std::function<void()>& reading) {
  GenerationScope scope = read_generation_scope(conn);
  std::optional<SnapshotTicket> ticket;
  std::shared_ptr<const IndexPartBox> kept;
  if (cache) {
    // Taken before the index is read, so the part is filed under the state it was read in. Without
    // a ticket the cache is neither consulted nor filled.
    ticket = cache->watch.observe(conn, scope);
    std::lock_guard lock(cache->mu);
    // Two empty optionals compare equal, so the ticket must hold a value before the comparison
    // means anything.
    if (ticket && cache->ticket == ticket) kept = cache->part;
  }
  if (!kept) {
    // The read runs without the cache's mutex, so a long census does not block other calls. Calls
    // that miss at the same time each read the part, and the last to finish is the one kept.
    if (reading) reading();
    VOSSIK_TRY_ASSIGN(IndexPart part, read_index_part(conn, scope));
    auto box = std::make_shared<IndexPartBox>(IndexPartBox{std::move(part.stats), std::move(part.kinds)});
    if (cache && ticket && part.complete) {
      std::lock_guard lock(cache->mu);
      cache->ticket = ticket;
      cache->part = box;
    }
    kept = std::move(box);
  }

  // The kept part is shared and const, so the fields of this call go on a copy.
  Stats s = kept->stats;
  s.resolve_progress = std::move(live.resolve_progress);
  s.writer_blocked = std::move(live.writer_blocked);
  s.state = std::move(live.state);
  s.state_detail = std::move(live.state_detail);
  // The invalidation census is taken anew on each reconciling call and is not cached. It counts
  // the files whose mtime_ns is negative, the mark that the detail text calls the sentinel.
  if (s.state && *s.state == "reconciling") {
    auto census = sql::query_row(conn, "SELECT COUNT(*) FROM files WHERE mtime_ns < 0", {},
                                 [](const sql::Stmt& st) { return st.i64(0); });
    if (s.state_detail) s.state_detail = with_invalidation_census(std::move(*s.state_detail), census, s.files);
  }
  // Only fills in an activation block that could be built; a missing one stays absent.
  if (s.plugin_activation && plugins) {
    s.plugin_activation->runtime_quarantined_packages = plugins->quarantined_package_count();
    s.plugin_activation->worker_containment = plugins->worker_containment();
  }

  if (plugins) {
    s.packages_requested_not_installed = plugins->requested_not_installed();
    // Without a mask both refusal lists stay unset. With one, the signature refusals are a
    // narrower view of the same mask.
    if (auto mask = plugins->refusal_reasons()) {
      s.package_refusals = refusal_names(*mask);
      s.package_signature_refusals = refusal_names(signature_refusals(*mask));
    }
    s.package_set_consulted = plugins->has_extractor_set();
    s.package_duplicate_ids = plugins->duplicate_package_ids();
    s.activation_auto_enabled = plugins->auto_enabled_packages();
    s.activation_auto_enable_state = plugins->auto_enable_state();
    // Offers follow from the coverage gaps, so they stay unset when the file kinds could not be
    // read.
    if (kept->kinds) s.activation_available = activation_offers_for(plugins->name, coverage_gaps_of(*kept->kinds));
  } else {
    // Says outright that there is no plug-in state; the other package fields keep their defaults.
    s.activation_auto_enable_state = "unavailable";
  }
  return s;
}

}  // namespace vossik::daemon
