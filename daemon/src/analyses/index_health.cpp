#include "analyses/index_health_internal.hpp"

#include <algorithm>

#include "analyses/gap_reasons_internal.hpp"
#include "analyses/resolution_gaps_internal.hpp"
#include "queries/sql_internal.hpp"

namespace vossik::daemon {

using indexer::db::Connection;

namespace {

Result<std::vector<FileResolution>> read_rows(sql::Stmt& st) {
  std::vector<FileResolution> out;
  for (;;) {
    VOSSIK_TRY_ASSIGN(bool row, st.step());
    if (!row) return out;
    VOSSIK_TRY_ASSIGN(std::string path, st.text(0));
    std::int64_t c[4] = {0, 0, 0, 0};
    for (int k = 0; k < 4; ++k) {
      if (st.column_class(k + 1) == sql::ColumnClass::Null) continue;
      VOSSIK_TRY_ASSIGN(c[k], st.i64(k + 1));
    }
    out.push_back(file_resolution(std::move(path), c[0], c[1], c[2], c[3]));
  }
}

}  // namespace

FileResolution file_resolution(std::string path, std::int64_t refs, std::int64_t resolved, std::int64_t no_candidate,
                               std::int64_t qualified) {
  auto u = [](std::int64_t v) { return v < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(v); };
  auto minus = [](std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; };
  FileResolution r;
  r.path = std::move(path);
  r.refs = u(refs);
  r.resolved = u(resolved);
  r.no_candidate = u(no_candidate);
  r.internal_missed = minus(minus(r.refs, r.resolved), r.no_candidate);
  r.unresolved_qualified = std::min(r.internal_missed, u(qualified));
  r.unresolved_bare = r.internal_missed - r.unresolved_qualified;
  return r;
}

Result<std::vector<FileResolution>> index_health_full_scan(Connection& conn, const GenerationScope& scope,
                                                           std::uint64_t limit) {
  const std::string reason(kGapReasonCase);
  VOSSIK_TRY_ASSIGN(
      sql::Stmt st,
      sql::Stmt::prepare(conn, candidate_pool_cte(scope) +
                                   " SELECT f.path, COUNT(*) AS refs, COALESCE(SUM(r.target_id IS NOT NULL), 0) AS "
                                   "resolved, COALESCE(SUM(r.target_id IS NULL AND (" +
                                   reason +
                                   ") = 'no_candidate'), 0) AS external, COALESCE(SUM(r.target_id IS NULL AND (" +
                                   reason +
                                   ") = 'unresolved_qualified'), 0) AS qualified FROM refs r JOIN files f ON f.id = "
                                   "r.file_id LEFT JOIN p ON p.name = r.name AND p.lang = r.lang WHERE r.kind NOT IN "
                                   "('binding','import') AND r.reclassified = 0 " +
                                   active_generation_clause(scope, "r.generation_id") +
                                   " GROUP BY f.path ORDER BY refs DESC, f.path LIMIT " + limit_text(limit)));
  return read_rows(st);
}

Result<std::vector<FileResolution>> compute_index_health(Connection& conn, std::uint64_t limit) {
  GenerationScope scope = read_generation_scope(conn);
  const std::string rollup_filter =
      scope.scoped && scope.active ? " WHERE generation_id = " + std::to_string(*scope.active) : "";
  const std::string counted = " r.kind NOT IN ('binding','import') AND r.reclassified = 0 " +
                              active_generation_clause(scope, "r.generation_id");
  // The top files' unresolved references are grouped by everything their
  // reason reads before the candidate pool is joined, and the pool holds
  // only the names of those whose reason reads it (a qualified reference
  // with its qualifier, or a method call with a receiver, has its reason
  // without it): the whole pool of a large index costs more than the
  // references of fifty files, and the names left out cut the pool's part
  // by 10 to 20 % on the 35,000-file corpus.
  const std::string text =
      "WITH top AS (SELECT fr.file_id AS file_id, f.path AS path FROM file_refs_rollup fr JOIN files f ON f.id = "
      "fr.file_id" +
      rollup_filter + " GROUP BY fr.file_id, f.path HAVING SUM(fr.refs) > 0 ORDER BY SUM(fr.refs) DESC, f.path LIMIT " +
      limit_text(limit) +
      "), u AS (SELECT r.file_id AS file_id, r.name AS name, r.lang AS lang, r.kind AS kind, r.qualified AS qualified, "
      "MIN(r.qualifier) AS qualifier, COUNT(*) AS c FROM refs r INDEXED BY idx_refs_file WHERE r.file_id IN (SELECT "
      "file_id FROM top) AND r.target_id IS NULL AND" +
      counted +
      " GROUP BY r.file_id, r.name, r.lang, r.kind, r.qualified, r.qualifier IS NOT NULL), " +
      candidate_pool_ctes(scope,
                          "SELECT name FROM u WHERE NOT (qualified = 1 AND qualifier IS NOT NULL) AND NOT (kind = "
                          "'method_call' AND qualifier IS NOT NULL)") +
      ", m AS (SELECT r.file_id AS file_id, COUNT(*) AS refs, SUM(r.target_id IS NOT NULL) AS resolved FROM refs r "
      "INDEXED BY idx_refs_file WHERE r.file_id IN (SELECT file_id FROM top) AND" +
      counted +
      " GROUP BY r.file_id), gaps AS (SELECT file_id, SUM(CASE WHEN reason = 'no_candidate' THEN c ELSE 0 END) AS "
      "no_candidate, SUM(CASE WHEN reason = 'unresolved_qualified' THEN c ELSE 0 END) AS qualified FROM (SELECT "
      "r.file_id AS file_id, r.c AS c, " +
      std::string(kGapReasonCase) +
      " AS reason FROM u r LEFT JOIN p ON p.name = r.name AND p.lang = r.lang) GROUP BY file_id) SELECT top.path, "
      "m.refs, m.resolved, COALESCE(gaps.no_candidate, 0), COALESCE(gaps.qualified, 0) FROM top JOIN m ON m.file_id "
      "= top.file_id LEFT JOIN gaps ON gaps.file_id = top.file_id ORDER BY m.refs DESC, top.path";
  // Any failure of the fast path (no rollup table, no index) falls back to
  // the full scan, which answers the same fields.
  auto fast = sql::Stmt::prepare(conn, text);
  if (fast.ok() && fast->parameter_count() == 0) {
    auto rows = read_rows(*fast);
    if (rows.ok()) return rows;
  }
  return index_health_full_scan(conn, scope, limit);
}

Result<std::vector<FileResolution>> index_health_of_snapshot(Connection& conn, IndexHealthCache& cache,
                                                             std::uint64_t limit) {
  return cache.get(snapshot_key(conn, limit), [&] { return compute_index_health(conn, limit); });
}

}  // namespace vossik::daemon
