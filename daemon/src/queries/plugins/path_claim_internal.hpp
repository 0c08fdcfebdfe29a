// Which extractor, if any, claims one project path, in the words of
// `path_claims`: code (built in or a package), text only, or ineligible
// with its reason. Decided from the path alone, as the index run decides.
#pragma once

#include <filesystem>
#include <string>

#include "queries/plugins/plugin_state_internal.hpp"
#include "vossik/daemon/records/status_records.hpp"

namespace vossik::daemon {

// `path` joined to `root` (an absolute path replaces the root); the claim
// echoes `path` unchanged.
PathClaim classify_path_claim(const std::filesystem::path& root, std::string path, const ExtractorSet& set);

}  // namespace vossik::daemon
