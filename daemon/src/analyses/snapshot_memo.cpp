/*
 * Builds snapshot keys from the content revision and generation scope, and compares two of them
 * for outlines; the key comparison adds scope and argument to the revision comparison.
 */
#include "analyses/snapshot_memo_internal.hpp"

#include "vossik/indexer/db/outline_kept.hpp"

namespace vossik::daemon {

std::optional<SnapshotKey> snapshot_key(indexer::db::Connection& conn, std::uint64_t argument) {
  return snapshot_key(conn, read_generation_scope(conn), argument);
}

std::optional<SnapshotKey> snapshot_key(indexer::db::Connection& conn, const GenerationScope& scope,
                                        std::uint64_t argument) {
  std::optional<ContentRevision> revision = load_content_revision(conn);
  if (!revision) return std::nullopt;
  return SnapshotKey{std::move(*revision), scope.active, scope.scoped, argument};
}

bool outline_holds(const ContentRevision& kept, const ContentRevision& now) {
  if (kept == now) return true;
  // Equal revision numbers with any other difference fail here, since the number must strictly
  // grow within one incarnation before the nonces are consulted.
  return kept.incarnation == now.incarnation && kept.revision < now.revision &&
         indexer::db::outline_kept_between(now.incarnation, kept.commit_nonce, now.commit_nonce);
}

bool outline_holds(const SnapshotKey& kept, const SnapshotKey& now) {
  return kept.active == now.active && kept.scoped == now.scoped && kept.argument == now.argument &&
         outline_holds(kept.revision, now.revision);
}

}  // namespace vossik::daemon
