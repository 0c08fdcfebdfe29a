/*
 * File system helpers that report failures as Error values carrying an errno and the path
 * concerned. AtomicFile writes to a temporary file beside the target and renames it into place on
 * commit; until then, its destructor discards the work. Creation, locking and atomic writes work
 * relative to a directory descriptor where a PathBeneath is given, and share their core with the
 * plain path versions. Locks use flock on a file that may be deleted and recreated, so each
 * acquisition checks that the name still refers to the locked inode.
 */
#include "vossik/platform/fs.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <cerrno>
#include <string>

#include "vossik/platform/random.hpp"

namespace vossik::platform {

namespace fs = std::filesystem;

namespace {

std::string show(const fs::path& p) { return p.string(); }

const char* file_type_name(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "not a regular file";
}

// Directories get EISDIR and other types EINVAL, so callers can tell them apart by errno.
Error not_regular(const fs::path& path, mode_t mode) {
  int err = S_ISDIR(mode) ? EISDIR : EINVAL;
  return Error(show(path) + " is " + file_type_name(mode) + ", not a regular file", err);
}

// Loops because write may accept only part of the buffer: if 4 of 10 bytes go out, the next pass
// sends the remaining 6. A signal that interrupts the call before any byte is written just repeats
// it.
Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::from_errno("write failed", errno);
    }
    // Without this exit, a write that makes no progress would loop forever.
    if (n == 0) return Error("failed to write whole buffer", EIO);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok_status();
}

// A bare name such as "data.json" has an empty parent, which can't be opened, so "." stands in for
// it.
fs::path parent_or_dot(const fs::path& p) {
  fs::path parent = p.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

}  // namespace

// ---------------------------------------------------------------------------
// AtomicFile

Result<AtomicFile> AtomicFile::create(fs::path target, AtomicWriteOptions options) {
  // The directory is opened once and later steps go through its descriptor, so the temporary file
  // and the target stay in the same directory even if that directory is renamed meanwhile.
  const fs::path dir = parent_or_dot(target);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    const fs::path shown = options.temp_path ? *options.temp_path : target;
    return Error::from_errno("opening " + show(shown), errno);
  }
  return create_in(UniqueFd(fd), std::move(target), std::move(options));
}

Result<AtomicFile> AtomicFile::create(const PathBeneath& target, AtomicWriteOptions options) {
  VOSSIK_TRY_ASSIGN(UniqueFd dir, open_dir_beneath(target.parent()));
  return create_in(std::move(dir), target.full(), std::move(options));
}

Result<AtomicFile> AtomicFile::create_in(UniqueFd dir, fs::path target, AtomicWriteOptions options) {
  AtomicFile file;
  file.dir_ = std::move(dir);
  file.target_ = std::move(target);
  file.target_name_ = file.target_.filename().string();
  file.remove_on_failure_ = options.remove_temp_on_failure;
  file.sync_ = options.sync;
  if (options.temp_path) {
    // Only the last component of temp_path counts; its directory is dropped. With target /y/a and
    // temp_path /x/a.part, the temporary file is /y/a.part, which keeps the final rename inside
    // one directory.
    file.temp_name_ = options.temp_path->filename().string();
    file.temp_ = parent_or_dot(file.target_) / file.temp_name_;
    // A leftover from an earlier run (or something planted there) is removed,
    // not opened: opening it would follow a symlink or keep a foreign owner.
    if (::unlinkat(file.dir_.get(), file.temp_name_.c_str(), 0) != 0 && errno != ENOENT) {
      return Error::from_errno("opening " + show(file.temp_), errno);
    }
  } else {
    // The random suffix keeps concurrent writers of the same target from picking the same
    // temporary name.
    VOSSIK_TRY_ASSIGN(std::string suffix, random_hex(6));
    file.temp_name_ = file.target_name_ + ".tmp." + suffix;
    file.temp_ = parent_or_dot(file.target_) / file.temp_name_;
  }
  // O_EXCL makes the call fail if the name exists, so the descriptor refers to a file created here
  // and not to one someone else put there.
  int fd = ::openat(file.dir_.get(), file.temp_name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    options.mode);
  if (fd < 0) return Error::from_errno("opening " + show(file.temp_), errno);
  file.fd_.reset(fd);
  // The mode passed to openat is reduced by the umask: 0644 under umask 077 would give 0600.
  // Setting it again on the descriptor gives the exact mode requested.
  if (::fchmod(fd, options.mode) != 0) {
    // Saved first, because the cleanup makes system calls that can overwrite errno.
    int err = errno;
    file.abandon();
    return Error::from_errno("opening " + show(file.temp_), err);
  }
  return file;
}

