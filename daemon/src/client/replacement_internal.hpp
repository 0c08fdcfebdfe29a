// Explaining a daemon that was replaced while a call was talking to it: its
// exit record, the exit status this process saw when it was our child, or a
// liveness probe of its pid.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace vossik::daemon::client {

// The `cause` of `<root>/.vossik/daemon.exit` when the record names `pid`;
// an unreadable or malformed record, or one of another pid, gives none.
std::optional<std::string> read_exit_record(const std::filesystem::path& root, std::uint32_t pid);

// How long the diagnosis waits for the reaper of a child that ended.
inline constexpr std::chrono::seconds kReaperWait{1};

// Logs "the daemon was replaced during this call" and pushes a restart
// notice; never fails, waits at most about one second.
void diagnose_replacement(const std::filesystem::path& root, std::optional<std::uint32_t> previous_pid,
                          std::optional<std::uint32_t> pid);

}  // namespace vossik::daemon::client
