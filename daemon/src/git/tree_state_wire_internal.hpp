// The `tree_state` reply: one object with the observation's members and its
// age. HEAD is `head` with `uncommitted_changes` or with
// `uncommitted_changes_unmeasured`, or `unavailable`; the worktrees are
// `sibling_worktrees` (zero included) or `sibling_worktrees_unmeasured`, or
// absent when they were not asked; `age_ms` always, and `changed_since`
// (true) when a change under the root was seen after it was made.
#pragma once

#include <nlohmann/json.hpp>

#include "vossik/daemon/tree_state.hpp"
#include "vossik/platform/error.hpp"

namespace vossik::daemon {

nlohmann::ordered_json tree_state_to_wire(const AgedTreeObservation& aged);

// Refuses a reply that is not one of the forms above.
Result<AgedTreeObservation> tree_state_from_wire(const nlohmann::ordered_json& value);

}  // namespace vossik::daemon
