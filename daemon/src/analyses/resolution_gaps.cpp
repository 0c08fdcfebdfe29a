#include "analyses/resolution_gaps_internal.hpp"

#include <algorithm>
#include <limits>
#include <map>

#include "analyses/gap_reasons_internal.hpp"
#include "queries/generation_scope_internal.hpp"
#include "queries/sql_internal.hpp"
#include "queries/status_parts_internal.hpp"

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

constexpr std::string_view kUnresolvedFrom =
    " FROM refs r JOIN files f ON f.id = r.file_id LEFT JOIN p ON p.name = r.name AND p.lang = r.lang WHERE "
    "r.target_id IS NULL AND r.kind != 'binding' AND r.reclassified = 0 ";

// The unresolved part of a census group split by the resolver's influence
// classification: builtin only, dynamic endpoint, dynamically influenced,
// and not classified (NULL or any other value).
constexpr std::string_view kInfluenceSums =
    "COALESCE(SUM(r.target_id IS NULL AND r.influence = 0), 0), "
    "COALESCE(SUM(r.target_id IS NULL AND r.influence = 1), 0), "
    "COALESCE(SUM(r.target_id IS NULL AND r.influence = 2), 0), "
    "COALESCE(SUM(r.target_id IS NULL AND (r.influence IS NULL OR r.influence NOT IN (0, 1, 2))), 0)";

struct Filter {
  std::string text;     // the whole filter
  std::string no_test;  // the filter without the test clause
  std::vector<sql::Value> values;
};

template <class F>
Status each_row(sql::Stmt& st, F&& on_row) {
  for (;;) {
    VOSSIK_TRY_ASSIGN(bool row, st.step());
    if (!row) return {};
    VOSSIK_TRY(on_row(st));
  }
}

Result<sql::Stmt> prepared(Connection& conn, const std::string& text, const std::vector<sql::Value>& values) {
  VOSSIK_TRY_ASSIGN(sql::Stmt st, sql::Stmt::prepare(conn, text));
  VOSSIK_TRY(st.bind(values));
  return st;
}

Result<GapScope> gap_scope_report(Connection& conn, const std::string& gen, const std::optional<std::string>& lang,
                                  const std::optional<std::string>& path_glob, bool exclude_tests, const Filter& f) {
  GapScope scope;
  scope.lang = lang;
  scope.path_glob = path_glob;
  scope.exclude_tests = exclude_tests;
  if (exclude_tests) {
    const std::string base =
        "SELECT COUNT(*) FROM refs r JOIN files f ON f.id = r.file_id WHERE r.kind != 'binding' AND r.reclassified = "
        "0 AND (r.roles & 32) != 0";
    auto count = [](const sql::Stmt& st) { return st.u64(0); };
    VOSSIK_TRY_ASSIGN(scope.test_refs_excluded_unresolved,
                      sql::query_row(conn, base + " AND r.target_id IS NULL " + gen + " " + f.no_test, f.values, count));
    // The values of the filter without the test clause are the same values.
    VOSSIK_TRY_ASSIGN(scope.test_refs_excluded, sql::query_row(conn, base + " " + gen + " " + f.no_test, f.values, count));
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
  if (d.dynamic_endpoint + d.dynamic_influenced > 0) {
    VOSSIK_TRY_ASSIGN(
        sql::Stmt names,
        prepared(conn,
                 "SELECT DISTINCT p.package_key || '/' || ec.component FROM refs r JOIN files f ON f.id = r.file_id "
                 "JOIN extraction_components ec ON ec.id = r.influence_component_id JOIN plugin_packages p ON p.id = "
                 "ec.package_id WHERE r.target_id IS NULL AND r.kind != 'binding' AND r.reclassified = 0 " +
                     gen + " " + f.text + " ORDER BY 1",
                 f.values));
    VOSSIK_TRY(each_row(names, [&](const sql::Stmt& row) -> Status {
      VOSSIK_TRY_ASSIGN(std::string name, row.text(0));
      d.components.push_back(std::move(name));
      return {};
    }));
  }
  d.semantics = std::string(kInfluenceSemantics);
  return d;
}

}  // namespace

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
    if (line > std::numeric_limits<std::uint32_t>::max()) {
      ok = false;
      break;
    }
  }
  return {std::string(text.substr(0, sep)), ok ? static_cast<std::uint32_t>(line) : 0u};
}

