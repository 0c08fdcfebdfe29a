// File-system primitives: atomic replacement, owner-only files and
// directories, capped reads of regular files, an advisory file lock and free
// disk space.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vossik/platform/beneath.hpp"
#include "vossik/platform/error.hpp"
#include "vossik/platform/unique_fd.hpp"

namespace vossik::platform {

// ---------------------------------------------------------------------------
// Atomic replacement

struct AtomicWriteOptions {
  // Exact mode of the new file (applied with fchmod, so the umask does not
  // widen or narrow it). Owner-only by default: many of our files hold tokens.
  mode_t mode = 0600;
  // A fixed temporary path (in the target's directory: only its name is
  // used). A stale
  // file or symlink left there is unlinked first; the new one is still
  // created exclusively. Without it a fresh name "<target>.tmp.<random>" is
  // used.
  std::optional<std::filesystem::path> temp_path;
  // Whether the temporary file is removed when a step fails (the target is
  // never touched by a failed write either way).
  bool remove_temp_on_failure = true;
  // Whether commit() syncs the file and its directory. A file whose reader
  // checks it whole (a checksum) and can do without it may skip both: an
  // fsync under a busy disk holds the writer back by hundreds of
  // milliseconds, and a crash leaves the old file or one that fails its check.
  bool sync = true;
};

// A file being written beside its target and then renamed over it. Until
// commit() succeeds nobody sees the new content; dropping an uncommitted
// AtomicFile removes the temporary file (unless the options keep it).
//
// Errors carry, over the system error:
//   create  -> "opening <temp path>"
//   write   -> "writing <temp path>"
//   commit  -> "syncing <temp path>", "closing <temp path>" or
//              "renaming <temp path> -> <target>"
class AtomicFile {
 public:
  // Creates the temporary file with O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC and
  // sets its mode before any byte is written.
  static Result<AtomicFile> create(std::filesystem::path target,
                                   AtomicWriteOptions options = {});
  // The same with the target's directory reached with no symbolic link
  // below its base (vossik/platform/beneath.hpp); the directory must exist.
  static Result<AtomicFile> create(const PathBeneath& target, AtomicWriteOptions options = {});

  AtomicFile(AtomicFile&&) noexcept;
  AtomicFile& operator=(AtomicFile&&) noexcept;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();

  // Writes all bytes, repeating partial and interrupted writes.
  Status write(std::string_view bytes);
  // fsync, close, rename over the target, then fsync the directory (the last
  // step is best effort: the new content is already in place).
  Status commit();

  const std::filesystem::path& temp_path() const { return temp_; }
  const std::filesystem::path& target() const { return target_; }

 private:
  AtomicFile() = default;
  static Result<AtomicFile> create_in(UniqueFd dir, std::filesystem::path target, AtomicWriteOptions options);
  void abandon();

  // Full paths for messages; every operation is relative to `dir_`.
  std::filesystem::path target_;
  std::filesystem::path temp_;
  std::string target_name_;
  std::string temp_name_;
  UniqueFd dir_;
  UniqueFd fd_;
  bool remove_on_failure_ = true;
  bool sync_ = true;
  bool done_ = false;
};

// One call: create, write, commit.
Status write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                         AtomicWriteOptions options = {});
Status write_file_atomic(const PathBeneath& target, std::string_view bytes, AtomicWriteOptions options = {});

// ---------------------------------------------------------------------------
// Owner-only files and directories

// Creates `path` as a directory with mode 0700. An existing directory is
// accepted as it is (its mode is not changed); an existing symlink (even to a
// directory) or non-directory is refused. With `create_parents`, missing
// ancestors are created first with ordinary permissions (0777 minus umask).
Status create_private_dir(const std::filesystem::path& path, bool create_parents = false);

// Creates a new file exclusively (O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC) with
// exactly `mode`, opened for writing. Fails with EEXIST if anything (a
// symlink included) is already at the path.
Result<UniqueFd> create_private_file(const std::filesystem::path& path, mode_t mode = 0600);
// The same with no symbolic link below the base on the way to it.
Result<UniqueFd> create_private_file(const PathBeneath& path, mode_t mode = 0600);

// Restricts an existing file to its owner: 0600 for a regular file, 0700 for
// a directory. A symlink is refused rather than followed. The file is not
// opened, so locks this process holds on it survive.
Status restrict_to_owner(const std::filesystem::path& path);

// ---------------------------------------------------------------------------
// Capped reads

struct ReadOptions {
  // Refuse a symlink at the final component instead of following it.
  bool no_follow = false;
};

// Reads a whole regular file of at most `cap` bytes. The type is checked
// before opening and again on the open descriptor (opened O_NONBLOCK), so a
// FIFO, device, socket or directory is refused without blocking.
// Errors keep an errno so callers can branch without parsing text:
//   ENOENT/EACCES/ELOOP/... from the system, with the message
//     "opening <path>" or "reading <path>";
//   EISDIR   "<path> is a directory, not a regular file";
//   EINVAL   "<path> is a FIFO|character device|block device|socket|..., not a
//             regular file";
//   EFBIG    "<path> is larger than <cap> bytes".
Result<std::string> read_regular_file_capped(const std::filesystem::path& path,
                                             std::uint64_t cap, ReadOptions options = {});

// ---------------------------------------------------------------------------
// Advisory whole-file lock (flock)

// An exclusive flock on a lock file, released (and the descriptor closed) on
// destruction. flock locks belong to the open file description, so a second
// FileLock on the same file in the same process is refused as well, and the
// lock is not lost when some other descriptor of the file is closed.
//
// Acquiring checks, after the lock is taken, that the path still names the
// locked inode; a holder that deleted the file while releasing would
// otherwise let two processes lock two different inodes. On a mismatch the
// attempt is repeated on the new file.
class FileLock {
 public:
  // Non-blocking: nullopt when another holder has the lock. The file is
  // created (mode `mode`, O_NOFOLLOW) when missing and never truncated.
  // Errors: "opening <path>" or "locking <path>" over the system error.
  static Result<std::optional<FileLock>> try_acquire(const std::filesystem::path& path,
                                                     mode_t mode = 0600);
  // Blocking form: waits until the lock is free.
  static Result<FileLock> acquire(const std::filesystem::path& path, mode_t mode = 0600);
  // Both with the lock file's directory reached with no symbolic link below
  // its base; the directory must exist.
  static Result<std::optional<FileLock>> try_acquire(const PathBeneath& path, mode_t mode = 0600);
  static Result<FileLock> acquire(const PathBeneath& path, mode_t mode = 0600);

  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  // Unlocks and closes now; further calls do nothing.
  void release();
  bool held() const { return fd_.valid(); }
  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_.get(); }

 private:
  FileLock(std::filesystem::path path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::filesystem::path path_;
  UniqueFd fd_;
};

// ---------------------------------------------------------------------------
// Temporary files

// The user's temporary directory: $TMPDIR when it is an absolute path, else
// /tmp.
std::filesystem::path temp_directory();

// Whether two paths name the same location: each is resolved as far as it
// exists (symbolic links, "." and ".."), the rest appended, and the results
// compared component by component. Never fails.
bool paths_equal_canonical(const std::filesystem::path& a, const std::filesystem::path& b);

// ---------------------------------------------------------------------------
// Disk space

// Bytes available to an unprivileged user on the file system holding `path`
// (statvfs f_bavail * f_frsize). Error: "querying free space of <path>".
Result<std::uint64_t> disk_free_bytes(const std::filesystem::path& path);

}  // namespace vossik::platform
