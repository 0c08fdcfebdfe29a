// Short, stable words that replies carry: why git failed (the git error
// words, from the git runner), why a file's text is refused, and a file's package key.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "git/git_error_internal.hpp"

namespace vossik::mcp_server {

// "too_large", "content_refused" (not UTF-8) or "content_unreadable"; nothing
// for a readable text file and for a missing one.
std::optional<std::string> content_refusal_reason(const std::filesystem::path& path);

// The directories of a path without the conventional names, joined by "/".
std::string lexical_package_key(std::string_view path);

}  // namespace vossik::mcp_server
