// The census reports behind `stats`: symbol kinds without a use channel,
// files with extraction diagnostics, file kinds under the active generation,
// and files whose facts were withheld for want of a grant. Each degrades to
// absent; none fails its caller.
#include <algorithm>
#include <map>
#include <mutex>
#include <tuple>
#include <unordered_set>

#include "queries/references/name_fallback_internal.hpp"
#include "queries/snapshot/read_state_internal.hpp"
#include "queries/sql/sql_internal.hpp"
#include "queries/status/status_parts_internal.hpp"
#include "vossik/daemon/plugin_reports.hpp"
#include "queries/text/text_rules_internal.hpp"

namespace vossik::daemon {

namespace {

// The package of a language key: built-in languages belong to "builtin",
// any other key is split at its last "/".
std::string package_of(const std::string& lang) {
  for (std::string_view builtin : {"csharp", "javascript", "php", "python", "ruby", "rust", "typescript"}) {
    if (lang == builtin) return "builtin";
  }
  std::size_t slash = lang.rfind('/');
  return slash == std::string::npos ? lang : lang.substr(0, slash);
}

// The census aliases kept by the writer (`import_aliases_rollup`), each
// looked up in the per-qualifier rollup by its key: once per generation the
// qualifiers are kept under (found by seeking past the last one) unless
// scoped to one. 25 ms at 35,000 files where testing every kept qualifier
// against the aliases of every import took 0.09 s; the distinct aliases do
// not grow with copies of the same code, the imports do.
std::string kept_alias_census(const GenerationScope& scope) {
  if (scope.scoped) {
    const std::string g = std::to_string(*scope.active);
    return "WITH x(alias) AS (SELECT DISTINCT alias FROM import_aliases_rollup WHERE imports <> 0 AND generation_id = " +
           g + ") SELECT COALESCE(SUM(q.refs), 0) FROM x CROSS JOIN ref_qualifiers_rollup q WHERE q.generation_id = " +
           g + " AND q.qualifier = x.alias";
  }
  return "WITH RECURSIVE g(id) AS (SELECT MIN(generation_id) FROM ref_qualifiers_rollup UNION ALL SELECT (SELECT "
         "MIN(generation_id) FROM ref_qualifiers_rollup WHERE generation_id > g.id) FROM g WHERE g.id IS NOT NULL), "
         "x(alias) AS (SELECT DISTINCT alias FROM import_aliases_rollup WHERE imports <> 0) SELECT COALESCE(SUM(q.refs), "
         "0) FROM g CROSS JOIN x CROSS JOIN ref_qualifiers_rollup q WHERE g.id IS NOT NULL AND q.generation_id = g.id "
         "AND q.qualifier = x.alias";
}

// References whose qualifier is an import alias. The writer keeps the
// references per qualifier (`ref_qualifiers_rollup`, exact at every commit)
// and the aliases, so the count reads one row per alias: counting them from
// `refs` reads every reference (3.9 s on the 35,000-file corpus). An index
// without the alias rollup takes the aliases from the imports, one without
// either rollup counts from `refs`.
std::optional<std::uint64_t> alias_qualified_ref_count(Connection& conn, const GenerationScope& scope) {
  const std::string aliases =
      " IN (SELECT i.alias FROM imports i WHERE i.alias IS NOT NULL AND i.alias <> '' AND i.module NOT LIKE '%' || "
      "i.alias " +
      active_generation_clause(scope, "i.generation_id") + ")";
  const auto count = [](const sql::Stmt& s) { return s.i64(0); };
  auto aliased = sql::query_row(conn, kept_alias_census(scope), {}, count);
  if (!aliased.ok()) {
    aliased = sql::query_row(conn,
                             "SELECT COALESCE(SUM(q.refs), 0) FROM ref_qualifiers_rollup q WHERE 1 " +
                                 active_generation_clause(scope, "q.generation_id") + " AND q.qualifier" + aliases,
                             {}, count);
  }
  if (!aliased.ok()) {
    aliased = sql::query_row(conn,
                             "SELECT COUNT(*) FROM refs r WHERE r.qualifier IS NOT NULL " +
                                 active_generation_clause(scope, "r.generation_id") + " AND r.qualifier" + aliases,
                             {}, count);
  }
  if (!aliased.ok()) return std::nullopt;
  return static_cast<std::uint64_t>(*aliased);
}

std::optional<std::uint64_t> rollup_total(Connection& conn, const std::string& text) {
  auto total = sql::query_row(conn, text, {}, [](const sql::Stmt& s) { return s.i64(0); });
  if (!total.ok() || *total < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*total);
}

std::string scope_filter(const GenerationScope& scope) {
  return scope.scoped ? " WHERE generation_id = " + std::to_string(*scope.active) : std::string();
}

// The census reads every reference (no index covers the qualifier) and
// every symbol, so a complete one is kept per pooled connection until it
// sees a commit.
class CensusCache {
 public:
  std::optional<CountBasis> find(const void* conn, const ReadState& state) {
    std::lock_guard lock(mu_);
    auto it = slots_.find(conn);
    if (it == slots_.end() || !(it->second.first == state)) return std::nullopt;
    return it->second.second;
  }
  void keep(const void* conn, const ReadState& state, const CountBasis& basis) {
    std::lock_guard lock(mu_);
    slots_[conn] = {state, basis};
  }

