// Bringing a reply of an older daemon into the current form before it is
// read: keys moved to their present names, figures split the way the
// current daemon reports them, and notes saying what the older reply cannot
// tell. Both work in place, never fail and keep no state.
#pragma once

#include <nlohmann/json.hpp>

namespace vossik::daemon {

// Renames older keys at every depth, then (on the reply object, or each
// object element of a reply list) drops an unmeasured depth and a partial
// plug-in activation block, derives the resolver degradation block, and
// separates import references from qualified ones.
void normalize_reply(nlohmann::ordered_json& reply);

// For `check_rename` and `safe_delete` replies: renames their older keys,
// notes each measurement an older daemon did not make, and renames the
// older occurrence reason.
void annotate_refactor_reply(nlohmann::ordered_json& reply);

}  // namespace vossik::daemon
