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
//
// A repository can also make git wait for ever without running anything of
// its own: a FIFO where git opens a file (named by its configuration as an
// included file, core.excludesFile, core.attributesFile or diff.orderFile,
// or put in its .git as config, HEAD, a ref, the index, info/exclude,
// objects/info/alternates, ...) blocks git's open() until a writer comes.
// So every git child runs under a time limit, in a process group of its own.
#pragma once

#include <chrono>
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
  // `refusal`, when not empty, says why a `.git` that is there is not
  // followed (vossik/indexer/files/git_layout.hpp): git was not run.
  struct NotAWorkTree {
    std::string root;
    std::string refusal;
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

// How long one git command may run. Past it the child's process group is
// killed and reaped, nothing more of its output is read, and the call fails
// (`Failed`, naming the command and the limit), and the stop is remembered
// for the directory (`remember_git_stop`). 90 s is many times what
// `status` or `diff` of a large repository take on a slow two-core machine,
// even with a cold file cache (seconds; tens of seconds at worst), so only a
// git that waits on something that never comes reaches it; and it stays below
// the 120 s a call to the daemon may take, so that the daemon's word that it
// could not observe the tree reaches the MCP server before that call gives up.
inline constexpr std::chrono::seconds kGitTimeLimit{90};

// The limit in force: `kGitTimeLimit`, or VOSSIK_GIT_TIME_LIMIT_MS when that
// holds a positive count of milliseconds (tests make git wait, and cannot
// wait the whole limit).
std::chrono::milliseconds git_time_limit();

// When a git command must have ended, and the limit that set it (the words
// of a stop name it).
struct GitDeadline {
  std::chrono::steady_clock::time_point at{};
  std::chrono::milliseconds limit{0};
};

// Now plus the limit in force: when a git command started now must have
// ended.
GitDeadline git_deadline();
// Now plus `limit`, but never later than `git_deadline()`.
GitDeadline git_deadline_within(std::chrono::milliseconds limit);

// The words of a git command stopped at its time limit `limit`: `args` as a
// runner call is given them (the subcommand after any "-c" pairs).
std::string git_time_limit_text(const std::vector<std::string>& args,
                                std::chrono::milliseconds limit = git_time_limit());

// The words of a git stop within `text` (a reason that holds
// `git_time_limit_text`, prefixed or not), from the command on; none when it
// holds none.
std::optional<std::string> git_time_limit_words(std::string_view text);

// A repository that made git wait until its time limit keeps making it wait:
// the first stop of a git command in a directory is remembered for the life
// of the process (every stop through the runners below, and one a daemon
// reported), and the commands that would only wait again (a diff) ask
// before they run. Keyed by the directory's path as given, normalised.
void remember_git_stop(const std::filesystem::path& dir, std::string words);
std::optional<std::string> remembered_git_stop(const std::filesystem::path& dir);

// Waits until `fd`, a pipe to or from a git child, is ready for `events`
// (POLLIN, POLLOUT) or its other end has gone; false once `deadline` passes
// first (or when the wait itself fails).
bool git_pipe_ready(int fd, short events, GitDeadline deadline);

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
// path, in the cleaned environment with `overrides`, with no standard input,
// leading a process group of its own (so that stopping it stops whatever it
// started).
platform::SpawnOptions git_spawn_options(const std::filesystem::path& dir, const std::vector<std::string>& args,
                                         const GitConfigOverrides& overrides = {});

// Ends a git child we stopped reading from (its whole process group), and
// reaps it.
void stop_and_reap_git(platform::Child& child);

// Reaps a git child whose output has ended, waiting until `deadline`; one
// still running then is stopped and reaped. Nothing when it was stopped or
// the wait failed.
std::optional<platform::ExitStatus> reap_git_by(platform::Child& child, GitDeadline deadline);

// Why git must not run for `dir` at all: the repository git would use there
// has a `.git` that leads outside its work tree to what git did not put
// there for it (`NotAWorkTree` with the refusal). Every runner below asks
// first.
std::optional<GitError> git_layout_refusal(const std::filesystem::path& dir);

// Runs `git <prefix> <args...>` in `dir` on the calling thread, reading both
// outputs whole. A non-zero exit is a success here; `GitMissing` when the
// program is not found, `Failed` with the system's text for any other
// failure to start, read or wait, and with `git_time_limit_text` when it had
// not ended by `deadline`.
Result<GitOutput, GitError> run_git(const std::filesystem::path& dir, const std::vector<std::string>& args,
                                    GitDeadline deadline = git_deadline());

// `run_git` in `environment` instead of `git_environment()` (a caller that
// points git at a file of its own adds the variable to that one).
Result<GitOutput, GitError> run_git_in_environment(const std::filesystem::path& dir,
                                                   const std::vector<std::string>& args,
                                                   std::vector<std::string> environment,
                                                   GitDeadline deadline = git_deadline());

// The bytes of one object (`<rev>:./<path>`) when git gives them with exit 0
// within the time limit and they are at most `limit` bytes; nothing
// otherwise. A child that would send more is stopped, not drained. No filter
// applies to a raw object read.
std::optional<std::string> git_cat_blob(const std::filesystem::path& dir, const std::string& object,
                                        std::uint64_t limit);

// The overrides that switch off every filter driver the repository's own
// configuration defines (its config, files it includes, and
// config.worktree): its clean, smudge and process commands emptied and
// `required` false. Drivers from the user's global or the system
// configuration keep running. The listing's own failure to run (git
// missing, stopped at `deadline`), or `Failed` naming the driver when a name
// cannot be carried to git: then no command that needs the overrides may run.
Result<GitConfigOverrides, GitError> repository_filter_overrides(const std::filesystem::path& root,
                                                                 GitDeadline deadline = git_deadline());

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
                                                   const std::vector<std::string>& args,
                                                   GitDeadline deadline = git_deadline());

}  // namespace vossik::daemon
