// The entry's pieces that tests reach: the command-line description and the
// settings drawn from `.vossik.toml` and the environment.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "lifecycle/run_internal.hpp"
#include "vossik/core/cmdline.hpp"

namespace vossik::daemon {

cmdline::Command daemon_command();

// Loads the configuration of `root` (a malformed one is logged and replaced
// by the defaults), applies the index limits, and derives the settings;
// `idle_min` is `--idle-min`, which wins over the file's idle time-out.
DaemonSettings settings_from_config(const std::filesystem::path& root, const std::filesystem::path& db,
                                    std::optional<std::uint64_t> idle_min);

}  // namespace vossik::daemon
