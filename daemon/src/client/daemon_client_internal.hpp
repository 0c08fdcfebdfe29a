// The state of a `DaemonClient`: its spawn settings, its one connection
// behind the lock that serialises calls, the request ids, and the daemon
// pid last confirmed.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

#include "client/exchange_internal.hpp"
#include "client/spawn_internal.hpp"
#include "vossik/daemon/client.hpp"

namespace vossik::daemon {

struct DaemonClient::State {
  std::optional<SpawnSettings> settings;
  std::mutex slot_mutex;
  std::optional<client::DaemonConnection> slot;  // guarded by slot_mutex
  std::atomic<std::uint64_t> next_id{1};
  std::atomic<std::uint32_t> last_known_pid{0};  // 0: none
  // The respawn's window (tests shorten it).
  std::chrono::nanoseconds spawn_window = std::chrono::seconds(45);
};

}  // namespace vossik::daemon
