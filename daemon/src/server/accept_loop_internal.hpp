// The daemon's RPC server: the accept loop on the loopback listener the
// lifecycle bound, with its cap of 64 simultaneous connections, and one task
// per connection that reads request frames, admits only requests carrying the
// capability token, runs each admitted call on the call pool and writes the
// response. Nothing a peer sends can end the loop or stall another
// connection: a bad frame ends its own connection with one WARN line;
// connections without the token wait outside the cap in 32 places, for 2
// seconds each, and give way to newcomers; and at the cap a newcomer with
// the token closes the connection idle longest (`admission_internal.hpp`).
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <future>
#include <memory>

#include <asio/ip/tcp.hpp>

#include "vossik/daemon/index_backend.hpp"
#include "server/runtime_internal.hpp"
#include "server/server_state_internal.hpp"

namespace vossik::daemon {

// Connections that showed the token.
inline constexpr std::size_t MAX_CONNECTIONS = 64;
// Connections that have not shown the token yet, beside them; a newcomer
// beyond it closes the oldest of them.
inline constexpr std::size_t MAX_UNAUTHENTICATED_CONNECTIONS = MAX_CONNECTIONS / 2;
// An honest client sends the token with its first frame as soon as it has
// connected (a millisecond on loopback); a peer that has not done so within
// this window is closed.
inline constexpr std::chrono::seconds IDLE_BEFORE_AUTH{2};
inline constexpr std::chrono::seconds IDLE_AFTER_AUTH{300};

// Limits a test may shorten; the daemon uses the defaults.
struct ServerLimits {
  std::size_t max_connections = MAX_CONNECTIONS;
  std::size_t max_unauthenticated = MAX_UNAUTHENTICATED_CONNECTIONS;
  std::chrono::milliseconds idle_before_auth = IDLE_BEFORE_AUTH;
  std::chrono::milliseconds idle_after_auth = IDLE_AFTER_AUTH;
  std::chrono::milliseconds body_timeout = std::chrono::seconds(30);
};

// Ends when the accept loop has stopped (after `shutdown` was cancelled).
using AcceptLoopHandle = std::shared_future<void>;

AcceptLoopHandle spawn_accept_loop(RpcRuntime& runtime, asio::ip::tcp::acceptor listener,
                                   std::filesystem::path project_root, std::shared_ptr<IndexBackend> backend,
                                   std::shared_ptr<ServerState> state, ServerLimits limits = {});

}  // namespace vossik::daemon
