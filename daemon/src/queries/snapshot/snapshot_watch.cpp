/*
 * Turns a connection's read state into a ticket by comparing it, under one lock, with what the
 * same connection showed last.
 */
#include "queries/snapshot/snapshot_watch_internal.hpp"

#include "queries/snapshot/read_state_internal.hpp"

namespace vossik::daemon {

std::optional<SnapshotTicket> SnapshotWatch::observe(indexer::db::Connection& conn, const GenerationScope& scope) {
  std::optional<ReadState> state = read_state(conn, scope);
  if (!state || !state->revision) return std::nullopt;
  std::lock_guard lock(mu_);
  auto [it, fresh] = seen_.try_emplace(conn.raw(), Seen{state->data_version, *state->revision});
  if (fresh) {
    ++epoch_;  // what this connection read before is unknown
  } else {
    // Data version 7 to 8 with an equal revision ends older tickets; had the revision moved too,
    // the tickets would already differ by it.
    if (it->second.data_version != state->data_version && it->second.revision == *state->revision) ++epoch_;
    it->second = Seen{state->data_version, *state->revision};
  }
  return SnapshotTicket{state->file, *state->revision, state->active, state->scoped, epoch_};
}

SnapshotWatch& pooled_snapshot_watch() {
  static SnapshotWatch watch;
  return watch;
}

}  // namespace vossik::daemon
