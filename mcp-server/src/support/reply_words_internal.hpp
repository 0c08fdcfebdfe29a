// Short, stable words that replies carry: why git failed, the git errors of
// the diff reader, why a file's text is refused, and a file's package key.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "git/git_error_internal.hpp"

namespace vossik::mcp_server {

// The first non-blank line of git's output (else `fallback`), or
// "not_a_git_checkout" when that line says so.
std::string git_failure_reason(std::string_view output, std::string_view fallback);

std::string git_error_text(const GitError& error);

// "too_large", "content_refused" (not UTF-8) or "content_unreadable"; nothing
// for a readable text file and for a missing one.
std::optional<std::string> content_refusal_reason(const std::filesystem::path& path);

// The directories of a path without the conventional names, joined by "/".
std::string lexical_package_key(std::string_view path);

}  // namespace vossik::mcp_server