// Marks the source as done, so its destructor won't unlink the temporary file that now belongs to
// this object.
AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : target_(std::move(other.target_)),
      temp_(std::move(other.temp_)),
      target_name_(std::move(other.target_name_)),
      temp_name_(std::move(other.temp_name_)),
      dir_(std::move(other.dir_)),
      fd_(std::move(other.fd_)),
      remove_on_failure_(other.remove_on_failure_),
      sync_(other.sync_),
      done_(std::exchange(other.done_, true)) {}

AtomicFile& AtomicFile::operator=(AtomicFile&& other) noexcept {
  // Without this check, a self-move would abandon the object's own unfinished file.
  if (this != &other) {
    // Whatever this object was still writing is discarded before it takes over the other file.
    abandon();
    target_ = std::move(other.target_);
    temp_ = std::move(other.temp_);
    target_name_ = std::move(other.target_name_);
    temp_name_ = std::move(other.temp_name_);
    dir_ = std::move(other.dir_);
    fd_ = std::move(other.fd_);
    remove_on_failure_ = other.remove_on_failure_;
    sync_ = other.sync_;
    done_ = std::exchange(other.done_, true);
  }
  return *this;
}

AtomicFile::~AtomicFile() { abandon(); }

// Ends the write without touching the target. It does nothing once done_ is set, so error paths
// can call it and the destructor can safely follow. The directory descriptor is closed last
// because unlinkat still needs it.
void AtomicFile::abandon() {
  if (done_) return;
  done_ = true;
  fd_.reset();
  if (remove_on_failure_ && !temp_name_.empty() && dir_) ::unlinkat(dir_.get(), temp_name_.c_str(), 0);
  dir_.reset();
}

// May be called repeatedly; each call appends after the previous one. A failure abandons the whole
// file, so later calls to write or commit return EBADF.
Status AtomicFile::write(std::string_view bytes) {
  if (done_ || !fd_) return Error("writing " + show(temp_) + ": file already closed", EBADF);
  auto st = write_all(fd_.get(), bytes);
  if (!st.ok()) {
    Error err = std::move(st).error().context("writing " + show(temp_));
    abandon();
    return err;
  }
  return ok_status();
}

// The order is sync, close, rename. Syncing the data first keeps a crash from leaving the target
// name on content that never reached the disk. Any failure before the rename leaves the old target
// as it was.
Status AtomicFile::commit() {
  if (done_ || !fd_) return Error("committing " + show(temp_) + ": file already closed", EBADF);
  if (sync_ && ::fsync(fd_.get()) != 0) {
    int err = errno;
    abandon();
    return Error::from_errno("syncing " + show(temp_), err);
  }
  // Ownership is given up before closing, so abandon can't close the same descriptor number a
  // second time. An EINTR from close is treated as closed, since on Linux the descriptor is
  // already gone by then.
  int fd = fd_.release();
  if (::close(fd) != 0 && errno != EINTR) {
    int err = errno;
    abandon();
    return Error::from_errno("closing " + show(temp_), err);
  }
  // Replaces an existing target in one step, so a reader opening the name gets either the old file
  // or the complete new one.
  if (::renameat(dir_.get(), temp_name_.c_str(), dir_.get(), target_name_.c_str()) != 0) {
    int err = errno;
    abandon();
    return Error::from_errno("renaming " + show(temp_) + " -> " + show(target_), err);
  }
  // From here the temporary name no longer exists, and the destructor must not try to unlink it.
  done_ = true;
  if (sync_) ::fsync(dir_.get());  // best effort: the new content is already in place
  dir_.reset();
  return ok_status();
}

