#include "analyses/resolution_gaps_internal.hpp"

#include <algorithm>
#include <limits>
#include <cstdio>
#include <map>
#include <unordered_map>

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

  // One sequential pass over the references in scope feeds the census, the
  // influence split, the names with their reasons and first occurrence, and
  // the totals per reason; the grouping happens here in hash maps, which is
  // several times cheaper than sorting millions of rows in SQLite.
  VOSSIK_TRY_ASSIGN(
      sql::Stmt pass,
      prepared(conn,
               candidate_pool_cte(scope) +
                   " SELECT r.lang, r.kind, r.qualifier IS NOT NULL, r.target_id IS NULL, (r.roles & 524288) != 0, "
                   "r.influence, r.name, CASE WHEN r.target_id IS NULL THEN " +
                   std::string(kGapReasonCase) +
                   " END, f.path, r.start_line FROM refs r NOT INDEXED JOIN files f ON f.id = r.file_id LEFT JOIN p "
                   "ON p.name = r.name AND p.lang = r.lang WHERE r.kind != 'binding' AND r.reclassified = 0 " +
                   gen + " " + f.text,
               f.values));
  struct CensusKey {
    std::optional<std::string> lang;
    std::string kind;
    bool qualified = false;
    auto operator<=>(const CensusKey&) const = default;
  };
  struct CensusCounts {
    std::uint64_t total = 0, resolved = 0;
  };
  std::map<CensusKey, CensusCounts> census;
  struct NameGroup {
    std::string name;
    std::optional<std::string> lang;
    std::string kind;
    std::string reason;
    std::uint64_t count = 0;
    std::string example;  // path, char 31, the line as printf("%09d") writes it
  };
  std::unordered_map<std::string, NameGroup> groups;
  std::uint64_t asserted = 0;
  DynamicInfluence influence;
  VOSSIK_TRY(each_row(pass, [&](const sql::Stmt& row) -> Status {
    CensusKey key;
    if (row.column_class(0) != sql::ColumnClass::Null) key.lang = row.raw_text(0);
    key.kind = row.raw_text(1);
    VOSSIK_TRY_ASSIGN(key.qualified, row.boolean(2));
    VOSSIK_TRY_ASSIGN(bool unresolved, row.boolean(3));
    VOSSIK_TRY_ASSIGN(bool named, row.boolean(4));
    asserted += named ? 1 : 0;
    if (!unresolved) {
      auto& c = census[std::move(key)];
      ++c.total;
      ++c.resolved;
      return {};
    }
    VOSSIK_TRY_ASSIGN(auto split, row.opt_i64(5));
    if (split == 0) {
      ++influence.builtin_only;
    } else if (split == 1) {
      ++influence.dynamic_endpoint;
    } else if (split == 2) {
      ++influence.dynamic_influenced;
    } else {
      ++influence.not_reported;
    }
    std::string name = row.raw_text(6);
    std::string why = row.raw_text(7);
    VOSSIK_TRY_ASSIGN(std::int64_t line, row.i64(9));
    char digits[32];
    std::snprintf(digits, sizeof digits, "%09lld", static_cast<long long>(line));
    std::string example = row.raw_text(8) + '\x1f' + digits;
    std::string group_key = name;
    group_key += '\0';
    group_key += key.lang ? "L" + *key.lang : std::string("N");
    group_key += '\0';
    group_key += key.kind;
    group_key += '\0';
    group_key += why;
    auto [it, fresh] = groups.try_emplace(std::move(group_key));
    NameGroup& g = it->second;
    if (fresh) {
      g.name = std::move(name);
      g.lang = key.lang;
      g.kind = key.kind;
      g.reason = std::move(why);
      g.example = std::move(example);
    } else if (example < g.example) {
      g.example = std::move(example);
    }
    ++g.count;
    ++census[std::move(key)].total;
    return {};
  }));

  // Census rows: most references first, then language (none first), kind,
  // qualifier not captured before captured.
  std::vector<std::pair<CensusKey, CensusCounts>> rows(census.begin(), census.end());
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.second.total > b.second.total; });
  std::map<std::pair<std::string, bool>, std::pair<std::uint64_t, std::uint64_t>> kinds;
  for (const auto& [key, counts] : rows) {
    resp.summary.push_back(GapSummaryRow{key.lang.value_or(""), key.kind, key.qualified, counts.total, counts.resolved,
                                         pct_one_decimal(counts.resolved, counts.total)});
    auto& k = kinds[{key.kind, key.qualified}];
    k.first += counts.total;
    k.second += counts.resolved;
  }
  resp.name_asserted_refs = asserted;
  for (const auto& [key, v] : kinds) {
    resp.by_kind.push_back(KindResolution{key.first, key.second, v.first, v.second, pct_one_decimal(v.second, v.first)});
  }
  std::stable_sort(resp.by_kind.begin(), resp.by_kind.end(), [](const KindResolution& a, const KindResolution& b) {
    if (a.refs != b.refs) return a.refs > b.refs;
    if (a.ref_kind != b.ref_kind) return a.ref_kind < b.ref_kind;
    return !a.qualifier_captured && b.qualifier_captured;
  });

  // Totals per reason over every group; the top rows are the most frequent
  // groups, then by name, language (none first), kind and reason.
  std::uint64_t imports = 0;
  std::vector<const NameGroup*> ordered;
  ordered.reserve(groups.size());
  for (const auto& [key, g] : groups) {
    ordered.push_back(&g);
    const std::string& why = g.reason;
    const std::uint64_t n = g.count;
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
  auto before = [](const NameGroup* a, const NameGroup* b) {
    if (a->count != b->count) return a->count > b->count;
    return std::tie(a->name, a->lang, a->kind, a->reason) < std::tie(b->name, b->lang, b->kind, b->reason);
  };
  const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(limit, ordered.size()));
  std::partial_sort(ordered.begin(), ordered.begin() + static_cast<std::ptrdiff_t>(keep), ordered.end(), before);
  for (std::size_t k = 0; k < keep; ++k) {
    const NameGroup& g = *ordered[k];
    GapName out;
    out.name = g.name;
    out.lang = g.lang.value_or("");
    out.ref_kind = g.kind;
    out.reason = g.reason;
    out.count = g.count;
    std::tie(out.example_path, out.example_line) = split_gap_example(g.example);
    resp.top_unresolved.push_back(std::move(out));
  }
  resp.unresolved_import_refs = imports;
  resp.qualifier_semantics = std::string(kQualifierSemantics);
  resp.resolver_degradation = stage_budget_report(conn);
  VOSSIK_TRY_ASSIGN(resp.scope, gap_scope_report(conn, gen, lang, path_glob, exclude_tests, f));
  VOSSIK_TRY_ASSIGN(resp.dynamic_influence, dynamic_influence_report(conn, gen, f, std::move(influence)));
  return resp;
}

}  // namespace vossik::daemon
