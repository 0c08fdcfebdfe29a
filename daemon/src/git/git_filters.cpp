#include "vossik/daemon/git_runner.hpp"

#include <algorithm>
#include <string_view>

namespace vossik::daemon {
namespace {

// Scopes whose files come with the repository (its config, the files that
// config includes, config.worktree), as `--show-scope` names them.
bool is_repository_scope(std::string_view scope) { return scope == "local" || scope == "worktree"; }

// The name as a refusal shows it: printable ASCII as it is, every other
// byte escaped, so the text stays one line whatever the name holds.
std::string shown_name(std::string_view name) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : name) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> parse_repository_filter_drivers(std::string_view listing) {
  // With -z every item ends with a NUL: the scope, then the whole key, so a
  // name with white space or a line end in it is still found whole.
  std::vector<std::string_view> items;
  std::size_t start = 0;
  while (start < listing.size()) {
    std::size_t nul = listing.find('\0', start);
    if (nul == std::string_view::npos) nul = listing.size();
    items.push_back(listing.substr(start, nul - start));
    start = nul + 1;
  }
  std::vector<std::string> names;
  for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
    if (!is_repository_scope(items[i])) continue;
    std::string_view key = items[i + 1];
    constexpr std::string_view kPrefix = "filter.";
    if (!key.starts_with(kPrefix)) continue;
    std::size_t last_dot = key.rfind('.');
    if (last_dot == std::string_view::npos || last_dot < kPrefix.size()) continue;
    std::string name(key.substr(kPrefix.size(), last_dot - kPrefix.size()));
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  }
  return names;
}

Result<GitConfigOverrides, GitError> filter_driver_overrides(const std::vector<std::string>& names) {
  GitConfigOverrides overrides;
  for (const auto& name : names) {
    // git refuses a key with a line feed in it, and an environment entry
    // ends at a NUL: such a driver could not be switched off, so nothing
    // that would run it may start.
    if (name.find_first_of(std::string_view("\n\0", 2)) != std::string::npos)
      return GitError{GitError::Failed{"the repository's filter driver \"" + shown_name(name) +
                                       "\" cannot be switched off (its name holds a line end); no git command "
                                       "that reads the work tree was run"}};
    for (const char* key : {"clean", "smudge", "process"})
      overrides.push_back({"filter." + name + "." + key, ""});
    overrides.push_back({"filter." + name + ".required", "false"});
  }
  return overrides;
}

Result<GitConfigOverrides, GitError> repository_filter_overrides(const std::filesystem::path& root,
                                                                 GitDeadline deadline) {
  // A listing that did not run, or was stopped at its time limit, tells
  // nothing of the drivers: no command that reads the work tree may run
  // without them.
  auto listing = run_git(root,
                         {"config", "--show-scope", "--name-only", "-z", "--get-regexp",
                          "^filter\\..*\\.(clean|smudge|process)$"},
                         deadline);
  if (!listing.ok()) return std::move(listing).error();
  return filter_driver_overrides(parse_repository_filter_drivers(listing->stdout_bytes));
}

Result<GitOutput, GitError> run_git_with_overrides(const std::filesystem::path& root,
                                                   const GitConfigOverrides& overrides,
                                                   const std::vector<std::string>& args, GitDeadline deadline) {
  return run_git_in_environment(root, args, git_environment(overrides), deadline);
}

Result<GitOutput, GitError> run_git_without_filters(const std::filesystem::path& root,
                                                    const std::vector<std::string>& args) {
  VOSSIK_TRY_ASSIGN(GitConfigOverrides overrides, repository_filter_overrides(root));
  return run_git_with_overrides(root, overrides, args);
}

}  // namespace vossik::daemon
