/*
 * Appends log text to files that only their owner may read. RotatingLogFile keeps one file open:
 * its writes take the lock, compare the running length with the limit, and rename and reopen the
 * file when the limit is reached. It works relative to a directory descriptor held for its whole
 * life, so the log and its old generation stay in the same directory even if that is moved. The
 * free functions at the end open the file anew for each call and flush it to disk.
 */
#include "vossik/platform/log_file.hpp"

#include <cerrno>
#include <cstdio>  // renameat
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "log_internal.hpp"

namespace vossik::log {
namespace {

// The daemon's log quotes what clients sent it, so it is the owner's alone
// whatever the mode of the directory it lies in. A file left readable by an
// older build is narrowed when it is next opened.
constexpr int kAppendFlags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW;

// A mode of 0644 becomes 0600. Files of another user are left alone. A negative descriptor is
// accepted and makes no system call, so errno from a failed open survives for the caller of
// open_append_at().
void narrow_to_owner(int fd) {
  struct stat st {};
  if (fd >= 0 && ::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0 && st.st_uid == ::geteuid()) {
    (void)::fchmod(fd, st.st_mode & 0700);
  }
}

int open_append_at(int dir, const std::string& name) {
  int fd;
  do {
    fd = ::openat(dir, name.c_str(), kAppendFlags, 0600);
  } while (fd < 0 && errno == EINTR);
  narrow_to_owner(fd);
  return fd;
}

// A failed query counts as length 0, so rotation then counts only what is written from here on.
std::uint64_t file_length(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

Status write_all(int fd, std::string_view bytes, const std::filesystem::path& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::from_errno("writing " + path.string(), errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok_status();
}

}  // namespace

// Takes over `fd`, which the destructor closes.
RotatingLogFile::RotatingLogFile(std::filesystem::path log_path, platform::UniqueFd dir, std::string name,
                                 std::string rotated_name, std::uint64_t rotate_bytes, int fd, std::uint64_t counter)
    : log_path_(std::move(log_path)),
      dir_(std::move(dir)),
      name_(std::move(name)),
      rotated_name_(std::move(rotated_name)),
      rotate_bytes_(rotate_bytes),
      fd_(fd),
      counter_(counter) {}

Result<std::shared_ptr<RotatingLogFile>> RotatingLogFile::open(const platform::PathBeneath& log,
                                                               std::string rotated_name, std::uint64_t rotate_bytes) {
  VOSSIK_TRY_ASSIGN(platform::UniqueFd dir, platform::open_dir_beneath(log.parent()));
  int fd = open_append_at(dir.get(), log.name());
  if (fd < 0) return Error::from_errno("opening " + log.full().string(), errno);
  // Counting starts at the existing length, so a file that is already at the limit is rotated by
  // the first write.
  std::uint64_t len = file_length(fd);
  return std::shared_ptr<RotatingLogFile>(new RotatingLogFile(log.full(), std::move(dir), log.name(),
                                                              std::move(rotated_name), rotate_bytes, fd, len));
}

RotatingLogFile::~RotatingLogFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::uint64_t RotatingLogFile::counter() const {
  std::lock_guard lock(mu_);
  return counter_;
}

// The caller holds mu_. The rename replaces an earlier file of the rotated name, so one old
// generation is kept.
void RotatingLogFile::rotate_locked() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (::renameat(dir_.get(), name_.c_str(), dir_.get(), rotated_name_.c_str()) != 0) {
    // Could not keep the old generation: start over in place rather than grow.
    int t = ::openat(dir_.get(), name_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
    if (t >= 0) ::close(t);
  }
  // Creates a fresh file after a rename, or reopens the emptied one. The counter is then read from
  // the file, not assumed to be zero.
  int fd = open_append_at(dir_.get(), name_);
  if (fd < 0) return;  // counter kept: the next write tries again
  fd_ = fd;
  counter_ = file_length(fd);
}

// The caller holds mu_. The limit is tested before writing, so the file may pass it by one write:
// with a limit of 1000 and 990 bytes present, 50 more bytes are still appended, and the write
// after that rotates.
Result<std::size_t> RotatingLogFile::write_locked(std::string_view bytes) {
  if (counter_ >= rotate_bytes_) rotate_locked();
  // Reporting the full size makes the loop in write_line() end, and the bytes are dropped.
  if (fd_ < 0) return bytes.size();  // the log never fails because of its file
  ssize_t n;
  do {
    n = ::write(fd_, bytes.data(), bytes.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Error::from_errno("writing " + log_path_.string(), errno);
  counter_ += static_cast<std::uint64_t>(n);
  return static_cast<std::size_t>(n);
}

Result<std::size_t> RotatingLogFile::write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  return write_locked(bytes);
}

// The lock is held over all partial writes, so lines of different threads do not mix. A count of
// zero is an error, because the loop would otherwise never end.
Status RotatingLogFile::write_line(std::string_view line) {
  std::lock_guard lock(mu_);
  while (!line.empty()) {
    VOSSIK_TRY_ASSIGN(std::size_t n, write_locked(line));
    if (n == 0) return Error("writing " + log_path_.string() + ": wrote zero bytes");
    line.remove_prefix(n);
  }
  return ok_status();
}

Status append_file_synced(const platform::PathBeneath& path, std::string_view bytes) {
  VOSSIK_TRY_ASSIGN(platform::UniqueFd fd, platform::open_file_beneath(path, kAppendFlags, 0600, 0700));
  narrow_to_owner(fd.get());
  Status st = write_all(fd.get(), bytes, path.full());
  // Flushes only after a complete write, so a write error is not replaced by a later one.
  if (st.ok() && ::fsync(fd.get()) != 0) st = Error::from_errno("flushing " + path.full().string(), errno);
  return st;
}

// Line breaks in the message are escaped, so a message cannot pass for several entries. Failures
// are ignored: the caller gets no sign of them.
void append_log_line(const platform::PathBeneath& path, std::string_view level, std::string_view message) {
  std::string line = format_log_timestamp();
  line += ' ';
  line += level;
  line += ' ';
  line += detail::escape_line_breaks(message);
  line += '\n';
  (void)append_file_synced(path, line);
}

}  // namespace vossik::log
