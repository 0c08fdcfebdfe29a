/*
 * Answers symbol and file lookups by building SQL text, binding the values and copying the rows
 * out. Symbol queries read the generation scope first and put its clause in their WHERE, so a row
 * outside the admitted generation counts as not found. Full symbol rows share one column list, one
 * FROM and one row reader, and get their name fallback counts in a second step, once the rows are
 * in memory. A failed prepare, bind or step ends the method with that error and no partial answer.
 */
#include "queries/symbols/symbol_lookup_internal.hpp"

#include <algorithm>
#include <unordered_map>

#include "queries/references/name_fallback_internal.hpp"
#include "queries/snapshot/generation_scope_internal.hpp"
#include "queries/sql/sql_internal.hpp"
#include "queries/symbols/symbol_rows_internal.hpp"
#include "vossik/core/unicode_text.hpp"

namespace vossik::daemon {

namespace {

// "FROM symbols s JOIN files f ... LEFT JOIN symbols p ON ... AND <parent predicate>"
std::string symbol_from(const GenerationScope& scope) {
  // The parent's generation test sits in the ON clause, so a symbol without an admitted parent
  // stays in the result with null parent columns. In the WHERE the same test would drop it, and
  // top-level symbols too.
  return " FROM symbols s JOIN files f ON s.file_id = f.id LEFT JOIN symbols p ON s.parent_id = p.id AND " +
         active_generation_predicate(scope, "p.generation_id");
}

constexpr const char* kEntryPointNames[] = {"main.rs",  "lib.rs",     "index.ts", "index.tsx", "index.js",
                                            "main.ts",  "manage.py",  "__main__.py", "app.py", "Program.cs",
                                            "index.php", "main.rb",   "config.ru", "Rakefile"};

}  // namespace

// Gives none, not an error, for an unknown id and for one whose generation the scope does not
// admit.
Result<std::optional<SymbolRow>> query_get_symbol(Connection& conn, std::int64_t id) {
  GenerationScope scope = read_generation_scope(conn);
  VOSSIK_TRY_ASSIGN(sql::Stmt st, sql::Stmt::prepare(conn, "SELECT " + std::string(kSymbolColumns) + symbol_from(scope) +
                                                            " WHERE s.id = ?1 " +
                                                            active_generation_clause(scope, "s.generation_id")));
  VOSSIK_TRY(st.bind_values(id));
  VOSSIK_TRY_ASSIGN(bool found, st.step());
  if (!found) return std::optional<SymbolRow>();
  VOSSIK_TRY_ASSIGN(SymbolRow row, symbol_row_from_sql(st));
  std::vector<SymbolRow> rows{std::move(row)};
  fill_name_fallback_counts(conn, scope, rows);
  return std::optional<SymbolRow>(std::move(rows.front()));
}

// Looks up the distinct ids in batches, then rebuilds the caller's list from them. For {7, 3, 7}
// the statement asks for 3 and 7, and the result is row 7, row 3, row 7. An id not found gives
// none at its place.
Result<std::vector<std::optional<SymbolRow>>> query_get_symbols(Connection& conn, const std::vector<std::int64_t>& ids) {
  GenerationScope scope = read_generation_scope(conn);
  std::vector<std::int64_t> distinct(ids);
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  std::vector<SymbolRow> found;
  // SQLite caps the bound parameters of a statement, so 1,200 distinct ids take three statements,
  // of 500, 500 and 200. An empty list runs none of them.
  constexpr std::size_t kIdsPerStatement = 500;
  for (std::size_t at = 0; at < distinct.size(); at += kIdsPerStatement) {
    const std::size_t end = std::min(distinct.size(), at + kIdsPerStatement);
    std::string marks;
    std::vector<sql::Value> values;
    for (std::size_t i = at; i < end; ++i) {
      marks += i == at ? "?" : ",?";
      values.emplace_back(distinct[i]);
    }
    VOSSIK_TRY_ASSIGN(sql::Stmt st, sql::Stmt::prepare(conn, "SELECT " + std::string(kSymbolColumns) +
                                                              symbol_from(scope) + " WHERE s.id IN (" + marks + ") " +
                                                              active_generation_clause(scope, "s.generation_id")));
    VOSSIK_TRY(st.bind(values));
    VOSSIK_TRY_ASSIGN(std::vector<SymbolRow> rows, collect_symbol_rows(st));
    for (SymbolRow& row : rows) found.push_back(std::move(row));
  }
  // The counts are per row; one pass over the lot costs what one row does.
  fill_name_fallback_counts(conn, scope, found);
  // Holds positions in `found`, whose rows come back in no promised order; `found` must not be
  // reordered or shrunk after this.
  std::unordered_map<std::int64_t, std::size_t> at_id;
  for (std::size_t i = 0; i < found.size(); ++i)
    if (found[i].id) at_id.emplace(*found[i].id, i);
  std::vector<std::optional<SymbolRow>> out;
  out.reserve(ids.size());
  for (std::int64_t id : ids) {
    auto it = at_id.find(id);
    // Copied, not moved: an id given twice needs its row twice, and a move would leave the second
    // entry hollow.
    out.push_back(it == at_id.end() ? std::nullopt : std::optional<SymbolRow>(found[it->second]));
  }
  return out;
}

// An unknown path is no error: it gives no rows and a total of 0.
Result<SymbolPage> query_file_outline(Connection& conn, const std::string& path, bool top_level_only,
                                      std::uint64_t limit, std::uint64_t offset) {
  GenerationScope scope = read_generation_scope(conn);
  // The page and the count share this text and `clause`; were they to differ, the total would not
  // fit the pages.
  const std::string top = top_level_only ? " AND s.parent_id IS NULL" : "";
  const std::string clause = active_generation_clause(scope, "s.generation_id");
  SymbolPage page;
  VOSSIK_TRY_ASSIGN(sql::Stmt st, sql::Stmt::prepare(conn, "SELECT " + std::string(kSymbolColumns) + symbol_from(scope) +
                                                            " WHERE f.path = ?1" + top + " " + clause +
                                                            " ORDER BY s.start_line, s.start_col LIMIT ?2 OFFSET ?3"));
  VOSSIK_TRY(st.bind_values(path, count_bits(limit), offset_bits(offset)));
  VOSSIK_TRY_ASSIGN(page.rows, collect_symbol_rows(st));
  // A page that stops short of its limit ends the file's rows (the parent's
  // join adds none): most files have fewer symbols than a page, and the
  // count is then no statement of its own. The transaction's one snapshot
  // makes both reads agree.
  const std::uint64_t got = page.rows.size();
  // With limit 50 and offset 100, 20 rows mean a total of 120. No rows at offset 100 tell only
  // that the total is at most 100, so that case needs the count, as do a full page and a limit of
  // 0.
  if (limit > 0 && got < limit && (got > 0 || offset == 0)) {
    page.total = offset + got;
  } else {
    VOSSIK_TRY_ASSIGN(std::int64_t total,
                      sql::query_row(conn,
                                     "SELECT COUNT(*) FROM symbols s JOIN files f ON s.file_id = f.id WHERE f.path = ?1" +
                                         top + " " + clause,
                                     std::vector<sql::Value>{path}, [](const sql::Stmt& s) { return s.i64(0); }));
    page.total = static_cast<std::uint64_t>(total);
  }
  fill_name_fallback_counts(conn, scope, page.rows);
  return page;
}

// Reads the file row first, so the caller can tell an unknown path, which returns before
// `file_found` is set, from a known file with no symbols.
Result<SymbolNames> query_symbol_names(Connection& conn, const std::string& path) {
  GenerationScope scope = read_generation_scope(conn);
  SymbolNames names;
  VOSSIK_TRY_ASSIGN(sql::Stmt file, sql::Stmt::prepare(conn, "SELECT id, parse_error FROM files WHERE path = ?1"));
  VOSSIK_TRY(file.bind_values(path));
  VOSSIK_TRY_ASSIGN(bool found, file.step());
  if (!found) return names;
  VOSSIK_TRY_ASSIGN(std::int64_t file_id, file.i64(0));
  VOSSIK_TRY_ASSIGN(auto parse_error, file.opt_text(1));
  names.file_found = true;
  names.parse_error = parse_error.has_value();
  VOSSIK_TRY_ASSIGN(sql::Stmt st, sql::Stmt::prepare(conn, "SELECT s.name, s.kind, s.start_line FROM symbols s WHERE "
                                                            "s.file_id = ?1 " +
                                                                active_generation_clause(scope, "s.generation_id") +
                                                                " ORDER BY s.start_line, s.start_col"));
  VOSSIK_TRY(st.bind_values(file_id));
  for (;;) {
    VOSSIK_TRY_ASSIGN(bool more, st.step());
    if (!more) break;
    SymbolName entry;
    VOSSIK_TRY_ASSIGN(entry.name, st.text(0));
    VOSSIK_TRY_ASSIGN(entry.kind, st.text(1));
    VOSSIK_TRY_ASSIGN(entry.start_line, st.i64(2));
    names.names.push_back(std::move(entry));
  }
  return names;
}

// The names are tested here, on each path as the path index holds it (no
// table row), and only the files they match are read: fourteen GLOBs per
// file in the statement take 57 ms of the 35,000-file corpus's first
// overview. A GLOB of "*" and a name
// without pattern characters is a byte suffix test.
Result<std::vector<FileRow>> query_entry_points(Connection& conn) {
  // The second pass reads the rows in this order, so the answer is sorted by path without a sort
  // of its own.
  std::vector<std::int64_t> matched;  // in path order
  {
    VOSSIK_TRY_ASSIGN(sql::Stmt paths, sql::Stmt::prepare(conn, "SELECT path, id FROM files ORDER BY path"));
    for (;;) {
      VOSSIK_TRY_ASSIGN(bool more, paths.step());
      if (!more) break;
      const std::string_view path = paths.raw_view(0);
      for (const char* name : kEntryPointNames) {
        if (!path.ends_with(name)) continue;
        VOSSIK_TRY_ASSIGN(std::int64_t id, paths.i64(1));
        matched.push_back(id);
        // One match is enough. If a name that ends another were added, such as "main.py" beside
        // "__main__.py", the path would otherwise be listed twice.
        break;
      }
    }
  }
  VOSSIK_TRY_ASSIGN(sql::Stmt file, sql::Stmt::prepare(conn, "SELECT id, path, lang, size FROM files WHERE id = ?1"));
  std::vector<FileRow> rows;
  rows.reserve(matched.size());
  for (const std::int64_t id : matched) {
    VOSSIK_TRY(file.bind_values(id));
    VOSSIK_TRY_ASSIGN(bool found, file.step());
    if (!found) continue;
    FileRow row;
    VOSSIK_TRY_ASSIGN(row.id, file.i64(0));
    VOSSIK_TRY_ASSIGN(row.path, file.text(1));
    VOSSIK_TRY_ASSIGN(row.lang, file.text(2));
    VOSSIK_TRY_ASSIGN(row.size, file.i64(3));
    rows.push_back(std::move(row));
    // The id matches one row, so this step runs the statement to its end. SQLite takes no new
    // binding while a statement is part-way through its rows, and the next id is bound to this
    // same one.
    VOSSIK_TRY(file.step());
  }
  return rows;
}

Result<std::optional<SymbolRow>> query_symbol_at(Connection& conn, const std::string& path, std::uint32_t line) {
  GenerationScope scope = read_generation_scope(conn);
  VOSSIK_TRY_ASSIGN(sql::Stmt st,
                    sql::Stmt::prepare(conn, "SELECT " + std::string(kSymbolColumns) + symbol_from(scope) +
                                                 " WHERE f.path = ?1 AND (s.start_line <= ?2 OR ABS(s.attr_start_line) <= "
                                                 "?2) AND s.end_line >= ?2 " +
                                                 active_generation_clause(scope, "s.generation_id") +
                                                 " ORDER BY (s.end_line - s.start_line) ASC, s.start_line DESC, s.id LIMIT 1"));
  VOSSIK_TRY(st.bind_values(path, static_cast<std::int64_t>(line)));
  VOSSIK_TRY_ASSIGN(bool found, st.step());
  if (!found) return std::optional<SymbolRow>();
  VOSSIK_TRY_ASSIGN(SymbolRow row, symbol_row_from_sql(st));
  std::vector<SymbolRow> rows{std::move(row)};
  fill_name_fallback_counts(conn, scope, rows);
  return std::optional<SymbolRow>(std::move(rows.front()));
}

// Suggests up to `n` distinct names, best match first. For "parse", "parser" begins with it and
// ranks 0, "reparse" contains it and ranks 1, and "parent" shares only "par" and ranks 2. Within a
// rank the shorter name comes first.
Result<std::vector<std::string>> query_similar_symbol_names(Connection& conn, const std::string& query, std::uint64_t n) {
  GenerationScope scope = read_generation_scope(conn);
  // The first three characters, not bytes.
  std::size_t cut = 0;
  // A query of fewer characters is taken whole. For "été1" the cut falls after 5 bytes; a cut at
  // byte 3 would leave only "ét".
  for (int k = 0; k < 3 && cut < query.size(); ++k) core::unicode::next_code_point(query, cut);
  const std::string escaped = escape_like_pattern(query);
  // Bound as ?1 to ?4: begins with, contains, begins with the first three characters, limit. The
  // escape makes "_" and "%" in the query match themselves, so the contains pattern for "get_id"
  // does not match "getXid".
  std::vector<sql::Value> values{escaped + "%", "%" + escaped + "%", escape_like_pattern(query.substr(0, cut)) + "%",
                                 count_bits(n)};
  // LIKE already folds ASCII case, and only ASCII, as LOWER does: wrapping
  // both sides in LOWER changes no match and makes the scan of every symbol
  // name four times slower (0.72 s against 0.18 s on the mixed corpus, every
  // search that finds nothing). A name that begins with the query also
  // contains it, so the scan tests two patterns.
  VOSSIK_TRY_ASSIGN(sql::Stmt st,
                    sql::Stmt::prepare(conn,
                                       "SELECT name FROM (SELECT DISTINCT s.name FROM symbols s WHERE (s.name LIKE ?2 "
                                       "ESCAPE '\\' OR s.name LIKE ?3 ESCAPE '\\') " +
                                           active_generation_clause(scope, "s.generation_id") +
                                           ") ORDER BY CASE WHEN name LIKE ?1 ESCAPE '\\' THEN 0 WHEN name LIKE ?2 "
                                           "ESCAPE '\\' THEN 1 ELSE 2 END ASC, length(name) ASC, name ASC LIMIT ?4"));
  VOSSIK_TRY(st.bind(values));
  std::vector<std::string> names;
  for (;;) {
    VOSSIK_TRY_ASSIGN(bool more, st.step());
    if (!more) return names;
    VOSSIK_TRY_ASSIGN(std::string name, st.text(0));
    names.push_back(std::move(name));
  }
}

// Lists symbols, not names, so two that share a name both appear. Those with no references are
// left out, which can give fewer than `n`. The id breaks ties, so equal counts keep a fixed order.
Result<std::vector<ReferencedSymbol>> query_top_referenced_symbols(Connection& conn, std::uint64_t n) {
  GenerationScope scope = read_generation_scope(conn);
  VOSSIK_TRY_ASSIGN(sql::Stmt st, sql::Stmt::prepare(conn, "SELECT s.name, s.kind, s.ref_count FROM symbols s WHERE "
                                                            "s.ref_count > 0 " +
                                                                active_generation_clause(scope, "s.generation_id") +
                                                                " ORDER BY s.ref_count DESC, s.id ASC LIMIT ?1"));
  VOSSIK_TRY(st.bind_values(count_bits(n)));
  std::vector<ReferencedSymbol> out;
  for (;;) {
    VOSSIK_TRY_ASSIGN(bool more, st.step());
    if (!more) return out;
    ReferencedSymbol r;
    VOSSIK_TRY_ASSIGN(r.name, st.text(0));
    VOSSIK_TRY_ASSIGN(r.kind, st.text(1));
    VOSSIK_TRY_ASSIGN(r.ref_count, st.u64(2));
    out.push_back(std::move(r));
  }
}

}  // namespace vossik::daemon
