// The daemon-backed query interface as the MCP server obtains it: connected
// to a project's registered daemon and checked by the `health` handshake.
#pragma once

#include <filesystem>
#include <memory>

#include "vossik/platform/error.hpp"

namespace vossik::daemon {

class IndexBackend;

// Connects to the daemon registered for `root` (one that may be respawned
// from `program` serving `db` when it goes away), asks `health`, refuses a
// daemon that serves another root, and warns about another schema version
// or plug-in host ABI.
Result<std::shared_ptr<IndexBackend>> connect_daemon_backend(const std::filesystem::path& root,
                                                             const std::filesystem::path& db,
                                                             const std::filesystem::path& program);

}  // namespace vossik::daemon
