/*
 * Answers file listings by path glob and full-text searches over file contents, straight from the
 * index database. Both queries first count all matches and then read one page, so `total` does not
 * depend on limit or offset. A text search turns the typed query into an FTS expression, narrows
 * it by the optional filters, and hands each row with its full body to `verify_text_match`, along
 * with the literal text to look for. Statement failures go back to the caller as errors.
 */
#include "queries/files_text_internal.hpp"

#include <algorithm>

#include "queries/fts_query_internal.hpp"
#include "queries/generation_scope_internal.hpp"
#include "queries/sql_internal.hpp"
#include "queries/symbol_rows_internal.hpp"
#include "queries/text_rules_internal.hpp"
#include "queries/text_verify_internal.hpp"
#include "vossik/core/unicode_text.hpp"
#include "vossik/platform/env.hpp"

namespace vossik::daemon {

namespace uni = core::unicode;

namespace {

// A filter of nothing but white space counts as no filter; otherwise it would match no file.
std::optional<std::string> trimmed_filter(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  std::string_view t = platform::trim_unicode_whitespace(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

Result<FileListPage> query_list_files(indexer::db::Connection& conn, const std::string& path_glob,
                                      std::uint64_t limit, std::uint64_t offset) {
  GenerationScope scope = read_generation_scope(conn);
  FileListPage page;
  VOSSIK_TRY_ASSIGN(page.total, sql::query_row(conn, "SELECT COUNT(*) FROM files WHERE path GLOB ?1",
                                               std::vector<sql::Value>{path_glob},
                                               [](const sql::Stmt& s) { return s.u64(0); }));
  // A limit of 0 asks for the total alone and skips the per-file symbol counts.
  if (limit == 0) return page;
  VOSSIK_TRY_ASSIGN(sql::Stmt st,
                    sql::Stmt::prepare(conn, "SELECT f.path, f.lang, f.kind, (SELECT COUNT(*) FROM symbols s WHERE "
                                             "s.file_id = f.id " +
                                                 active_generation_clause(scope, "s.generation_id") +
                                                 ") FROM files f WHERE f.path GLOB ?1 ORDER BY f.path LIMIT ?2 OFFSET ?3"));
  VOSSIK_TRY(st.bind_values(path_glob, count_bits(limit), count_bits(offset)));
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

Result<TextHitPage> query_search_text(indexer::db::Connection& conn, const std::string& query,
                                      const std::optional<std::string>& lang_in,
                                      const std::optional<std::string>& glob_in,
                                      const std::optional<std::string>& category_in, std::uint32_t context_tokens,
                                      std::uint64_t limit, std::uint64_t offset) {
  TextHitPage page;
  // `snippet` takes 1 to 64 tokens: 0 becomes 1 and 200 becomes 64.
  const std::uint32_t snippet_size = std::clamp<std::uint32_t>(context_tokens, 1, 64);
  const std::string trimmed(platform::trim_unicode_whitespace(query));
  // A blank query gives an empty page before the filters are looked at, so even an invalid
  // category is no error then.
  if (trimmed.empty()) return page;

  // The same reading of the query that clients use to name its short terms.
  const std::string expression = fts_match_text(conn, trimmed).value_or(std::string());
  // When the expression differs from the typed text, the text was not used as FTS syntax and is
  // itself the literal. When they are equal, only what `unquote_fts_phrase` gets out of it can
  // serve as one, and there may be none.
  const std::optional<std::string> literal =
      expression != trimmed ? std::optional<std::string>(trimmed) : unquote_fts_phrase(trimmed);
  const std::string needle = literal ? uni::to_lowercase(*literal) : std::string();

  // The count and the page share this text and its values, so they cannot disagree on the filters.
  // Each value is added before its number is taken: with a language and a category but no glob,
  // they become ?2 and ?3.
  std::string from = "FROM files_fts JOIN files ON files.id = files_fts.rowid WHERE files_fts MATCH ?1";
  std::vector<sql::Value> values{expression};
  if (auto lang = trimmed_filter(lang_in)) {
    values.emplace_back(*lang);
    from += " AND files.lang = ?" + std::to_string(values.size());
  }
  if (auto glob = trimmed_filter(glob_in)) {
    values.emplace_back(*glob);
    from += " AND files.path GLOB ?" + std::to_string(values.size());
  }
  if (auto category = trimmed_filter(category_in)) {
    if (*category != "code" && *category != "text") {
      return Error("invalid category: " + *category + " \u2014 must be \"code\" or \"text\"");
    }
    values.emplace_back(*category);
    from += " AND files.kind = ?" + std::to_string(values.size());
  }
  VOSSIK_TRY_ASSIGN(std::int64_t total, sql::query_row(conn, "SELECT COUNT(*) " + from, values,
                                                       [](const sql::Stmt& s) { return s.i64(0); }));
  page.total = static_cast<std::uint64_t>(total);
  VOSSIK_TRY_ASSIGN(sql::Stmt st,
                    sql::Stmt::prepare(conn, "SELECT files.path, files.lang, files.kind, snippet(files_fts, 1, '<<', "
                                             "'>>', ' \u2026 ', " +
                                                 std::to_string(snippet_size) + ") AS snip, files_fts.content AS body " +
                                                 from + " ORDER BY rank LIMIT ? OFFSET ?"));
  // The bare `?` marks take the numbers after the highest one used, so these two must come last,
  // limit before offset. With only a language filter they are values 3 and 4.
  values.emplace_back(count_bits(limit));
  values.emplace_back(count_bits(offset));
  VOSSIK_TRY(st.bind(values));
  for (;;) {
    VOSSIK_TRY_ASSIGN(bool more, st.step());
    if (!more) return page;
    VOSSIK_TRY_ASSIGN(std::string path, st.text(0));
    VOSSIK_TRY_ASSIGN(std::string file_lang, st.text(1));
    VOSSIK_TRY_ASSIGN(std::string kind, st.text(2));
    VOSSIK_TRY_ASSIGN(std::string snip, st.text(3));
    VOSSIK_TRY_ASSIGN(std::string body, st.text(4));
    // Each fetched row gives one page row, which keeps the rows in step with `total` and the
    // offset.
    page.rows.push_back(verify_text_match(std::move(path), std::move(file_lang), std::move(kind), std::move(snip), body,
                                          literal, needle));
  }
}

}  // namespace vossik::daemon
