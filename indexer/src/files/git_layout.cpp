#include "vossik/indexer/files/git_layout.hpp"

#include <sys/stat.h>

#include <cctype>
#include <string_view>
#include <system_error>

#include "files/fs_util_internal.hpp"
#include "files/git_head_internal.hpp"
#include "vossik/platform/ascii.hpp"

namespace vossik::indexer::files {
namespace fs = std::filesystem;

namespace {

// A git configuration is a small file; one near this is not one we read.
constexpr std::uint64_t kConfigReadCap = 1u << 20;

std::optional<fs::path> resolved(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

bool inside(const fs::path& path, const fs::path& work_tree) { return relative_below(path, work_tree).has_value(); }

bool is_kind(const fs::path& p, bool directory) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return false;
  return directory ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
}

// What git itself takes for a repository: HEAD, objects/ and refs/.
bool holds_repository(const fs::path& dir) {
  return is_kind(dir / "HEAD", false) && is_kind(dir / "objects", true) && is_kind(dir / "refs", true);
}

bool is_network_path(std::string_view v) {
  return v.size() >= 2 && ((v[0] == '/' && v[1] == '/') || (v[0] == '\\' && v[1] == '\\'));
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The first line of a file as git writes `gitdir` and `commondir`, trimmed.
std::optional<std::string> first_line_of(const fs::path& file) {
  auto text = read_git_metadata_file(file);
  if (!text) return std::nullopt;
  std::string_view v = *text;
  v = v.substr(0, v.find('\n'));
  v = platform::trim_ascii_space(v);
  if (v.empty()) return std::nullopt;
  return std::string(v);
}

// `core.worktree` of the configuration file `config` (the last one wins).
// Plain `[core]` sections and `key = value` lines only; includes are not
// followed, and a quoted value loses its quotes.
std::optional<std::string> core_worktree_of(const fs::path& config) {
  auto read = read_regular_nonblocking(config, kConfigReadCap);
  if (!read) return std::nullopt;
  std::optional<std::string> found;
  bool in_core = false;
  std::string_view rest = read->bytes;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = platform::trim_ascii_space(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      const auto close = line.find(']');
      const std::string_view section = line.substr(1, close == std::string_view::npos ? close : close - 1);
      in_core = lower(platform::trim_ascii_space(section)) == "core";
      if (close == std::string_view::npos) continue;
      line = platform::trim_ascii_space(line.substr(close + 1));
      if (line.empty()) continue;
    }
    if (!in_core) continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos || lower(platform::trim_ascii_space(line.substr(0, eq))) != "worktree") continue;
    std::string_view value = platform::trim_ascii_space(line.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    found = std::string(value);
  }
  return found;
}

// Whether `git_dir` is a linked worktree's git directory, made by git for
// the work tree whose `.git` is `dot_git`: it lies in `common`'s
// `worktrees/`, `common` is a repository, and its `gitdir` names `dot_git`.
bool is_linked_worktree_of(const fs::path& git_dir, const fs::path& common, const fs::path& dot_git) {
  if (git_dir == common || git_dir.parent_path() != common / "worktrees" || !holds_repository(common)) return false;
  auto back = first_line_of(git_dir / "gitdir");
  if (!back) return false;
  auto named = resolved(git_dir / *back);  // an absolute value replaces the directory
  auto own = resolved(dot_git);
  return named && own && *named == *own;
}

// Whether `git_dir`, a repository of its own, names `work_tree` back as its
// `core.worktree`, as a submodule's absorbed git directory does.
bool names_work_tree_back(const fs::path& git_dir, const fs::path& work_tree) {
  if (!holds_repository(git_dir)) return false;
  auto value = core_worktree_of(git_dir / "config");
  if (!value || value->empty()) return false;
  auto named = resolved(git_dir / *value);
  return named && *named == work_tree;
}

GitLayoutRefused refused(const fs::path& work_tree, std::string reason) {
  return GitLayoutRefused{work_tree, std::move(reason)};
}

}  // namespace

GitLayoutFound git_layout_of(const fs::path& dir) {
  const fs::path work_tree = resolved(dir).value_or(dir);
  const fs::path dot_git = work_tree / ".git";
  struct stat st {};
  if (::lstat(dot_git.c_str(), &st) != 0) return NoGitHere{};
  // A link is followed as git follows it: where it leads is judged below.
  if (S_ISLNK(st.st_mode) && ::stat(dot_git.c_str(), &st) != 0)
    return refused(work_tree, "its `.git` is a symbolic link that leads nowhere");

  fs::path git_dir;
  if (S_ISDIR(st.st_mode)) {
    auto c = resolved(dot_git);
    if (!c) return refused(work_tree, "its `.git` cannot be resolved");
    git_dir = *c;
  } else if (S_ISREG(st.st_mode)) {
    auto text = read_git_metadata_file(dot_git);
    std::optional<std::string> value;
    for (std::string_view rest = text ? std::string_view(*text) : std::string_view(); !value;) {
      const auto nl = rest.find('\n');
      std::string_view line = platform::trim_ascii_space(rest.substr(0, nl));
      if (line.size() >= 7 && line.substr(0, 7) == "gitdir:")
        value = std::string(platform::trim_ascii_space(line.substr(7)));
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
    if (!value || value->empty()) return refused(work_tree, "its `.git` file names no git directory");
    if (is_network_path(*value)) return refused(work_tree, "its `.git` file names a network path, " + *value);
    auto c = resolved(work_tree / *value);
    if (!c || !is_kind(*c, true))
      return refused(work_tree, "its `.git` file names " + (work_tree / *value).string() + ", which is no directory");
    git_dir = *c;
  } else {
    return refused(work_tree, "its `.git` is neither a directory nor a regular file");
  }

  fs::path common = git_dir;
  if (auto value = first_line_of(git_dir / "commondir")) {
    if (is_network_path(*value)) return refused(work_tree, "its git directory names a network path, " + *value);
    auto c = resolved(git_dir / *value);
    if (!c || !is_kind(*c, true))
      return refused(work_tree, "its git directory " + git_dir.string() + " names " + (git_dir / *value).string() +
                                    " as its common directory, which is no directory");
    common = *c;
  }

  GitLayout layout{work_tree, git_dir, common, holds_repository(common)};
  if (inside(git_dir, work_tree) && inside(common, work_tree)) return layout;
  if (common != git_dir ? is_linked_worktree_of(git_dir, common, dot_git) : names_work_tree_back(git_dir, work_tree))
    return layout;
  if (!inside(git_dir, work_tree))
    return refused(work_tree, "its `.git` leads to " + git_dir.string() +
                                  ", outside it, which is no linked worktree, submodule or git directory of it");
  return refused(work_tree, "its git directory " + git_dir.string() + " names " + common.string() +
                                ", outside it, as its common directory, and is no linked worktree of it");
}

GitLayoutFound find_git_layout(const fs::path& start) {
  for (fs::path d = resolved(start).value_or(start);; d = d.parent_path()) {
    GitLayoutFound found = git_layout_of(d);
    if (!std::holds_alternative<NoGitHere>(found)) return found;
    if (d.empty() || d == d.parent_path()) return NoGitHere{};
  }
}

std::string git_layout_refusal_text(const GitLayoutRefused& refused) {
  return refused.work_tree.string() + " is treated as no git repository: " + refused.reason;
}

}  // namespace vossik::indexer::files
