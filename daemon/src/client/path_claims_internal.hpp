// How the daemon classifies a list of paths: which extractor claims each,
// which are text only, which are not indexed and why.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "vossik/daemon/records/status_records.hpp"
#include "vossik/daemon/client.hpp"

namespace vossik::daemon::client {

// None when the daemon predates the method ("unknown method") or answers
// null; callers then fall back to their own extractor set.
Result<std::optional<PathClaims>> path_claims(DaemonClient& client, std::vector<std::string> paths);

}  // namespace vossik::daemon::client
