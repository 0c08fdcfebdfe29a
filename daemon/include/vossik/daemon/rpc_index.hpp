// The daemon-backed query interface as the MCP server obtains it: connected
// to a project's registered daemon and checked by the `health` handshake.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "vossik/platform/error.hpp"

namespace vossik::daemon {

class IndexBackend;

// Connects to the daemon on 127.0.0.1:`port` (one that may be respawned
// from `program` serving `db` when it goes away) within 2 s, asks `health`
// within 2 s more, refuses a daemon that serves another root, and warns
// about another schema version or plug-in host ABI. Nothing is sent unless
// `port` is that of our own daemon of `root` (look_up_own_daemon). Failures:
// the lookup's errors, its stale text, no registration, another port,
// "connect timed out", "connecting to daemon on port <port>" over the
// connect error, "health handshake timed out", "health handshake" over the
// call's error.
Result<std::shared_ptr<IndexBackend>> connect_daemon_backend(const std::filesystem::path& root,
                                                             const std::filesystem::path& db,
                                                             const std::filesystem::path& program, std::uint16_t port);
// The same on the port of `root`'s registration.
Result<std::shared_ptr<IndexBackend>> connect_daemon_backend(const std::filesystem::path& root,
                                                             const std::filesystem::path& db,
                                                             const std::filesystem::path& program);

}  // namespace vossik::daemon
