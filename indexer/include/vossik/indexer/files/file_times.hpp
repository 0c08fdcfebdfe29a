// A file's modification time as the index stores it (`files.mtime_ns`), for
// readers outside the indexer that compare the index with the disk.
#pragma once

#include <sys/stat.h>

#include <cstdint>

namespace vossik::indexer::files {

// Nanoseconds since the Unix epoch of `st.st_mtim`, by the indexer's rule.
std::int64_t mtime_ns_from_stat(const struct stat& st);

}  // namespace vossik::indexer::files
