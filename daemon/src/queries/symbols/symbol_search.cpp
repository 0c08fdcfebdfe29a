/*
 * Finds symbols and imports that match a query as a prefix and returns one ranked page with the
 * full count. `run_symbol_search` takes the symbol half from the rank cache or from
 * `ranked_symbol_rows`, adds the import rows when no other kind is asked for, then sorts and pages
 * the merged list in memory. When neither half matches, it turns to the name-token tier. The
 * ranking is written twice, as SQL in `ranked_symbol_rows` and as C++ in `symbol_rank_tail_less`,
 * and the two must change together or the merged pages will not follow the order the symbols were
 * fetched in.
 */
#include "queries/symbols/symbol_search_internal.hpp"

#include <algorithm>
#include <set>

#include "queries/references/name_fallback_internal.hpp"
#include "queries/sql/shared_queries_internal.hpp"
#include "queries/sql/sql_internal.hpp"
#include "queries/symbols/symbol_rows_internal.hpp"
#include "queries/text/text_rules_internal.hpp"
#include "vossik/platform/ascii.hpp"
#include "vossik/platform/env.hpp"

namespace vossik::daemon {

namespace {

// A filter of nothing but whitespace counts as no filter, so callers test only whether the
// optional is set.
std::optional<std::string> trimmed(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  std::string_view t = platform::trim_unicode_whitespace(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Compares before adding, since an unsigned sum would wrap to a small number: UINT64_MAX - 1 plus
// 5 gives UINT64_MAX.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// Shapes an import as a symbol row so both halves can be sorted together. It sets no id and no
// reference count, which the ranking reads as "before rows with an id" and as 0.
SymbolRow import_row(std::string bound_name, std::string module, std::int64_t line, std::string path, std::string lang) {
  SymbolRow row;
  row.name = std::move(bound_name);
  row.kind = "import";
  row.lang = std::move(lang);
  row.path = std::move(path);
  row.start_line = row.end_line = static_cast<std::uint32_t>(line);
  // Built before `module` is moved from on the next line.
  row.signature = "from \"" + module + "\"";
  row.module = std::move(module);
  return row;
}

// The count and the ranked rows statements of the symbol half.
Status ranked_symbol_rows(indexer::db::Connection& conn, const GenerationScope& scope, const std::string& pattern,
                          const std::string& query, const std::optional<std::string>& kind,
                          const std::optional<std::string>& lang, const std::optional<std::string>& glob,
                          std::uint64_t sql_limit, std::uint64_t sql_offset, std::uint64_t& symbol_total,
                          std::vector<SymbolRow>& rows) {
  // The pattern is ?1, so the filters number their placeholders from 2, and `values` has to list
  // them in that same order.
  FilterClause filters = symbol_filter_clause(kind, lang, glob, 2);
  const std::string filter = "WHERE s.name LIKE ?1 ESCAPE '\\'" + filters.sql;
  const std::string clause = active_generation_clause(scope, "s.generation_id");
  std::vector<sql::Value> values{pattern};
  values.insert(values.end(), filters.values.begin(), filters.values.end());
  // Without a glob the count leaves out `files`, so the other filters can refer only to columns of
  // `symbols`.
  VOSSIK_TRY_ASSIGN(std::int64_t total,
                    sql::query_row(conn,
                                   "SELECT COUNT(*) FROM symbols s " +
                                       std::string(glob ? "JOIN files f ON s.file_id = f.id " : "") + filter + " " +
                                       clause,
                                   values, [](const sql::Stmt& s) { return s.i64(0); }));
  symbol_total = static_cast<std::uint64_t>(total);
  // The first free placeholder number. A pattern and two filter values make three, so the query is
  // ?4, the limit ?5 and the offset ?6, in the order they are appended below.
  const std::size_t q = values.size() + 1;
  // The generation test on the parent belongs in the ON part: a symbol whose parent fails it keeps
  // its row with a null container, whereas in WHERE it would vanish. Comparisons yield 0 or 1 in
  // SQLite, so DESC puts exact names first and ASC puts deep columns and imports last.
  VOSSIK_TRY_ASSIGN(
      sql::Stmt st,
      sql::Stmt::prepare(conn, "SELECT " + std::string(kSymbolColumns) +
                                   " FROM symbols s JOIN files f ON s.file_id = f.id LEFT JOIN symbols p ON s.parent_id "
                                   "= p.id AND " +
                                   active_generation_predicate(scope, "p.generation_id") + " " + filter + " " + clause +
                                   " ORDER BY (LOWER(s.name) = LOWER(?" + std::to_string(q) +
                                   ")) DESC, (s.start_col > 200) ASC, (s.kind = 'import') ASC, s.ref_count DESC, "
                                   "length(CAST(f.path AS BLOB)) ASC, LOWER(s.name) ASC, s.kind ASC, s.id ASC LIMIT ?" +
                                   std::to_string(q + 1) + " OFFSET ?" + std::to_string(q + 2)));
  values.emplace_back(query);
  values.emplace_back(count_bits(sql_limit));
  values.emplace_back(offset_bits(sql_offset));
  VOSSIK_TRY(st.bind(values));
  VOSSIK_TRY_ASSIGN(rows, collect_symbol_rows(st));
  return {};
}

// The rows of symbols already ranked, in the given order, with the columns
// and joins of the ranked statement.
Result<std::vector<SymbolRow>> symbol_rows_of(indexer::db::Connection& conn, const GenerationScope& scope,
                                              const std::vector<std::int64_t>& ids) {
  const std::string text = "SELECT " + std::string(kSymbolColumns) +
                           " FROM symbols s JOIN files f ON s.file_id = f.id LEFT JOIN symbols p ON s.parent_id = p.id "
                           "AND " +
                           active_generation_predicate(scope, "p.generation_id") + " WHERE s.id = ?1";
  std::vector<SymbolRow> rows;
  rows.reserve(ids.size());
  // One lookup per id preserves the ranking; a single IN query would promise no order.
  for (std::int64_t id : ids) {
    VOSSIK_TRY_ASSIGN(sql::Stmt st, sql::Stmt::prepare(conn, text));
    VOSSIK_TRY(st.bind_values(id));
    VOSSIK_TRY_ASSIGN(bool row, st.step());
    // A ranked id without a row fails the whole search instead of leaving a silent gap in the
    // page.
    if (!row) return Error("Query returned no rows");
    VOSSIK_TRY_ASSIGN(SymbolRow r, symbol_row_from_sql(st));
    rows.push_back(std::move(r));
  }
  return rows;
}

// The import rows whose bound name, alias or module the pattern matches,
// one per bound name and language, in import order.
Result<std::vector<SymbolRow>> matching_import_rows(indexer::db::Connection& conn, const GenerationScope& scope,
                                                    const std::string& pattern, const std::optional<std::string>& lang,
                                                    const std::optional<std::string>& glob) {
  // Each name column is matched on its own NOCASE index: one OR over the
  // three would scan every import.
  std::string sql_text =
      "SELECT i.id, i.bound_name, i.module, i.start_line, f.path, f.lang FROM imports i JOIN files f ON i.file_id = "
      "f.id WHERE i.id IN (SELECT id FROM imports WHERE bound_name LIKE ?1 ESCAPE '\\' UNION ALL SELECT id FROM "
      "imports WHERE alias LIKE ?1 ESCAPE '\\' UNION ALL SELECT id FROM imports WHERE module LIKE ?1 ESCAPE '\\') " +
      active_generation_clause(scope, "i.generation_id");
  // Each filter is appended first and then numbered by the new size: a glob alone becomes ?2, a
  // glob after a language ?3.
  std::vector<sql::Value> values{pattern};
  if (lang) {
    values.emplace_back(*lang);
    sql_text += " AND f.lang = ?" + std::to_string(values.size());
  }
  if (glob) {
    values.emplace_back(*glob);
    sql_text += " AND f.path GLOB ?" + std::to_string(values.size());
  }
  // IN tests membership, so an import hit through both alias and module still comes once. The
  // order by id decides which duplicate the loop below meets first, and so which one it keeps.
  VOSSIK_TRY_ASSIGN(sql::Stmt st, sql::Stmt::prepare(conn, sql_text + " ORDER BY i.id"));
  VOSSIK_TRY(st.bind(values));
  std::set<std::pair<std::string, std::string>> seen;
  std::vector<SymbolRow> rows;
  for (;;) {
    VOSSIK_TRY_ASSIGN(bool more, st.step());
    if (!more) break;
    VOSSIK_TRY_ASSIGN(std::string bound, st.text(1));
    VOSSIK_TRY_ASSIGN(std::string module, st.text(2));
    VOSSIK_TRY_ASSIGN(std::int64_t line, st.i64(3));
    VOSSIK_TRY_ASSIGN(std::string path, st.text(4));
    VOSSIK_TRY_ASSIGN(std::string file_lang, st.text(5));
    // Ten files of one language that import the same name give one row, with the path, line and
    // module of the lowest id. The set holds copies, so both strings may still be moved
    // afterwards.
    if (!seen.insert({bound, file_lang}).second) continue;
    rows.push_back(import_row(std::move(bound), std::move(module), line, std::move(path), std::move(file_lang)));
  }
  return rows;
}

}  // namespace

bool symbol_rank_tail_less(const SymbolRow& a, const SymbolRow& b) {
  return symbol_rank_tail_less(a, platform::ascii_lower(a.name), b, platform::ascii_lower(b.name));
}

// A strict ordering for sorting. It knows nothing of the query, so a caller that wants exact names
// first must compare that key before calling.
bool symbol_rank_tail_less(const SymbolRow& a, const std::string& a_name, const SymbolRow& b,
                           const std::string& b_name) {
  bool a_deep = a.start_col > 200, b_deep = b.start_col > 200;
  if (a_deep != b_deep) return !a_deep;
  bool a_import = a.kind == "import", b_import = b.kind == "import";
  if (a_import != b_import) return !a_import;
  std::int64_t a_refs = a.ref_count.value_or(0), b_refs = b.ref_count.value_or(0);
  if (a_refs != b_refs) return a_refs > b_refs;
  // Length in bytes, which is why the SQL casts the path to BLOB: its plain length() would count
  // characters and rank non-ASCII paths differently.
  if (a.path.size() != b.path.size()) return a.path.size() < b.path.size();
  if (a_name != b_name) return a_name < b_name;
  if (a.kind != b.kind) return a.kind < b.kind;
  // Two rows without an id end as equal here, so a stable sort leaves them in the order they were
  // merged.
  if (a.id.has_value() != b.id.has_value()) return !a.id.has_value();
  return a.id.value_or(0) < b.id.value_or(0);
}

Result<SymbolSearch> run_symbol_search(indexer::db::Connection& conn, const std::string& query,
                                       const std::optional<std::string>& kind_in,
                                       const std::optional<std::string>& lang_in,
                                       const std::optional<std::string>& glob_in, std::uint64_t limit,
                                       std::uint64_t offset, SymbolRankCache* ranks, const NameList* names) {
  GenerationScope scope = read_generation_scope(conn);
  // The wildcard is added after escaping, so it alone is active: get_ becomes get\_%.
  const std::string pattern = escape_like_pattern(query) + "%";
  const auto kind = trimmed(kind_in), lang = trimmed(lang_in), glob = trimmed(glob_in);
  const bool imports_only = kind && *kind == "import";
  SymbolSearch out;
  std::vector<SymbolRow> merged;
  std::uint64_t symbol_total = 0;

  if (!imports_only) {
    // With a kind filter no imports are mixed in, so SQL can cut the page itself. Without one the
    // page is cut after the merge, and any symbol on it must be among the first limit + offset:
    // limit 20 and offset 40 fetch 60 rows from the top.
    const std::uint64_t sql_limit = kind ? limit : saturating_add(limit, offset);
    const std::uint64_t sql_offset = kind ? offset : 0;
    std::optional<RankedSymbolIds> ranked;
    if (ranks && !glob) ranked = ranks->rank(conn, scope, pattern, query, kind, lang, sql_limit, sql_offset);
    // An empty result from the cache is not an error; the search falls back to the SQL ranking.
    if (ranked) {
      symbol_total = ranked->total;
      VOSSIK_TRY_ASSIGN(merged, symbol_rows_of(conn, scope, ranked->ids));
    } else {
      VOSSIK_TRY(ranked_symbol_rows(conn, scope, pattern, query, kind, lang, glob, sql_limit, sql_offset, symbol_total,
                                    merged));
    }
    // Tests the total, not the rows: an offset past the end returns an empty page with the true
    // count and does not fall through to the token tier.
    if (kind && symbol_total > 0) {
      out.rows = std::move(merged);
      out.total = symbol_total;
      fill_name_fallback_counts(conn, scope, out.rows);
      return out;
    }
  }

  // Counts every matching symbol, while `merged` may hold only the first limit + offset of them.
  std::uint64_t total = symbol_total;
  if (!kind || imports_only) {
    auto load = [&]() -> Result<std::vector<SymbolRow>> { return matching_import_rows(conn, scope, pattern, lang, glob); };
    std::shared_ptr<const std::vector<SymbolRow>> imports;
    if (ranks) {
      VOSSIK_TRY_ASSIGN(imports, ranks->imports(conn, scope, pattern, lang, glob, load));
    } else {
      VOSSIK_TRY_ASSIGN(std::vector<SymbolRow> rows, load());
      imports = std::make_shared<const std::vector<SymbolRow>>(std::move(rows));
    }
    // Copied, not moved, because the list is const and its ownership may be shared.
    merged.insert(merged.end(), imports->begin(), imports->end());
    total += imports->size();
  }

  // A search for imports alone never reaches the token tier; with no match it ends below as an
  // empty page.
  if (!imports_only && total == 0) {
    VOSSIK_TRY_ASSIGN(NameTokenOutcome tier,
                      search_symbols_core(conn, scope, query, kind, lang, glob, limit, offset, names));
    if (tier.served) {
      // These rows are already paged, so applying `offset` again would skip rows twice.
      out.rows = std::move(tier.served->page);
      out.total = tier.served->rows_before_page;
      out.tier = TokenTierServed{"name_tokens", tier.served->names};
      return out;
    }
    if (tier.refused) out.tier = *tier.refused;
    return out;
  }

  // Names folded once, not once per comparison.
  const std::string folded_query = platform::ascii_lower(query);
  std::vector<std::string> folded(merged.size());
  // Sorts indices instead of rows, so `folded[i]` keeps belonging to `merged[i]` throughout; rows
  // are moved out only once the order is final.
  std::vector<std::size_t> order(merged.size());
  for (std::size_t i = 0; i < merged.size(); ++i) {
    folded[i] = platform::ascii_lower(merged[i].name);
    order[i] = i;
  }
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    // For the query map, Map comes before mapper however often mapper is referenced.
    const bool a_exact = folded[a] == folded_query, b_exact = folded[b] == folded_query;
    if (a_exact != b_exact) return a_exact;
    return symbol_rank_tail_less(merged[a], folded[a], merged[b], folded[b]);
  });
  std::vector<SymbolRow> sorted;
  sorted.reserve(merged.size());
  for (std::size_t i : order) sorted.push_back(std::move(merged[i]));
  out.rows = page_symbol_rows(std::move(sorted), offset, limit);
  out.total = total;
  // Runs after paging, so it handles only the rows that are returned.
  fill_name_fallback_counts(conn, scope, out.rows);
  return out;
}

}  // namespace vossik::daemon
