/*
 * Decides which names a walk leaves out, from fixed lists, marker files on disk and configured
 * patterns. `effective_skip_dirs` builds the list for a root, and `name_skip_reason` then judges
 * single names against such a list without touching the disk.
 */
#include "walk/walk_rules_internal.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>

#include "files/fs_util_internal.hpp"
#include "vossik/indexer/config/config.hpp"
#include "vossik/platform/utf8.hpp"

namespace vossik::indexer::files {
namespace fs = std::filesystem;

namespace {

// Whether `dir` lies within `top` (component-wise, `top` itself included).
bool within(const fs::path& dir, const fs::path& top) { return relative_below(dir, top).has_value(); }

}  // namespace

bool has_dotnet_project_file(const fs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  // A directory that cannot be opened counts as holding no project file.
  if (d == nullptr) return false;
  bool found = false;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (!platform::is_valid_utf8(name)) continue;
    if (name.ends_with(".csproj") || name.ends_with(".sln")) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

bool has_repo_marker(const fs::path& dir) {
  return entry_exists(dir / ".git") || entry_exists(dir / ".jj");
}

bool has_repo_marker_at(int dirfd) {
  struct stat st {};
  // Flag 0 follows links, so a dangling `.git` link does not count, while a plain file named
  // `.git` does.
  return ::fstatat(dirfd, ".git", &st, 0) == 0 || ::fstatat(dirfd, ".jj", &st, 0) == 0;
}

std::optional<fs::path> find_repo_root(const fs::path& dir) {
  for (fs::path d = dir;; d = d.parent_path()) {
    if (has_repo_marker(d)) return d;
    // The parent of "/" is "/" itself, which ends the climb. A relative "a/b" goes to "a" and then
    // to the empty path, where the markers are looked up in the working directory.
    if (d == d.parent_path() || d.empty()) return std::nullopt;
  }
}

// Looks at no root: "bin" gives true even where `effective_skip_dirs` leaves it out.
bool is_conditional_skip_dir(std::string_view name) {
  for (auto n : CONDITIONAL_SKIP_DIRS)
    if (n == name) return true;
  return false;
}

std::vector<std::string> effective_skip_dirs(const fs::path& root) {
  std::vector<std::string> out(DEFAULT_SKIP_DIRS.begin(), DEFAULT_SKIP_DIRS.end());
  if (entry_exists(root / "Cargo.toml") || entry_exists(root / "Cargo.lock")) out.emplace_back("target");
  bool dotnet = has_dotnet_project_file(root);
  if (!dotnet) {
    if (auto repo = find_repo_root(root)) {
      // With root /r/a/b and repository /r this checks /r/a and /r, then stops because "/" is not
      // within /r. Without a repository marker no ancestor is checked.
      for (fs::path d = root.parent_path(); !d.empty() && within(d, *repo); d = d.parent_path()) {
        if (has_dotnet_project_file(d)) {
          dotnet = true;
          break;
        }
        if (d == d.parent_path()) break;
      }
    }
  }
  if (dotnet) {
    out.emplace_back("bin");
    out.emplace_back("obj");
  }
  return out;
}

std::optional<NameSkip> name_skip_reason(std::string_view name, bool is_dir,
                                         const std::vector<std::string>& skip_names) {
  // Runs before the dot test, so a listed ".venv" is reported as SkipDir, not Hidden.
  for (const auto& s : skip_names)
    if (s == name) return NameSkip{NameSkip::Kind::SkipDir, s};
  if (name.empty() || name.front() != '.') return std::nullopt;
  // Holds for directories only; a file named ".github" is still hidden.
  if (is_dir && (name == ".github" || name == ".gitlab" || name == ".forgejo")) return std::nullopt;
  return NameSkip{NameSkip::Kind::Hidden, {}};
}

GitignoreMatcher extra_ignore_matcher_from(const fs::path& root, const std::vector<std::string>& patterns) {
  GitignoreMatcher m(root);
  for (const auto& p : patterns) (void)m.add_line(p);
  return m;
}

GitignoreMatcher extra_ignore_matcher(const fs::path& root) {
  auto cfg = config::Config::load(root);
  if (!cfg.ok() || cfg->index.extra_ignores.empty()) return GitignoreMatcher();
  return extra_ignore_matcher_from(root, cfg->index.extra_ignores);
}

}  // namespace vossik::indexer::files
