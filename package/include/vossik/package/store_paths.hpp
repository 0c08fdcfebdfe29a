// Where the user store lives, how project roots are keyed and compared, and
// how store files are replaced.
//
// Paths are canonicalised with realpath; a path that does not exist yet is
// canonicalised through its deepest existing ancestor with the missing tail
// appended ("lenient"). Paths compare component by component, case-sensitively.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "vossik/package/store_refusal.hpp"

namespace vossik::package {

// 32 lower-case hex digits: the first 16 bytes of SHA-256 over
// "vossik/project-key/v1", 0x00 and the root text.
std::string derive_project_key(std::string_view root_text);
// The key of the canonical root text (the root as given when it cannot be
// canonicalised).
std::string project_key_for_root(const std::filesystem::path& root);
// The same over the canonical text with a Windows verbatim prefix kept; on
// Linux no such prefix occurs, so it equals the project key.
std::string legacy_project_key(const std::filesystem::path& root);
// Drops a leading "\\?\UNC\" (keeping "\\") or "\\?\".
std::string strip_verbatim_prefix(std::string_view text);

std::filesystem::path canonicalize_lenient(const std::filesystem::path& path);
bool paths_equal_canonical(const std::filesystem::path& a, const std::filesystem::path& b);
// Whether `inner` lies at or below `outer`, whole components only.
bool path_is_within(const std::filesystem::path& inner, const std::filesystem::path& outer);
std::string canonical_path_string(const std::filesystem::path& path);

// `VOSSIK_HOME` when set and not empty (unchanged), else `$HOME/.vossik`
// with `HOME` absolute. Refuses with "store_unavailable".
StoreResult<std::filesystem::path> resolve_user_store_root();

// Replaces `target` with `bytes` (mode 0600) through a temporary file beside
// it with a name of its own, synced and renamed over the target. Refuses
// with "store_unavailable": "writing {target}: {error}" or
// "renaming into {target}: {error}"; the target then keeps its content.
StoreCheck write_file_atomically(const std::filesystem::path& target, std::string_view bytes);

}  // namespace vossik::package
