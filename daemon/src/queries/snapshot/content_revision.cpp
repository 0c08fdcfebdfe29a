/*
 * Takes the revision the open read transaction already keeps and queries the singleton row only
 * when there is none.
 */
#include "queries/snapshot/content_revision_internal.hpp"

#include "queries/pool/read_transaction_internal.hpp"
#include "queries/sql/sql_internal.hpp"

namespace vossik::daemon {

std::optional<ContentRevision> load_content_revision(indexer::db::Connection& conn) {
  if (auto kept = transaction_revision(conn)) return kept;
  auto st = sql::Stmt::prepare(
      conn, "SELECT incarnation, commit_nonce, revision FROM index_content_revision WHERE singleton=1");
  if (!st.ok()) return std::nullopt;
  auto row = st->step();
  if (!row.ok() || !*row) return std::nullopt;
  auto incarnation = st->text(0);
  auto nonce = st->text(1);
  auto revision = st->i64(2);
  // A single unreadable column drops the whole identity, because a revision is compared by all
  // three parts together.
  if (!incarnation.ok() || !nonce.ok() || !revision.ok()) return std::nullopt;
  return ContentRevision{*incarnation, *nonce, *revision};
}

}  // namespace vossik::daemon
