// Tool-supplied paths and the files they name: resolution that never leaves
// the project root, bounded reads that cannot be redirected or made to hang,
// and the small path and git texts the tools share.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vossik/indexer/files/settings.hpp"
#include "vossik/platform/unique_fd.hpp"

namespace vossik::mcp_server {

// The file read cap, the same as the indexing walk's.
inline constexpr std::uint64_t MAX_FILE_BYTES = indexer::files::DEFAULT_FILE_SIZE_LIMIT_BYTES;

// The canonical path that `relative` names under the canonical `root`, or
// nothing when it is absolute, climbs with "..", or leads outside the root
// (links included). A missing last component resolves to where it would be.
std::optional<std::filesystem::path> safe_resolve(const std::filesystem::path& root, std::string_view relative);

// At most MAX_FILE_BYTES of a regular file, when they are UTF-8. The last
// component is not followed if it is a link; a FIFO or device is refused
// without blocking.
std::optional<std::string> read_text_file(const std::filesystem::path& path);

// The same for a path `safe_resolve` gave under `root`, opened beneath the
// root's descriptor with no link followed anywhere: a component swapped for
// a link after the resolution makes the read fail instead of leaving the root.
std::optional<std::string> read_text_file_beneath(const std::filesystem::path& root,
                                                  const std::filesystem::path& resolved);
// What `safe_resolve` and then `read_text_file_beneath` read for
// `relative` under a canonical `root` whose way holds no link: one open
// beneath the root instead of resolving each component. Nothing when the
// path needs the full resolution (a link, a ".", "..", empty or backslashed
// component) or cannot be read; the long way then decides which it was.
std::optional<std::string> read_plain_path_beneath(const std::filesystem::path& root, std::string_view relative);
// The regular file such a path names, opened for reading the same way (no
// link followed, never blocking); an invalid descriptor otherwise.
platform::UniqueFd open_regular_beneath(const std::filesystem::path& root, const std::filesystem::path& resolved);

// A relative path as typed in a target: backslashes to slashes, leading
// "./" removed; absolute and drive-letter forms unchanged.
std::string normalize_path_separators(std::string_view text);

// The note for a brace in a glob that matched no file.
std::optional<std::string> path_glob_brace_warning(const std::optional<std::string>& path_glob,
                                                   std::uint64_t matched_files);

struct GitRefError {
  std::string ref;
  std::string message;
};
// Refs that are empty or would read as an option are refused.
std::optional<GitRefError> check_git_ref(std::string_view ref);

// A file name from git output without its C-style quoting.
std::string unquote_git_path(std::string_view text);

}  // namespace vossik::mcp_server
