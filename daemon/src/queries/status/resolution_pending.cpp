#include "queries/status/resolution_pending_internal.hpp"

#include "queries/sql/sql_internal.hpp"

namespace vossik::daemon {

namespace {

// Counts stop at this many rows: a first index waits on every file and name
// (tens of thousands on the mixed corpus), and the count only says "many".
constexpr std::int64_t kCountedAtMost = 100000;

}  // namespace

Result<std::optional<ResolutionPending>> read_resolution_pending(indexer::db::Connection& conn) {
  // An empty table costs a page read, so an index with nothing waiting
  // (nearly every read) pays three of them.
  auto counts = sql::query_row(
      conn,
      "SELECT (SELECT COUNT(*) FROM (SELECT 1 FROM resolve_scope_files LIMIT ?1)),\n"
      "       (SELECT COUNT(*) FROM (SELECT 1 FROM stale_outline_names LIMIT ?1)),\n"
      "       (SELECT COUNT(*) FROM (SELECT 1 FROM stale_path_evidence LIMIT ?1))",
      std::vector<sql::Value>{kCountedAtMost}, [](const sql::Stmt& st) -> Result<ResolutionPending> {
        ResolutionPending p;
        VOSSIK_TRY_ASSIGN(p.files_waiting, st.u64(0));
        VOSSIK_TRY_ASSIGN(p.names_waiting, st.u64(1));
        VOSSIK_TRY_ASSIGN(p.paths_waiting, st.u64(2));
        return p;
      });
  if (!counts.ok()) {
    VOSSIK_TRY_ASSIGN(const std::int64_t tables,
                      sql::query_row(conn, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'resolve_scope_files'", {},
                                     [](const sql::Stmt& st) { return st.i64(0); }));
    if (tables == 0) return std::optional<ResolutionPending>();
    return std::move(counts).error();
  }
  ResolutionPending p = std::move(counts).value();
  if (p.files_waiting == 0 && p.names_waiting == 0 && p.paths_waiting == 0) return std::optional<ResolutionPending>();
  if (p.files_waiting > 0) {
    // The waiting files first (CROSS JOIN keeps that order), then sorted:
    // left to choose, SQLite walked every file in path order to skip the
    // sort, 35,000 rows for each reference page while saves came (a quarter
    // of the daemon's call time for 64 clients on the mixed corpus).
    VOSSIK_TRY_ASSIGN(sql::Stmt st, sql::prepare_bound(conn,
                                                       "SELECT f.path FROM resolve_scope_files s CROSS JOIN files f ON f.id = s.file_id\n"
                                                       " ORDER BY f.path LIMIT ?1",
                                                       std::vector<sql::Value>{static_cast<std::int64_t>(kMaxWaitingFiles + 1)}));
    VOSSIK_TRY(sql::each_row(st, [&](const sql::Stmt& row) -> Status {
      if (p.files.size() == kMaxWaitingFiles) {
        p.files_truncated = true;
        return {};
      }
      VOSSIK_TRY_ASSIGN(std::string path, row.text(0));
      p.files.push_back(std::move(path));
      return {};
    }));
  }
  return std::optional<ResolutionPending>(std::move(p));
}

}  // namespace vossik::daemon
