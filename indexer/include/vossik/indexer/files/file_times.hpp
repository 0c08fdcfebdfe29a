// A file's modification time as the index stores it (`files.mtime_ns`), for
// readers outside the indexer that compare the index with the disk.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "vossik/indexer/db/connection.hpp"
#include "vossik/indexer/db/index_error.hpp"

namespace vossik::indexer::files {

// Nanoseconds since the Unix epoch of `st.st_mtim`, by the indexer's rule.
std::int64_t mtime_ns_from_stat(const struct stat& st);

// What the index stored of one file to notice a change on disk.
struct StoredFileTimes {
  std::string path;  // relative to the project root, '/'-separated
  std::int64_t mtime_ns = 0;
  std::int64_t size = 0;
};
// Every row of `files`, in no particular order.
db::IndexResult<std::vector<StoredFileTimes>> read_stored_file_times(db::Connection& conn);

}  // namespace vossik::indexer::files
