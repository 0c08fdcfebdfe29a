// Where a work tree's git state lies, and whether we follow it there. A
// `.git` file ("gitdir: <dir>") and a git directory's `commondir` may name
// any directory at all; one that leads outside the work tree is followed
// only where git itself put it there for this work tree: a linked worktree
// (its git directory is `<common>/worktrees/<id>`, whose `gitdir` file names
// this work tree's `.git`), or a submodule or a separated git directory that
// names this work tree back in its `core.worktree`. Anything else (a
// `gitdir:` naming an unrelated repository, or an empty directory, or a
// `commondir` naming any directory) makes the work tree count as no git
// repository at all: nothing of ours reads its git state, writes there, or
// runs git on it. Every file is read only when it is a regular file,
// without blocking.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace vossik::indexer::files {

// The git state of one work tree, all paths canonical.
struct GitLayout {
  std::filesystem::path work_tree;   // the directory that holds `.git`
  std::filesystem::path git_dir;     // HEAD, the index
  std::filesystem::path common_dir;  // objects, refs, config, info/exclude
  // Whether the common directory holds HEAD, objects/ and refs/: only then
  // is its info/exclude ours to write.
  bool common_is_repository = false;
};

// A work tree whose `.git` leads where it is not followed.
struct GitLayoutRefused {
  std::filesystem::path work_tree;
  // Why, as a clause: "its `.git` names /x/y, outside it, which is no
  // linked worktree, submodule or git directory of it".
  std::string reason;
};

struct NoGitHere {};

using GitLayoutFound = std::variant<NoGitHere, GitLayout, GitLayoutRefused>;

// The layout of the work tree `dir` itself: nothing when `dir/.git` does
// not exist.
GitLayoutFound git_layout_of(const std::filesystem::path& dir);

// The layout git would use for `start`: that of `start` or of its nearest
// ancestor holding a `.git`, as git's own discovery finds it.
GitLayoutFound find_git_layout(const std::filesystem::path& start);

// "<work tree> is treated as no git repository: <reason>".
std::string git_layout_refusal_text(const GitLayoutRefused& refused);

}  // namespace vossik::indexer::files
