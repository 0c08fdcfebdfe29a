// Work an analysis spreads over further read connections while its own
// connection is busy: a further connection is taken only when the pool has
// one free at once (so a query never waits holding a connection) and only
// when it reads the same snapshot as the analysis's own one, so everything
// the work reads belongs to the answer the analysis gives.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "analyses/snapshot/snapshot_memo_internal.hpp"
#include "queries/pool/call_scope_internal.hpp"
#include "queries/pool/read_pool_internal.hpp"

namespace vossik::daemon {

// Further connections a pass over a whole table may use beside the one an
// answer is computed on: up to `most` connections in all, shares of at
// least `min_ids_per_share` ids, taken from `pool` only when free at once.
// Without a pool one connection reads everything.
struct ScanShares {
  ReadPool* pool = nullptr;
  std::size_t most = 1;
  std::uint64_t min_ids_per_share = 1;

  // The connections a pass may use in all: at least its own, at most the pool.
  std::size_t connections() const;
};

// What a pass on `lease` may use: on a lease that holds a read transaction
// (a snapshot to share), up to one connection of `pool` per processor;
// otherwise its own connection alone.
ScanShares shares_beside(ReadPool& pool, const ReadLease& lease, std::uint64_t min_ids_per_share);

// The ids one statement of a pass reads, both ends included; none: every row.
using IdRange = std::optional<std::pair<std::int64_t, std::int64_t>>;

// The ids from `low` to `high` in ascending shares: one share (every row)
// when the span is small or `connections` is one, else up to four shares
// per connection of at least `min_ids` ids each.
std::vector<IdRange> split_id_range(std::int64_t low, std::int64_t high, std::size_t connections,
                                    std::uint64_t min_ids);

// The lowest and highest `column` of `table` (an indexed key), the ends a
// split starts from.
Result<std::pair<std::int64_t, std::int64_t>> key_bounds(indexer::db::Connection& conn, std::string_view table,
                                                         std::string_view column);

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

  // Starts `work` on up to `further` connections, runs it on `own` too, and
  // joins; false when one of them threw. Each run takes shares of the work
  // until none is left, so the calling connection alone finishes it when no
  // further one is free.
  bool run_alongside(std::size_t further, indexer::db::Connection& own,
                     const std::function<void(indexer::db::Connection&)>& work);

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
