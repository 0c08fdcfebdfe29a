// How the pipeline names, dates and reads a file: the stored path (the key of
// `files.path`), nanosecond file times, and a read that never goes far past
// the size limit.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vossik/platform/error.hpp"

namespace vossik::indexer::files {

// A modification time that could not be read; such a file is always reparsed.
inline constexpr std::int64_t kMtimeUnavailable = std::numeric_limits<std::int64_t>::min();
// 1970-01-01 in Windows file-time units (100 ns since 1601-01-01).
inline constexpr std::int64_t kUnixEpochFileTime = 116444736000000000;

// The path relative to `root`, components joined with '/'. None when the path
// is not under the root, when a component is not UTF-8, or when a ".."
// component appears (such a path may point outside the root). The root itself
// gives its own file name.
std::optional<std::string> relative_index_path(const std::filesystem::path& path,
                                               const std::filesystem::path& root);

// A Windows file time (given as halves) in nanoseconds since the Unix epoch.
// Times before 1970 give kMtimeUnavailable with a WARN; times too far in the
// future for 64 bits saturate at the largest value.
std::int64_t file_time_to_unix_ns(std::uint32_t low, std::uint32_t high);

// The same rule for a POSIX time stamp (st_mtim): before 1970 gives
// kMtimeUnavailable with the WARN, overflow saturates.
std::int64_t timespec_to_unix_ns(const struct timespec& ts);

// Reads a regular file, never more than `effective_file_size_limit() + 1`
// bytes: a result longer than the limit means the file grew past it.
// None when the file (or a directory on its path) does not exist. Anything
// that is not a regular file (FIFO, device, socket, directory) is refused with
// an error without blocking.
Result<std::optional<std::string>> read_file_capped(const std::filesystem::path& path);
// The same with an explicit limit (reads at most limit + 1 bytes).
Result<std::optional<std::string>> read_file_capped(const std::filesystem::path& path,
                                                    std::uint64_t limit);

// The pieces of `text` between '/' separators, in order, empty ones
// included: "a/b" gives a, b; "a//b/" gives a, "", b, ""; "" gives one empty
// piece. Views into `text`.
std::vector<std::string_view> split_path(std::string_view text);

}  // namespace vossik::indexer::files
