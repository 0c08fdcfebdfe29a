// Every git process of the daemon and the MCP server. Repository content is
// untrusted: a checkout may carry a config (or a .gitattributes) that names
// programs git would run, so every command here switches those off, runs
// with a cleaned environment, and keeps git's output as bytes for the caller.
//
// What each command we run could start, given the repository's (or a
// submodule's) configuration, and what stops it (git 2.39):
// - `config --get-regexp` (the filter listing), `rev-parse`, `worktree list`,
//   `ls-files`: nothing; they read configuration, refs and the index.
// - `status`: the file-system monitor (`core.fsmonitor=`), the clean and
//   process filters of the files it must read again
//   (`repository_filter_overrides`), each submodule's own status with its
//   own configuration (`--ignore-submodules=all`), the index hook when it
//   writes an index (`core.hooksPath=/dev/null`; optional locks are off for
//   the repository's own index).
// - `diff`: all of the above, the external diff program and the drivers'
//   commands and textconv (`--no-ext-diff --no-textconv`, `diff.external=`).
// - `update-index` (the kept copy of the index): writing an index cleans
//   again every entry as new as the index (the filter overrides) and runs
//   the index hook.
// - `cat-file`: no filter or textconv without `--filters`/`--textconv`.
// - any command that reads an object a partial clone lacks: a fetch from the
//   promisor remote, which would run its ssh command, upload-pack, remote
//   helper or credential helper (no transport is allowed, and no lazy fetch).
// The pager runs only when standard output is a terminal, never ours; the
// editors, askpass, gpg and merge drivers belong to commands we never run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vossik/platform/error.hpp"
#include "vossik/platform/process.hpp"

namespace vossik::daemon {

// The failure of a git operation; `git_error_text` gives its words.
struct GitError {
  // No `git` program on the search path.
  struct GitMissing {};
  // The directory is not inside a git work tree; `root` as display text.
  struct NotAWorkTree {
    std::string root;
  };
  // `base` exactly as the caller gave it; `reason` says why it was refused.
  struct InvalidBase {
    std::string base;
    std::string reason;
  };
  // Neither the base nor HEAD names a commit.
  struct NoCommits {};
  // Anything else: a start failure's system text, a failed command's trimmed
  // standard error.
  struct Failed {
    std::string message;
  };
  std::variant<GitMissing, NotAWorkTree, InvalidBase, NoCommits, Failed> value;
};

std::string git_error_text(const GitError& error);

// The first non-blank line of git's output (else `fallback`), or
// "not_a_git_checkout" when that line says so.
std::string git_failure_reason(std::string_view output, std::string_view fallback);

// What one git run gave. Its exit status is not judged by the runner.
struct GitOutput {
  platform::ExitStatus status;
  std::string stdout_bytes;
  std::string stderr_bytes;
  bool success() const { return status.success(); }
};

// One configuration entry git reads from its environment
// (GIT_CONFIG_COUNT, GIT_CONFIG_KEY_<n>, GIT_CONFIG_VALUE_<n>). Keys that
// hold a name the repository chose go this way, never through `-c`: git
// splits a `-c` argument at its first "=", so `-c filter.x=y.clean=` sets
// `filter.x` and leaves the driver "x=y" running.
struct GitConfigEntry {
  std::string key;
  std::string value;
  friend bool operator==(const GitConfigEntry&, const GitConfigEntry&) = default;
};
using GitConfigOverrides = std::vector<GitConfigEntry>;

// The arguments every git command starts with: the directory, then the
// overrides that stop git from running the repository's file-system
// monitor, external diff program and hooks.
std::vector<std::string> git_fixed_prefix(const std::filesystem::path& dir);

// The environment git runs with: ours without the variables that would point
// git at another repository, index or object store; no optional locks (a
// read must never take .git/index.lock), no terminal prompts, and no
// transport at all, so that a partial clone's lazy fetch of a missing object
// fails before it starts the repository's ssh command, upload-pack or remote
// helper; then `overrides`, numbered after any entries the user's own
// environment carries.
std::vector<std::string> git_environment(const GitConfigOverrides& overrides = {});

// How every git child starts: `git <prefix> <args...>` found on the search
// path, in the cleaned environment with `overrides`, with no standard input.
platform::SpawnOptions git_spawn_options(const std::filesystem::path& dir, const std::vector<std::string>& args,
                                         const GitConfigOverrides& overrides = {});

// Ends a git child we stopped reading from, and reaps it.
void stop_and_reap_git(platform::Child& child);

// Runs `git <prefix> <args...>` in `dir` on the calling thread, reading both
// outputs whole. A non-zero exit is a success here; `GitMissing` when the
// program is not found, `Failed` with the system's text for any other
// failure to start, read or wait.
Result<GitOutput, GitError> run_git(const std::filesystem::path& dir, const std::vector<std::string>& args);

// `run_git` in `environment` instead of `git_environment()` (a caller that
// points git at a file of its own adds the variable to that one).
Result<GitOutput, GitError> run_git_in_environment(const std::filesystem::path& dir,
                                                   const std::vector<std::string>& args,
                                                   std::vector<std::string> environment);

// The bytes of one object (`<rev>:./<path>`) when git gives them with exit 0
// and they are at most `limit` bytes; nothing otherwise. A child that would
// send more is stopped, not drained. No filter applies to a raw object read.
std::optional<std::string> git_cat_blob(const std::filesystem::path& dir, const std::string& object,
                                        std::uint64_t limit);

// The overrides that switch off every filter driver the repository's own
// configuration defines (its config, files it includes, and
// config.worktree): its clean, smudge and process commands emptied and
// `required` false. Drivers from the user's global or the system
// configuration keep running. Empty when the listing fails; `Failed`,
// naming the driver, when a name cannot be carried to git (then no command
// that needs the overrides may run).
Result<GitConfigOverrides, GitError> repository_filter_overrides(const std::filesystem::path& root);

// The same for the driver names given.
Result<GitConfigOverrides, GitError> filter_driver_overrides(const std::vector<std::string>& names);

// The driver names of a `git config --show-scope --name-only -z
// --get-regexp` listing whose scope is the repository's, once each, in
// order. The empty name is one: git runs `[filter ""]` for `filter=`.
std::vector<std::string> parse_repository_filter_drivers(std::string_view listing);

// `run_git` with the repository's filter drivers switched off: the way every
// command that may read the work tree runs. Errors are `GitMissing` or
// `Failed` only.
Result<GitOutput, GitError> run_git_without_filters(const std::filesystem::path& root,
                                                    const std::vector<std::string>& args);

// `run_git` with `overrides` (from `repository_filter_overrides`: one
// listing for a sequence of commands).
Result<GitOutput, GitError> run_git_with_overrides(const std::filesystem::path& root,
                                                   const GitConfigOverrides& overrides,
                                                   const std::vector<std::string>& args);

}  // namespace vossik::daemon
