// Giving a project a daemon-backed index: attach to the registered daemon
// when it is provably our own and answers, else start one and wait until it
// serves, gives up with an explanation, or can no longer be helped by
// waiting. A `.vossik/` that is not ours is refused, and nothing is sent to
// the port of a registration that is stale or not ours. Never opens the
// index itself and never stops a daemon.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "vossik/platform/error.hpp"

namespace vossik::daemon {
class IndexBackend;
}

namespace vossik::mcp_server {

// The clocks and the pause of the wait; tests replace them.
struct AttachClock {
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  std::function<std::int64_t()> unix_now = [] {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
    return s < 0 ? std::int64_t{0} : static_cast<std::int64_t>(s);
  };
  std::function<void(std::chrono::nanoseconds)> sleep = [](std::chrono::nanoseconds d) {
    std::this_thread::sleep_for(d);
  };
};

// `--daemon-bin` as given; else `vossik-daemon` beside the running program,
// in its parent or grandparent directory (regular files only); else the bare
// name, found through PATH when it is started.
std::filesystem::path resolve_daemon_program(const std::optional<std::filesystem::path>& daemon_bin);

Result<std::shared_ptr<daemon::IndexBackend>> attach_or_spawn_daemon(
    const std::filesystem::path& root, const std::filesystem::path& db,
    const std::optional<std::filesystem::path>& daemon_bin, const AttachClock& clock = {});

// The pauses of the upgrade loop: 1 s, doubled after each pause, at most 30 s.
std::chrono::seconds next_upgrade_pause(std::chrono::seconds pause);

}  // namespace vossik::mcp_server
