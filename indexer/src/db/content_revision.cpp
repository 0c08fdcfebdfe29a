/*
 * Moves the index to a new content state and records how it relates to the old one. Each bump
 * rewrites the single revision row, and reading that row on both sides of the update gives the
 * pair of states to link. The pair goes to the unresolved-name journal if open, and its nonces to
 * the outline note.
 */
#include "db/content_revision_internal.hpp"

#include "db/schema_helpers_internal.hpp"
#include "db/unresolved_names_internal.hpp"
#include "vossik/indexer/db/unchanged_outlines.hpp"

namespace vossik::indexer::db {

IndexStatus bump_content_revision(Connection& conn) {
  VOSSIK_TRY_ASSIGN(bool present, table_exists(conn, "index_content_revision"));
  if (!present) return {};
  const bool journal = unresolved_name_journal_open(conn);
  std::optional<ContentRevision> before;
  if (journal) {
    // Must precede the UPDATE, which overwrites the nonce naming the old state.
    VOSSIK_TRY_ASSIGN(before, read_content_revision(conn));
  }
  VOSSIK_TRY(conn.execute(
      "UPDATE index_content_revision SET revision = revision + 1, "
      "commit_nonce = lower(hex(randomblob(16))) WHERE singleton = 1"));
  if (!journal) return {};
  VOSSIK_TRY_ASSIGN(std::optional<ContentRevision> after, read_content_revision(conn));
  return link_unresolved_names(conn, before, after);
}

IndexStatus bump_content_revision_outline_kept(Connection& conn) {
  VOSSIK_TRY_ASSIGN(std::optional<ContentRevision> before, read_content_revision(conn));
  VOSSIK_TRY(bump_content_revision(conn));
  // The bump has already succeeded here; without an earlier row there is just no old nonce to link
  // from.
  if (!before) return {};
  VOSSIK_TRY_ASSIGN(std::optional<ContentRevision> after, read_content_revision(conn));
  // Nonces are paired only within one incarnation, so a missing or replaced row notes nothing.
  if (after && after->incarnation == before->incarnation)
    note_outline_kept(before->incarnation, before->commit_nonce, after->commit_nonce);
  return {};
}

IndexResult<std::optional<ContentRevision>> read_content_revision(Connection& conn) {
  VOSSIK_TRY_ASSIGN(bool present, table_exists(conn, "index_content_revision"));
  if (!present) return std::optional<ContentRevision>();
  VOSSIK_TRY_ASSIGN(Statement st, conn.prepare("SELECT incarnation, commit_nonce, revision "
                                               "FROM index_content_revision WHERE singleton = 1"));
  VOSSIK_TRY_ASSIGN(bool row, st.step());
  if (!row) return std::optional<ContentRevision>();
  return std::optional<ContentRevision>(
      ContentRevision{st.column_text(0), st.column_text(1), st.column_int64(2)});
}

}  // namespace vossik::indexer::db
