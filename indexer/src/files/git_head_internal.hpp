// The repository's git directory and the commit HEAD resolves to, read
// without running git. Every git file is read only when it is a regular
// file, without blocking, and at most GIT_METADATA_READ_CAP bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace vossik::indexer::files {

inline constexpr std::uint64_t GIT_METADATA_READ_CAP = 67108864;  // 64 MiB

// The state of one repository's "packed-refs" as last seen, owned by the
// caller (one per watched repository, not shared between threads).
struct PackedRefsCache {
  bool has_mtime = false;
  std::uint64_t size = 0;
  std::uint64_t mtime_ns = 0;
  std::filesystem::path path;
  std::string content;
  std::uint64_t reads = 0;
};

// The git directory of the work tree `dir`: `dir/.git` when it is a
// directory, else the target of its "gitdir:" line (network paths refused).
std::optional<std::filesystem::path> locate_git_dir(const std::filesystem::path& dir);

// The git directory holding refs and packed-refs: `git_dir`, or the one its
// "commondir" file names.
std::filesystem::path git_common_dir(const std::filesystem::path& git_dir);

// A whole git metadata file as UTF-8 text; none when it is missing, not a
// regular file, unreadable, not UTF-8 or over the cap (the cap logs a WARN).
std::optional<std::string> read_git_metadata_file(const std::filesystem::path& path);

// What HEAD resolves to for the repository containing `start` (searched
// upward): the detached commit, the loose ref's content, or the object name in
// packed-refs. None when it cannot be resolved.
std::optional<std::string> read_git_head(const std::filesystem::path& start, PackedRefsCache& cache);

}  // namespace vossik::indexer::files
