/*
 * Turns grouped counts of references into the resolution gaps report. Both entry points read the
 * generation scope and hand it to gaps_report, one directly and one through a cache keyed by
 * snapshot and request. gaps_report builds the SQL filter, leaves the counting to
 * group_resolution_gaps, then shapes the census into rows, adds up the reasons and words the
 * scope. The filter and the generation clause stay alive to the end because the last step, the
 * names of the dynamic components, runs a query of its own over the same references.
 */
#include "analyses/resolution/resolution_gaps_internal.hpp"

#include <algorithm>
#include <limits>
#include <map>

#include "analyses/resolution/gap_grouping_internal.hpp"
#include "queries/snapshot/generation_scope_internal.hpp"
#include "queries/sql/sql_internal.hpp"
#include "queries/status/status_parts_internal.hpp"

namespace vossik::daemon {

using indexer::db::Connection;

namespace {

constexpr std::string_view kQualifierSemantics =
    "`qualifier_captured` means a qualifier/receiver STRING was captured for the ref. It is NOT the `qualified` flag "
    "and NOT a claim that the ref was written unqualified: no plugin marks a `method_call` container-qualified, so "
    "for that kind BOTH buckets are receiver-capture buckets and `false` means the receiver text was not captured, "
    "never that the call had no receiver.";

constexpr std::string_view kInfluenceSemantics =
    "Counts every ref this call's filters selected that is UNRESOLVED (`target_id IS NULL`), is not a `binding` row, "
    "and was not reclassified \u2014 the same population the reason codes beside them describe, and NOT the "
    "`refs`/`refs_resolved` totals a project_overview reports. The four sum to that population exactly. "
    "`not_reported` is refs the index left unclassified (`influence` NULL), held apart from `builtin_only` because "
    "folding them in would claim the index looked when it did not.";

struct Filter {
  // A run of clauses that each start with " AND", so it can follow any WHERE condition. They name
  // the aliases `r` and `f`, so a statement that uses them must join both tables.
  std::string text;  // the whole filter
  // One value for each `?` in `text`, in the same order; a clause and its value have to be added
  // together.
  std::vector<sql::Value> values;
};

// The scope the figures describe; `tests` and `tests_unresolved` are the
// test-role references in scope, all and unresolved.
GapScope gap_scope_report(const std::optional<std::string>& lang, const std::optional<std::string>& path_glob,
                          bool exclude_tests, std::uint64_t tests, std::uint64_t tests_unresolved) {
  GapScope scope;
  scope.lang = lang;
  scope.path_glob = path_glob;
  scope.exclude_tests = exclude_tests;
  // Without the filter both counts keep their defaults, even when `tests` is not zero: nothing was
  // excluded, so nothing is reported as excluded.
  if (exclude_tests) {
    scope.test_refs_excluded_unresolved = tests_unresolved;
    scope.test_refs_excluded = tests;
  }
  scope.semantics = "counts describe refs";
  if (lang) scope.semantics += " in " + *lang;
  if (path_glob) scope.semantics += " under " + *path_glob;
  if (exclude_tests) {
    scope.semantics += ", EXCLUDING " + std::to_string(scope.test_refs_excluded) +
                       " test-role refs \u2014 do not compare these figures with a table taken without the filter";
  } else {
    scope.semantics += "; no test-role filter applied";
  }
  return scope;
}

// `d` holds the split the census counted; the component names are read
// only when a dynamic reference is in scope.
Result<DynamicInfluence> dynamic_influence_report(Connection& conn, const std::string& gen, const Filter& f,
                                                 DynamicInfluence d) {
  // With both counts at zero the query is skipped and the component list stays empty; the
  // semantics text is set either way.
  if (d.dynamic_endpoint + d.dynamic_influenced > 0) {
    // The inner joins drop references that carry no component id, and DISTINCT with ORDER BY 1
    // gives each "package/component" name once, in sorted order.
    VOSSIK_TRY_ASSIGN(
        sql::Stmt names,
        sql::prepare_bound(conn,
                 "SELECT DISTINCT p.package_key || '/' || ec.component FROM refs r JOIN files f ON f.id = r.file_id "
                 "JOIN extraction_components ec ON ec.id = r.influence_component_id JOIN plugin_packages p ON p.id = "
                 "ec.package_id WHERE r.target_id IS NULL AND r.kind != 'binding' AND r.reclassified = 0 " +
                     gen + " " + f.text + " ORDER BY 1",
                 f.values));
    VOSSIK_TRY(sql::each_row(names, [&](const sql::Stmt& row) -> Status {
      VOSSIK_TRY_ASSIGN(std::string name, row.text(0));
      d.components.push_back(std::move(name));
      return {};
    }));
  }
  d.semantics = std::string(kInfluenceSemantics);
  return d;
}

}  // namespace

// Larger limits are lowered to the maximum instead of wrapping to a negative number: 2^64-1
// becomes "9223372036854775807", while 20 stays "20".
std::string limit_text(std::uint64_t limit) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return std::to_string(std::min(limit, kMax));
}

