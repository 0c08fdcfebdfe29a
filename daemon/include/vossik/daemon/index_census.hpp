// Censuses of an index that a program outside the daemon reads on its own
// connection (the doctor's lines), computed exactly as `stats` computes them.
#pragma once

#include <optional>

#include "vossik/daemon/records/status_records.hpp"
#include "vossik/indexer/db/connection.hpp"

namespace vossik::daemon {

// The files a packaged extractor reported incomplete in the active
// generation; none when the index cannot measure it (no active generation
// for the predicate to stand on).
std::optional<PartialSources> partial_sources_census(indexer::db::Connection& conn);

}  // namespace vossik::daemon
