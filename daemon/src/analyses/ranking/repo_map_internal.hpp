// The repository map: symbols ranked by PageRank over the edge graph,
// personalised towards focus symbols when given; the most referenced
// symbols when the index has no edges. Takes two checkouts in turn (edges,
// then details) and holds none while ranking.
#pragma once

#include <cstdint>
#include <vector>

#include "analyses/graph/graph_cache_internal.hpp"
#include "queries/pool/read_pool_internal.hpp"
#include "vossik/daemon/records/symbol_records.hpp"

namespace vossik::daemon {

inline constexpr std::uint64_t kRepoMapDefaultLimit = 200;

Result<std::vector<RankedSymbol>> local_repo_map(ReadPool& pool, GraphCache& cache,
                                                 const std::vector<std::int64_t>& focus_ids, std::uint64_t limit);

}  // namespace vossik::daemon
