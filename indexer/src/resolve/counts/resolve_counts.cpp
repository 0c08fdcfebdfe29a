#include "vossik/indexer/resolve/resolve.hpp"

namespace vossik::indexer::pipeline {

std::string_view resolve_scope_debug_name(ResolveScope scope) {
  switch (scope) {
    case ResolveScope::Skipped: return "Skipped";
    case ResolveScope::Scoped: return "Scoped";
    case ResolveScope::Full: return "Full";
  }
  return "Skipped";
}

// The rollup's doors count every reference row as it is inserted, deleted,
// bound, forgotten or moved to another bucket (a cold run's writer counts
// its rows in itself, a pass's held doors add their tallies before it
// commits), so its sums are the table's counts in every committed state.
// Counted over the 6.8 M rows of the mixed corpus they cost each pass 43 ms;
// summed over its 100 buckets, well under one.
db::IndexResult<RefTotals> count_refs(db::Connection& conn) {
  RefTotals totals;
  VOSSIK_TRY(conn.for_each_row("SELECT COALESCE(SUM(refs), 0), COALESCE(SUM(resolved), 0) FROM refs_rollup",
                               [&](const db::Statement& row) {
                                 totals.refs = row.column_int64(0);
                                 totals.resolved = row.column_int64(1);
                               }));
  return totals;
}

}  // namespace vossik::indexer::pipeline
