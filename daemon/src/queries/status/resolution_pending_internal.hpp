// What committed changes still wait for a resolve pass, as the caller's read
// transaction sees them: a reference answer in the same snapshot says so
// instead of a count that only looks final.
#pragma once

#include <cstddef>
#include <optional>

#include "vossik/daemon/records/status_records.hpp"
#include "vossik/indexer/db/connection.hpp"
#include "vossik/platform/error.hpp"

namespace vossik::daemon {

inline constexpr std::size_t kMaxWaitingFiles = 50;

// None when nothing waits (or the index keeps no pending work, an index
// from before the tables: nothing a reader could name).
Result<std::optional<ResolutionPending>> read_resolution_pending(indexer::db::Connection& conn);

}  // namespace vossik::daemon
