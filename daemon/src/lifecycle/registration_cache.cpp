/*
 * Remembers the last parsed registration of each path in one process-wide map guarded by a mutex,
 * and hands it back only while the file's stamp equals the one stored with it. A caller takes the
 * stamp first, asks for a kept read, and on a miss reads the file and offers the result with that
 * earlier stamp. A rewrite during the read then changes the file's stamp, so the stored entry no
 * longer matches.
 */
#include "lifecycle/registration_cache_internal.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <mutex>
#include <string>

namespace vossik::daemon {

namespace {

constexpr std::int64_t kSettledSeconds = 2;

struct Kept {
  FileStamp stamp;
  RegistrationRead read;
};

std::mutex kept_mu;
std::map<std::string, Kept> kept_reads;

}  // namespace

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  FileStamp s;
  s.device = static_cast<std::uint64_t>(st.st_dev);
  s.inode = static_cast<std::uint64_t>(st.st_ino);
  s.size = static_cast<std::uint64_t>(st.st_size);
  s.modified_s = st.st_mtim.tv_sec;
  s.modified_ns = st.st_mtim.tv_nsec;
  s.changed_s = st.st_ctim.tv_sec;
  s.changed_ns = st.st_ctim.tv_nsec;
  return s;
}

std::optional<RegistrationRead> kept_registration(const std::filesystem::path& path, const FileStamp& stamp) {
  std::lock_guard lock(kept_mu);
  auto it = kept_reads.find(path.string());
  if (it == kept_reads.end() || !(it->second.stamp == stamp)) return std::nullopt;
  return it->second.read;
}

void keep_registration(const std::filesystem::path& path, const FileStamp& stamp, const RegistrationRead& read) {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const std::int64_t newest = std::max(stamp.modified_s, stamp.changed_s);
  std::lock_guard lock(kept_mu);
  // With a newest time of 100, the read is refused while the clock shows 101 and kept from 102 on.
  // A time in the future is refused as well, and any entry already held for the path is dropped.
  if (newest + kSettledSeconds > now.tv_sec) {
    kept_reads.erase(path.string());
    return;
  }
  kept_reads.insert_or_assign(path.string(), Kept{stamp, read});
}

}  // namespace vossik::daemon
