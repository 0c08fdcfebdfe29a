// The index-freshness line and the daemon question behind it: how the
// stored index differs from the working tree, which part of the difference
// is staleness, and which part is files that can never be indexed.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vossik::cli::doctor {

inline constexpr std::uint64_t kFreshnessWalkCap = 20000;
inline constexpr std::uint64_t kContentGateBudget = 256;
inline constexpr std::chrono::seconds kProbeDeadline{3};

struct DaemonClaim {
  std::string kind;
  std::optional<std::string> reason;
};
struct ProbeClaims {
  std::map<std::string, DaemonClaim> claims;  // later claims of a path replace earlier ones
  std::optional<std::string> lifecycle_state;
};
struct ProbeFallback {
  std::string reason;
};
using DaemonProbeOutcome = std::variant<ProbeClaims, ProbeFallback>;

// One `path_claims` question to the project's running daemon, under the
// probe deadline; never starts a daemon and never fails: every way the
// question can go wrong is a fallback reason.
DaemonProbeOutcome ask_daemon_path_claims(const std::filesystem::path& root, const std::vector<std::string>& paths);

}  // namespace vossik::cli::doctor
