// Opening a connection to a project's daemon: found through its
// registration, proved ours before anything is sent (look_up_own_daemon),
// then by one `stats` request that it answers and serves this project.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>

#include "client/exchange_internal.hpp"

namespace vossik::daemon::client {

// A failed connect; `deadline_reached` when the caller's limit ended it.
struct ConnectError {
  Error error;
  bool deadline_reached = false;
};

// Connects within `deadline` (the caller's limit; connect has none of its
// own). The handshake takes one id from `ids`.
Result<DaemonConnection, ConnectError> connect_daemon(const std::filesystem::path& root, std::atomic<std::uint64_t>& ids,
                                                      FrameSocket::Clock::time_point deadline);

// The debug form of an optional text: Some("…") with `\` and `"` escaped.
std::string debug_some(std::string_view text);

}  // namespace vossik::daemon::client
