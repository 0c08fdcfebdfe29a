/*
 * Answers the resolver's small database questions with one SQL statement each and turns an
 * unexpected parameter, row or column type into an IndexError instead of a wrong number. Strict
 * counts and flags go through the query templates of the internal header, which end in
 * `strict_int64_column`; updates go through `execute_single` or, split by reference id,
 * `execute_over_ref_ranges`. Errors pass up through the VOSSIK_TRY macros, so a function stops at
 * its first failure.
 */
#include <sqlite3.h>

#include "db/schema_helpers_internal.hpp"
#include "resolve/pass/queries_internal.hpp"
#include "vossik/indexer/resolve/resolve.hpp"

namespace vossik::indexer::resolve {

// SQLite converts on read: a text or null column fetched as an integer comes back as some number,
// often 0. Testing the stored type first keeps such a value from passing as a count.
db::IndexResult<std::int64_t> strict_int64_column(const db::Statement& st, int col) {
  const int type = sqlite3_column_type(st.raw(), col);
  if (type != SQLITE_INTEGER) {
    return db::IndexError::refusal("invalid column type at index " + std::to_string(col) +
                                   ": expected an integer, found " +
                                   (type == SQLITE_NULL    ? "null"
                                    : type == SQLITE_FLOAT ? "real"
                                    : type == SQLITE_TEXT  ? "text"
                                                           : "blob"));
  }
  return st.column_int64(col);
}

db::IndexResult<std::uint64_t> execute_single(db::Connection& conn, std::string_view sql) {
  VOSSIK_TRY_ASSIGN(db::Statement st, conn.prepare(sql));
  // An unbound parameter reads as NULL in SQLite, and an `=` test against it matches nothing, so a
  // leftover parameter would look like an update that changed 0 rows.
  if (st.parameter_count() != 0) {
    return db::IndexError::refusal("invalid parameter count: the statement takes " +
                                   std::to_string(st.parameter_count()) + ", 0 given");
  }
  VOSSIK_TRY_ASSIGN(bool row, st.step());
  if (row) return db::IndexError::refusal("execute returned results: the statement yields rows");
  return static_cast<std::uint64_t>(conn.changes());
}

// `sql` must leave `refs` unaliased and put a top-level OR in parentheses: AND binds tighter, so a
// bare OR would let rows past the range test in each run. A failure in a later range leaves the
// earlier ranges changed; undoing them is up to the caller's transaction.
db::IndexResult<std::uint64_t> execute_over_ref_ranges(db::Connection& conn, std::string_view sql) {
  // About 20 MB of reference pages per range.
  constexpr std::int64_t kRange = std::int64_t{1} << 18;
  std::int64_t first = 0, last = -1;
  VOSSIK_TRY(conn.for_each_row("SELECT (SELECT MIN(id) FROM refs), (SELECT MAX(id) FROM refs)", [&](const db::Statement& row) {
    // MIN over an empty table is NULL; `last` then stays -1, below `first`, and the function
    // returns 0.
    if (row.is_null(0)) return;
    first = row.column_int64(0);
    last = row.column_int64(1);
  }));
  std::uint64_t changed = 0;
  if (last < first) return changed;
  VOSSIK_TRY_ASSIGN(db::Statement st, conn.prepare(std::string(sql) + " AND refs.id >= ?1 AND refs.id < ?2"));
  // The upper bound is exclusive, so the ranges meet without overlap: ids 5 to 300000 run as [5,
  // 262149) and [262149, 524293).
  for (std::int64_t from = first; from <= last; from += kRange) {
    st.reset();
    VOSSIK_TRY(st.bind_all(from, from + kRange));
    VOSSIK_TRY_ASSIGN(bool row, st.step());
    if (row) return db::IndexError::refusal("execute returned results: the statement yields rows");
    changed += static_cast<std::uint64_t>(conn.changes());
  }
  return changed;
}

db::IndexResult<bool> exists_path_evidence_hit(db::Connection& conn) {
  return query_strict_flag(conn,
                           "SELECT EXISTS(SELECT 1 FROM stale_path_evidence e JOIN refs r\n"
                           "  ON r.qualified = 1 AND r.qualifier IS NOT NULL AND instr(r.qualifier, e.key) > 0)");
}

db::IndexResult<std::int64_t> count_import_key_rel(db::Connection& conn) {
  return query_strict_int64(conn, "SELECT COUNT(*) FROM temp.import_key_rel");
}

db::IndexResult<std::int64_t> count_file_keys(db::Connection& conn) {
  return query_strict_int64(conn, "SELECT COUNT(*) FROM temp.file_keys");
}

db::IndexResult<bool> exists_value_head_refs(db::Connection& conn) {
  return query_strict_flag(conn, "SELECT EXISTS(SELECT 1 FROM temp.value_head_refs)");
}

db::IndexResult<bool> exists_undecided_ambiguous_group(db::Connection& conn) {
  static const std::string sql = "SELECT EXISTS(SELECT 1 FROM temp.resolve_stats st\n"
                                 " WHERE st.candidate_n > 1 AND st.qualified = 0\n"
                                 "   AND " + std::string(kStatsGroupUndecided) + ")";
  return query_strict_flag(conn, sql);
}

db::IndexResult<bool> exists_shadow_refused(db::Connection& conn) {
  return query_strict_flag(conn, "SELECT EXISTS(SELECT 1 FROM temp.shadow_refused)");
}

db::IndexResult<bool> exists_fixture_bind(db::Connection& conn) {
  return query_strict_flag(conn, "SELECT EXISTS(SELECT 1 FROM temp.fixture_bind)");
}

db::IndexResult<bool> exists_own_import_refused(db::Connection& conn) {
  return query_strict_flag(conn, "SELECT EXISTS(SELECT 1 FROM temp.own_import_refused)");
}

// The three tables have to exist: a missing one fails in the prepare and is not counted as 0.
db::IndexResult<PendingWork> count_pending_resolve_work(db::Connection& conn) {
  PendingWork w;
  VOSSIK_TRY_ASSIGN(std::int64_t n, query_strict_int64(conn, "SELECT COUNT(*) FROM stale_outline_names"));
  VOSSIK_TRY_ASSIGN(std::int64_t s, query_strict_int64(conn, "SELECT COUNT(*) FROM resolve_scope_files"));
  VOSSIK_TRY_ASSIGN(std::int64_t p, query_strict_int64(conn, "SELECT COUNT(*) FROM stale_path_evidence"));
  w.outline_names = static_cast<std::uint64_t>(n);
  w.scope_files = static_cast<std::uint64_t>(s);
  w.path_keys = static_cast<std::uint64_t>(p);
  return w;
}

db::IndexResult<bool> plugin_components_present(db::Connection& conn) {
  VOSSIK_TRY_ASSIGN(const bool components, db::table_exists(conn, "extraction_components"));
  if (!components) return false;
  VOSSIK_TRY_ASSIGN(const bool packages, db::table_exists(conn, "plugin_packages"));
  // Without the package table nothing shows that the components are built in, so the answer is the
  // cautious one.
  if (!packages) return true;
  return conn.exists(
      "SELECT 1 FROM extraction_components ec JOIN plugin_packages p ON p.id = ec.package_id\n"
      " WHERE p.package_key NOT IN ('builtin', 'unclassified')");
}

}  // namespace vossik::indexer::resolve
