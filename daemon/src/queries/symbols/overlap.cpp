// `symbols_overlapping`: the symbols of one file whose spans overlap any of
// the given line ranges (a diff's hunks), each with its direct callers, and
// the file's state as the index holds it.
#include <algorithm>
#include <unordered_set>

#include "queries/references/name_fallback_internal.hpp"
#include "queries/snapshot/generation_scope_internal.hpp"
#include "queries/sql/sql_internal.hpp"
#include "queries/symbols/overlap_internal.hpp"
#include "queries/symbols/symbol_rows_internal.hpp"
#include "queries/text/text_rules_internal.hpp"
#include "vossik/core/unicode_text.hpp"
#include "vossik/platform/utf8.hpp"

namespace vossik::daemon {

namespace {

// Sorted distinct diagnostic codes, or none when any contribution recorded
// none ("?"), since the set is then not fully known.
std::optional<std::vector<std::string>> diagnostics_of(const std::string& text) {
  // "b a b" becomes {a, b}, and "a ?" becomes none. A text without pieces gives an empty list,
  // which says the set is known and empty.
  std::vector<std::string> pieces = split_white_space(text);
  for (const auto& p : pieces) {
    if (p == "?") return std::nullopt;
  }
  std::sort(pieces.begin(), pieces.end());
  // `unique` removes only neighbouring repeats, so the sort must come first.
  pieces.erase(std::unique(pieces.begin(), pieces.end()), pieces.end());
  return pieces;
}

// The rows of several statements as one would give them: in the order of
// their start, each symbol once (one that overlaps ranges of two statements
// came from both).
void merge_statement_rows(std::vector<SymbolRow>& rows, std::vector<std::uint64_t>& callers) {
  // Places are sorted instead of rows, so that `rows` and `callers`, which are paired by index,
  // can be rebuilt in the same order.
  std::vector<std::size_t> order(rows.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const SymbolRow &x = rows[a], &y = rows[b];
    if (x.start_line != y.start_line) return x.start_line < y.start_line;
    if (x.start_col != y.start_col) return x.start_col < y.start_col;
    // The id breaks ties, so equal starts have one fixed order whichever statement gave the row.
    return x.id < y.id;
  });
  std::vector<SymbolRow> merged_rows;
  std::vector<std::uint64_t> merged_callers;
  std::unordered_set<std::int64_t> seen;
  for (std::size_t i : order) {
    // Rows without an id cannot be recognised as repeats and are all kept.
    if (rows[i].id && !seen.insert(*rows[i].id).second) continue;
    merged_rows.push_back(std::move(rows[i]));
    merged_callers.push_back(callers[i]);
  }
  rows = std::move(merged_rows);
  callers = std::move(merged_callers);
}

bool has_call_channel(std::string_view kind) {
  for (auto k : use_reference_kinds(kind)) {
    if (k == "call" || k == "method_call") return true;
  }
  return false;
}

}  // namespace

