// The explanatory texts that ride with frozen counters: the resolver's
// progress record with its fixed `semantics`, and the serving state pair
// (`state`, `state_detail`). Pure readers of in-memory state.
#pragma once

#include <cstdint>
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
// While a first index is being built (`ServingStatus::first_index_running`):
// how far it is, given the files written so far (none when they could not
// be counted). None once it is done.
std::optional<std::string> first_index_text(const ServingStatus& serving, std::optional<std::uint64_t> files_written);
// The writer-blocked snapshot of the tracker, when one is set and the writer blocked.
std::optional<WriterBlocked> writer_blocked_of(const ServingStatus& serving);

}  // namespace vossik::daemon
