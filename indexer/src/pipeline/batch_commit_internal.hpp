// One batch of file updates applied in one BEGIN IMMEDIATE transaction, with
// the resolver's work lists, the attribution rows and the revision bump.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "vossik/indexer/bench_hooks.hpp"
#include "vossik/indexer/db/connection.hpp"
#include "vossik/indexer/db/index_error.hpp"
#include "pipeline/jobs_internal.hpp"

namespace vossik::indexer::pipeline {

struct BatchStats {
  std::uint64_t written = 0;
  std::uint64_t touched = 0;
  std::uint64_t deleted = 0;
  std::uint64_t outline_changed = 0;
};

// Which work lists a batch keeps for the next pass.
enum class BatchQueueing {
  // Every change as the next (possibly scoped) pass needs it.
  Ordinary,
  // A batch of a first index (the cold run): its new files are queued by id
  // alone, with one layout key that makes the next pass run over the whole
  // index; their names, their path evidence and the writer's notes of them
  // would all be cleared unread by that pass (3-4 s of the mixed corpus's
  // write phase). A file that already has a row is queued as ever.
  FirstIndex,
};

// An empty batch runs no statement. Any failure after BEGIN rolls the whole
// batch back and is returned. A stored-row lookup that fails for any reason
// other than "no row" fails the batch too.
db::IndexResult<BatchStats> commit_batch(db::Connection& conn, std::span<const FileUpdate> messages,
                                         BatchQueueing queueing = BatchQueueing::Ordinary);

// A batch whose updates are applied as they come, in a transaction left open
// until `commit`: a watcher's writer does the work while its batch window
// runs, and only the full-text rows, the revision bump and the COMMIT are
// left when the window ends. The statements and their order are those of
// `commit_batch` (which is built on it), so the committed rows are the same.
// Any failure rolls the whole batch back and closes it.
class OpenBatch {
 public:
  OpenBatch();
  ~OpenBatch();  // rolls back what is still open
  OpenBatch(const OpenBatch&) = delete;
  OpenBatch& operator=(const OpenBatch&) = delete;

  // BEGIN IMMEDIATE; without `wait`, busy at once when another connection
  // holds the write lock instead of waiting out the busy time-out.
  db::IndexStatus begin(db::Connection& conn, bool wait, BatchQueueing queueing = BatchQueueing::Ordinary);
  // The next update of the batch (the batch must be open).
  db::IndexStatus apply(const FileUpdate& update);
  // The batch's full-text rows, the revision bump and the COMMIT (the batch
  // must be open); closed afterwards whatever the outcome.
  db::IndexResult<BatchStats> commit();
  void rollback();

  bool is_open() const;
  // Updates applied since `begin`.
  std::size_t applied() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Its time per step is kept for the benchmarks (`bench_hooks::commit_timings`).

}  // namespace vossik::indexer::pipeline
