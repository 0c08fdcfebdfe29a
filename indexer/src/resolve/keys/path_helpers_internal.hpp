// How the project's layout names files: package manifests, top-level source
// folders that hold packages, the files a relative import or a Rust `use`
// path can name, Python module paths, and the dotted keys of a qualifier.
// Paths are index paths (project-relative, '/'-separated), compared byte for byte.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "vossik/indexer/db/connection.hpp"
#include "vossik/indexer/db/index_error.hpp"

namespace vossik::indexer::resolve {

// The last path component without its last '.'-extension; the whole name
// when it has no '.' or only a leading one.
std::string_view path_file_stem(std::string_view path);

// The directory of a path without its last '/', "" for a path at the root.
std::string_view path_dir_of(std::string_view path);

// Whether the text holds a GLOB metacharacter ('*', '?' or '[').
bool has_glob_chars(std::string_view text);

// For a directory `dir` that ends in '/', the first path after every path
// below it ('/' + 1 is '0'): `path >= dir AND path < end` is the directory's
// files, read off the path index.
std::string paths_below_end(std::string_view dir);

// Every stored path: the two readers below take the same list, read once.
db::IndexResult<std::vector<std::string>> all_paths(db::Connection& conn);

// Directories of package manifests (Cargo.toml, package.json, *.csproj, ...),
// distinct, longest first, equal lengths in byte order.
std::vector<std::string> manifest_package_dirs(const std::vector<std::string>& paths);

// Top-level marker folders ("src", "lib", ...) whose every sub-folder with
// files below it is a package of its own (a manifest or an __init__.py).
std::unordered_set<std::string> anchor_marker_names(const std::vector<std::string>& paths);

// The 0 to 2 base paths a relative specifier names from `importing_path`.
std::vector<std::string> relative_import_bases(std::string_view importing_path, std::string_view specifier);

// The candidate file paths of a base, in the order a caller tries them;
// `preferred_ext` (when not empty) is tried before the fixed list.
std::vector<std::string> module_file_candidates(std::string_view base, std::string_view preferred_ext);

// A relative specifier's base, or a file one may name, without its last
// extension where that is a source file's (`web/helpers.py` and
// `web/helpers.js` are both `web/helpers`): a base's candidates
// (`module_file_candidates`, for a script's preferred extension too) are
// files whose path has one of the keys `relative_base_keys_naming` gives,
// each of them the key of the base.
std::string_view relative_base_key(std::string_view path);
std::vector<std::string> relative_base_keys_naming(std::string_view path);

// Whether one of the paths `module_file_candidates(base, preferred_ext)`
// gives may lie in the directory `dir` (without its last '/', "" at the
// root) with the stem `stem` (path_file_stem) for which `named(dir, stem)`
// holds; true wherever the pairs cannot be told from the base alone. Asked
// of every relative import of an index without building its candidates.
bool module_file_candidates_may_name(std::string_view base, std::string_view preferred_ext,
                                     const std::function<bool(std::string_view, std::string_view)>& named);

// Whether the Python module `qualifier`, imported from `importing_path`, names `target_path`.
bool python_module_names_file(std::string_view importing_path, std::string_view qualifier,
                              std::string_view target_path);

// The two files a Rust `use` path can name (module file, then mod.rs or
// lib.rs, then main.rs); none when the path does not lead into the project.
std::optional<std::pair<std::string, std::string>> rust_use_candidate_files(
    std::string_view importing_path, std::string_view package_dir, std::string_view use_path,
    const std::unordered_map<std::string, std::string>& package_dirs);

// The module path of a Rust file below `source_root`; none outside it or under bin/.
std::optional<std::vector<std::string>> rust_module_path_of_file(std::string_view path,
                                                                 std::string_view source_root);

// Whether a path segment names something local: a relative marker, or a
// name (dashes folded, or the part after any '_') that `names` holds.
bool is_local_path_root(std::string_view segment, const std::unordered_set<std::string>& names);

// The qualifier itself, then every run of up to min(limit, 8) of its
// normalised '.'-segments, by start and then by length.
std::vector<std::string> qualifier_key_variants(std::string_view qualifier, std::size_t limit);

// The largest number of '.'-separated pieces among the keys; 0 when none.
template <class Map>
std::size_t max_key_segments(const Map& keys) {
  std::size_t best = 0;
  for (const auto& entry : keys) {
    std::size_t n = 1;
    for (char c : entry.first) n += c == '.';
    if (n > best) best = n;
  }
  return best;
}

// The SQL predicate over `s` that holds for Ruby modules (plug-in language
// names ending in /ruby included).
std::string ruby_module_predicate();

// The qualifier with "::" and '/', '\', '{', '}', ',', ' ' turned into '.'
// (dashes kept).
std::string normalise_qualifier(std::string_view qualifier);

// The pieces of `text` between separators, empty ones kept.
std::vector<std::string_view> split_keep_empty(std::string_view text, char sep);

// '/'-segments of `path` (empty segments dropped).
std::vector<std::string_view> path_segments(std::string_view path);

}  // namespace vossik::indexer::resolve
