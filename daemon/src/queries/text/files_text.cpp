/*
 * Lists files by path glob and runs full-text queries over file contents. The three text searches
 * all start from `prepare_text_query`, which turns the query and its filters into a `TextQuery`: a
 * tail of SQL conditions plus the values to bind, with the expression as ?1. `query_search_text`
 * returns a page of verified hits with excerpts, `query_search_text_files` returns just the files
 * in the same ranking, and `query_search_text_rows` produces the full hits for paths already
 * known. Anything appended to the SQL must be appended to the values in the same order.
 */
#include "queries/text/files_text_internal.hpp"

#include <algorithm>
#include <map>

#include "queries/snapshot/generation_scope_internal.hpp"
#include "queries/sql/sql_internal.hpp"
#include "queries/symbols/symbol_rows_internal.hpp"
#include "queries/text/fts_query_internal.hpp"
#include "queries/text/text_rules_internal.hpp"
#include "queries/text/text_verify_internal.hpp"
#include "vossik/core/unicode_text.hpp"
#include "vossik/platform/env.hpp"

namespace vossik::daemon {

namespace uni = core::unicode;

namespace {

// Whitespace alone means no filter, so a blank argument does not narrow the search to files with
// an empty language or path.
std::optional<std::string> trimmed_filter(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  std::string_view t = platform::trim_unicode_whitespace(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

// Uses the same glob and active-file conditions as `query_list_files`, so its result fits as the
// `total` passed there.
Result<std::uint64_t> count_listed_files(indexer::db::Connection& conn, const std::string& path_glob) {
  const GenerationScope scope = read_generation_scope(conn);
  return sql::query_row(conn, "SELECT COUNT(*) FROM files f WHERE f.path GLOB ?1 " + active_file_clause(scope, "f.id"),
                        std::vector<sql::Value>{path_glob}, [](const sql::Stmt& s) { return s.u64(0); });
}

Result<FileListPage> query_list_files(indexer::db::Connection& conn, const std::string& path_glob,
                                      std::uint64_t limit, std::uint64_t offset, std::uint64_t total) {
  GenerationScope scope = read_generation_scope(conn);
  FileListPage page;
  // Taken from the caller and not checked, so a listing can be paged without counting again; it
  // has to come from the same glob.
  page.total = total;
  if (limit == 0) return page;
  // The count is a subquery so that a file without symbols is still listed, with 0; an inner join
  // to `symbols` would drop it. Ordering by path keeps successive pages consistent.
  VOSSIK_TRY_ASSIGN(sql::Stmt st,
                    sql::Stmt::prepare(conn, "SELECT f.path, f.lang, f.kind, (SELECT COUNT(*) FROM symbols s WHERE "
                                             "s.file_id = f.id " +
                                                 active_generation_clause(scope, "s.generation_id") +
                                                 ") FROM files f WHERE f.path GLOB ?1 " +
                                                 active_file_clause(scope, "f.id") +
                                                 " ORDER BY f.path LIMIT ?2 OFFSET ?3"));
  VOSSIK_TRY(st.bind_values(path_glob, count_bits(limit), offset_bits(offset)));
  for (;;) {
    VOSSIK_TRY_ASSIGN(bool more, st.step());
    if (!more) return page;
    FileListRow row;
    VOSSIK_TRY_ASSIGN(row.path, st.text(0));
    VOSSIK_TRY_ASSIGN(row.lang, st.text(1));
    VOSSIK_TRY_ASSIGN(row.kind, st.text(2));
    VOSSIK_TRY_ASSIGN(std::int64_t symbols, st.i64(3));
    row.symbols = symbols;
    page.rows.push_back(std::move(row));
  }
}

namespace {

// One text query made ready for SQL: the FTS5 expression, the literal the
// hits are verified against, and the join with its filters.
struct TextQuery {
  // The text to look for in a file body, or none when the query is an expression with no single
  // spelling.
  std::optional<std::string> literal;
  // The lower-cased literal, empty when there is none; test `literal`, not this, to tell the cases
  // apart.
  std::string needle;
  std::string filters;              // " AND files.lang = ?2" ...
  std::vector<sql::Value> values;  // the expression, then the filters' values
};

// Has three outcomes: an error, no value for a blank query, which the searches answer with an
// empty page, or a query ready to bind.
Result<std::optional<TextQuery>> prepare_text_query(indexer::db::Connection& conn, const std::string& query,
                                                    const std::optional<std::string>& lang_in,
                                                    const std::optional<std::string>& glob_in,
                                                    const std::optional<std::string>& category_in) {
  const std::string trimmed(platform::trim_unicode_whitespace(query));
  if (trimmed.empty()) return std::optional<TextQuery>();
  TextQuery q;
  // The same reading of the query that clients use to name its short terms.
  const std::string expression = fts_match_text(conn, trimmed).value_or(std::string());
  // If the expression differs from the input, the input was not used as an expression itself, so
  // it is the literal as typed. If they are equal, it already was one, and only what
  // `unquote_fts_phrase` yields can serve as a literal.
  q.literal = expression != trimmed ? std::optional<std::string>(trimmed) : unquote_fts_phrase(trimmed);
  q.needle = q.literal ? uni::to_lowercase(*q.literal) : std::string();
  q.values.emplace_back(expression);
  // The clause can be empty and binds no value, so it does not shift the placeholder numbers of
  // the filters after it.
  if (std::string active = active_file_clause(read_generation_scope(conn), "files.id"); !active.empty())
    q.filters += " " + active;
  // The expression already fills slot 1, so the first filter present becomes ?2. Language and
  // category without a glob become ?2 and ?3.
  if (auto lang = trimmed_filter(lang_in)) {
    q.values.emplace_back(*lang);
    q.filters += " AND files.lang = ?" + std::to_string(q.values.size());
  }
  if (auto glob = trimmed_filter(glob_in)) {
    q.values.emplace_back(*glob);
    q.filters += " AND files.path GLOB ?" + std::to_string(q.values.size());
  }
  if (auto category = trimmed_filter(category_in)) {
    // An unknown category is an error, because as a plain filter it would look like a search
    // without matches. The test runs on the trimmed value, so surrounding spaces are accepted.
    if (*category != "code" && *category != "text") {
      return Error("invalid category: " + *category + " \u2014 must be \"code\" or \"text\"");
    }
    q.values.emplace_back(*category);
    q.filters += " AND files.kind = ?" + std::to_string(q.values.size());
  }
  return std::optional<TextQuery>(std::move(q));
}

// Ends inside the WHERE clause, so `filters`, whose parts begin with AND, can follow directly. The
// select list before it must end with a space.
constexpr std::string_view kTextJoin = "FROM files_fts JOIN files ON files.id = files_fts.rowid WHERE files_fts MATCH ?1";

// The matching files' count. The full-text side leads the join: led by a
// filter's column index instead, every file of that language or kind would
// run the full-text query once, which makes an empty answer dear.
Result<std::uint64_t> count_text_matches(indexer::db::Connection& conn, const TextQuery& q) {
  // SQLite does not reorder the tables of a CROSS JOIN, and that is what holds the full-text side
  // first; the rows counted are those of the plain join.
  VOSSIK_TRY_ASSIGN(std::int64_t total,
                    sql::query_row(conn,
                                   "SELECT COUNT(*) FROM files_fts CROSS JOIN files ON files.id = files_fts.rowid WHERE "
                                   "files_fts MATCH ?1" +
                                       q.filters,
                                   q.values, [](const sql::Stmt& s) { return s.i64(0); }));
  return static_cast<std::uint64_t>(total);
}

std::string snippet_column(std::uint32_t context_tokens) {
  // FTS5 takes a snippet length of 1 to 64 tokens, so 0 becomes 1 and 500 becomes 64.
  const std::uint32_t snippet_size = std::clamp<std::uint32_t>(context_tokens, 1, 64);
  return "snippet(files_fts, 1, '<<', '>>', ' \u2026 ', " + std::to_string(snippet_size) + ")";
}

// Reads rows of (path, lang, kind, excerpt, body) into verified hits.
Status read_verified_hits(sql::Stmt& st, const TextQuery& q, std::vector<TextHit>& out) {
  // Reads columns by position, so both statements that use it must select the same five in this
  // order. Verification marks a hit but drops none: each row gives one hit, which keeps the rows
  // in step with SQL's LIMIT and the total.
  for (;;) {
    VOSSIK_TRY_ASSIGN(bool more, st.step());
    if (!more) return {};
    VOSSIK_TRY_ASSIGN(std::string path, st.text(0));
    VOSSIK_TRY_ASSIGN(std::string file_lang, st.text(1));
    VOSSIK_TRY_ASSIGN(std::string kind, st.text(2));
    VOSSIK_TRY_ASSIGN(std::string snip, st.text(3));
    VOSSIK_TRY_ASSIGN(std::string body, st.text(4));
    out.push_back(verify_text_match(std::move(path), std::move(file_lang), std::move(kind), std::move(snip), body,
                                    q.literal, q.needle));
  }
}

}  // namespace

Result<TextHitPage> query_search_text(indexer::db::Connection& conn, const std::string& query,
                                      const std::optional<std::string>& lang_in,
                                      const std::optional<std::string>& glob_in,
                                      const std::optional<std::string>& category_in, std::uint32_t context_tokens,
                                      std::uint64_t limit, std::uint64_t offset) {
  TextHitPage page;
  VOSSIK_TRY_ASSIGN(std::optional<TextQuery> q, prepare_text_query(conn, query, lang_in, glob_in, category_in));
  if (!q) return page;
  // Counted before the limit is looked at, so a limit of 0 is a way to ask for the total alone.
  VOSSIK_TRY_ASSIGN(page.total, count_text_matches(conn, *q));
  if (limit == 0) return page;
  // A bare ? takes the number after the highest one used so far. With an expression and a
  // language, LIMIT is ?3 and OFFSET ?4, so both values go to the end of the list, limit first.
  // Rank ascending puts the best matches first.
  VOSSIK_TRY_ASSIGN(sql::Stmt st, sql::Stmt::prepare(conn, "SELECT files.path, files.lang, files.kind, " +
                                                               snippet_column(context_tokens) +
                                                               " AS snip, files_fts.content AS body " +
                                                               std::string(kTextJoin) + q->filters +
                                                               " ORDER BY rank LIMIT ? OFFSET ?"));
  std::vector<sql::Value> values = q->values;
  values.emplace_back(count_bits(limit));
  values.emplace_back(offset_bits(offset));
  VOSSIK_TRY(st.bind(values));
  VOSSIK_TRY(read_verified_hits(st, *q, page.rows));
  return page;
}

Result<TextHitPage> query_search_text_files(indexer::db::Connection& conn, const std::string& query,
                                            const std::optional<std::string>& lang_in,
                                            const std::optional<std::string>& glob_in,
                                            const std::optional<std::string>& category_in, std::uint64_t limit) {
  TextHitPage page;
  VOSSIK_TRY_ASSIGN(std::optional<TextQuery> q, prepare_text_query(conn, query, lang_in, glob_in, category_in));
  if (!q) return page;
  VOSSIK_TRY_ASSIGN(page.total, count_text_matches(conn, *q));
  if (limit == 0) return page;
  // The page query's join, filters and order without its excerpt and body,
  // so the files come in the same order.
  VOSSIK_TRY_ASSIGN(sql::Stmt st, sql::Stmt::prepare(conn, "SELECT files.path, files.lang, files.kind " +
                                                               std::string(kTextJoin) + q->filters +
                                                               " ORDER BY rank LIMIT ? OFFSET ?"));
  std::vector<sql::Value> values = q->values;
  values.emplace_back(count_bits(limit));
  // The listing always starts at the best match, so the offset is bound as 0.
  values.emplace_back(std::int64_t{0});
  VOSSIK_TRY(st.bind(values));
  for (;;) {
    VOSSIK_TRY_ASSIGN(bool more, st.step());
    if (!more) return page;
    TextHit hit;
    VOSSIK_TRY_ASSIGN(hit.path, st.text(0));
    VOSSIK_TRY_ASSIGN(hit.lang, st.text(1));
    VOSSIK_TRY_ASSIGN(hit.kind, st.text(2));
    // Verification marks every row of an expression so; a literal's mark
    // needs the body and is left to the full rows.
    if (!q->literal) hit.matches_in_file_unmeasured = "no_literal_spelling";
    page.rows.push_back(std::move(hit));
  }
}

// Takes no language, glob or category, since the paths already pick the files. The query is
// matched again, so a listed path alone does not guarantee a row.
Result<TextHitPage> query_search_text_rows(indexer::db::Connection& conn, const std::string& query,
                                           std::uint32_t context_tokens, const std::vector<std::string>& paths) {
  TextHitPage page;
  VOSSIK_TRY_ASSIGN(std::optional<TextQuery> q,
                    prepare_text_query(conn, query, std::nullopt, std::nullopt, std::nullopt));
  if (!q || paths.empty()) return page;
  std::string in;
  std::vector<sql::Value> values = q->values;
  // Numbering continues after the expression: two paths give "?2, ?3".
  for (const auto& path : paths) {
    values.emplace_back(path);
    in += (in.empty() ? "?" : ", ?") + std::to_string(values.size());
  }
  // Needs no ORDER BY, as the rows are put in the order of `paths` afterwards.
  VOSSIK_TRY_ASSIGN(sql::Stmt st, sql::Stmt::prepare(conn, "SELECT files.path, files.lang, files.kind, " +
                                                               snippet_column(context_tokens) +
                                                               " AS snip, files_fts.content AS body " +
                                                               std::string(kTextJoin) + q->filters +
                                                               " AND files.path IN (" + in + ")"));
  VOSSIK_TRY(st.bind(values));
  std::vector<TextHit> found;
  VOSSIK_TRY(read_verified_hits(st, *q, found));
  // In the order asked; a file the query no longer matches is left out.
  std::map<std::string_view, std::size_t> at;
  // The keys are views into the strings of `found`, so `found` must stay unchanged while the map
  // is in use.
  for (std::size_t i = 0; i < found.size(); ++i) at.emplace(found[i].path, i);
  for (const auto& path : paths) {
    auto it = at.find(path);
    // Copied, because moving the hit out would disturb the path its key points to and leave
    // nothing for a path that was asked for twice.
    if (it != at.end()) page.rows.push_back(found[it->second]);
  }
  // Here the total is the number of rows returned, not of all files that match the query; a
  // repeated path counts each time.
  page.total = page.rows.size();
  return page;
}

}  // namespace vossik::daemon
