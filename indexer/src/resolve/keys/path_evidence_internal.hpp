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
#include <utility>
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

// The pending path keys (never part of a qualifier: they start with U+0001)
// by which the writer tells the next pass that the package layout may move:
// `kLayoutMarkerKey` + the directory of a marker that came or went (which
// moves the layout for the files left in that directory), `kLayoutDirKey` +
// a marker word's directory that came or went (which may move it for every
// file under the marker word). The pass then runs over the whole index.
inline constexpr std::string_view kLayoutMarkerKey = "\x01package layout marker:";
inline constexpr std::string_view kLayoutDirKey = "\x01package layout directory:";

// Beside a package-tail key of a code file that came or went while another
// code file of its language stays in its directory (not below it), for as
// long as every change that brought the key was such a file:
// `kBesideTailKey` + the tail. The file's package rows then equal its
// neighbours' (they follow from the directory alone), so every set the pass
// keys by package tail or directory segment is the same before and after,
// and what the file itself brought or took is found by its names: its
// symbols and the names its imports bind go stale, as for a rewrite whose
// imports changed. The importers of the tail need not be decided again
// (resolve/refill/scope_refs.cpp); on the mixed corpus that was every file whose
// imports name "core" (3,493 files, 945,685 unresolved references) for one
// new file beside others in sympy's core.
inline constexpr std::string_view kBesideTailKey = "\x01" "beside files of its language:";

// Beside a stem key of such a file (a code file that came or went beside
// code files of its language, no package marker, every import binding a
// name it spells), for as long as every change that brought the key carried
// a mark: `kBesideStemKey` + stem + U+001F + the file's language + U+001F +
// its directory (up to and with its last '/'), one per file. The import
// relation then moves, for an import naming the stem as a segment of its
// text, only by the files of that stem and those under the stem's directory
// beside the file (another copy's twin, a module's package form), provided
// the stem stays a file key of the language through the change, and what
// the file's own names and re-exports bring is found by its names, which
// went stale. So its importers' unresolved references need a decision again
// only where they name what those files define (resolve/refill/scope_refs.cpp);
// and as the key is a stem (not a package tail, which may begin inside a
// segment) its importers are those naming it as a whole segment. Deleting
// sympy's `add.py` on the mixed corpus takes in 9,813 unresolved references
// this way, against 205,863 without the key.
inline constexpr std::string_view kBesideStemKey = "\x01" "stem beside files of its language:";

std::string beside_stem_mark(std::string_view stem, std::string_view lang, std::string_view dir);
// The marks of `stem` lie strictly between the two.
std::pair<std::string, std::string> beside_stem_mark_range(std::string_view stem);
struct BesideStemMark {
  std::string stem;
  std::string lang;
  std::string dir;
};
// None for a key that is no well-formed mark.
std::optional<BesideStemMark> parse_beside_stem_mark(std::string_view key);


// Records the latest 16-byte state of a path; true when it is new or differs
// from the one recorded before. The map is cleared once it holds more than
// 9,999 entries.
bool note_path_state_changed(const std::filesystem::path& path,
                             const std::array<std::uint8_t, 16>& state);

}  // namespace vossik::indexer::resolve
