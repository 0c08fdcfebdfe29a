// File times as the index stores them, from one stat(2) result: nanoseconds
// since the Unix epoch.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>

#include "vossik/indexer/files/file_times.hpp"

namespace vossik::indexer::files {

// The change time of `st`: 0 before 1970, 100 for exactly the epoch (0 means
// "unknown"), the largest value on overflow.
std::int64_t ctime_ns_from_stat(const struct stat& st);

// The change time of the file (links followed); 0 when it cannot be read.
std::int64_t read_ctime_ns(const std::filesystem::path& path);


}  // namespace vossik::indexer::files
