// The reference resolution census of `stats`: totals and resolution rates
// per language and per reference kind, from the rollup the indexer keeps
// current, or from `refs` itself on an index without it.
#include <algorithm>
#include <cmath>
#include <map>

#include "queries/sql/sql_internal.hpp"
#include "queries/status/status_parts_internal.hpp"

namespace vossik::daemon {

// Scales to tenths of a percent, rounds, then divides by 10: 1 of 3 gives 333.33, then 333, then
// 33.3. An empty whole gives 0.0 instead of dividing by zero.
double pct_one_decimal(std::uint64_t part, std::uint64_t whole) {
  return whole == 0 ? 0.0 : std::round(1000.0 * part / whole) / 10.0;
}

namespace {

// Left unrounded, like the rate the language query in ref_resolution_counts computes in SQL.
double pct(std::uint64_t part, std::uint64_t whole) { return whole == 0 ? 0.0 : 100.0 * part / whole; }

// Most references first, ties by name, and for one kind the unqualified row before the qualified
// one. These are the ORDER BY rules of ref_resolution_counts, so both sources list their rows
// alike.
void order(ResolutionCensus& c) {
  std::stable_sort(c.lang_resolution.begin(), c.lang_resolution.end(), [](const auto& a, const auto& b) {
    if (a.refs != b.refs) return a.refs > b.refs;
    return a.lang < b.lang;
  });
  std::stable_sort(c.kind_resolution.begin(), c.kind_resolution.end(), [](const auto& a, const auto& b) {
    if (a.refs != b.refs) return a.refs > b.refs;
    if (a.ref_kind != b.ref_kind) return a.ref_kind < b.ref_kind;
    return !a.qualifier_captured && b.qualifier_captured;
  });
}

}  // namespace

// A failure to prepare, step or read a column gives nullopt, never a partly summed census.
std::optional<ResolutionCensus> refs_rollup_census(Connection& conn, const GenerationScope& scope) {
  std::string filter = scope.scoped ? "WHERE generation_id = " + std::to_string(*scope.active) : "";
  auto st = sql::Stmt::prepare(conn, "SELECT lang, ref_kind, qualifier_captured, reclassified, refs, resolved FROM refs_rollup " + filter);
  if (!st.ok()) return std::nullopt;
  ResolutionCensus c;
  std::map<std::pair<std::string, bool>, std::pair<std::uint64_t, std::uint64_t>> kinds;
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> langs;
  for (;;) {
    auto more = st->step();
    if (!more.ok()) return std::nullopt;
    if (!*more) break;
    auto lang = st->text(0);
    auto kind = st->text(1);
    auto qualified = st->boolean(2);
    auto reclassified = st->i64(3);
    auto refs = st->i64(4);
    auto resolved = st->i64(5);
    if (!lang.ok() || !kind.ok() || !qualified.ok() || !reclassified.ok() || !refs.ok() || !resolved.ok()) {
      return std::nullopt;
    }
    // Negative counts are clamped, since the cast to unsigned would turn -1 into a huge total.
    const std::uint64_t n = *refs < 0 ? 0 : static_cast<std::uint64_t>(*refs);
    const std::uint64_t r = *resolved < 0 ? 0 : static_cast<std::uint64_t>(*resolved);
    // This sum comes before the reclassified test on purpose of matching ref_resolution_counts,
    // whose resolved query has no such filter. A reclassified row with 5 refs and 2 resolved adds
    // 2 to refs_resolved and nothing to refs.
    c.refs_resolved += r;
    if (*reclassified != 0) continue;
    c.refs += n;
    // Bindings count in the total only. Imports also get a kind row but stay out of the language
    // rates, as in the queries of ref_resolution_counts.
    if (*kind == "binding") continue;
    auto& k = kinds[{*kind, *qualified}];
    k.first += n;
    k.second += r;
    if (*kind != "import") {
      auto& l = langs[*lang];
      l.first += n;
      l.second += r;
    }
  }
  for (const auto& [key, v] : kinds) {
    c.kind_resolution.push_back({key.first, key.second, v.first, v.second, pct_one_decimal(v.second, v.first)});
  }
  for (const auto& [lang, v] : langs) c.lang_resolution.push_back({lang, v.first, pct(v.second, v.first)});
  order(c);
  return c;
}

Result<ResolutionCensus> ref_resolution_counts(Connection& conn, const GenerationScope& scope) {
  const std::string clause = active_generation_clause(scope, "r.generation_id");
  auto count = [&](const std::string& text) {
    return sql::query_row(conn, text, {}, [](const sql::Stmt& s) { return s.i64(0); });
  };
  ResolutionCensus c;
  auto total = count("SELECT COUNT(*) FROM refs r WHERE r.reclassified = 0 " + clause);
  // The second attempt drops the reclassified test, so an index whose `refs` has no such column
  // still gets a total. `WHERE 1` keeps the statement valid when the generation clause is
  // appended.
  if (!total.ok()) total = count("SELECT COUNT(*) FROM refs r WHERE 1 " + clause);
  if (!total.ok()) return std::move(total).error();
  c.refs = static_cast<std::uint64_t>(*total);
  auto resolved = count("SELECT COUNT(*) FROM refs r WHERE r.target_id IS NOT NULL " + clause);
  // Only the total is essential: a failing resolved count reads 0 and the census goes on.
  c.refs_resolved = resolved.ok() ? static_cast<std::uint64_t>(*resolved) : 0;

  std::vector<LangResolution> langs;
  // Rows gather in a local vector and move into the census only after a complete read, so an error
  // halfway leaves the language list empty, not truncated. The kinds below follow the same pattern
  // independently.
  bool langs_ok = false;
  // `IS NOT NULL` yields 0 or 1, so the SUM counts resolved references; 3 of 4 gives 75.0.
  if (auto st = sql::Stmt::prepare(conn, "SELECT f.lang, COUNT(*), COALESCE(100.0 * SUM(r.target_id IS NOT NULL) / "
                                         "COUNT(*), 0) FROM refs r JOIN files f ON f.id = r.file_id WHERE r.kind NOT IN "
                                         "('binding','import') AND r.reclassified = 0 " +
                                             clause + " GROUP BY f.lang ORDER BY 2 DESC, 1 ASC");
      st.ok()) {
    langs_ok = true;
    for (;;) {
      auto more = st->step();
      if (!more.ok()) {
        langs_ok = false;
        break;
      }
      if (!*more) break;
      auto lang = st->text(0);
      auto refs = st->u64(1);
      auto rate = st->f64(2);
      if (!lang.ok() || !refs.ok() || !rate.ok()) {
        langs_ok = false;
        break;
      }
      langs.push_back({*lang, *refs, *rate});
    }
  }
  if (langs_ok) c.lang_resolution = std::move(langs);

  std::vector<KindResolution> kinds;
  bool kinds_ok = false;
  if (auto st = sql::Stmt::prepare(conn, "SELECT r.kind, r.qualifier IS NOT NULL, COUNT(*), COALESCE(SUM(r.target_id IS "
                                         "NOT NULL), 0) FROM refs r WHERE r.kind != 'binding' AND r.reclassified = 0 " +
                                             clause +
                                             " GROUP BY r.kind, (r.qualifier IS NOT NULL) ORDER BY 3 DESC, 1 ASC, 2 ASC");
      st.ok()) {
    kinds_ok = true;
    for (;;) {
      auto more = st->step();
      if (!more.ok()) {
        kinds_ok = false;
        break;
      }
      if (!*more) break;
      auto kind = st->text(0);
      auto qualified = st->boolean(1);
      auto refs = st->u64(2);
      auto res = st->u64(3);
      if (!kind.ok() || !qualified.ok() || !refs.ok() || !res.ok()) {
        kinds_ok = false;
        break;
      }
      kinds.push_back({*kind, *qualified, *refs, *res, pct_one_decimal(*res, *refs)});
    }
  }
  if (kinds_ok) c.kind_resolution = std::move(kinds);
  return c;
}

}  // namespace vossik::daemon
