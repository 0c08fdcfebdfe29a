// Small resolver services the indexing pipeline calls: the names under which
// other files may refer to a path, and the process-wide map of path states
// that keeps repeated warnings about one unchanged file down to one.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vossik::indexer::resolve {

// The file stem (when not empty and UTF-8), then the package tail with '-'
// turned into '_' when that changes it, then the package tail itself.
// "libs/my-core/src/util.rs" gives util, my_core, my-core.
std::vector<std::string> path_evidence_names(std::string_view path);

// Records the latest 16-byte state of a path; true when it is new or differs
// from the one recorded before. The map is cleared once it holds more than
// 9,999 entries.
bool note_path_state_changed(const std::filesystem::path& path,
                             const std::array<std::uint8_t, 16>& state);

}  // namespace vossik::indexer::resolve