std::pair<std::string, std::uint32_t> split_gap_example(std::string_view text) {
  auto sep = text.find('\x1f');
  if (sep == std::string_view::npos) return {std::string(text), 0};
  std::string_view digits = text.substr(sep + 1);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::uint64_t line = 0;
  bool ok = !digits.empty();
  for (char c : digits) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    line = line * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so `line` is below 2^32 before the next multiplication by ten and
    // the 64-bit sum cannot wrap however many digits follow.
    if (line > std::numeric_limits<std::uint32_t>::max()) {
      ok = false;
      break;
    }
  }
  return {std::string(text.substr(0, sep)), ok ? static_cast<std::uint32_t>(line) : 0u};
}

namespace {

// The report on the snapshot `conn` reads, whose scope and key the caller
// read once.
Result<ResolutionGapsResp> gaps_report(Connection& conn, const GenerationScope& scope,
                                       const std::optional<SnapshotKey>& snapshot,
                                       const std::optional<std::string>& lang,
                                       const std::optional<std::string>& path_glob, std::uint64_t limit,
                                       bool exclude_tests, const ScanShares& shares) {
  // Written for the alias `r`; the grouping and the component query both take this clause, so they
  // count the same generations.
  const std::string gen = active_generation_clause(scope, "r.generation_id");
  Filter f;
  if (lang) {
    f.text += " AND r.lang = ?";
    f.values.emplace_back(*lang);
  }
  if (path_glob) {
    f.text += " AND f.path GLOB ?";
    f.values.emplace_back(*path_glob);
  }
  // Needs no bound value. A reference with roles 33 is dropped, since 33 & 32 is 32; one with
  // roles 1 stays.
  if (exclude_tests) f.text += " AND (r.roles & 32) = 0";

  ResolutionGapsResp resp;
  VOSSIK_TRY_ASSIGN(GapGrouping grouping,
                    group_resolution_gaps(conn, scope, snapshot, gen, lang, path_glob, exclude_tests, limit, shares));

  // Census rows: most references first, then language (none first), kind,
  // qualifier not captured before captured.
  std::vector<std::pair<GapCensusKey, GapCensusCounts>> rows(grouping.census.begin(), grouping.census.end());
  // The sort has to be stable: rows with equal totals keep the order in which the census lists
  // them, which supplies the rest of the ordering.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.second.total > b.second.total; });
  // Sums the census over languages; each value is (total, resolved). If two languages have 10
  // references with 4 resolved and 5 with 1 resolved for the same kind and flag, the entry becomes
  // (15, 5).
  std::map<std::pair<std::string, bool>, std::pair<std::uint64_t, std::uint64_t>> kinds;
  for (const auto& [key, counts] : rows) {
    // A missing language is shown as an empty string, though it remains a census row of its own.
    resp.summary.push_back(GapSummaryRow{key.lang.value_or(""), key.kind, key.qualifier_captured, counts.total,
                                         counts.resolved, pct_one_decimal(counts.resolved, counts.total)});
    auto& k = kinds[{key.kind, key.qualifier_captured}];
    k.first += counts.total;
    k.second += counts.resolved;
  }
  resp.name_asserted_refs = grouping.name_asserted;
  for (const auto& [key, v] : kinds) {
    resp.by_kind.push_back(KindResolution{key.first, key.second, v.first, v.second, pct_one_decimal(v.second, v.first)});
  }
  // The map holds each kind and flag pair once, so these three comparisons leave no ties.
  std::stable_sort(resp.by_kind.begin(), resp.by_kind.end(), [](const KindResolution& a, const KindResolution& b) {
    if (a.refs != b.refs) return a.refs > b.refs;
    if (a.ref_kind != b.ref_kind) return a.ref_kind < b.ref_kind;
    return !a.qualifier_captured && b.qualifier_captured;
  });

  // Totals per reason over every group; the top rows as ranked.
  std::uint64_t imports = 0;
  // The two missing-receiver reasons share one total, and the single-candidate ones are also
  // counted apart: 3 single and 5 ambiguous give missing_receiver_refs 8 and
  // single_candidate_method_calls 3. A reason not named here falls to the last branch and counts
  // as ambiguous.
  for (const auto& [why, n] : grouping.by_reason) {
    if (why == "unresolved_import") {
      imports += n;
    } else if (why == "unresolved_qualified") {
      resp.qualified_unresolved_refs += n;
    } else if (why == "receiver_unbound") {
      resp.receiver_unbound_refs += n;
    } else if (why == "missing_receiver_single_candidate") {
      resp.missing_receiver_refs += n;
      resp.single_candidate_method_calls += n;
    } else if (why == "missing_receiver_ambiguous") {
      resp.missing_receiver_refs += n;
    } else if (why == "no_candidate") {
      resp.no_candidate_refs += n;
    } else if (why == "unreachable_unique") {
      resp.unreachable_unique_refs += n;
    } else {
      resp.ambiguous_refs += n;
    }
  }
  // Keeps the ranking order it is given. Strings are moved out of the groups, so `grouping.top`
  // must not be read after this loop.
  for (auto& g : grouping.top) {
    GapName out;
    out.name = std::move(g.name);
    out.lang = g.lang.value_or("");
    out.ref_kind = std::move(g.kind);
    out.reason = std::string(g.reason);
    out.count = g.count;
    std::tie(out.example_path, out.example_line) = split_gap_example(g.example);
    resp.top_unresolved.push_back(std::move(out));
  }
  resp.unresolved_import_refs = imports;
  resp.qualifier_semantics = std::string(kQualifierSemantics);
  resp.resolver_degradation = stage_budget_report(conn);
  resp.scope = gap_scope_report(lang, path_glob, exclude_tests, grouping.tests, grouping.tests_unresolved);
  // The four counts come from the grouping; only the component names still need the database.
  DynamicInfluence influence;
  influence.builtin_only = grouping.builtin_only;
  influence.dynamic_endpoint = grouping.dynamic_endpoint;
  influence.dynamic_influenced = grouping.dynamic_influenced;
  influence.not_reported = grouping.not_reported;
  VOSSIK_TRY_ASSIGN(resp.dynamic_influence, dynamic_influence_report(conn, gen, f, std::move(influence)));
  return resp;
}

}  // namespace

