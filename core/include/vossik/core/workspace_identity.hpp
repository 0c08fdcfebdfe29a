// The workspace identity of a project checkout: 128 random bits, kept as 32
// lower-case hex digits in `<root>/.vossik/workspace-id`, created once and
// never rewritten. Handles minted for the checkout carry it, so a handle from
// another clone or worktree is recognised as foreign.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vossik::core {

inline constexpr std::string_view kWorkspaceIdFile = "workspace-id";

// The stored identity, or none: the file is read only when it is a regular
// file (never through a link, never blocking on a FIFO), at most 4 KiB, and
// must hold exactly 32 lower-case hex digits once white space around them is
// trimmed.
std::optional<std::string> read_workspace_id(const std::filesystem::path& root);

// The stored identity, or a new one, or none when neither can be had. A new
// identity is written to a private temporary file in the state directory and
// linked into place, so nobody sees it half-written and a crash cannot leave
// an empty identity behind; a creator that loses the race reads the
// winner's. A file with unusable content is never repaired.
std::optional<std::string> read_or_create_workspace_id(const std::filesystem::path& root);

// Whether `text` is 32 lower-case hex digits.
bool is_workspace_id(std::string_view text);

}  // namespace vossik::core
