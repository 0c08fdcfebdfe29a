// A copy of git's index kept in the project's state directory for listing
// untracked files: every entry but the ignore files is marked unchanged (the
// listing needs only which paths are tracked, not whether they changed, so
// git reads no stat of such a file) and git keeps its untracked cache in it,
// so a listing on a large tree reads only the directories and ignore files. The repository's own index is never
// written (every other git run takes no optional lock).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vossik/daemon/git_runner.hpp"
#include "vossik/platform/fs.hpp"

namespace vossik::mcp_server {

class StatusIndex {
 public:
  // The copy of the index of `root`, the top of a work tree whose
  // repository is its `.git` directory, in `root/.vossik`; made afresh
  // whenever the index's content changed and held by this process until the
  // object goes. Nothing when there is no such directory or index, the copy
  // cannot be made, or another process holds it: the caller then lists with
  // the repository's own index. `overrides` switch the repository's filter
  // drivers off (`repository_filter_overrides`).
  static std::optional<StatusIndex> acquire(const std::filesystem::path& root,
                                            const daemon::GitConfigOverrides& overrides);

  // Removes the copy (a listing through it failed): the next one is made
  // afresh.
  void discard();

  // git's environment with `overrides`, pointing at the copy, with the
  // index write allowed.
  std::vector<std::string> environment(const daemon::GitConfigOverrides& overrides) const;

  // The configuration the listing runs with: the untracked cache on (kept
  // for listings of every untracked file), no split index (whose shared
  // part git would write beside the repository's own index), and no stat
  // ahead of the marked entries.
  static std::vector<std::string> config_arguments();

  const std::filesystem::path& path() const { return path_; }

 private:
  StatusIndex(platform::FileLock lock, platform::PathBeneath file)
      : lock_(std::move(lock)), file_(std::move(file)), path_(std::filesystem::absolute(file_.full())) {}
  platform::FileLock lock_;
  platform::PathBeneath file_;  // below the root: written with no link followed
  std::filesystem::path path_;
};

}  // namespace vossik::mcp_server
