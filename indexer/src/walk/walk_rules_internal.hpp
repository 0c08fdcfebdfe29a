// The name rules of the project walk, shared by the walker and the
// single-path verdicts: skip-directory names, hidden names, repository
// markers and the `[index] extra_ignores` matcher.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "walk/gitignore_internal.hpp"

namespace vossik::indexer::files {

inline constexpr std::array<std::string_view, 15> DEFAULT_SKIP_DIRS = {
    ".vossik", "node_modules", "dist",        "build",         ".next",
    ".nuxt",   ".turbo",       "__pycache__", ".venv",         "venv",
    ".tox",    ".mypy_cache",  ".pytest_cache", ".ruff_cache", "vendor"};
// Appended only when their condition holds for the root.
inline constexpr std::array<std::string_view, 3> CONDITIONAL_SKIP_DIRS = {"target", "bin", "obj"};
inline constexpr std::string_view CUSTOM_IGNORE_FILE = ".vossik-ignore";

// DEFAULT_SKIP_DIRS, then "target" when the root holds Cargo.toml or
// Cargo.lock, then "bin" and "obj" when the root, or an ancestor of it up to
// its repository root, holds a *.csproj or *.sln entry.
std::vector<std::string> effective_skip_dirs(const std::filesystem::path& root);
// True when the names that `effective_skip_dirs` adds by condition include `name`.
bool is_conditional_skip_dir(std::string_view name);

// True when the listing of `dir` names an entry ending in ".csproj" (longer
// than six bytes) or ".sln" (longer than three bytes); case-sensitive.
bool has_dotnet_project_file(const std::filesystem::path& dir);
// True when `dir/.git` or `dir/.jj` exists (links followed).
bool has_repo_marker(const std::filesystem::path& dir);
// The same for the directory open as `dirfd`.
bool has_repo_marker_at(int dirfd);
// `dir` or its nearest ancestor with a repository marker.
std::optional<std::filesystem::path> find_repo_root(const std::filesystem::path& dir);

struct NameSkip {
  enum class Kind { SkipDir, Hidden };
  Kind kind;
  std::string name;  // the matched skip name (SkipDir only)
};

// Whether a walk would skip an entry by its name: a skip-directory name (files
// too), or a hidden entry (a name beginning with '.'), except directories
// named ".github", ".gitlab", ".forgejo".
std::optional<NameSkip> name_skip_reason(std::string_view name, bool is_dir,
                                         const std::vector<std::string>& skip_names);

// The matcher of `[index] extra_ignores` from `<root>/.vossik.toml`, rooted
// at the root. Empty when the configuration cannot be loaded or the list is
// empty; a refused pattern is left out and the others still count.
GitignoreMatcher extra_ignore_matcher(const std::filesystem::path& root);
// The same from an already loaded list of patterns.
GitignoreMatcher extra_ignore_matcher_from(const std::filesystem::path& root,
                                           const std::vector<std::string>& patterns);

}  // namespace vossik::indexer::files
