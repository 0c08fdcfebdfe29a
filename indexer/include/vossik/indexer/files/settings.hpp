// Index settings taken from the project configuration: the process-wide
// file-size limit, and the limit of one root (carried by the root's walk
// context, so that one process can serve roots with different limits).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vossik/indexer/config/config.hpp"

namespace vossik::indexer::files {

inline constexpr std::uint64_t DEFAULT_FILE_SIZE_LIMIT_BYTES = 2097152;          // 2 MiB
inline constexpr std::uint64_t FILE_SIZE_LIMIT_FLOOR_BYTES = 1024;
inline constexpr std::uint64_t FILE_SIZE_LIMIT_CEILING_BYTES = 1073741824;       // 1 GiB

// The limit in bytes. The first read fixes the default when nothing set it.
std::uint64_t effective_file_size_limit();

// The limit of a root whose configuration gives `max_file_size_mb` (MiB):
// that many bytes within 1 KiB..1 GiB, the default outside them, and the
// process's limit when absent. Logs nothing.
std::uint64_t file_size_limit_for(std::optional<std::uint64_t> max_file_size_mb);

// Applies `[index] max_file_size_mb` (MiB). Absent: DEBUG, the limit stays
// unset. Out of 1 KiB..1 GiB: the default with a WARN. Only the first value
// (or a read before it) counts; a later call WARNs and changes nothing.
void set_effective_file_size_limit(std::optional<std::uint64_t> max_file_size_mb);

// Logs INFO "effective walker ignore set" with the root's skip directories and
// the configured extra ignores.
void effective_ignore_set(const std::filesystem::path& root,
                          const std::vector<std::string>& extra_ignores);
void effective_ignore_set(const std::filesystem::path& root, const config::IndexConfig& index);
// `set_effective_file_size_limit(config.index.max_file_size_mb)`.
void set_effective_file_size_limit(const config::Config& config);
// The obsolete `[watcher]` keys are listed by config::set_watcher_tuning_keys.

}  // namespace vossik::indexer::files
