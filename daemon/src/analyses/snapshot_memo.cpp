#include "analyses/snapshot_memo_internal.hpp"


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

}  // namespace vossik::daemon