// Gathers the file's state first, then its symbols. A path the index does not hold returns with
// `file_found` unset by this function, and an empty `ranges` returns the file's state without
// symbols.
Result<FileOverlap> query_symbols_overlapping(indexer::db::Connection& conn, const std::string& path,
                                              const std::vector<LineRange>& ranges) {
  GenerationScope scope = read_generation_scope(conn);
  FileOverlap out;
  VOSSIK_TRY_ASSIGN(sql::Stmt file, sql::Stmt::prepare(conn, "SELECT mtime_ns, kind, hash, parse_error FROM files WHERE path = ?1"));
  VOSSIK_TRY(file.bind_values(path));
  VOSSIK_TRY_ASSIGN(bool found, file.step());
  if (!found) return out;
  std::optional<FactsState> facts;
  // A null parse error means the facts were accepted and a text one carries the reason they were
  // refused; a value of another class leaves `facts` unset.
  switch (file.column_class(3)) {
    case sql::ColumnClass::Null: facts = FactsAccepted{}; break;
    case sql::ColumnClass::Text: facts = FactsRefused{platform::lossy_utf8(file.raw_text(3))}; break;
    default: break;
  }
  VOSSIK_TRY_ASSIGN(out.mtime_ns, file.i64(0));
  VOSSIK_TRY_ASSIGN(std::string kind, file.text(1));
  VOSSIK_TRY_ASSIGN(sql::Blob hash, file.blob(2));
  out.file_found = true;
  out.is_code = kind == "code";
  out.content_hash = std::move(hash);
  out.facts = std::move(facts);

  if (scope.active) {
    // Both flags start false and stay so unless the whole row below can be read; a failure in this
    // lookup does not fail the call.
    FileClaim claim{scope.active, false, false};
    // One row answers three questions: an active contribution, one in flight, and the joined
    // diagnostics of the active ones. COALESCE is needed because group_concat skips nulls, which
    // would hide a contribution that recorded nothing; as "?" it makes the whole set unknown.
    auto claimed = sql::Stmt::prepare(
        conn,
        "SELECT EXISTS (SELECT 1 FROM file_contributions fc JOIN files f ON f.id = fc.file_id JOIN plugin_generations g "
        "ON g.id = fc.generation_id AND g.state = 'active' WHERE f.path = ?1), EXISTS (SELECT 1 FROM file_contributions "
        "fc JOIN files f ON f.id = fc.file_id JOIN plugin_generations g ON g.id = fc.generation_id WHERE f.path = ?1 AND "
        "g." + in_flight_state_predicate() +
            "), (SELECT group_concat(COALESCE(fc.diagnostics, '?'), ' ') FROM file_contributions fc INDEXED BY "
            "sqlite_autoindex_file_contributions_1 JOIN files f ON f.id = fc.file_id JOIN plugin_generations g ON g.id = "
            "fc.generation_id AND g.state = 'active' WHERE f.path = ?1)");
    bool read = false;
    if (claimed.ok() && claimed->bind_values(path).ok()) {
      auto row = claimed->step();
      if (row.ok() && *row) {
        auto active = claimed->boolean(0);
        auto pending = claimed->boolean(1);
        auto diagnostics = claimed->opt_text(2);
        if (active.ok() && pending.ok() && diagnostics.ok()) {
          read = true;
          claim.claimed_by_active = *active;
          claim.claimed_by_pending = *pending;
          // group_concat over no rows is null, and then the diagnostics keep their initial value.
          if (*diagnostics) out.extraction_diagnostics = diagnostics_of(**diagnostics);
        }
      }
    }
    // A failed lookup must not pass for a known set of diagnostics.
    if (!read) out.extraction_diagnostics.reset();
    out.claim = claim;
  }

  if (ranges.empty()) return out;
  std::vector<SymbolRow> rows;
  std::vector<std::uint64_t> callers;
  // Ranges are taken in batches, which bounds the terms and parameters of one statement; the last
  // batch may be shorter.
  for (std::size_t first = 0; first < ranges.size(); first += kRangesPerStatement) {
    const std::size_t count = std::min(kRangesPerStatement, ranges.size() - first);
    std::string terms;
    std::vector<sql::Value> values{path};
    for (std::size_t i = 0; i < count; ++i) {
      const LineRange& range = ranges[first + i];
      // The path holds ?1, so range 0 uses ?2 and ?3, range 1 uses ?4 and ?5.
      const std::string a = std::to_string(2 * i + 2), b = std::to_string(2 * i + 3);
      terms += (i ? " OR " : "") + std::string("((s.start_line <= ?") + a + " OR ABS(s.attr_start_line) <= ?" + a +
               ") AND s.end_line >= ?" + b + ")";
      // The end is bound before the start to match the marks above; swapped, only symbols that
      // span the whole range would be found.
      values.emplace_back(static_cast<std::int64_t>(range.end));
      values.emplace_back(static_cast<std::int64_t>(range.start));
    }
    // Callers are counted in a subquery, so a symbol without calls still appears, with 0, and one
    // with many calls is not repeated.
    VOSSIK_TRY_ASSIGN(
        sql::Stmt st,
        sql::Stmt::prepare(conn, "SELECT " + std::string(kSymbolColumns) +
                                     ", (SELECT COUNT(*) FROM refs r WHERE r.target_id = s.id AND r.kind IN ('call', "
                                     "'method_call') " +
                                     active_generation_clause(scope, "r.generation_id") +
                                     ") AS direct_callers FROM symbols s JOIN files f ON s.file_id = f.id LEFT JOIN "
                                     "symbols p ON s.parent_id = p.id AND " +
                                     active_generation_predicate(scope, "p.generation_id") + " WHERE f.path = ?1 AND (" +
                                     terms + ") " + active_generation_clause(scope, "s.generation_id") +
                                     " ORDER BY s.start_line, s.start_col"));
    VOSSIK_TRY(st.bind(values));
    for (;;) {
      VOSSIK_TRY_ASSIGN(bool more, st.step());
      if (!more) break;
      VOSSIK_TRY_ASSIGN(SymbolRow row, symbol_row_from_sql(st));
      // The caller count follows the symbol columns, so this index has to change with the number
      // of columns in `kSymbolColumns`.
      VOSSIK_TRY_ASSIGN(std::int64_t n, st.i64(16));
      rows.push_back(std::move(row));
      callers.push_back(static_cast<std::uint64_t>(n));
    }
  }
  // A single statement already returns its rows in order and each symbol once, even where several
  // of its ranges touch it.
  if (ranges.size() > kRangesPerStatement) merge_statement_rows(rows, callers);
  // Must come before the loop, which moves the rows out and reads `name_fallback_unmeasured` from
  // them.
  fill_name_fallback_counts(conn, scope, rows);
  for (std::size_t k = 0; k < rows.size(); ++k) {
    OverlapSymbol symbol{std::move(rows[k]), callers[k], std::nullopt};
    // Reads the moved-to symbol, as `rows[k]` has been emptied. For a kind that calls never refer
    // to, a count of 0 would look like a measured absence of callers, so the reason is given
    // beside it.
    if (!has_call_channel(symbol.symbol.kind)) {
      symbol.direct_callers_unmeasured = "no_call_reference_channel";
    } else if (symbol.symbol.name_fallback_unmeasured == "uses_may_be_generated") {
      symbol.direct_callers_unmeasured = "uses_may_be_generated";
    }
    out.symbols.push_back(std::move(symbol));
  }
  return out;
}

}  // namespace vossik::daemon
