// Small resolver services the indexing pipeline calls: the names under which
// other files may refer to a path, and the process-wide map of path states
// that keeps repeated warnings about one unchanged file down to one.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vossik::indexer::resolve {

// The file stem (when not empty and UTF-8), then the package tail with '-'
// turned into '_' when that changes it, then the package tail itself.
// "libs/my-core/src/util.rs" gives util, my_core, my-core.
std::vector<std::string> path_evidence_names(std::string_view path);

// Whether a code file that appears or goes at `path` can move the package
// layout that every pass reads from all paths (the manifest directories,
// and which directories under a top-level marker word are packages):
// `marker` for a manifest or `__init__.py`; `marker_dir` ("src/app/") when
// the file lies in such a directory, which moves the layout when it is that
// directory's first or last file.
struct LayoutRole {
  bool marker = false;
  std::optional<std::string> marker_dir;
};
LayoutRole package_layout_role(std::string_view path);

// The pending path key (never part of a qualifier) by which the writer asks
// the next pass to run over the whole index: the package layout may move.
inline constexpr std::string_view kLayoutChangeKey = "\x01package layout";

// Records the latest 16-byte state of a path; true when it is new or differs
// from the one recorded before. The map is cleared once it holds more than
// 9,999 entries.
bool note_path_state_changed(const std::filesystem::path& path,
                             const std::array<std::uint8_t, 16>& state);

}  // namespace vossik::indexer::resolve
