// Which kind of extractor claims each of a project's paths (a code
// extractor, the text-only reader, nobody, or cannot be told), asked of the
// project's index so that its plug-in packages count, with the compiled-in
// extractors as the fallback when the index cannot answer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vossik/daemon/index_backend.hpp"
#include "vossik/package/refusal_codes.hpp"

namespace vossik::mcp_server {

enum class PathClass { Code, Text, Ineligible, Undetermined };

struct PathVerdict {
  PathClass kind = PathClass::Undetermined;
  std::string reason;  // Ineligible: "ineligible_extension" or "auto_generated"
};

enum class EligibilitySource { Project, BuiltinComplete, BuiltinPartial };
// "project", "builtin_complete", "builtin_partial".
std::string_view eligibility_source_name(EligibilitySource source);

struct PathEligibility {
  // The paths the index claimed (every requested path on the fallback).
  std::unordered_map<std::string, PathVerdict> classes;
  EligibilitySource source = EligibilitySource::BuiltinComplete;
  // The package refusals the index reported (codes outside the vocabulary
  // dropped); none when it reported no list, and always on the fallback.
  std::optional<package::RefusalCodeSet> refusal_codes;
  std::optional<std::uint64_t> requested_not_installed;
  std::optional<bool> lifecycle_ready;

  // The verdict of a path; none when it has none.
  const PathVerdict* verdict(const std::string& path) const;
};

// Never fails: a failed `path_claims` call falls back to the compiled-in
// extractors (with a warning in the log).
PathEligibility path_eligibility(daemon::IndexBackend& backend, const std::filesystem::path& root,
                                 const std::vector<std::string>& paths);

// Whether plug-in packages are in play for a project: an entry in its
// `.vossik/plugins` directory, or approvals for it in the user's package
// store (when that store lies neither inside the project nor around it).
// Nothing that cannot be read counts.
bool project_has_plugin_packages(const std::filesystem::path& root);

// The codes that qualify a coverage answer, in their fixed order:
// "package_requested_not_installed" when the count is above 0, the refusal
// codes in vocabulary order (each once), "plugin_state_unavailable" when the
// claim was not answered authoritatively, "active_generation_stale" when an
// in-flight activation claims the path, "index_reconciling" when the
// lifecycle is reported and not ready.
std::vector<std::string> build_coverage_reasons(const std::optional<package::RefusalCodeSet>& refusal_codes,
                                                std::optional<std::uint64_t> requested_not_installed,
                                                bool authoritative, bool stale_generation,
                                                std::optional<bool> lifecycle_ready);

}  // namespace vossik::mcp_server
