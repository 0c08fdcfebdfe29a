// The state of a `DaemonClient`: its spawn settings, its first connection
// behind the lock that serialises the calls made on it, the further
// connections that calls made meanwhile take, the request ids, and the
// daemon pid last confirmed.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

#include "client/exchange_internal.hpp"
#include "client/spawn_internal.hpp"
#include "vossik/daemon/client.hpp"

namespace vossik::daemon {

// Connections beside the first one. A call made while another holds the
// first connection takes one of these instead of waiting: through
// `vossik-mcp` with 50 tool calls in flight, each waited 5 to 9 s behind
// the others on one connection for calls the daemon answered in
// milliseconds. Only the first connection reconnects, starts a daemon or
// explains a replaced one; a further connection that fails is dropped and
// its call made on the first.
inline constexpr std::size_t kFurtherConnections = 3;

struct DaemonClient::State {
  std::optional<SpawnSettings> settings;
  std::mutex slot_mutex;
  std::optional<client::DaemonConnection> slot;  // guarded by slot_mutex
  struct Further {
    bool busy = false;  // guarded by further_mutex
    std::optional<client::DaemonConnection> connection;  // only its taker's while busy
  };
  std::mutex further_mutex;
  std::array<Further, kFurtherConnections> further;
  std::atomic<std::uint64_t> next_id{1};
  std::atomic<std::uint32_t> last_known_pid{0};  // 0: none
  // The respawn's window (tests shorten it).
  std::chrono::nanoseconds spawn_window = std::chrono::seconds(45);
};

}  // namespace vossik::daemon
