// The working tree (or the staging area) of a project against a base
// revision, as git reports it: the changed files with their changed line
// ranges, and the untracked files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "git/git_error_internal.hpp"
#include "vossik/platform/error.hpp"

namespace vossik::mcp_server {

// Changed lines in the new version of a file, 1-based, inclusive.
struct DiffHunk {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  // The hunk removes no line of the old version.
  bool insertion_only = false;
  friend bool operator==(const DiffHunk&, const DiffHunk&) = default;
};

struct DiffChange {
  enum class Kind { Added, Modified, Deleted, Renamed };
  Kind kind = Kind::Modified;
  // The old path of a rename (empty when git named none).
  std::string from;
  friend bool operator==(const DiffChange&, const DiffChange&) = default;
};

struct DiffFile {
  // Relative to the project root, as git prints it after unquoting; the
  // base-side path of a deleted file, the new path of a rename.
  std::string path;
  DiffChange change;
  std::vector<DiffHunk> hunks;
  friend bool operator==(const DiffFile&, const DiffFile&) = default;
};

struct GitDiff {
  std::vector<DiffFile> files;
  // Untracked, not ignored files under the root, relative to it.
  std::vector<std::string> untracked;
  // The commit the base resolved to.
  std::string base_oid;
};

// The diff of `root`'s work tree (or, with `staged`, its staging area)
// against `base`. Refs that are empty or start with "-" are refused before
// any git process; the repository's own programs never run.
Result<GitDiff, GitError> git_diff(const std::filesystem::path& root, const std::string& base, bool staged);

// The file sections of `git diff -U0` output (the parser of `git_diff`).
std::vector<DiffFile> parse_diff_output(std::string_view output);

// The "??" paths of `git status --porcelain` output, relative to the root
// whose repository prefix is `prefix` (paths outside it are dropped).
std::vector<std::string> parse_untracked_paths(std::string_view output, std::string_view prefix);

}  // namespace vossik::mcp_server
