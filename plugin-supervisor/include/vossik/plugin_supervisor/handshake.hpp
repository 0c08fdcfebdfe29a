// The worker handshake: the worker program is run once with "--abi-report",
// its `key=value` report is read and its numbers compared with what this
// build speaks. The worker host probe keeps the one outcome per process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vossik/abi/refusal.hpp"
#include "vossik/plugin_supervisor/health.hpp"

namespace vossik::plugin_supervisor {

inline constexpr std::size_t MAX_REPORT_BYTES = 4096;
inline constexpr std::chrono::milliseconds HANDSHAKE_TIMEOUT{5000};

struct AbiReport {
  std::string version;
  std::optional<std::string> build;
  std::string engine;
  std::string engine_flags;
  std::uint16_t report = 0;
  std::uint16_t fact_major = 0;
  std::uint16_t fact_minor = 0;
  std::uint16_t guest_major = 0;
  std::uint16_t request_major = 0;
};

struct HandshakeError {
  enum class Kind { kUnreported, kUnreadable, kMismatch };
  Kind kind = Kind::kUnreported;
  std::string message;                  // unreported, unreadable
  std::vector<std::string> mismatches;  // mismatch
};

// Written to follow a phrase that names the worker:
// "it could not report its build: {}", "its build report could not be read:
// {}", "it is another build of the worker — {lines joined by "; "}".
std::string describe_handshake_failure(const HandshakeError& error);

// This build's own record.
AbiReport engine_identity();

abi::RefusalOr<AbiReport, HandshakeError> parse_abi_report(std::string_view text);

// The mismatch lines, empty when the two pair.
std::vector<std::string> check_report_compat(const AbiReport& ours, const AbiReport& theirs);

// Trimmed, and cut to 120 characters followed by "…" when longer.
std::string clip_report_text(std::string_view text);

// Runs `worker --abi-report` with the caller's environment and working
// directory; kills it after `timeout`.
abi::RefusalOr<AbiReport, HandshakeError> handshake(const std::filesystem::path& worker,
                                                    Duration timeout = HANDSHAKE_TIMEOUT);

// `handshake`, then `check_report_compat` against `engine_identity`.
abi::RefusalOr<AbiReport, HandshakeError> check_worker_handshake(const std::filesystem::path& worker);

}  // namespace vossik::plugin_supervisor