Status write_file_atomic(const fs::path& target, std::string_view bytes,
                         AtomicWriteOptions options) {
  VOSSIK_TRY_ASSIGN(AtomicFile file, AtomicFile::create(target, std::move(options)));
  // On an early return the local AtomicFile is destroyed, which does the cleanup.
  VOSSIK_TRY(file.write(bytes));
  return file.commit();
}

Status write_file_atomic(const PathBeneath& target, std::string_view bytes, AtomicWriteOptions options) {
  VOSSIK_TRY_ASSIGN(AtomicFile file, AtomicFile::create(target, std::move(options)));
  VOSSIK_TRY(file.write(bytes));
  return file.commit();
}

// ---------------------------------------------------------------------------
// Owner-only files and directories

Status create_private_dir(const fs::path& path, bool create_parents) {
  if (create_parents) {
    fs::path parent = path.parent_path();
    // The root directory is its own parent, hence the second test. Parents are created with the
    // default mode; only the last component is made 0700.
    if (!parent.empty() && parent != path) {
      std::error_code ec;
      fs::create_directories(parent, ec);
      if (ec) return Error::from_errno("creating " + show(parent), ec.value());
    }
  }
  // Tries mkdir first and examines the path only on failure, so there is no gap between checking
  // and creating.
  if (::mkdir(path.c_str(), 0700) == 0) {
    // mkdir honours the umask; make the mode exactly 0700.
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Error::from_errno("creating " + show(path), errno);
    int rc = ::fchmod(fd, 0700);
    // Kept because the close that follows may change errno.
    int err = errno;
    ::close(fd);
    if (rc != 0) return Error::from_errno("creating " + show(path), err);
    return ok_status();
  }
  int err = errno;
  if (err != EEXIST) return Error::from_errno("creating " + show(path), err);
  // Something already has this name. lstat looks at the entry itself, so a link to a directory is
  // refused rather than accepted. An existing directory is accepted with its mode unchanged.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Error::from_errno("creating " + show(path), errno);
  if (S_ISLNK(st.st_mode)) {
    return Error("creating " + show(path) + ": it is a symbolic link, not a directory", ENOTDIR);
  }
  if (!S_ISDIR(st.st_mode)) {
    return Error("creating " + show(path) + ": it exists and is not a directory", ENOTDIR);
  }
  return ok_status();
}

namespace {

// Creates a new file and fails with EEXIST if the name is taken. If the mode can't be set, the new
// file is removed again, so no file with the wrong mode stays behind.
Result<UniqueFd> create_private_file_in(int dir, const std::string& name, const fs::path& shown, mode_t mode) {
  int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return Error::from_errno("creating " + show(shown), errno);
  UniqueFd owned(fd);
  if (::fchmod(fd, mode) != 0) {
    int err = errno;
    ::unlinkat(dir, name.c_str(), 0);
    return Error::from_errno("creating " + show(shown), err);
  }
  return owned;
}

}  // namespace

// AT_FDCWD makes a relative path resolve from the current directory, as a plain open would.
Result<UniqueFd> create_private_file(const fs::path& path, mode_t mode) {
  return create_private_file_in(AT_FDCWD, path.string(), path, mode);
}

// The directory descriptor is needed only for the creation; the returned file descriptor stays
// valid after it closes.
Result<UniqueFd> create_private_file(const PathBeneath& path, mode_t mode) {
  auto dir = open_dir_beneath(path.parent());
  if (!dir.ok())
    return Error(dir.error().root_cause(), dir.error().sys_errno()).context("creating " + show(path.full()));
  return create_private_file_in(dir->get(), path.name(), path.full(), mode);
}

Status restrict_to_owner(const fs::path& path) {
  // By path, never through a descriptor of our own: closing any descriptor of
  // a file drops every POSIX lock this process holds on it, SQLite's included.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Error::from_errno("restricting " + show(path), errno);
  if (S_ISLNK(st.st_mode)) return Error::from_errno("restricting " + show(path), ELOOP);
  // A directory needs the execute bit for its owner to enter it; a file doesn't get one.
  mode_t mode = S_ISDIR(st.st_mode) ? 0700 : 0600;
  if (::fchmodat(AT_FDCWD, path.c_str(), mode, AT_SYMLINK_NOFOLLOW) == 0) return ok_status();
  int err = errno;
  // Without /proc the C library cannot honour AT_SYMLINK_NOFOLLOW; the lstat
  // above already refused a link.
  if ((err == ENOTSUP || err == EOPNOTSUPP) && ::chmod(path.c_str(), mode) == 0) return ok_status();
  // Reaching this line with either code means chmod was tried and failed too, so its errno is the
  // one to report.
  if (err == ENOTSUP || err == EOPNOTSUPP) err = errno;
  return Error::from_errno("restricting " + show(path), err);
}

