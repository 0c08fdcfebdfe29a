// What the command line and the MCP server use of a project's daemon, the
// only daemon header they include. Today: the registration
// `<root>/.vossik/daemon.toml` (the record and its reader) and the probes
// built on it (is a daemon answering, is its recorded process alive).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "vossik/platform/error.hpp"

namespace vossik::daemon {

// One registration. Optional fields are absent when the file leaves them out.
struct Lockfile {
  std::uint32_t pid = 0;
  std::uint16_t port = 0;
  std::string version;
  std::optional<std::string> build;
  std::uint64_t started_at_unix_s = 0;
  std::optional<std::string> root;
  std::optional<std::string> db;
  std::optional<std::string> token;
  std::optional<std::string> startup_phase;
  std::optional<std::uint64_t> heartbeat_unix_s;
};

// `<root>/.vossik/daemon.toml`.
std::filesystem::path registration_path(const std::filesystem::path& root);

// Decodes the top-level table of a parsed registration. Unknown keys are
// skipped; a known key of the wrong type or out of range, or a missing
// `pid`, `port`, `version` or `started_at_unix_s`, fails naming the key.
Result<Lockfile> read_registration_payload(const toml::table& table);
// Parses and decodes registration text.
Result<Lockfile> parse_registration(std::string_view text);

// The outcome of reading a project's registration.
struct LockfileRead {
  enum class Kind {
    Absent,       // no file, or an empty one
    Present,      // a registration of this root (or one naming no root)
    ForeignRoot,  // a valid registration naming another root
    Unreadable,   // not UTF-8, not TOML, or not a valid registration
  };
  Kind kind = Kind::Absent;
  Lockfile lockfile;               // Present
  std::string foreign_root;        // ForeignRoot
  std::filesystem::path path;      // Unreadable
  std::string message;             // Unreadable
  std::uint64_t byte_length = 0;   // Unreadable
  std::uint64_t fnv1a = 0;         // Unreadable: FNV-1a 64 of the bytes
};

// Reads `<root>/.vossik/daemon.toml`. The only error is a file that exists and
// cannot be read: "reading <path>" over the system error.
Result<LockfileRead> read_lockfile(const std::filesystem::path& root);

// 64-bit FNV-1a.
std::uint64_t fnv1a_64(std::string_view bytes);

// A daemon that answered the probe.
struct LiveDaemon {
  std::uint32_t pid = 0;
  std::uint16_t port = 0;
};

inline constexpr std::chrono::milliseconds kProbeConnectTimeout{250};

// Whether something accepts a TCP connection on 127.0.0.1:`port` within
// `timeout`; the connection is closed at once, nothing is sent.
bool port_accepts_connection(std::uint16_t port,
                             std::chrono::milliseconds timeout = kProbeConnectTimeout);

// A present registration whose port accepts a connection within 250 ms gives
// the recorded pid and port; any other outcome of the reader gives nothing;
// only a read failure is an error.
Result<std::optional<LiveDaemon>> probe_live_daemon(const std::filesystem::path& root);

// Whether the recorded process runs: a pid outside 1..INT32_MAX, a process
// that is gone, a zombie, or one we may not query counts as not alive.
bool lockfile_pid_alive(const Lockfile& lockfile);

}  // namespace vossik::daemon
