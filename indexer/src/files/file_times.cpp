/*
 * Turns stat results into the nanosecond times the index compares, and loads the stored path,
 * mtime and size rows. The two conversions differ before 1970: the change time gives 0, while the
 * modification time follows timespec_to_unix_ns.
 */
#include "files/file_times_internal.hpp"

#include <limits>

#include "files/paths_internal.hpp"

namespace vossik::indexer::files {

std::int64_t ctime_ns_from_stat(const struct stat& st) {
  const struct timespec& ts = st.st_ctim;
  if (ts.tv_sec < 0) return 0;
  if (ts.tv_sec == 0 && ts.tv_nsec == 0) return 100;
  constexpr std::int64_t kNs = 1000000000;
  const std::int64_t secs = ts.tv_sec;
  const std::int64_t ns = ts.tv_nsec;
  // Dividing the limit keeps the check itself from overflowing: with ns 0, the largest seconds
  // value let through is 9223372036.
  if (secs > (std::numeric_limits<std::int64_t>::max() - ns) / kNs)
    return std::numeric_limits<std::int64_t>::max();
  return secs * kNs + ns;
}

std::int64_t read_ctime_ns(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return ctime_ns_from_stat(st);
}

std::int64_t mtime_ns_from_stat(const struct stat& st) { return timespec_to_unix_ns(st.st_mtim); }

db::IndexResult<std::vector<StoredFileTimes>> read_stored_file_times(db::Connection& conn) {
  std::vector<StoredFileTimes> rows;
  VOSSIK_TRY(conn.for_each_row("SELECT path, mtime_ns, size FROM files", [&](const db::Statement& row) {
    rows.push_back(StoredFileTimes{row.column_text(0), row.column_int64(1), row.column_int64(2)});
  }));
  return rows;
}

}  // namespace vossik::indexer::files
