// A repository can plant `.vossik` (or any directory on the way to the
// database) as a symbolic link to a directory elsewhere. The index is never
// created or opened through one: these checks run before anything is created.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "vossik/indexer/db/index_error.hpp"
#include "vossik/platform/beneath.hpp"
#include "vossik/platform/error.hpp"

namespace vossik::indexer::db {

// The first component of `path` that is a symbolic link (checked with lstat,
// from the first component on; a relative path from the working directory).
// None when no existing component is one.
std::optional<std::filesystem::path> first_symlink_component(const std::filesystem::path& path);

// "<component> is a symbolic link; the index is never created or opened through one".
std::string symlink_refusal_text(const std::filesystem::path& component);

// SQLite's refusal to open a database file through `link`, naming it:
// "sqlite error: unable to open database file (<link> is a symbolic link; …)".
IndexError symlink_open_error(const std::filesystem::path& link);

// Why `dir` cannot hold the index: one of its existing components is a
// symbolic link (ELOOP) or not a directory (ENOTDIR). None when every
// existing component is a real directory; missing ones are left to create.
std::optional<vossik::Error> index_dir_refusal(const std::filesystem::path& dir);

// `path` as the index's files are reached: no component of it, from the
// first on, may be a symbolic link.
platform::PathBeneath whole_path(const std::filesystem::path& path);

// mkdir -p, the last directory owner-only; refused as `index_dir_refusal`
// refuses it, and never made through a link.
vossik::Status create_index_dir(const std::filesystem::path& dir);

}  // namespace vossik::indexer::db
