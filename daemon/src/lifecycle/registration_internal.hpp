// Writing the registration `daemon.toml`: flat TOML, keys in their fixed
// order, replaced whole through the owner-only temporary `daemon.toml.tmp`
// so that readers never see a partial file and the token never sits in a
// file others can read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "vossik/platform/beneath.hpp"
#include "vossik/daemon/client.hpp"
#include "vossik/platform/error.hpp"

namespace vossik::daemon {

inline constexpr std::string_view kDaemonVersion = "0.32.2";
inline constexpr std::string_view kDaemonBuild = "0.32.2 (1f6430f)";

// Whole seconds since 1970 of the system clock; 0 before 1970.
std::uint64_t unix_now_s();

// A TOML basic string: quotes, backslash and control characters escaped.

// The file text: present fields as `key = value` lines in record order.
std::string render_registration(const Registration& record);

// `daemon.toml.tmp` beside `path`.
std::filesystem::path registration_temp_path(const std::filesystem::path& path);

// Writes the record atomically at `path` (mode 0600), following no link
// below its base. Errors: "opening <temp path>", "writing payload body",
// "syncing …" or "renaming <temp> -> <path>" over the system error.
Status write_registration_payload(const platform::PathBeneath& path, const Registration& record);
// The same in the directory of `path` as it is (tests plant records so).
Status write_registration_payload(const std::filesystem::path& path, const Registration& record);

// A copy with `startup_phase` = `phase` and `heartbeat_unix_s` = now.
Registration with_heartbeat(const Registration& record, std::string phase);

}  // namespace vossik::daemon
