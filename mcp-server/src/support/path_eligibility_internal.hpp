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
  // Members of the refusal-code vocabulary, in its order.
  std::optional<std::vector<std::string_view>> refusal_codes;
  std::optional<std::uint64_t> requested_not_installed;
  std::optional<bool> lifecycle_ready;

  // The verdict of a path; none when it has none.
  const PathVerdict* verdict(const std::string& path) const;
};

// The refusal codes a reply may carry, in their fixed order.
const std::vector<std::string_view>& refusal_code_vocabulary();

// Never fails: a failed `path_claims` call falls back to the compiled-in
// extractors (with a warning in the log).
PathEligibility path_eligibility(daemon::IndexBackend& backend, const std::filesystem::path& root,
                                 const std::vector<std::string>& paths);

// Whether plug-in packages are in play for a project: package files in its
// state directory, or approvals for it in the user's package store.
bool project_has_plugin_packages(const std::filesystem::path& root);

}  // namespace vossik::mcp_server
