// Starting a project's daemon when a call has lost it and cannot reconnect,
// and waiting until the new daemon serves.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "client/child_exits_internal.hpp"
#include "client/exchange_internal.hpp"

namespace vossik::daemon::client {

struct SpawnWait {
  // How long the new daemon has to answer the handshake.
  std::chrono::nanoseconds window = std::chrono::seconds(45);
  // The tool call's budget, when the caller has one: the wait ends there.
  std::optional<FrameSocket::Clock::time_point> budget_deadline;
};

// Starts `program --root <root> --db <db>` detached (new session, standard
// handles on /dev/null, no other descriptor, `VOSSIK_DAEMON_NO_AUTH` removed),
// reaps it on a thread of its own, and connects to it with attempts of 2, 4,
// 8 and then 15 seconds until the window ends; then explains what it saw.
Result<DaemonConnection> spawn_daemon(const std::filesystem::path& root, const std::filesystem::path& program,
                                      const std::filesystem::path& db, std::atomic<std::uint64_t>& ids,
                                      const SpawnWait& wait = {});

// A started daemon: its pid and the slot its reaper fills.
struct StartedDaemon {
  std::uint32_t pid = 0;
  std::shared_ptr<ChildExitSlot> fate;
};
// The start command every client uses (steps before any wait): the child is
// registered in the child exit table and reaped on a thread of its own.
// Nothing is started over a state directory that is not ours.
Result<StartedDaemon> start_daemon_child(const std::filesystem::path& root, const std::filesystem::path& program,
                                         const std::filesystem::path& db);

// The limit of attempt `attempts` (0-based) with `remaining` of the window.
std::chrono::nanoseconds attempt_limit(std::uint32_t attempts, std::chrono::nanoseconds remaining);

}  // namespace vossik::daemon::client