// Computes the report afresh on each call. The snapshot key is read only when `shares.pool` is
// set; otherwise the grouping receives an empty one.
Result<ResolutionGapsResp> compute_resolution_gaps(Connection& conn, const std::optional<std::string>& lang,
                                                   const std::optional<std::string>& path_glob, std::uint64_t limit,
                                                   bool exclude_tests, const ScanShares& shares) {
  const GenerationScope scope = read_generation_scope(conn);
  const std::optional<SnapshotKey> snapshot = shares.pool ? snapshot_key(conn, scope, 0) : std::nullopt;
  return gaps_report(conn, scope, snapshot, lang, path_glob, limit, exclude_tests, shares);
}

Result<ResolutionGapsResp> resolution_gaps_of_snapshot(Connection& conn, ResolutionGapsCache& cache,
                                                       const std::optional<std::string>& lang,
                                                       const std::optional<std::string>& path_glob,
                                                       std::uint64_t limit, bool exclude_tests,
                                                       const ScanShares& shares) {
  // The scope and the snapshot are read once, for the key and the report.
  const GenerationScope scope = read_generation_scope(conn);
  const std::optional<SnapshotKey> snapshot = snapshot_key(conn, scope, 0);
  // Holds the request arguments beside the snapshot, so a new argument that changes the figures
  // must be added here too. `shares` is not part of it: calls that differ only in `shares` ask the
  // same question. The key stays empty when no snapshot key can be read.
  std::optional<GapsRequestKey> key;
  if (snapshot) key = GapsRequestKey{*snapshot, lang, path_glob, limit, exclude_tests};
  // The callback refers to this function's locals, so it has to run before the function returns.
  return cache.get(key, [&] { return gaps_report(conn, scope, snapshot, lang, path_glob, limit, exclude_tests, shares); });
}

}  // namespace vossik::daemon
