// `read_span`: a line range of a source file read from disk at call time,
// with context lines. It opens the file without blocking and without
// following it into anything but a regular file, and checks that what it
// opened still lies under the project root: the path was checked before,
// and may have been swapped for a link since.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "vossik/platform/error.hpp"

namespace vossik::daemon {

// Whether `path` is `root` or lies under it, by whole components.
bool path_is_under(const std::filesystem::path& path, const std::filesystem::path& root);

// `canonical_root` empty: no containment check of the opened file.
Result<std::optional<std::string>> read_span_text(const std::string& path, const std::filesystem::path& canonical_root,
                                                  std::uint32_t start_line, std::uint32_t end_line,
                                                  std::uint32_t context_lines);

}  // namespace vossik::daemon