// ---------------------------------------------------------------------------
// Capped reads

Result<std::string> read_regular_file_capped(const fs::path& path, std::uint64_t cap,
                                             ReadOptions options) {
  // Check the type before opening: opening a device can have side effects.
  struct stat st {};
  // With no_follow, lstat sees the link itself, which gives a clear ELOOP before anything is
  // opened.
  int rc = options.no_follow ? ::lstat(path.c_str(), &st) : ::stat(path.c_str(), &st);
  if (rc != 0) return Error::from_errno("opening " + show(path), errno);
  if (options.no_follow && S_ISLNK(st.st_mode)) {
    return Error::from_errno("opening " + show(path), ELOOP);
  }
  if (!S_ISREG(st.st_mode)) return not_regular(path, st.st_mode);

  // O_NONBLOCK keeps the open from hanging if a FIFO has taken the place of the regular file since
  // the check.
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (options.no_follow ? O_NOFOLLOW : 0);
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) return Error::from_errno("opening " + show(path), errno);
  UniqueFd owned(fd);
  // The path may have been swapped between the two checks.
  if (::fstat(fd, &st) != 0) return Error::from_errno("reading " + show(path), errno);
  if (!S_ISREG(st.st_mode)) return not_regular(path, st.st_mode);
  auto too_large = [&] {
    return Error(show(path) + " is larger than " + std::to_string(cap) + " bytes", EFBIG);
  };
  // Refuses early by the reported size; a file of exactly cap bytes is allowed. The check inside
  // the loop still decides, since some files, such as those under /proc, report size 0 but have
  // content. With cap 100 and 90 bytes held, a read of 20 more fails with EFBIG, and no partial
  // text is returned.
  if (static_cast<std::uint64_t>(st.st_size) > cap) return too_large();

  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::from_errno("reading " + show(path), errno);
    }
    if (n == 0) break;
    // The file may grow while we read it.
    if (out.size() + static_cast<std::uint64_t>(n) > cap) return too_large();
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// ---------------------------------------------------------------------------
// FileLock

namespace {

// Opens the lock file `name` in `dir` and locks it; repeats when the name no
// longer names the locked inode (its previous holder deleted it while we
// waited).
Result<std::optional<UniqueFd>> lock_file(int dir, const std::string& name, const fs::path& path, mode_t mode,
                                          bool block) {
  // Bounded, so constant replacement of the file ends in EAGAIN instead of an endless loop. Each
  // retry closes the stale descriptor, and with it that lock, when owned goes out of scope.
  for (int attempt = 0; attempt < 100; ++attempt) {
    // No O_EXCL here: contenders must open the same existing file for the lock to exclude them.
    int fd = ::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return Error::from_errno("opening " + show(path), errno);
    UniqueFd owned(fd);
    int rc;
    do {
      rc = ::flock(fd, LOCK_EX | (block ? 0 : LOCK_NB));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      // Busy is a normal outcome, returned as an empty optional and kept apart from real errors.
      if (errno == EWOULDBLOCK) return std::optional<UniqueFd>();
      return Error::from_errno("locking " + show(path), errno);
    }
    // Suppose we wait on inode 10, its holder deletes the file, and another process creates inode
    // 11 under the same name. Our lock on inode 10 then excludes nobody, so device and inode must
    // match what the name refers to now.
    struct stat held {}, named {};
    if (::fstat(fd, &held) != 0) return Error::from_errno("locking " + show(path), errno);
    if (::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == held.st_dev &&
        named.st_ino == held.st_ino) {
      return std::optional<UniqueFd>(std::move(owned));
    }
    // The file we locked was unlinked or replaced: lock the current one.
  }
  return Error("locking " + show(path) + ": the lock file keeps being replaced", EAGAIN);
}

Result<std::optional<UniqueFd>> lock_path(const fs::path& path, mode_t mode, bool block) {
  return lock_file(AT_FDCWD, path.string(), path, mode, block);
}

Result<std::optional<UniqueFd>> lock_beneath(const PathBeneath& path, mode_t mode, bool block) {
  // Stays open through the lock_file call, because every retry opens the name again relative to
  // it.
  auto dir = open_dir_beneath(path.parent());
  if (!dir.ok())
    return Error(dir.error().root_cause(), dir.error().sys_errno()).context("opening " + show(path.full()));
  return lock_file(dir->get(), path.name(), path.full(), mode, block);
}

}  // namespace

