// Private working directories of workers and the end of a worker's process.
//
// A worker runs in a fresh directory "vossik-plugin-worker.{pid}.{counter}.{ns}"
// (mode 0700) directly under the user's temporary directory. Directories
// that dead processes left behind are removed (when empty) once per process,
// before the first one is created.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "vossik/platform/error.hpp"
#include "vossik/platform/process.hpp"
#include "vossik/plugin_supervisor/supervise.hpp"

namespace vossik::plugin_supervisor {

inline constexpr std::string_view WORKER_DIR_PREFIX = "vossik-plugin-worker.";
inline constexpr int WORKER_DIR_ATTEMPTS = 16;

// Up to 16 attempts to create a directory named by the next counter value
// and the clock; the last creation error after 16 failures.
Result<std::filesystem::path> create_private_worker_dir();

// The same under `parent` with names from `next_name`, for tests.
Result<std::filesystem::path> create_worker_dir_in(const std::filesystem::path& parent,
                                                   const std::function<std::string()>& next_name);

// Runs at most once per process.
void sweep_stale_worker_dirs();

// Removes, under `dir`, every empty worker directory whose owner is dead
// (no such process, or a zombie). Ids that do not parse as an unsigned
// 32-bit number, 0, and ids above 2147483647 (which `kill` would read as a
// process group) are left alone, and so is every directory whose owner may
// be alive.
void sweep_stale_worker_dirs_in(const std::filesystem::path& dir);

// Up to 250 ms for the process to end: its exit, still running, or
// unreadable.
WorkerState wait_exit_grace(platform::Child& process);

// Whether an address-space limit can be given to a worker: not under
// AddressSanitizer, which reserves terabytes of address space itself.
bool address_space_limit_applies();

}  // namespace vossik::plugin_supervisor
