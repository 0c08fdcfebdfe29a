#include "db/path_links_internal.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>

#include "vossik/platform/beneath.hpp"

namespace vossik::indexer::db {

namespace fs = std::filesystem;

namespace {

enum class Found { Missing, Directory, Symlink, Other };

Found look(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return Found::Missing;
  if (S_ISLNK(st.st_mode)) return Found::Symlink;
  return S_ISDIR(st.st_mode) ? Found::Directory : Found::Other;
}

// Calls `visit` with each prefix of `path` ("/a", "/a/b", ...) until it returns false.
template <class F>
void each_prefix(const fs::path& path, F&& visit) {
  fs::path prefix;
  for (const fs::path& part : path) {
    // An empty part stands for a trailing separator: "link/" would follow the link.
    if (part.empty()) continue;
    prefix /= part;
    if (part == path.root_directory() || part == path.root_name() || part == ".") continue;
    if (!visit(prefix)) return;
  }
}

}  // namespace

std::optional<fs::path> first_symlink_component(const fs::path& path) {
  std::optional<fs::path> found;
  each_prefix(path, [&](const fs::path& prefix) {
    const Found f = look(prefix);
    if (f == Found::Symlink) found = prefix;
    return f == Found::Directory;
  });
  return found;
}

std::string symlink_refusal_text(const fs::path& component) {
  return component.native() + " is a symbolic link; the index is never created or opened through one";
}

IndexError symlink_open_error(const fs::path& link) {
  return IndexError::sqlite(SQLITE_CANTOPEN_SYMLINK, "unable to open database file (" + symlink_refusal_text(link) + ")");
}

std::optional<vossik::Error> index_dir_refusal(const fs::path& dir) {
  std::optional<vossik::Error> refusal;
  each_prefix(dir, [&](const fs::path& prefix) {
    switch (look(prefix)) {
      case Found::Directory: return true;
      case Found::Missing: return false;
      case Found::Symlink: refusal = vossik::Error(symlink_refusal_text(prefix), ELOOP); return false;
      case Found::Other: refusal = vossik::Error(prefix.native() + " is not a directory", ENOTDIR); return false;
    }
    return false;
  });
  return refusal;
}

// `path` as the index's files are reached: no component of it, from the
// first on, may be a symbolic link.
platform::PathBeneath whole_path(const fs::path& path) {
  if (path.is_absolute()) return {path.root_path(), path.relative_path()};
  return {fs::path("."), path};
}

// mkdir -p, the last directory owner-only. An existing directory is accepted
// as it is; a symbolic link or a file on the way is refused, by name before
// anything is created, and by every directory being opened without
// following one, so nothing lands outside the project.
vossik::Status create_index_dir(const fs::path& dir) {
  if (std::optional<vossik::Error> refused = index_dir_refusal(dir)) return std::move(*refused);
  const platform::PathBeneath at = whole_path(dir);
  auto made = platform::open_dir_beneath(at.parent(), 0777);
  if (made.ok()) made = platform::open_dir_beneath(at, 0700);
  if (!made.ok())
    return vossik::Error(made.error().root_cause(), made.error().sys_errno()).context("creating " + dir.native());
  return {};
}

}  // namespace vossik::indexer::db
