/*
 * Opens, removes and renames entries named by a base directory plus a relative path, walking the
 * relative part one component at a time so that a symbolic link met on the way stops the walk. The
 * public functions open the base, then pass its descriptor to `openat_beneath`, which holds at
 * most one further directory open at a time. Removal and renaming first open the parent this way
 * and then act on a name relative to that descriptor, so a later swap of a parent directory cannot
 * redirect them.
 */
#include "vossik/platform/beneath.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vossik::platform {

namespace fs = std::filesystem;

// Returns a descriptor, or -1 with errno set; `base_fd` stays open and remains the caller's. For
// "a//b/./c" it opens a, then b, skips ".", and opens c with `flags`. A negative `dir_mode` means
// missing directories are not made.
int openat_beneath(int base_fd, const char* relative, int flags, mode_t mode, int dir_mode) noexcept {
  int dir = base_fd;
  // Closes a directory this call opened, keeping errno.
  auto drop = [&](int fd) {
    if (fd == base_fd || fd < 0) return;
    const int saved = errno;
    ::close(fd);
    errno = saved;
  };
  char name[NAME_MAX + 1];
  const char* p = relative;
  for (;;) {
    while (*p == '/') ++p;
    const char* start = p;
    while (*p != '\0' && *p != '/') ++p;
    const std::size_t len = static_cast<std::size_t>(p - start);
    const char* rest = p;
    while (*rest == '/') ++rest;
    const bool last = *rest == '\0';
    if (len > NAME_MAX) {
      drop(dir);
      errno = ENAMETOOLONG;
      return -1;
    }
    std::memcpy(name, start, len);
    name[len] = '\0';
    // Refused wherever it stands, even last. Components before it have been walked by then, and
    // made if `dir_mode` allowed it.
    if (len == 2 && name[0] == '.' && name[1] == '.') {
      drop(dir);
      errno = EINVAL;
      return -1;
    }
    const bool here = len == 0 || (len == 1 && name[0] == '.');
    if (last) {
      // "." is the directory reached, which is no link: O_NOFOLLOW would
      // not apply to it anyway.
      const int fd = here ? ::openat(dir, ".", flags | O_CLOEXEC, mode)
                          : ::openat(dir, name, flags | O_NOFOLLOW | O_CLOEXEC, mode);
      drop(dir);
      return fd;
    }
    if (here) continue;
    int next = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // A directory that another process makes between the two calls also gives EEXIST, and the
    // second open takes it. After any other mkdirat failure `next` stays negative and errno is
    // mkdirat's.
    if (next < 0 && errno == ENOENT && dir_mode >= 0) {
      // A link in its place gives EEXIST here and ELOOP below: never made
      // through.
      if (::mkdirat(dir, name, static_cast<mode_t>(dir_mode)) == 0 || errno == EEXIST)
        next = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    drop(dir);
    if (next < 0) return -1;
    dir = next;
  }
}

namespace {

// The base, as given: links in it are the user's.
Result<UniqueFd> open_base(const PathBeneath& at) {
  const fs::path& base = at.base.empty() ? fs::path(".") : at.base;
  const int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error::from_errno("opening " + at.full().string(), errno);
  return UniqueFd(fd);
}

Result<UniqueFd> open_beneath(const PathBeneath& at, const std::string& relative, int flags, mode_t mode,
                              std::optional<mode_t> dir_mode) {
  // `openat_beneath` skips leading slashes, so "/x" would be taken as "x" below the base. The test
  // is on `at.relative` because `open_dir_beneath` turns an empty relative path into "/.".
  if (at.relative.is_absolute()) return Error("opening " + at.full().string() + ": not a relative path", EINVAL);
  VOSSIK_TRY_ASSIGN(UniqueFd base, open_base(at));
  const int fd = openat_beneath(base.get(), relative.c_str(), flags, mode, dir_mode ? static_cast<int>(*dir_mode) : -1);
  if (fd < 0) return Error::from_errno("opening " + at.full().string(), errno);
  return UniqueFd(fd);
}

}  // namespace

Result<UniqueFd> open_dir_beneath(const PathBeneath& dir, std::optional<mode_t> create_mode) {
  // A last "." makes every named component one to pass through (and make).
  return open_beneath(dir, dir.relative.string() + "/.", O_RDONLY | O_DIRECTORY, 0, create_mode);
}

Result<UniqueFd> open_file_beneath(const PathBeneath& file, int flags, mode_t mode, std::optional<mode_t> create_dirs) {
  // An empty name or "." would otherwise open the directory itself.
  if (file.name().empty() || file.name() == "." || file.name() == "..")
    return Error("opening " + file.full().string() + ": names no file", EINVAL);
  return open_beneath(file, file.relative.string(), flags, mode, create_dirs);
}

Status remove_beneath(const PathBeneath& file) {
  auto dir = open_dir_beneath(file.parent());
  if (!dir.ok()) {
    // With no parent directory there is nothing to remove, which counts as success just as a
    // missing file does.
    if (dir.error().sys_errno() == ENOENT) return ok_status();
    return Error(dir.error().root_cause(), dir.error().sys_errno()).context("removing " + file.full().string());
  }
  if (::unlinkat(dir->get(), file.name().c_str(), 0) != 0 && errno != ENOENT)
    return Error::from_errno("removing " + file.full().string(), errno);
  return ok_status();
}

Status rename_beneath(const PathBeneath& from, const std::string& to_name) {
  const std::string shown = "renaming " + from.full().string() + " -> " + from.sibling(to_name).full().string();
  auto dir = open_dir_beneath(from.parent());
  // Rebuilt from the root cause so that the message speaks of the rename, not of opening the
  // parent.
  if (!dir.ok()) return Error(dir.error().root_cause(), dir.error().sys_errno()).context(shown);
  if (::renameat(dir->get(), from.name().c_str(), dir->get(), to_name.c_str()) != 0)
    return Error::from_errno(shown, errno);
  return ok_status();
}

}  // namespace vossik::platform