// Doesn't wait. The result is an error, an empty optional if another holder has the lock, or the
// lock itself.
Result<std::optional<FileLock>> FileLock::try_acquire(const fs::path& path, mode_t mode) {
  VOSSIK_TRY_ASSIGN(std::optional<UniqueFd> fd, lock_path(path, mode, false));
  if (!fd) return std::optional<FileLock>();
  return std::optional<FileLock>(FileLock(path, std::move(*fd)));
}

Result<FileLock> FileLock::acquire(const fs::path& path, mode_t mode) {
  VOSSIK_TRY_ASSIGN(std::optional<UniqueFd> fd, lock_path(path, mode, true));
  // A blocking flock waits instead of reporting busy, so this branch only guards the dereference
  // below.
  if (!fd) return Error("locking " + show(path) + ": unexpectedly busy", EWOULDBLOCK);
  return FileLock(path, std::move(*fd));
}

Result<std::optional<FileLock>> FileLock::try_acquire(const PathBeneath& path, mode_t mode) {
  VOSSIK_TRY_ASSIGN(std::optional<UniqueFd> fd, lock_beneath(path, mode, false));
  if (!fd) return std::optional<FileLock>();
  return std::optional<FileLock>(FileLock(path.full(), std::move(*fd)));
}

Result<FileLock> FileLock::acquire(const PathBeneath& path, mode_t mode) {
  VOSSIK_TRY_ASSIGN(std::optional<UniqueFd> fd, lock_beneath(path, mode, true));
  if (!fd) return Error("locking " + show(path.full()) + ": unexpectedly busy", EWOULDBLOCK);
  return FileLock(path.full(), std::move(*fd));
}

FileLock::~FileLock() { release(); }

// Can be called more than once; later calls find no descriptor. The explicit unlock also frees the
// lock when a forked child still holds a copy of the descriptor, which closing alone wouldn't do.
// The lock file stays on disk.
void FileLock::release() {
  if (!fd_) return;
  ::flock(fd_.get(), LOCK_UN);
  fd_.reset();
}

// ---------------------------------------------------------------------------
// Disk space

Result<std::uint64_t> disk_free_bytes(const fs::path& path) {
  struct statvfs vfs {};
  if (::statvfs(path.c_str(), &vfs) != 0) {
    return Error::from_errno("querying free space of " + show(path), errno);
  }
  // f_bavail counts the blocks open to unprivileged users, in units of f_frsize: 1000 blocks of
  // 4096 bytes give 4096000. The casts make the product 64 bits wide.
  return static_cast<std::uint64_t>(vfs.f_bavail) * static_cast<std::uint64_t>(vfs.f_frsize);
}

bool paths_equal_canonical(const fs::path& a, const fs::path& b) {
  std::error_code ec1, ec2;
  fs::path ca = fs::weakly_canonical(a, ec1);
  fs::path cb = fs::weakly_canonical(b, ec2);
  // If resolving fails, compares by spelling alone, where a/./b equals a/b but links aren't
  // followed.
  if (ec1) ca = a.lexically_normal();
  if (ec2) cb = b.lexically_normal();
  return ca == cb;
}

fs::path temp_directory() {
  const char* tmpdir = std::getenv("TMPDIR");
  // A relative TMPDIR would change meaning with the current directory, so it is ignored, as is an
  // empty one.
  if (tmpdir != nullptr && tmpdir[0] == '/') return fs::path(tmpdir);
  return fs::path("/tmp");
}

}  // namespace vossik::platform
