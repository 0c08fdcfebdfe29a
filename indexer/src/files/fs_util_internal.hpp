// Small file-system helpers of the file-selection code.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vossik/platform/error.hpp"
#include "vossik/platform/utf8.hpp"

namespace vossik::indexer::files {

// The components of `path` below `root` joined with '/', compared component
// by component ("." and empty components are passed over on both sides);
// empty when they are equal, none when `root` is not a prefix. ".."
// components are kept as they are.
std::optional<std::string> relative_below(const std::filesystem::path& path,
                                          const std::filesystem::path& root);

struct ReadBytes {
  std::string bytes;
};

// Reads at most `max_bytes` bytes of a regular file. The type is checked
// with stat before opening and with fstat after, and the file is opened
// O_NONBLOCK, so a FIFO or device neither blocks nor is opened for long.
// Errors keep errno: the system's, EISDIR for a directory, EINVAL for any
// other non-regular file.
Result<std::string> read_regular_prefix(const std::filesystem::path& path, std::uint64_t max_bytes);
// The same, none on any failure.
std::optional<ReadBytes> read_regular_nonblocking(const std::filesystem::path& path,
                                                  std::uint64_t max_bytes);

using platform::lossy_utf8;

// Whether an entry exists at `path` (links followed, any type).
bool entry_exists(const std::filesystem::path& path);

}  // namespace vossik::indexer::files
