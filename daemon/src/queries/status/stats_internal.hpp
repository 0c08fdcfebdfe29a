// The `stats` body: how big, complete and fresh the index is and what the
// daemon is doing, in one record. Every independently measurable part
// degrades to absent on its own; only the basic counts fail the call.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "queries/plugins/plugin_state_internal.hpp"
#include "vossik/daemon/records/status_records.hpp"
#include "queries/status/serving_status_internal.hpp"
#include "queries/snapshot/snapshot_watch_internal.hpp"
#include "queries/status/status_parts_internal.hpp"
#include "vossik/indexer/db/connection.hpp"
#include "vossik/platform/error.hpp"

namespace vossik::daemon {

// The live part, read before the connection is taken.
struct LiveState {
  std::optional<ResolveProgress> resolve_progress;
  std::optional<WriterBlocked> writer_blocked;
  std::optional<std::string> state;
  std::optional<std::string> state_detail;
};
LiveState read_live_state(const ServingStatus* serving);

// The part of `stats` read from the index, kept for the state it was read in.
struct IndexPartBox {
  Stats stats;
  std::optional<std::vector<FileKindRow>> kinds;
};

// Shared by the pool: the reads behind `stats` (the reference census reads
// every reference) are taken once per committed state, not once per pooled
// connection.
struct StatsCache {
  SnapshotWatch watch;
  std::mutex mu;
  std::optional<SnapshotTicket> ticket;
  std::shared_ptr<const IndexPartBox> part;
};

// `reading` is called when the index part is read rather than found kept
// (a commit since it was read).
Result<Stats> query_stats(indexer::db::Connection& conn, LiveState live, const ProjectPluginState* plugins,
                          StatsCache* cache = nullptr, const std::function<void()>& reading = {});

}  // namespace vossik::daemon
