// The last registration read of each path, kept while the file is still the
// one that was read, so a client asking on every call reads and parses it
// only when it changed (a restarted daemon writes a new one).
#pragma once

#include <filesystem>
#include <optional>

#include "vossik/daemon/client.hpp"

namespace vossik::daemon {

// What tells one file from its rewrite: device, inode, size and both times.
struct FileStamp {
  std::uint64_t device = 0, inode = 0, size = 0;
  std::int64_t modified_s = 0, modified_ns = 0, changed_s = 0, changed_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// The stamp of `path` now; none when it cannot be taken.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

// The read kept for `path` when its file still has `stamp`.
std::optional<RegistrationRead> kept_registration(const std::filesystem::path& path, const FileStamp& stamp);

// Keeps `read`, taken after `stamp`. A file modified in the last two seconds
// is not kept: a rewrite in place within one tick of the file system's clock
// would keep its stamp.
void keep_registration(const std::filesystem::path& path, const FileStamp& stamp, const RegistrationRead& read);

}  // namespace vossik::daemon
