// Rewrites of serialised replies for clients that read older member names
// and values. They run on the finished JSON value, after the record
// serializers, and cannot fail: values of unexpected types are left alone.
#pragma once

#include <nlohmann/json.hpp>

namespace vossik::daemon {

// Adds the legacy key beside each current one, at every depth
// (server/wire/legacy_keys_internal.hpp).
void add_legacy_key_aliases(nlohmann::ordered_json& value);

// The `stats`, `change_impact` and `resolution_gaps` fold: import rows of
// `top_unresolved` read "unresolved_qualified", `qualified_unresolved_refs`
// includes the unresolved imports, then the aliases.
void gap_reason_code(nlohmann::ordered_json& value);

// The `safe_delete` and `check_rename` rewrite: the `string_*` copies of the
// text-occurrence members and the "string_occurrences_found" reason.
void text_occurrence_reasons(nlohmann::ordered_json& value);

}  // namespace vossik::daemon
