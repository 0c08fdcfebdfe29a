// The census reports behind `stats`: symbol kinds without a use channel,
// files with extraction diagnostics, file kinds under the active generation,
// and files whose facts were withheld for want of a grant. Each degrades to
// absent; none fails its caller.
#include <algorithm>
#include <map>
#include <mutex>
#include <tuple>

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
// against the aliases of every import takes 0.09 s; the distinct aliases do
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

// The contributions with diagnostics are read through their own partial
// index: joined by generation, every contribution of the active one is read
// (7 ms at 35,000 files without a diagnostic, against 0.2 ms).
std::optional<PartialSources> load_partial_sources(Connection& conn, const GenerationScope& scope) {
  if (!scope.active) return std::nullopt;
  const std::string source =
      "FROM file_contributions fc JOIN files f ON f.id = fc.file_id JOIN plugin_generations g ON g.id = "
      "+fc.generation_id AND g.state = 'active' WHERE fc.diagnostics IS NOT NULL AND fc.diagnostics <> ''";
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

namespace {

// The ids of the generations in `state_predicate`, in order.
std::optional<std::vector<std::int64_t>> generation_ids(Connection& conn, const std::string& state_predicate) {
  auto st = sql::Stmt::prepare(conn, "SELECT id FROM plugin_generations WHERE " + state_predicate + " ORDER BY id");
  if (!st.ok()) return std::nullopt;
  std::vector<std::int64_t> ids;
  for (;;) {
    auto more = st->step();
    if (!more.ok()) return std::nullopt;
    if (!*more) return ids;
    ids.push_back(st->raw_i64(0));
  }
}

bool holds(const std::vector<std::int64_t>& ids, std::int64_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

// Files by language, kind and whether a contribution of the active
// generation claims them, the largest groups first (then language; equal
// ones in the order of their keys), and the files the active and the
// in-flight generation hold contributions for. One pass over the
// contributions in file order (their unique index covers it) beside one
// over `files` in id order: after a commit the census and the activation
// block's three counts took 100 to 130 ms of `stats` on the 35,000-file
// corpus with each counted by its own statement, a sort of the claimed ids
// for each and a hash set of them.
std::optional<FileClaimCensus> load_file_claim_census(Connection& conn) {
  auto active = generation_ids(conn, "state = 'active'");
  auto in_flight = generation_ids(conn, in_flight_state_predicate());
  if (!active || !in_flight) return std::nullopt;
  FileClaimCensus out;
  std::vector<std::int64_t> claimed;  // ascending, each once
  {
    auto st = sql::Stmt::prepare(conn, "SELECT file_id, generation_id FROM file_contributions ORDER BY file_id");
    if (!st.ok()) return std::nullopt;
    std::optional<std::int64_t> last_active, last_pending;
    for (;;) {
      auto more = st->step();
      if (!more.ok()) return std::nullopt;
      if (!*more) break;
      const std::int64_t file = st->raw_i64(0);
      const std::int64_t generation = st->raw_i64(1);
      if (file != last_active && holds(*active, generation)) {
        claimed.push_back(file);
        last_active = file;
      }
      if (file != last_pending && holds(*in_flight, generation)) {
        ++out.pending_files;
        last_pending = file;
      }
    }
  }
  out.claimed_files = claimed.size();
  struct Group {
    std::string lang;
    std::string kind;
    bool claimed = false;
    std::int64_t files = 0;
  };
  // The languages and kinds met so far, each with its unclaimed and claimed
  // files. In id order the pair changes from one file to the next for 70 %
  // of the files of the mixed corpus (24,449 of 35,060), and a map keyed by
  // copies of the two texts takes 35 ms of the census; there are a few dozen
  // pairs, found here by their bytes.
  struct Pair {
    std::string lang;
    std::string kind;
    std::int64_t files[2] = {0, 0};
  };
  std::vector<Pair> pairs;
  {
    auto st = sql::Stmt::prepare(conn, "SELECT lang, kind, id FROM files ORDER BY id");
    if (!st.ok()) return std::nullopt;
    auto next_claimed = claimed.begin();
    for (;;) {
      auto more = st->step();
      if (!more.ok()) return std::nullopt;
      if (!*more) break;
      if (st->column_class(0) != sql::ColumnClass::Text || st->column_class(1) != sql::ColumnClass::Text)
        return std::nullopt;
      const std::string_view lang = st->raw_view(0);
      const std::string_view kind = st->raw_view(1);
      const std::int64_t id = st->raw_i64(2);
      while (next_claimed != claimed.end() && *next_claimed < id) ++next_claimed;
      const bool is_claimed = next_claimed != claimed.end() && *next_claimed == id;
      if (!is_claimed) ++out.unclaimed_files;
      auto pair = std::find_if(pairs.begin(), pairs.end(), [&](const Pair& p) { return p.lang == lang && p.kind == kind; });
      if (pair == pairs.end()) {
        auto lang_text = st->text(0);
        auto kind_text = st->text(1);
        if (!lang_text.ok() || !kind_text.ok()) return std::nullopt;
        pair = pairs.insert(pairs.end(), Pair{std::move(*lang_text), std::move(*kind_text)});
      }
      ++pair->files[is_claimed ? 1 : 0];
    }
  }
  // By the bytes of language and kind (text compares as its bytes), then
  // claimed: the order the groups are listed in before the largest go first.
  std::sort(pairs.begin(), pairs.end(),
            [](const Pair& a, const Pair& b) { return std::tie(a.lang, a.kind) < std::tie(b.lang, b.kind); });
  std::vector<Group> rows;
  for (const Pair& p : pairs) {
    for (bool claimed_files : {false, true}) {
      if (p.files[claimed_files] > 0) rows.push_back({p.lang, p.kind, claimed_files, p.files[claimed_files]});
    }
  }
  std::stable_sort(rows.begin(), rows.end(), [](const Group& a, const Group& b) {
    if (a.files != b.files) return a.files > b.files;
    return a.lang < b.lang;
  });
  out.kinds.reserve(rows.size());
  for (const Group& g : rows) {
    std::string state = !g.claimed            ? "permanently_unclaimed"
                        : g.kind == "code" ? "claimed_and_structurally_indexed"
                                           : "text_only_under_active_generation";
    out.kinds.push_back({g.lang, std::move(state), static_cast<std::uint64_t>(g.files)});
  }
  return out;
}

std::optional<std::vector<FileKindRow>> load_file_kind_census(Connection& conn) {
  auto census = load_file_claim_census(conn);
  if (!census) return std::nullopt;
  return std::move(census->kinds);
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
