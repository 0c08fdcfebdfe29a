// The resolver's entry points as the pipeline reaches them before the
// resolver itself is built: a pass decides nothing and leaves every pending
// work list in place, so the first real pass finds all of it. The resolver
// replaces this file.
#include <sqlite3.h>

#include "db/content_revision_internal.hpp"
#include "vossik/indexer/resolve/resolve.hpp"

namespace vossik::indexer::pipeline {

namespace {

db::IndexResult<bool> work_pending(db::Connection& conn) {
  VOSSIK_TRY_ASSIGN(std::int64_t any,
                    conn.query_int64("SELECT EXISTS(SELECT 1 FROM resolve_scope_files) OR "
                                     "EXISTS(SELECT 1 FROM stale_outline_names) OR "
                                     "EXISTS(SELECT 1 FROM stale_path_evidence)"));
  return any != 0;
}

}  // namespace

db::IndexResult<ResolveOutcome> run_resolve(db::Connection& conn, ResolveControl& control) {
  VOSSIK_TRY_ASSIGN(db::Transaction tx, db::Transaction::begin(conn, true));
  VOSSIK_TRY_ASSIGN(bool pending, work_pending(conn));
  ResolveOutcome out;
  if (!pending) {
    VOSSIK_TRY(tx.commit());
    return out;
  }
  control.begin_resolve_pass("scoped");
  if (control.stop_requested()) {
    control.finish_resolve_pass("cancelled");
    return db::IndexError::sqlite(SQLITE_INTERRUPT, "interrupted");
  }
  auto st = tx.commit();
  control.finish_resolve_pass(st.ok() ? "committed" : "failed");
  VOSSIK_TRY(std::move(st));
  out.scope = ResolveScope::Scoped;
  return out;
}

db::IndexResult<ResetResolveOutcome> reset_and_resolve_all(db::Connection& conn, ResolveControl& control) {
  (void)control;
  VOSSIK_TRY_ASSIGN(db::Transaction tx, db::Transaction::begin(conn, true));
  VOSSIK_TRY_ASSIGN(std::int64_t forgotten,
                    conn.execute("UPDATE refs SET target_id = NULL WHERE target_id IS NOT NULL"));
  VOSSIK_TRY(db::bump_content_revision(conn));
  VOSSIK_TRY(tx.commit());
  ResetResolveOutcome out;
  out.forgotten = static_cast<std::uint64_t>(forgotten);
  return out;
}

}  // namespace vossik::indexer::pipeline
