// The resolution gaps report: how well each reference kind resolves, the
// most frequent unresolved names with the reason each stayed unresolved,
// totals per reason, the scope the numbers describe and the split of the
// unresolved population by the resolver's influence classification.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "vossik/daemon/records/impact_records.hpp"
#include "vossik/indexer/db/connection.hpp"
#include "vossik/platform/error.hpp"

namespace vossik::daemon {

Result<ResolutionGapsResp> compute_resolution_gaps(indexer::db::Connection& conn, const std::optional<std::string>& lang,
                                                   const std::optional<std::string>& path_glob, std::uint64_t limit,
                                                   bool exclude_tests);

// A count written into statement text: SQLite takes at most 2^63-1.
std::string limit_text(std::uint64_t limit);

// The first occurrence text "path<US>000000042" split into path and line.
std::pair<std::string, std::uint32_t> split_gap_example(std::string_view text);

}  // namespace vossik::daemon
