// The reply members renamed since older clients and daemons read them: each
// pair the older name first, then the current one. A daemon writes the older
// name beside the current one for older clients (server/reply_rewrites.cpp);
// a client moves an older daemon's member to the current name
// (client/reply_fixups.cpp).
#pragma once

#include <string_view>
#include <utility>

namespace vossik::daemon {

using RenamedKey = std::pair<std::string_view, std::string_view>;

// At every depth of any reply.
inline constexpr RenamedKey kRenamedKeys[] = {
    {"affected_tests", "test_role_dependents"},
    {"test_files", "test_role_files"},
    {"uncovered_seeds", "no_test_role_dependents"},
    {"external_refs", "qualified_unresolved_refs"},
    {"has_qualifier", "qualifier_captured"},
    {"rejected_quarantined_packages", "packages_rejected_by_failed_generations"},
};

// On a `safe_delete` or `check_rename` reply object, and the reason word of
// its `reasons` they go with.
inline constexpr RenamedKey kRenamedRefactorKeys[] = {
    {"string_occurrence_files", "text_occurrence_files"},
    {"string_scan_reliable", "text_scan_reliable"},
};
inline constexpr RenamedKey kRenamedOccurrenceReason = {"string_occurrences_found", "text_occurrences_found"};

}  // namespace vossik::daemon
