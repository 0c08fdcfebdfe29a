// Files the rules write into a project, kept beneath the project root: a
// repository may ship `CLAUDE.md` or `.claude` as a link to a file of the
// user's, and refreshing the rules must never write through it. Links are
// followed only while they stay inside the root (`CLAUDE.md -> AGENTS.md`).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vossik/platform/error.hpp"

namespace vossik::cli::rules {

// Where `relative` leads beneath the canonical `root`, links resolved, or the
// refusal "refusing to write <root>/<relative>: it leads outside the project".
Result<std::filesystem::path> resolve_beneath(const std::filesystem::path& root, std::string_view relative);

// The text of the file at a resolved path: none when it does not exist, an
// error when it cannot be read as UTF-8 text (a directory in its place too).
Result<std::optional<std::string>> read_text_if_present(const std::filesystem::path& resolved);

// Creates the missing directories of `relative`'s parent beneath the root
// (context "creating directory <dir>"), then replaces the file atomically,
// keeping an existing file's mode (0644 for a new one). The file is resolved
// again after the directories exist.
Status write_beneath(const std::filesystem::path& root, std::string_view relative, std::string_view text,
                     std::string_view write_context);

}  // namespace vossik::cli::rules
