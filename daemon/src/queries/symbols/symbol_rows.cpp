/*
 * Maps the rows of a symbol statement to `SymbolRow` values and supplies paging and name helpers
 * that touch no database. `collect_symbol_rows` steps the statement and passes each row to
 * `symbol_row_from_sql`, which reads by column position, so a change to the order in
 * `kSymbolColumns` must be made here too.
 */
#include "queries/symbols/symbol_rows_internal.hpp"

#include <algorithm>

#include "queries/sql/shared_queries_internal.hpp"
#include "vossik/core/unicode_text.hpp"

namespace vossik::daemon {

namespace uni = core::unicode;

Result<SymbolRow> symbol_row_from_sql(const sql::Stmt& st) {
  SymbolRow row;
  VOSSIK_TRY_ASSIGN(std::int64_t id, st.i64(0));
  row.id = id;
  VOSSIK_TRY_ASSIGN(row.name, st.text(1));
  VOSSIK_TRY_ASSIGN(row.kind, st.text(2));
  VOSSIK_TRY_ASSIGN(row.lang, st.text(3));
  VOSSIK_TRY_ASSIGN(row.path, st.text(4));
  // Same order as columns 5 to 8, so k = 2 reads column 7 into `end_line`.
  std::uint32_t* positions[] = {&row.start_line, &row.start_col, &row.end_line, &row.end_col};
  for (int k = 0; k < 4; ++k) {
    VOSSIK_TRY_ASSIGN(std::int64_t v, st.i64(5 + k));
    *positions[k] = static_cast<std::uint32_t>(v);  // the low 32 bits
  }
  VOSSIK_TRY_ASSIGN(row.signature, st.opt_text(9));
  VOSSIK_TRY_ASSIGN(row.doc, st.opt_text(10));
  VOSSIK_TRY_ASSIGN(row.parent_id, st.opt_i64(11));
  VOSSIK_TRY_ASSIGN(row.container_name, st.opt_text(12));
  VOSSIK_TRY_ASSIGN(row.qualified_name, st.opt_text(13));
  VOSSIK_TRY_ASSIGN(auto visibility, st.opt_text(14));
  row.visibility = normalize_visibility(std::move(visibility));
  VOSSIK_TRY_ASSIGN(std::int64_t refs, st.i64(15));
  row.ref_count = refs;
  return row;
}

Result<std::vector<SymbolRow>> collect_symbol_rows(sql::Stmt& st) {
  std::vector<SymbolRow> rows;
  for (;;) {
    VOSSIK_TRY_ASSIGN(bool more, st.step());
    if (!more) return rows;
    VOSSIK_TRY_ASSIGN(SymbolRow row, symbol_row_from_sql(st));
    rows.push_back(std::move(row));
  }
}

std::vector<SymbolRow> page_symbol_rows(std::vector<SymbolRow> rows, std::uint64_t offset, std::uint64_t limit) {
  if (offset >= rows.size() || limit == 0) return {};
  auto first = rows.begin() + static_cast<std::ptrdiff_t>(offset);
  std::uint64_t left = rows.size() - offset;
  // Bounding by what is left avoids the sum offset + limit, which could wrap. With 10 rows, offset
  // 8 and limit 5, `left` is 2 and two rows come back.
  auto last = first + static_cast<std::ptrdiff_t>(std::min(left, limit));
  return std::vector<SymbolRow>(std::make_move_iterator(first), std::make_move_iterator(last));
}

std::string escape_like_pattern(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 4);
  for (char c : text) {
    // A single pass, so an added backslash is never escaped again: a_b becomes a\_b.
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

std::vector<std::string> split_name_words(std::string_view text) {
  std::vector<std::string> words;
  std::string current;
  char32_t prev = 0;
  bool have_prev = false;  // previous character belongs to the current run
  std::size_t i = 0;
  auto alnum = [](char32_t c) { return uni::is_alphabetic(c) || uni::is_numeric(c); };
  while (i < text.size()) {
    char32_t c = uni::next_code_point(text, i);
    if (!alnum(c)) {
      if (!current.empty()) words.push_back(std::move(current));
      // A moved-from string has no specified content, so it is emptied before reuse.
      current.clear();
      have_prev = false;
      continue;
    }
    if (uni::is_uppercase(c) && !current.empty() && have_prev) {
      bool split = uni::is_lowercase(prev) || uni::is_numeric(prev);
      if (!split && uni::is_uppercase(prev)) {
        // An upper-case letter that starts a lower-case run ends an acronym.
        std::size_t peek = i;
        // Reads through the copy `peek`, leaving `i` in place. In XMLHttp the H follows L and
        // precedes t, so it splits; M precedes L and does not.
        if (peek < text.size()) split = uni::is_lowercase(uni::next_code_point(text, peek));
      }
      if (split) {
        words.push_back(std::move(current));
        current.clear();
      }
    }
    uni::append_lowercase(current, c);
    // Keeps the original case, which `current` has already lost.
    prev = c;
    have_prev = true;
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

}  // namespace vossik::daemon
