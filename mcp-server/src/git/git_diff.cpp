#include "git/git_diff_internal.hpp"

#include <algorithm>
#include <functional>
#include <optional>

#include "git/git_runner_internal.hpp"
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

GitError invalid_base(const std::string& base, std::string reason) {
  return GitError{GitError::InvalidBase{base, std::move(reason)}};
}

}  // namespace

Result<GitDiff, GitError> git_diff(const std::filesystem::path& root, const std::string& base, bool staged) {
  if (auto refused = check_git_ref(base)) return invalid_base(base, refused->message);

  // One listing of the repository's filter drivers serves the whole call.
  // rev-parse reads no file content, so it runs beside the listing.
  std::vector<std::string> overrides;
  std::optional<Result<GitOutput, GitError>> inside;
  side_by_side([&] { overrides = repository_filter_overrides(root); },
               [&] { inside = run_git(root, {"rev-parse", "--is-inside-work-tree", "--show-prefix"}); });
  auto git = [&](const std::vector<std::string>& args) { return run_git_with_overrides(root, overrides, args); };

  if (!inside->ok()) return std::move(*inside).error();
  const GitOutput& where = **inside;
  const std::size_t first_end = std::min(where.stdout_bytes.find('\n'), where.stdout_bytes.size());
  if (!where.success() || trimmed_text(where.stdout_bytes.substr(0, first_end)) != "true") {
    // A repository another user owns is refused by git itself; its message
    // (with the safe.directory advice) is the answer, not "no work tree".
    if (!where.success() && where.stderr_bytes.find("dubious ownership") != std::string::npos)
      return GitError{GitError::Failed{trimmed_text(where.stderr_bytes)}};
    return GitError{GitError::NotAWorkTree{root.string()}};
  }

  GitDiff diff;
  auto resolved = git({"rev-parse", "--verify", "--quiet", "--end-of-options", base + "^{commit}"});
  if (!resolved.ok()) return std::move(resolved).error();
  if (!resolved->success()) {
    auto head = git({"rev-parse", "--verify", "--quiet", "HEAD"});
    if (!head.ok()) return std::move(head).error();
    if (!head->success()) return GitError{GitError::NoCommits{}};
    return invalid_base(base, "not a commit-ish");
  }
  diff.base_oid = trimmed_text(resolved->stdout_bytes);
  if (diff.base_oid.empty()) return GitError{GitError::Failed{"rev-parse succeeded but printed no OID"}};

  const std::string prefix =
      first_end < where.stdout_bytes.size() ? trimmed_text(where.stdout_bytes.substr(first_end + 1)) : std::string();

  // The fixed prefixes and hunk context keep a user's diff settings from
  // changing the form the parser reads; submodules are never indexed, and
  // their own configuration is not ours to switch off.
  std::vector<std::string> diff_args{"diff",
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
  if (staged) diff_args.push_back("--cached");
  diff_args.push_back("--end-of-options");
  diff_args.push_back(base);
  // Without it a file named like the base (a file "main" beside the branch
  // main) makes git refuse the ref as ambiguous.
  diff_args.push_back("--");
  // Both walk the work tree; side by side they take the time of one.
  std::optional<Result<GitOutput, GitError>> changed;
  std::optional<Result<GitOutput, GitError>> status;
  side_by_side([&] { changed = git(diff_args); },
               [&] { status = git({"status", "--porcelain", "-uall", "--ignore-submodules=all", "--", "."}); });
  if (!changed->ok()) return std::move(*changed).error();
  if (!(*changed)->success()) return GitError{GitError::Failed{trimmed_text((*changed)->stderr_bytes)}};
  diff.files = parse_diff_output((*changed)->stdout_bytes);

  if (!status->ok()) return std::move(*status).error();
  if ((*status)->success()) diff.untracked = parse_untracked_paths((*status)->stdout_bytes, prefix);
  return diff;
}

}  // namespace vossik::mcp_server
