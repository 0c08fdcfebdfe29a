#include "git/git_diff_internal.hpp"

#include <algorithm>
#include <functional>
#include <optional>

#include "git/git_runner_internal.hpp"
#include "git/status_index_internal.hpp"
#include "support/safe_paths_internal.hpp"
#include "vossik/platform/env.hpp"
#include "vossik/platform/thread.hpp"
#include "vossik/platform/utf8.hpp"

namespace vossik::mcp_server {
namespace {

std::string trimmed_text(const std::string& bytes) {
  return std::string(platform::trim_unicode_whitespace(platform::lossy_utf8(bytes)));
}

// Runs `first` on a thread of its own while `second` runs here; both have
// ended on return. Without a thread they run one after the other.
void side_by_side(const std::function<void()>& first, const std::function<void()>& second) {
  auto thread = platform::Thread::spawn("vossik-git", first);
  if (!thread.ok()) {
    first();
    second();
    return;
  }
  second();
  (void)thread->join();
}

// `git status` of every untracked file under the root. At the top of a
// repository it lists the whole tree (the same files) through the kept copy
// of the index, where git keeps its untracked cache; else, or when git
// fails there, with the repository's own index, read only. A git that could
// not run there (stopped at its time limit, say) would fare no better.
Result<GitOutput, GitError> untracked_listing(const std::filesystem::path& root, const GitConfigOverrides& overrides,
                                              bool at_top) {
  const std::vector<std::string> listing{"status", "--porcelain", "-uall", "--ignore-submodules=all"};
  std::optional<StatusIndex> copy = at_top ? StatusIndex::acquire(root, overrides) : std::nullopt;
  if (copy) {
    std::vector<std::string> args = StatusIndex::config_arguments();
    args.insert(args.end(), listing.begin(), listing.end());
    auto kept = run_git_in_environment(root, args, copy->environment(overrides));
    if (!kept.ok() || kept->success()) return kept;
    copy->discard();
  }
  std::vector<std::string> args = listing;
  args.insert(args.end(), {"--", "."});
  return run_git_with_overrides(root, overrides, args);
}

GitError invalid_base(const std::string& base, std::string reason) {
  return GitError{GitError::InvalidBase{base, std::move(reason)}};
}

// The commit `base` names: `InvalidBase` when it names none, `NoCommits`
// when HEAD does not either.
Result<std::string, GitError> resolve_base(const std::filesystem::path& root, const std::string& base) {
  auto resolved = run_git(root, {"rev-parse", "--verify", "--quiet", "--end-of-options", base + "^{commit}"});
  if (!resolved.ok()) return std::move(resolved).error();
  if (!resolved->success()) {
    auto head = run_git(root, {"rev-parse", "--verify", "--quiet", "HEAD"});
    if (!head.ok()) return std::move(head).error();
    if (!head->success()) return GitError{GitError::NoCommits{}};
    return invalid_base(base, "not a commit-ish");
  }
  std::string oid = trimmed_text(resolved->stdout_bytes);
  if (oid.empty()) return GitError{GitError::Failed{"rev-parse succeeded but printed no OID"}};
  return oid;
}

// The fixed prefixes and hunk context keep a user's diff settings from
// changing the form the parser reads; submodules are never indexed, and
// their own configuration is not ours to switch off.
std::vector<std::string> diff_arguments(const std::string& base, bool staged) {
  std::vector<std::string> args{"diff",
                                "-U0",
                                "-M",
                                "--no-color",
                                "--no-ext-diff",
                                "--no-textconv",
                                "--relative",
                                "--ignore-submodules=all",
                                "--src-prefix=a/",
                                "--dst-prefix=b/",
                                "--inter-hunk-context=0"};
  if (staged) args.push_back("--cached");
  args.push_back("--end-of-options");
  args.push_back(base);
  // Without it a file named like the base (a file "main" beside the branch
  // main) makes git refuse the ref as ambiguous.
  args.push_back("--");
  return args;
}

}  // namespace

Result<GitDiff, GitError> git_diff(const std::filesystem::path& root, const std::string& base, bool staged) {
  if (auto refused = check_git_ref(base)) return invalid_base(base, refused->message);
  // Git that was stopped at its limit here (the tree observation, or an
  // earlier diff) would wait the whole limit again, for the same end; a
  // diff that does run keeps git's longer limit.
  if (auto stop = remembered_git_stop(root))
    return GitError{GitError::Failed{*stop + "; this repository made git wait until its time limit before, so the "
                                             "diff runs no git for it again until vossik restarts (remove what git "
                                             "waits on first)"}};

  // One listing of the repository's filter drivers serves the whole call.
  // rev-parse reads no file content, so it runs beside the listing, and so
  // does the base's resolution (used once the work tree is confirmed).
  std::optional<Result<GitConfigOverrides, GitError>> listed;
  std::optional<Result<GitOutput, GitError>> inside;
  std::optional<Result<std::string, GitError>> resolved;
  side_by_side([&] { listed = repository_filter_overrides(root); },
               [&] {
                 inside = run_git(root, {"rev-parse", "--is-inside-work-tree", "--show-prefix"});
                 resolved = resolve_base(root, base);
               });
  if (!inside->ok()) return std::move(*inside).error();
  const GitOutput& where = **inside;
  const std::size_t first_end = std::min(where.stdout_bytes.find('\n'), where.stdout_bytes.size());
  if (!where.success() || trimmed_text(where.stdout_bytes.substr(0, first_end)) != "true") {
    // A repository another user owns is refused by git itself; its message
    // (with the safe.directory advice) is the answer, not "no work tree".
    if (!where.success() && where.stderr_bytes.find("dubious ownership") != std::string::npos)
      return GitError{GitError::Failed{trimmed_text(where.stderr_bytes)}};
    return GitError{GitError::NotAWorkTree{root.string(), {}}};
  }

  const std::string prefix =
      first_end < where.stdout_bytes.size() ? trimmed_text(where.stdout_bytes.substr(first_end + 1)) : std::string();

  if (!resolved->ok()) return std::move(*resolved).error();
  // A driver that cannot be switched off: nothing that reads the work tree
  // may run.
  if (!listed->ok()) return std::move(*listed).error();
  const GitConfigOverrides overrides = std::move(*listed).value();
  auto git = [&](const std::vector<std::string>& args) { return run_git_with_overrides(root, overrides, args); };
  GitDiff diff;
  diff.base_oid = std::move(*resolved).value();

  // Both walk the work tree; side by side they take the time of one.
  std::optional<Result<GitOutput, GitError>> changed;
  std::optional<Result<GitOutput, GitError>> status;
  side_by_side([&] { changed = git(diff_arguments(base, staged)); },
               [&] { status = untracked_listing(root, overrides, prefix.empty()); });
  if (!changed->ok()) return std::move(*changed).error();
  if (!(*changed)->success()) return GitError{GitError::Failed{trimmed_text((*changed)->stderr_bytes)}};
  diff.files = parse_diff_output((*changed)->stdout_bytes);

  if (!status->ok()) return std::move(*status).error();
  if ((*status)->success()) diff.untracked = parse_untracked_paths((*status)->stdout_bytes, prefix);
  return diff;
}

}  // namespace vossik::mcp_server