 private:
  std::mutex mu_;
  std::map<const void*, std::pair<ReadState, CountBasis>> slots_;
};

CensusCache& census_cache() {
  static CensusCache cache;
  return cache;
}

// The symbols per language and kind counted from `symbols` itself, for an
// index without the rollup.
std::optional<std::vector<SymbolKindCount>> counted_symbol_kinds(Connection& conn, const GenerationScope& scope) {
  auto st = sql::Stmt::prepare(conn, "SELECT s.lang, s.kind, COUNT(*) FROM symbols s WHERE 1 " +
                                         active_generation_clause(scope, "s.generation_id") +
                                         " GROUP BY s.lang, s.kind ORDER BY 3 DESC, 1 ASC, 2 ASC");
  if (!st.ok()) return std::nullopt;
  std::vector<SymbolKindCount> rows;
  for (;;) {
    auto more = st->step();
    if (!more.ok()) return std::nullopt;
    if (!*more) return rows;
    auto lang = st->text(0);
    auto kind = st->text(1);
    auto count = st->u64(2);
    if (!lang.ok() || !kind.ok() || !count.ok()) return std::nullopt;
    rows.push_back({*lang, *kind, *count});
  }
}

// The census as measured; `complete` is false when any of its statements failed.
std::optional<CountBasis> measure_symbol_kinds(Connection& conn, const GenerationScope& scope, bool& complete) {
  complete = false;
  std::optional<std::vector<SymbolKindCount>> rows = symbols_rollup_rows(conn, scope);
  if (!rows) rows = counted_symbol_kinds(conn, scope);
  if (!rows) return std::nullopt;
  CountBasis basis;
  bool failed = false;
  basis.symbol_kinds_measured = rows->size();
  const std::string s_clause = active_generation_clause(scope, "s.generation_id");
  const std::string r_clause = active_generation_clause(scope, "r.generation_id");
  for (const auto& row : *rows) {
    auto uses = use_reference_kinds(row.kind);
    bool blind = uses.empty();
    if (!blind) {
      std::string list;
      std::vector<sql::Value> values{row.kind, row.lang};
      for (auto u : uses) {
        values.emplace_back(std::string(u));
        list += (list.empty() ? "?" : ",?") + std::to_string(values.size());
      }
      auto exists = sql::query_row(conn,
                                   "SELECT EXISTS( SELECT 1 FROM refs r JOIN symbols s ON r.target_id = s.id WHERE s.kind "
                                   "= ?1 AND s.lang = ?2 AND r.kind IN (" +
                                       list + ") " + s_clause + " " + r_clause + ")",
                                   values, [](const sql::Stmt& s) { return s.i64(0); });
      blind = exists.ok() && *exists == 0;
      if (!exists.ok()) failed = true;
    }
    if (blind) basis.kinds_without_use_channel.push_back({row.lang, row.kind, row.symbols});
  }
  std::optional<std::uint64_t> aliased = alias_qualified_ref_count(conn, scope);
  if (aliased) basis.alias_qualified_refs = *aliased;
  complete = !failed && aliased.has_value();
  return basis;
}

}  // namespace

std::optional<std::vector<SymbolKindCount>> symbols_rollup_rows(Connection& conn, const GenerationScope& scope) {
  // Summed over the generations unless scoped, as the count over `symbols`
  // is; a bucket its rows all left stays behind at zero.
  auto st = sql::Stmt::prepare(conn, "SELECT lang, kind, SUM(symbols) FROM symbols_rollup" + scope_filter(scope) +
                                         " GROUP BY lang, kind HAVING SUM(symbols) <> 0");
  if (!st.ok()) return std::nullopt;
  std::vector<SymbolKindCount> rows;
  for (;;) {
    auto more = st->step();
    if (!more.ok()) return std::nullopt;
    if (!*more) break;
    auto lang = st->text(0);
    auto kind = st->text(1);
    auto count = st->i64(2);
    if (!lang.ok() || !kind.ok() || !count.ok() || *count < 0) return std::nullopt;
    rows.push_back({*lang, *kind, static_cast<std::uint64_t>(*count)});
  }
  std::sort(rows.begin(), rows.end(), [](const SymbolKindCount& a, const SymbolKindCount& b) {
    if (a.symbols != b.symbols) return a.symbols > b.symbols;
    if (a.lang != b.lang) return a.lang < b.lang;
    return a.kind < b.kind;
  });
  return rows;
}

std::optional<std::uint64_t> symbols_rollup_total(Connection& conn, const GenerationScope& scope) {
  return rollup_total(conn, "SELECT COALESCE(SUM(symbols), 0) FROM symbols_rollup" + scope_filter(scope));
}

std::optional<std::uint64_t> imports_rollup_total(Connection& conn, const GenerationScope& scope) {
  return rollup_total(conn, "SELECT COALESCE(SUM(imports), 0) FROM imports_rollup" + scope_filter(scope));
}

std::optional<CountBasis> symbol_kind_census(Connection& conn, const GenerationScope& scope, bool* complete_out) {
  const std::optional<ReadState> state = read_state(conn, scope);
  if (complete_out) *complete_out = true;
  if (state) {
    if (auto kept = census_cache().find(conn.raw(), *state)) return kept;
  }
  bool complete = false;
  std::optional<CountBasis> basis = measure_symbol_kinds(conn, scope, complete);
  if (complete_out) *complete_out = complete;
  if (basis && complete && state) census_cache().keep(conn.raw(), *state, *basis);
  return basis;
}

std::optional<PartialSources> load_partial_sources(Connection& conn, const GenerationScope& scope) {
  if (!scope.active) return std::nullopt;
  const std::string source =
      "FROM file_contributions fc JOIN files f ON f.id = fc.file_id JOIN plugin_generations g ON g.id = "
      "fc.generation_id AND g.state = 'active' WHERE fc.diagnostics IS NOT NULL AND fc.diagnostics <> ''";
  auto total = sql::query_row(conn, "SELECT COUNT(DISTINCT f.path) " + source, {},
                              [](const sql::Stmt& s) { return s.i64(0); });
  if (!total.ok()) return std::nullopt;
  PartialSources out;
  out.total = static_cast<std::uint64_t>(*total);
  if (*total == 0) return out;
  auto st = sql::Stmt::prepare(conn, "SELECT f.path, group_concat(fc.diagnostics, ' ') " + source +
                                         " GROUP BY f.path ORDER BY f.path LIMIT 500");
  if (!st.ok()) return std::nullopt;
  for (;;) {
    auto more = st->step();
    if (!more.ok() || !*more) break;
    auto path = st->text(0);
    auto codes = st->text(1);
    if (!path.ok() || !codes.ok()) continue;
    std::vector<std::string> pieces = split_white_space(*codes);
    std::sort(pieces.begin(), pieces.end());
    pieces.erase(std::unique(pieces.begin(), pieces.end()), pieces.end());
    if (pieces.empty()) continue;
    out.sources.push_back({*path, std::move(pieces)});
  }
  return out;
}

// Files by language, kind and whether a contribution of the active
// generation claims them, the largest groups first (then language; equal
// ones in the order of their keys): counted here over one scan of `files`
// and the claimed files' ids, where grouping in a statement sorted every
// file (80 ms at 35,000 files; the scan of `files` takes 4 ms of that and
// the claimed ids 13 ms).
std::optional<std::vector<FileKindRow>> load_file_kind_census(Connection& conn) {
  std::unordered_set<std::int64_t> claimed;
  {
    auto st = sql::Stmt::prepare(conn, "SELECT DISTINCT fc.file_id FROM file_contributions fc JOIN plugin_generations g "
                                       "ON g.id = fc.generation_id AND g.state = 'active'");
    if (!st.ok()) return std::nullopt;
    for (;;) {
      auto more = st->step();
      if (!more.ok()) return std::nullopt;
      if (!*more) break;
      claimed.insert(st->raw_i64(0));
    }
  }
  struct Group {
    std::string lang;
    std::string kind;
    bool claimed = false;
    std::int64_t files = 0;
  };
  // By the bytes of language and kind (text compares as its bytes), then
  // claimed: the order the groups are listed in before the largest go first.
  std::map<std::tuple<std::string, std::string, bool>, std::int64_t> groups;
  {
    auto st = sql::Stmt::prepare(conn, "SELECT lang, kind, id FROM files");
    if (!st.ok()) return std::nullopt;
    std::string last_lang, last_kind;
    std::int64_t* last[2] = {nullptr, nullptr};  // the groups of the last language and kind, unclaimed and claimed
    for (;;) {
      auto more = st->step();
      if (!more.ok()) return std::nullopt;
      if (!*more) break;
      if (st->column_class(0) != sql::ColumnClass::Text || st->column_class(1) != sql::ColumnClass::Text)
        return std::nullopt;
      const std::string_view lang = st->raw_view(0);
      const std::string_view kind = st->raw_view(1);
      const bool is_claimed = claimed.contains(st->raw_i64(2));
      if (lang != last_lang || kind != last_kind || !last[0]) {
        auto lang_text = st->text(0);
        auto kind_text = st->text(1);
        if (!lang_text.ok() || !kind_text.ok()) return std::nullopt;
        last_lang = *lang_text;
        last_kind = *kind_text;
        last[0] = &groups[{last_lang, last_kind, false}];
        last[1] = &groups[{last_lang, last_kind, true}];
      }
      ++*last[is_claimed ? 1 : 0];
    }
  }
  std::vector<Group> rows;
  for (const auto& [key, files] : groups) {
    if (files > 0) rows.push_back({std::get<0>(key), std::get<1>(key), std::get<2>(key), files});
  }
  std::stable_sort(rows.begin(), rows.end(), [](const Group& a, const Group& b) {
    if (a.files != b.files) return a.files > b.files;
    return a.lang < b.lang;
  });
  std::vector<FileKindRow> out;
  out.reserve(rows.size());
  for (const Group& g : rows) {
    std::string state = !g.claimed            ? "permanently_unclaimed"
                        : g.kind == "code" ? "claimed_and_structurally_indexed"
                                           : "text_only_under_active_generation";
    out.push_back({g.lang, std::move(state), static_cast<std::uint64_t>(g.files)});
  }
  return out;
}

std::optional<WithheldGrantCensus> parse_error_census(Connection& conn) {
  static constexpr std::string_view kPrefix = "package refused: fact.span_name_mismatch (";
  auto st = sql::Stmt::prepare(
      conn, "SELECT lang, parse_error FROM files WHERE parse_error IS NOT NULL AND parse_error LIKE ?1 || '%'");
  if (!st.ok() || !st->bind_values(std::string(kPrefix)).ok()) return std::nullopt;
  std::map<std::pair<std::string, std::string>, std::uint64_t> counts;
  WithheldGrantCensus out;
  for (;;) {
    auto more = st->step();
    if (!more.ok() || !*more) break;
    auto lang = st->text(0);
    auto error = st->text(1);
    if (!lang.ok() || !error.ok()) continue;
    if (error->compare(0, kPrefix.size(), kPrefix) != 0 || error->size() < kPrefix.size()) continue;
    ++counts[{package_of(*lang), *lang}];
    ++out.files;
  }
  for (const auto& [key, n] : counts) out.packages.push_back({key.first, key.second, n});
  return out;
}

}  // namespace vossik::daemon
