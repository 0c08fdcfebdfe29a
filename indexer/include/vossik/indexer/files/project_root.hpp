// Finding the project root from where a command was started.
#pragma once

#include <filesystem>
#include <optional>

#include "vossik/platform/error.hpp"

namespace vossik::indexer::files {

// `detect_root(start, $HOME)`.
Result<std::filesystem::path> detect_project_root(const std::filesystem::path& start);

// Looks upward from `start` (canonical when possible), never above `home` when
// the start lies inside it: the nearest directory with ".vossik.toml", else the
// nearest with ".git", else the outermost with a language marker
// (Cargo.toml, package.json, pyproject.toml, composer.json, Gemfile, *.csproj,
// *.sln, *.gemspec). Fails with "could not detect project root from <start>
// (...); pass --root explicitly".
Result<std::filesystem::path> detect_root(const std::filesystem::path& start,
                                          const std::optional<std::filesystem::path>& home);

}  // namespace vossik::indexer::files
