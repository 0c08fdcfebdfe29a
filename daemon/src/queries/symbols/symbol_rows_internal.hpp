// What the symbol queries share: the sixteen-column symbol selection and its
// mapping to `SymbolRow`, row collection, paging, the LIKE escaping and the
// name-word splitter.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "vossik/daemon/records/symbol_records.hpp"
#include "queries/sql/sql_internal.hpp"

namespace vossik::daemon {

// The symbol columns, selected from "symbols s JOIN files f ... LEFT JOIN symbols p".
inline constexpr std::string_view kSymbolColumns =
    "s.id, s.name, s.kind, s.lang, f.path, s.start_line, s.start_col, s.end_line, s.end_col, s.signature, s.doc, "
    "s.parent_id, p.name AS container, s.qualified_name, s.visibility, s.ref_count";

// The current row of a statement over `kSymbolColumns` (columns 0 to 15).
Result<SymbolRow> symbol_row_from_sql(const sql::Stmt& row);
// Steps the statement to its end; the first error drops the rows.
Result<std::vector<SymbolRow>> collect_symbol_rows(sql::Stmt& statement);
// Skips `offset` rows and keeps at most `limit` of the rest.
std::vector<SymbolRow> page_symbol_rows(std::vector<SymbolRow> rows, std::uint64_t offset, std::uint64_t limit);

// "\" -> "\\", then "%" -> "\%", then "_" -> "\_", for LIKE ... ESCAPE '\'.
std::string escape_like_pattern(std::string_view text);

// The lower-cased words of a name: alphanumeric runs, split at camel-case
// transitions (getUserName: get, user, name; XMLHttpRequest: xml, http,
// request; parse2Body: parse2, body).
std::vector<std::string> split_name_words(std::string_view text);

// A 64-bit count bound with the same bits: 2^63 and above read as negative,
// which SQLite's LIMIT takes as no limit and OFFSET as 0.
inline std::int64_t count_bits(std::uint64_t count) { return static_cast<std::int64_t>(count); }

// An offset as bound: 2^63 and above lie beyond any population, but with
// their bits they would read as negative, which SQLite's OFFSET takes as 0
// and so answers the first page. They bind as the largest offset instead,
// which gives the empty page.
inline std::int64_t offset_bits(std::uint64_t offset) {
  constexpr auto kLargest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(offset > kLargest ? kLargest : offset);
}

}  // namespace vossik::daemon
