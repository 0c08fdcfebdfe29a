/*
 * Builds the key that names the snapshot a connection reads, and decides whether an outline read
 * under one key still holds under another.
 */
#include "analyses/snapshot/snapshot_memo_internal.hpp"

#include "vossik/indexer/db/unchanged_outlines.hpp"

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

bool outline_holds(const SnapshotKey& kept, const SnapshotKey& now) {
  if (kept == now) return true;
  // Scope and argument must match exactly, and the revision may only move forward: kept at 5 and
  // now at 7 goes on to the commit nonces, kept at 7 and now at 5 is refused.
  return kept.active == now.active && kept.scoped == now.scoped && kept.argument == now.argument &&
         kept.revision.incarnation == now.revision.incarnation && kept.revision.revision < now.revision.revision &&
         indexer::db::outline_kept_between(now.revision.incarnation, kept.revision.commit_nonce,
                                           now.revision.commit_nonce);
}

}  // namespace vossik::daemon
