#include "vossik/daemon/git_runner.hpp"

#include <algorithm>
#include <string_view>

namespace vossik::daemon {
namespace {

// Scopes whose files come with the repository (its config, the files that
// config includes, config.worktree), as `--show-scope` names them.
bool is_repository_scope(std::string_view scope) { return scope == "local" || scope == "worktree"; }

}  // namespace

std::vector<std::string> parse_repository_filter_drivers(const std::string& listing) {
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start < listing.size()) {
    std::size_t lf = listing.find('\n', start);
    std::string_view line(listing.data() + start,
                          (lf == std::string::npos ? listing.size() : lf) - start);
    start = lf == std::string::npos ? listing.size() : lf + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::size_t tab = line.find('\t');
    if (tab == std::string_view::npos || !is_repository_scope(line.substr(0, tab))) continue;
    // With --name-only the rest of the line is the whole key, so a driver
    // name with white space in it is still found.
    std::string_view key = line.substr(tab + 1);
    constexpr std::string_view kPrefix = "filter.";
    if (key.substr(0, kPrefix.size()) != kPrefix) continue;
    std::size_t last_dot = key.rfind('.');
    if (last_dot == std::string_view::npos || last_dot <= kPrefix.size()) continue;
    std::string name(key.substr(kPrefix.size(), last_dot - kPrefix.size()));
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  }
  return names;
}

std::vector<std::string> repository_filter_overrides(const std::filesystem::path& root) {
  auto listing = run_git(root, {"config", "--show-scope", "--name-only", "--get-regexp",
                                "^filter\\..*\\.(clean|smudge|process)$"});
  std::vector<std::string> overrides;
  if (!listing.ok()) return overrides;
  for (const auto& name : parse_repository_filter_drivers(listing->stdout_bytes)) {
    for (const char* key : {"clean", "smudge", "process"}) {
      overrides.push_back("-c");
      overrides.push_back("filter." + name + "." + key + "=");
    }
    overrides.push_back("-c");
    overrides.push_back("filter." + name + ".required=false");
  }
  return overrides;
}

Result<GitOutput, GitError> run_git_with_overrides(const std::filesystem::path& root,
                                                   const std::vector<std::string>& overrides,
                                                   const std::vector<std::string>& args) {
  std::vector<std::string> full = overrides;
  full.insert(full.end(), args.begin(), args.end());
  return run_git(root, full);
}

Result<GitOutput, GitError> run_git_without_filters(const std::filesystem::path& root,
                                                    const std::vector<std::string>& args) {
  return run_git_with_overrides(root, repository_filter_overrides(root), args);
}

}  // namespace vossik::daemon
