// Work an analysis spreads over further read connections while its own
// connection is busy: a further connection is taken only when the pool has
// one free at once (so a query never waits holding a connection) and only
// when it reads the same snapshot as the analysis's own one, so everything
// the work reads belongs to the answer the analysis gives.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "analyses/snapshot_memo_internal.hpp"
#include "queries/call_scope_internal.hpp"
#include "queries/read_pool_internal.hpp"

namespace vossik::daemon {

class SnapshotHelpers {
 public:
  // Without a pool or a snapshot nothing runs elsewhere.
  SnapshotHelpers(ReadPool* pool, std::optional<SnapshotKey> snapshot);
  SnapshotHelpers(const SnapshotHelpers&) = delete;
  SnapshotHelpers& operator=(const SnapshotHelpers&) = delete;
  ~SnapshotHelpers();  // joins

  // Starts `work` on a further connection, on a thread of its own, and
  // answers true; answers false, and runs nothing, when no connection is
  // free at once or the free one reads another snapshot. The work stops at
  // the deadline of the call current here.
  bool start(std::function<void(indexer::db::Connection&)> work);
  // Waits for every started work; false when one of them threw.
  bool join();

 private:
  struct Helper {
    std::unique_ptr<CallContext> context;
    std::optional<ReadLease> lease;
    bool threw = false;
    std::jthread thread;
  };
  ReadPool* pool_;
  std::optional<SnapshotKey> snapshot_;
  std::vector<std::unique_ptr<Helper>> helpers_;
};

}  // namespace vossik::daemon