Result<ResolutionGapsResp> compute_resolution_gaps(Connection& conn, const std::optional<std::string>& lang,
                                                   const std::optional<std::string>& path_glob, std::uint64_t limit,
                                                   bool exclude_tests) {
  GenerationScope scope = read_generation_scope(conn);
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
  f.no_test = f.text;
  if (exclude_tests) f.text += " AND (r.roles & 32) = 0";

  ResolutionGapsResp resp;

  // Census per (language, kind, qualifier captured), resolved or not.
  VOSSIK_TRY_ASSIGN(sql::Stmt census,
                    prepared(conn,
                             "SELECT r.lang, r.kind, r.qualifier IS NOT NULL, COUNT(*), COALESCE(SUM(r.target_id IS NOT "
                             "NULL), 0), COALESCE(SUM((r.roles & 524288) != 0), 0), " +
                                 std::string(kInfluenceSums) +
                                 " FROM refs r JOIN files f ON f.id = "
                             "r.file_id WHERE r.kind != 'binding' AND r.reclassified = 0 " +
                                 gen + " " + f.text + " GROUP BY 1, 2, 3 ORDER BY 4 DESC, 1, 2, 3",
                             f.values));
  std::uint64_t asserted = 0;
  DynamicInfluence influence;
  std::map<std::pair<std::string, bool>, std::pair<std::uint64_t, std::uint64_t>> kinds;
  VOSSIK_TRY(each_row(census, [&](const sql::Stmt& row) -> Status {
    GapSummaryRow s;
    VOSSIK_TRY_ASSIGN(auto row_lang, row.opt_text(0));
    s.lang = row_lang.value_or("");
    VOSSIK_TRY_ASSIGN(s.ref_kind, row.text(1));
    VOSSIK_TRY_ASSIGN(s.qualifier_captured, row.boolean(2));
    VOSSIK_TRY_ASSIGN(s.total, row.u64(3));
    VOSSIK_TRY_ASSIGN(s.resolved, row.u64(4));
    VOSSIK_TRY_ASSIGN(std::uint64_t named, row.u64(5));
    asserted += named;
    std::uint64_t split[4] = {0, 0, 0, 0};
    for (int k = 0; k < 4; ++k) {
      VOSSIK_TRY_ASSIGN(split[k], row.u64(6 + k));
    }
    influence.builtin_only += split[0];
    influence.dynamic_endpoint += split[1];
    influence.dynamic_influenced += split[2];
    influence.not_reported += split[3];
    s.resolved_pct = pct_one_decimal(s.resolved, s.total);
    auto& k = kinds[{s.ref_kind, s.qualifier_captured}];
    k.first += s.total;
    k.second += s.resolved;
    resp.summary.push_back(std::move(s));
    return {};
  }));
  resp.name_asserted_refs = asserted;
  for (const auto& [key, v] : kinds) {
    resp.by_kind.push_back(KindResolution{key.first, key.second, v.first, v.second, pct_one_decimal(v.second, v.first)});
  }
  std::stable_sort(resp.by_kind.begin(), resp.by_kind.end(), [](const KindResolution& a, const KindResolution& b) {
    if (a.refs != b.refs) return a.refs > b.refs;
    if (a.ref_kind != b.ref_kind) return a.ref_kind < b.ref_kind;
    return !a.qualifier_captured && b.qualifier_captured;
  });

  const std::string pool = candidate_pool_cte(scope);
  const std::string reason(kGapReasonCase);

  // The unresolved names with their reason and first occurrence, most
  // frequent first: one pass gives both the top rows and the totals per
  // reason (the same population, grouped finer).
  VOSSIK_TRY_ASSIGN(sql::Stmt names,
                    prepared(conn,
                             pool + " SELECT r.name, r.lang, r.kind, " + reason +
                                 " AS reason, COUNT(*) AS cnt, MIN(f.path || char(31) || printf('%09d', r.start_line))" +
                                 std::string(kUnresolvedFrom) + gen + " " + f.text +
                                 " GROUP BY r.name, r.lang, r.kind, reason ORDER BY cnt DESC, r.name, r.lang, r.kind, "
                                 "reason",
                             f.values));
  std::uint64_t imports = 0;
  VOSSIK_TRY(each_row(names, [&](const sql::Stmt& row) -> Status {
    VOSSIK_TRY_ASSIGN(std::string why, row.text(3));
    VOSSIK_TRY_ASSIGN(std::uint64_t n, row.u64(4));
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
    if (resp.top_unresolved.size() >= limit) return {};
    GapName g;
    VOSSIK_TRY_ASSIGN(g.name, row.text(0));
    VOSSIK_TRY_ASSIGN(auto row_lang, row.opt_text(1));
    g.lang = row_lang.value_or("");
    VOSSIK_TRY_ASSIGN(g.ref_kind, row.text(2));
    g.reason = std::move(why);
    g.count = n;
    VOSSIK_TRY_ASSIGN(auto example, row.opt_text(5));
    std::tie(g.example_path, g.example_line) = split_gap_example(example.value_or(""));
    resp.top_unresolved.push_back(std::move(g));
    return {};
  }));
  resp.unresolved_import_refs = imports;
  resp.qualifier_semantics = std::string(kQualifierSemantics);
  resp.resolver_degradation = stage_budget_report(conn);
  VOSSIK_TRY_ASSIGN(resp.scope, gap_scope_report(conn, gen, lang, path_glob, exclude_tests, f));
  VOSSIK_TRY_ASSIGN(resp.dynamic_influence, dynamic_influence_report(conn, gen, f, std::move(influence)));
  return resp;
}

}  // namespace vossik::daemon
