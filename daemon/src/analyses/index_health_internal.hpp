// Per-file resolution counts of the files with the most references, in the
// vocabulary of the resolution gaps report: resolved, no candidate at all,
// qualified, and bare references that had candidates. A fast path picks the
// files from the per-file rollup; when it cannot run, a full scan of `refs`
// gives the same fields.
#pragma once

#include <cstdint>
#include <vector>

#include "analyses/snapshot_memo_internal.hpp"
#include "queries/generation_scope_internal.hpp"
#include "vossik/daemon/records/status_records.hpp"
#include "vossik/indexer/db/connection.hpp"
#include "vossik/platform/error.hpp"

namespace vossik::daemon {

Result<std::vector<FileResolution>> compute_index_health(indexer::db::Connection& conn, std::uint64_t limit);
Result<std::vector<FileResolution>> index_health_full_scan(indexer::db::Connection& conn, const GenerationScope& scope,
                                                           std::uint64_t limit);

// The answer kept per snapshot and limit.
using IndexHealthCache = SnapshotMemo<SnapshotKey, std::vector<FileResolution>>;

// `compute_index_health` answered from `cache` when the snapshot `conn`
// reads was already asked with the same limit.
Result<std::vector<FileResolution>> index_health_of_snapshot(indexer::db::Connection& conn, IndexHealthCache& cache,
                                                             std::uint64_t limit);

// The record of four counts (refs, resolved, no candidate, qualified); a
// negative count is 0 and no difference goes below 0.
FileResolution file_resolution(std::string path, std::int64_t refs, std::int64_t resolved, std::int64_t no_candidate,
                               std::int64_t qualified);

}  // namespace vossik::daemon
