// One batch of file updates applied in one BEGIN IMMEDIATE transaction, with
// the resolver's work lists, the attribution rows and the revision bump.
#pragma once

#include <cstdint>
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

// An empty batch runs no statement. Any failure after BEGIN rolls the whole
// batch back and is returned. A stored-row lookup that fails for any reason
// other than "no row" fails the batch too.
db::IndexResult<BatchStats> commit_batch(db::Connection& conn, std::span<const FileUpdate> messages);

// Its time per step is kept for the benchmarks (`bench_hooks::commit_timings`).

}  // namespace vossik::indexer::pipeline
