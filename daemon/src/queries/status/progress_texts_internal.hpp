// The explanatory texts that ride with frozen counters: the resolver's
// progress record with its fixed `semantics`, and the serving state pair
// (`state`, `state_detail`). Pure readers of in-memory state.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "vossik/daemon/records/status_records.hpp"
#include "queries/status/serving_status_internal.hpp"

namespace vossik::daemon {

// None until the daemon has set the resolver-progress tracker.
std::optional<ResolveProgress> resolve_progress_semantics(const ServingStatus& serving);
// Both none while armed and not re-walking.
std::pair<std::optional<std::string>, std::optional<std::string>> reconcile_semantics(const ServingStatus& serving);
// The writer-blocked snapshot of the tracker, when one is set and the writer blocked.
std::optional<WriterBlocked> writer_blocked_of(const ServingStatus& serving);

}  // namespace vossik::daemon
