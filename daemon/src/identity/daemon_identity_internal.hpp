// Whether a process is this user's daemon of one project, proved from what
// the kernel shows of it and never from what a file says about it: the
// takeover uses it before it signals a holder of the root lock, the clients
// before they send a byte to a registered port.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vossik/platform/process.hpp"

namespace vossik::daemon {

enum class DaemonAnswer { Yes, No, Unknown };

// A check's answer and, unless Yes, why in words ("pid 42 runs /usr/bin/nc").
struct IdentityAnswer {
  DaemonAnswer answer = DaemonAnswer::Unknown;
  std::string why;
};

// Whether an image file name contains "vossik-daemon" (ASCII case ignored).
bool image_is_daemon(const std::filesystem::path& image);

// Whether `pid`'s image is the daemon program; Unknown when it cannot be read.
DaemonAnswer process_is_daemon(std::uint32_t pid);

// Whether /proc/locks shows `pid` holding a lock on the inode of `lock_path`
// (no file there, or a link, is held by nobody); nullopt when that cannot be
// read.
std::optional<bool> process_holds_lock(std::uint32_t pid, const std::filesystem::path& lock_path);
// The same over the text of /proc/locks (tests).
bool locks_text_shows_holder(std::string_view locks, std::uint32_t pid, unsigned dev_major,
                             unsigned dev_minor, std::uint64_t inode);

// The inodes of the sockets that listen on `port` and take connections to
// 127.0.0.1 (bound to it or to every address), from the text of
// /proc/net/tcp (read when the kernel's socket diagnostics cannot be asked).
std::vector<std::uint64_t> loopback_listener_inodes(std::string_view tcp_table, std::uint16_t port);

// The real and effective user of `pid` from the text of its
// /proc/<pid>/status; nullopt when the text holds no `Uid:` line.
struct ProcessUsers {
  std::uint32_t real = 0, effective = 0;
};
std::optional<ProcessUsers> users_of_status(std::string_view status);

// The process behind `handle` belongs to this user, runs the daemon program
// and holds the root lock at `lock_path`.
IdentityAnswer prove_lock_holder(const platform::ProcessHandle& handle, const std::filesystem::path& lock_path);

// prove_lock_holder, and the listening socket on 127.0.0.1:`port` is one of
// the process's own descriptors, so a connection to the port reaches it.
IdentityAnswer prove_serving_daemon(const platform::ProcessHandle& handle, const std::filesystem::path& lock_path,
                                    std::uint16_t port);

}  // namespace vossik::daemon
