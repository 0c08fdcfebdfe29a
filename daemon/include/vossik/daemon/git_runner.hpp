// Every git process of the daemon and the MCP server. Repository content is
// untrusted: a checkout may carry a config (or a .gitattributes) that names
// programs git would run, so every command here switches those off, runs
// with a cleaned environment, and keeps git's output as bytes for the caller.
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

// The arguments every git command starts with: the directory, then the
// overrides that stop git from running the repository's file-system
// monitor, external diff program and hooks.
std::vector<std::string> git_fixed_prefix(const std::filesystem::path& dir);

// The environment git runs with: ours without the variables that would point
// git at another repository, index or object store, plus no optional locks
// (a read must never take .git/index.lock) and no terminal prompts.
std::vector<std::string> git_environment();

// How every git child starts: `git <prefix> <args...>` found on the search
// path, in the cleaned environment, with no standard input.
platform::SpawnOptions git_spawn_options(const std::filesystem::path& dir, const std::vector<std::string>& args);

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
// send more is stopped, not drained.
std::optional<std::string> git_cat_blob(const std::filesystem::path& dir, const std::string& object,
                                        std::uint64_t limit);

// The "-c filter.<name>.<key>=" overrides that switch off every filter
// driver the repository's own configuration defines (its config, files it
// includes, and config.worktree). Drivers from the user's global or the
// system configuration keep running. Empty when the listing fails.
std::vector<std::string> repository_filter_overrides(const std::filesystem::path& root);

// The driver names of a `git config --show-scope --name-only --get-regexp`
// listing whose scope is the repository's, once each, in order.
std::vector<std::string> parse_repository_filter_drivers(const std::string& listing);

// `run_git` with the repository's filter drivers switched off: the way every
// command that may read the work tree runs. Errors are `GitMissing` or
// `Failed` only.
Result<GitOutput, GitError> run_git_without_filters(const std::filesystem::path& root,
                                                    const std::vector<std::string>& args);

// The same with overrides read earlier by `repository_filter_overrides`
// (one listing for a sequence of commands).
Result<GitOutput, GitError> run_git_with_overrides(const std::filesystem::path& root,
                                                   const std::vector<std::string>& overrides,
                                                   const std::vector<std::string>& args);

}  // namespace vossik::daemon
