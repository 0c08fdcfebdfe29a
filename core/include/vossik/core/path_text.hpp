// Path texts as tool replies and routing use them: a path made relative to
// a project root whatever the ASCII case of its directory names, and a
// relative path's components joined with "/".
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vossik::core {

// The part of `path` below `root`, components joined with "/" ("" for the
// root itself): an exact component prefix first, else component by
// component with ASCII letters folded; none when `path` is not under `root`.
std::optional<std::string> strip_root_prefix_ignore_case(std::string_view path, std::string_view root);

// Components split at "/" and "\", a drive prefix, the root and "." dropped,
// ".." kept as it is, invalid UTF-8 replaced; joined with "/".
std::string normalize_path_text(std::string_view path);

// A path as shown or compared as text: invalid UTF-8 replaced by U+FFFD, and
// a leading verbatim prefix "\\?\UNC\" (kept as "\\") or "\\?\" dropped,
// byte-wise; nothing else changes (on Linux paths it is the lossy text).
std::string path_display_string(const std::filesystem::path& path);

}  // namespace vossik::core
