// One batch of file updates applied in one BEGIN IMMEDIATE transaction, with
// the resolver's work lists, the attribution rows and the revision bump.
#pragma once

#include <cstdint>
#include <span>

#include "vossik/indexer/db/connection.hpp"
#include "vossik/indexer/db/index_error.hpp"
#include "vossik/indexer/pipeline/jobs.hpp"

namespace vossik::indexer::pipeline {

struct BatchStats {
  std::uint64_t written = 0;
  std::uint64_t touched = 0;
  std::uint64_t deleted = 0;
  std::uint64_t outline_changed = 0;
};

// An empty batch runs no statement. Any failure after BEGIN rolls the whole
// batch back and is returned. A stored-row lookup that fails for any reason
// other than "no row" fails the batch too.
db::IndexResult<BatchStats> commit_batch(db::Connection& conn, std::span<const FileUpdate> messages);

// Where the batch commits spend their time, summed in nanoseconds over every
// commit since timing was switched on. Off by default (no clock reads); the
// benchmarks switch it on to report the writer's breakdown.
struct CommitTimings {
  std::uint64_t begin_ns = 0;        // BEGIN IMMEDIATE
  std::uint64_t lookup_ns = 0;       // stored-row lookups of D1, T1, F1
  std::uint64_t replace_ns = 0;      // old rows removed (D3-D5, F4) and touches
  std::uint64_t files_ns = 0;        // the files row (F5)
  std::uint64_t fts_ns = 0;          // the full-text row (F6)
  std::uint64_t attribution_ns = 0;  // component and contribution (F7)
  std::uint64_t symbols_ns = 0;
  std::uint64_t refs_ns = 0;
  std::uint64_t imports_ns = 0;
  std::uint64_t work_lists_ns = 0;   // path evidence, stale names, scope files, test marks
  std::uint64_t commit_ns = 0;       // revision bump and COMMIT
  std::uint64_t batches = 0;
};
void set_commit_timing(bool on);
CommitTimings commit_timings();

}  // namespace vossik::indexer::pipeline
