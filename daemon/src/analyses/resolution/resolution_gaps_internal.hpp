// The resolution gaps report: how well each reference kind resolves, the
// most frequent unresolved names with the reason each stayed unresolved,
// totals per reason, the scope the numbers describe and the split of the
// unresolved population by the resolver's influence classification.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "analyses/snapshot/snapshot_memo_internal.hpp"
#include "analyses/resolution/gap_grouping_internal.hpp"
#include "vossik/daemon/records/impact_records.hpp"
#include "vossik/indexer/db/connection.hpp"
#include "vossik/platform/error.hpp"

namespace vossik::daemon {

Result<ResolutionGapsResp> compute_resolution_gaps(indexer::db::Connection& conn, const std::optional<std::string>& lang,
                                                   const std::optional<std::string>& path_glob, std::uint64_t limit,
                                                   bool exclude_tests, const ScanShares& shares = {});

// A report is kept for the snapshot it describes and the request that
// asked for it.
struct GapsRequestKey {
  SnapshotKey snapshot;
  std::optional<std::string> lang;
  std::optional<std::string> path_glob;
  std::uint64_t limit = 0;
  bool exclude_tests = false;
  friend bool operator==(const GapsRequestKey&, const GapsRequestKey&) = default;
};
using ResolutionGapsCache = SnapshotMemo<GapsRequestKey, ResolutionGapsResp>;

// `compute_resolution_gaps` answered from `cache` when the snapshot `conn`
// reads was already asked the same question.
Result<ResolutionGapsResp> resolution_gaps_of_snapshot(indexer::db::Connection& conn, ResolutionGapsCache& cache,
                                                       const std::optional<std::string>& lang,
                                                       const std::optional<std::string>& path_glob,
                                                       std::uint64_t limit, bool exclude_tests,
                                                       const ScanShares& shares = {});

// A count written into statement text: SQLite takes at most 2^63-1.
std::string limit_text(std::uint64_t limit);

// The first occurrence text "path<US>000000042" split into path and line.
std::pair<std::string, std::uint32_t> split_gap_example(std::string_view text);

}  // namespace vossik::daemon
