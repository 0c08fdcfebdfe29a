// Files written below a directory that is taken as it is, such as a
// project's root (`<root>/.vossik/...`) or a git directory: a repository can
// arrive with `.vossik`, or any name in it, as a symbolic link to a
// directory of the user's, and nothing of ours may land there. The base
// itself is opened as given (the user chose it, links and all); every
// component below it is opened with O_NOFOLLOW|O_DIRECTORY relative to the
// one before (openat), and the file itself with O_NOFOLLOW, so a link is
// refused (ELOOP or ENOTDIR) wherever it sits below the base, also one
// swapped in after any check of ours.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "vossik/platform/error.hpp"
#include "vossik/platform/unique_fd.hpp"

namespace vossik::platform {

// `relative` below `base`. `relative` is a relative path of plain names;
// empty and "." components are passed over, and ".." is refused (EINVAL)
// wherever a path is opened.
struct PathBeneath {
  std::filesystem::path base;
  std::filesystem::path relative;

  // `base / relative`, for messages and for readers.
  std::filesystem::path full() const { return base / relative; }
  // The directory holding it, below the same base.
  PathBeneath parent() const { return {base, relative.parent_path()}; }
  // Its last component.
  std::string name() const { return relative.filename().string(); }
  // A sibling in the same directory.
  PathBeneath sibling(const std::string& other_name) const { return {base, relative.parent_path() / other_name}; }
};

// The async-signal-safe core: opens `relative` (names separated by '/', NUL
// terminated) below the directory open on `base_fd`, following no symbolic
// link: each directory on the way with O_NOFOLLOW|O_DIRECTORY, the last
// component with `flags | O_NOFOLLOW | O_CLOEXEC` and `mode`. When
// `dir_mode` is not -1, a missing directory on the way is made with it.
// Returns the descriptor, or -1 with errno set; allocates nothing.
int openat_beneath(int base_fd, const char* relative, int flags, mode_t mode, int dir_mode) noexcept;

// The directory `dir`, opened (O_RDONLY|O_DIRECTORY) with no link below its
// base. With `create_mode`, missing directories on the way, the last one
// included, are made with that mode (the umask applies). Errors: "opening
// <dir>" over the system error (ELOOP or ENOTDIR for a link).
Result<UniqueFd> open_dir_beneath(const PathBeneath& dir, std::optional<mode_t> create_mode = std::nullopt);

// The file `file` opened with `flags` (O_NOFOLLOW and O_CLOEXEC added) and
// `mode`, its directory reached with no link below the base; with
// `create_dirs`, the directory's missing components are made with that
// mode. Errors: "opening <file>" over the system error.
Result<UniqueFd> open_file_beneath(const PathBeneath& file, int flags, mode_t mode = 0600,
                                   std::optional<mode_t> create_dirs = std::nullopt);

// Removes the file `file` (never a directory, never through a link on the
// way). A missing file is no error. Error: "removing <file>".
Status remove_beneath(const PathBeneath& file);

// Renames `from` over `to_name` in the same directory. Error: "renaming
// <from> -> <to>".
Status rename_beneath(const PathBeneath& from, const std::string& to_name);

}  // namespace vossik::platform
