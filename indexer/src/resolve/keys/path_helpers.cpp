/*
 * Works out, from text alone, which files, directories and dotted keys an import, a qualifier or
 * an index path can stand for. Only all_paths reads the database; manifest_package_dirs and
 * anchor_marker_names then take such a path list, and the rest work on the strings they are handed
 * and keep no state. A returned path is a guess at a name, so the caller still has to look it up
 * in the index. Functions that return string_view give a view into their argument, which has to
 * outlive the result.
 */
#include "resolve/keys/path_helpers_internal.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <map>

#include "resolve/keys/name_keys_internal.hpp"
#include "resolve/keys/path_evidence_internal.hpp"

namespace vossik::indexer::resolve {

namespace {

constexpr std::array<std::string_view, 9> kManifestNames = {
    "go.mod",       "Gemfile",       "pom.xml",       "setup.py",      "Cargo.toml",
    "package.json", "build.gradle",  "composer.json", "pyproject.toml"};
constexpr std::array<std::string_view, 8> kMarkerWords = {"src",  "lib",   "app",   "test",
                                                          "tests", "spec", "specs", "source"};
constexpr std::array<std::string_view, 11> kCandidateExts = {"ts", "tsx", "js", "jsx", "mjs", "cjs",
                                                             "py", "rb",  "php", "cs", "rs"};
// The extensions a base loses for candidates of its own name with another
// (module_file_candidates); every script extension among them.
constexpr std::array<std::string_view, 11> kSourceSuffixes = {"ts",  "js",  "py",  "rb",  "cs", "rs",
                                                              "tsx", "jsx", "mjs", "cjs", "php"};
// Each name is paired with every candidate extension, so these are stems and not file names;
// relative_base_keys_naming and module_file_candidates_may_name read the same list and have to
// keep agreeing with module_file_candidates.
constexpr std::array<std::string_view, 4> kIndexNames = {"index", "__init__", "mod", "lib"};
constexpr std::array<std::string_view, 8> kRelativeMarkers = {"self",  "Self",   "this",   "crate",
                                                              "super", "$this", "static", "parent"};

template <std::size_t N>
bool one_of(std::string_view s, const std::array<std::string_view, N>& list) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

std::string_view file_name_of(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool is_manifest_name(std::string_view name) {
  if (one_of(name, kManifestNames)) return true;
  auto ends = [&](std::string_view suffix) {
    return name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
  };
  // Project files of these two kinds carry a name of their own, so only the ending can be tested.
  return ends(".csproj") || ends(".fsproj");
}

// Takes at most `count` leading parts; a caller drops the tail by passing a smaller count, and a
// count past the end is harmless.
std::string join(const std::vector<std::string_view>& parts, char sep, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count && i < parts.size(); ++i) {
    if (i > 0) out.push_back(sep);
    out.append(parts[i]);
  }
  return out;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

db::IndexResult<std::vector<std::string>> all_paths(db::Connection& conn) {
  std::vector<std::string> paths;
  VOSSIK_TRY(conn.for_each_row("SELECT path FROM files",
                               [&](const db::Statement& row) { paths.push_back(row.column_text(0)); }));
  return paths;
}

std::string_view path_dir_of(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

std::string_view path_file_stem(std::string_view path) {
  const std::string_view name = file_name_of(path);
  const auto dot = name.rfind('.');
  // A leading dot belongs to the name: ".env" stays ".env", while "index.d.ts" loses only its last
  // extension and gives "index.d".
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

bool has_glob_chars(std::string_view text) { return text.find_first_of("*?[") != std::string_view::npos; }

std::string paths_below_end(std::string_view dir) {
  std::string end(dir);
  // Overwrites the final '/', so `dir` must not be empty: "src/" becomes "src0", which sorts after
  // "src/zz.ts" and before "src1/a.ts".
  end.back() = '0';
  return end;
}

std::vector<std::string_view> split_keep_empty(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // Runs one step past the end so that the last piece is emitted too. An empty text therefore
  // gives one empty piece and "a/" gives "a" and "", so the result is never an empty vector.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == sep) {
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

std::vector<std::string_view> path_segments(std::string_view path) {
  std::vector<std::string_view> out;
  for (auto seg : split_keep_empty(path, '/'))
    if (!seg.empty()) out.push_back(seg);
  return out;
}

std::string normalise_qualifier(std::string_view q) {
  std::string out;
  out.reserve(q.size());
  for (std::size_t i = 0; i < q.size(); ++i) {
    const char c = q[i];
    // The pair becomes a single dot and a lone ':' is kept. Neighbouring separators are not
    // merged: "std::{io, fs}" becomes "std..io..fs.", so splitting the result can give empty
    // segments.
    if (c == ':' && i + 1 < q.size() && q[i + 1] == ':') {
      out.push_back('.');
      ++i;
    } else if (c == '/' || c == '\\' || c == '{' || c == '}' || c == ',' || c == ' ') {
      out.push_back('.');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::vector<std::string> manifest_package_dirs(const std::vector<std::string>& paths) {
  std::vector<std::string> dirs;
  for (const auto& p : paths) {
    if (!is_manifest_name(file_name_of(p))) continue;
    const auto slash = p.rfind('/');
    dirs.push_back(slash == std::string::npos ? std::string() : p.substr(0, slash));
  }
  std::sort(dirs.begin(), dirs.end());
  dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
  // The sort has to be stable to keep the byte order made above among equal lengths. With the
  // longest first, a scan that stops at the first directory holding a file finds the deepest
  // package; a manifest at the root gives "", which comes last.
  std::stable_sort(dirs.begin(), dirs.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return dirs;
}

LayoutRole package_layout_role(std::string_view path) {
  LayoutRole out;
  const std::string_view name = file_name_of(path);
  out.marker = is_manifest_name(name) || name == "__init__.py";
  const auto segs = split_keep_empty(path, '/');
  // Needs a folder between the marker and the file: "src/core/a.py" gives "src/core/", while
  // "src/a.py" gives no marker directory. Empty segments count, as they do in anchor_marker_names,
  // so the two read a path alike.
  if (segs.size() >= 3 && one_of(segs[0], kMarkerWords))
    out.marker_dir = std::string(segs[0]) + "/" + std::string(segs[1]) + "/";
  return out;
}

// Takes two passes, because a manifest may come later in the list than other files of its
// directory: the first collects every package directory, the second judges each marker word
// against that full set.
std::unordered_set<std::string> anchor_marker_names(const std::vector<std::string>& paths) {
  std::unordered_set<std::string> package_dirs;
  for (const auto& p : paths) {
    const auto slash = p.rfind('/');
    if (slash == std::string::npos) continue;
    const std::string_view name = std::string_view(p).substr(slash + 1);
    if (is_manifest_name(name) || name == "__init__.py") package_dirs.insert(p.substr(0, slash));
  }
  std::map<std::string, bool> verdict;  // marker word -> every recorded directory is a package
  for (const std::string_view p : paths) {
    // Three segments or more (empty ones count), the first a marker word:
    // tested on the text, without splitting each of the index's paths.
    const auto first = p.find('/');
    if (first == std::string_view::npos) continue;
    const auto second = p.find('/', first + 1);
    // A file directly in the marker folder has only one slash and has no say in the verdict.
    if (second == std::string_view::npos || !one_of(p.substr(0, first), kMarkerWords)) continue;
    const std::string dir(p.substr(0, second));
    auto [it, fresh] = verdict.try_emplace(std::string(p.substr(0, first)), true);
    // One failing directory settles the word for good. With "src/a/package.json" and "src/b/x.ts",
    // "src/a" passes but "src/b" is no package, so "src" is left out.
    it->second = it->second && package_dirs.count(dir) > 0;
    (void)fresh;
  }
  std::unordered_set<std::string> out;
  for (const auto& [word, all_packages] : verdict)
    if (all_packages) out.insert(word);
  return out;
}

std::vector<std::string> relative_import_bases(std::string_view importing_path, std::string_view spec) {
  const auto slash = importing_path.rfind('/');
  const std::string_view dir = slash == std::string_view::npos ? std::string_view() : importing_path.substr(0, slash);
  std::vector<std::string> out;
  // Path-style specifiers name one base at most; when the join yields no path the list stays
  // empty. A bare "." or ".." has no slash and goes on to the dotted form below.
  if ((spec.size() >= 2 && spec.substr(0, 2) == "./") || (spec.size() >= 3 && spec.substr(0, 3) == "../")) {
    if (auto joined = files::split_path_segments(dir, spec)) out.push_back(std::move(*joined));
    return out;
  }
  if (spec.empty() || spec.front() != '.') return out;
  std::size_t k = 0;
  while (k < spec.size() && spec[k] == '.') ++k;
  std::string prefix;
  // Starts at 1 because the first dot means the importing file's own directory; only further dots
  // climb.
  for (std::size_t i = 1; i < k; ++i) prefix += "../";
  std::vector<std::string_view> segs;
  for (auto s : split_keep_empty(spec.substr(k), '.'))
    if (!s.empty()) segs.push_back(s);
  std::vector<std::string> texts{prefix + join(segs, '/', segs.size())};
  // The last name may be a member of the module and not a file, so the path without it is a second
  // base: "..pkg.mod" gives "../pkg/mod" and then "../pkg". With fewer than two segments both
  // texts are equal, and the check below keeps one.
  if (segs.size() >= 2) texts.push_back(prefix + join(segs, '/', segs.size() - 1));
  else texts.push_back(texts.front());
  for (const auto& t : texts) {
    auto joined = files::split_path_segments(dir, t);
    if (joined && std::find(out.begin(), out.end(), *joined) == out.end()) out.push_back(std::move(*joined));
  }
  return out;
}

// The order is the base as written, the base with each extension, the base with its source suffix
// exchanged, then the index files below it. With no preferred extension that makes 1 + 11 + 44 =
// 56 paths, or 67 when a suffix is exchanged. A preferred extension that is also in the fixed list
// appears twice.
std::vector<std::string> module_file_candidates(std::string_view base, std::string_view ext) {
  std::vector<std::string> out;
  const std::string b(base);
  auto with_exts = [&](const std::string& stem) {
    if (!ext.empty()) out.push_back(stem + "." + std::string(ext));
    for (auto e : kCandidateExts) out.push_back(stem + "." + std::string(e));
  };
  out.push_back(b);
  with_exts(b);
  if (const auto dot = b.rfind('.'); dot != std::string::npos) {
    const std::string stem = b.substr(0, dot);
    const std::string_view suffix = std::string_view(b).substr(dot + 1);
    // Lets an import of "web/util.js" reach "web/util.ts". A dot in a folder name does no harm,
    // since the suffix then holds a '/' and is not in the list; the last test keeps a name such as
    // "web/.ts" from losing all its text.
    if (one_of(suffix, kSourceSuffixes) && !stem.empty() && stem.back() != '/') with_exts(stem);
  }
  // Without this case an empty base would give "/index.ts", which no project-relative path equals.
  const std::string prefix = b.empty() ? std::string() : b + "/";
  for (auto n : kIndexNames) with_exts(prefix + std::string(n));
  return out;
}

std::string_view relative_base_key(std::string_view path) {
  const std::string_view name = file_name_of(path);
  const auto dot = name.rfind('.');
  // Case aside: a script's own extension, which its candidates try first,
  // keeps the case of its path (`App.TS`).
  const auto source = [](std::string_view ext) {
    return std::any_of(kSourceSuffixes.begin(), kSourceSuffixes.end(), [&](std::string_view s) {
      return s.size() == ext.size() && std::equal(s.begin(), s.end(), ext.begin(), [](char a, char b) {
               // Only the path's side is lowered, so the entries of kSourceSuffixes have to be
               // lower case.
               return a == std::tolower(static_cast<unsigned char>(b));
             });
    });
  };
  if (dot == std::string_view::npos || !source(name.substr(dot + 1))) return path;
  return path.substr(0, path.size() - (name.size() - dot));
}

// A candidate is the base itself (the key of its path), the base with an
// extension (the key of its path's key, as for `a.py.ts` of the base
// `a.py`), the base's key with one, or an index file under the base
// (the key of its directory).
std::vector<std::string> relative_base_keys_naming(std::string_view path) {
  const std::string_view once = relative_base_key(path);
  std::vector<std::string> out{std::string(once)};
  // A candidate may be the base plus a further extension, so the key is stripped a second time:
  // "a.py.ts" gives "a.py" and then "a". Both are needed, as the base may have been either.
  if (const std::string_view twice = relative_base_key(once); twice != once) out.emplace_back(twice);
  const std::string_view name = file_name_of(path);
  if (one_of(path_file_stem(name), kIndexNames))
    out.emplace_back(relative_base_key(path_dir_of(path)));
  return out;
}

// The candidates above, by directory and stem: `base` itself, and `base`
// with an extension, lie in its directory with its name for stem (a plain
// extension adds a last '.'), or with its name up to its last '.', which
// the form without a source suffix gives too; the index files lie in
// `base` itself with their own names for stems. A name that is empty (a
// candidate then is all extension) or a preferred extension holding a '/'
// leaves the answer to `true`.
bool module_file_candidates_may_name(std::string_view base, std::string_view ext,
                                     const std::function<bool(std::string_view, std::string_view)>& named) {
  const std::string_view name = file_name_of(base);
  if (name.empty() || ext.find('/') != std::string_view::npos) return true;
  const std::string_view dir = path_dir_of(base);
  if (named(dir, name) || named(dir, path_file_stem(base))) return true;
  // An index file lies in the base itself, so here the whole base is the directory. Together with
  // the two tests above, `named` is asked at most six times.
  return std::any_of(kIndexNames.begin(), kIndexNames.end(), [&](std::string_view n) { return named(base, n); });
}

bool python_module_names_file(std::string_view importing_path, std::string_view q, std::string_view target) {
  std::string_view stem;
  // Has to come before the plain ".py" test, which such a file would pass as well; the package is
  // then named by its directory. The 12 is the length of "/__init__.py".
  if (ends_with(target, "/__init__.py")) stem = target.substr(0, target.size() - 12);
  else if (ends_with(target, ".py")) stem = target.substr(0, target.size() - 3);
  else return false;
  std::size_t k = 0;
  while (k < q.size() && q[k] == '.') ++k;
  // Dots alone name a package but no module in it, so they match no file here.
  if (k == q.size()) return false;
  const std::string_view rest = q.substr(k);
  std::string wanted;
  for (auto seg : split_keep_empty(rest, '.')) {
    if (seg.empty()) return false;
    if (!wanted.empty()) wanted.push_back('/');
    wanted.append(seg);
  }
  // An absolute import may start at any folder, so "a.b" names "a/b.py" and also "lib/a/b.py". The
  // added '/' keeps it from matching "xa/b.py".
  if (k == 0) return stem == wanted || ends_with(stem, "/" + wanted);
  auto segs = split_keep_empty(importing_path, '/');
  // Drops the file name, leaving the directory that the first dot stands for; the split always
  // gives at least one piece, so there is one to drop.
  segs.pop_back();
  // Without this test the subtraction below would wrap around when there are more dots than
  // folders. From "pkg/sub/m.py", "..util" has k = 2, keeps "pkg" and names "pkg/util".
  if (segs.size() < k - 1) return false;
  segs.resize(segs.size() - (k - 1));
  const std::string base = join(segs, '/', segs.size());
  return stem == (base.empty() ? wanted : base + "/" + wanted);
}

std::optional<std::vector<std::string>> rust_module_path_of_file(std::string_view path, std::string_view root) {
  // The length is tested first so that root[size] can be read, and the '/' is required so that
  // "src2/a.rs" does not count as below "src".
  if (path.size() < root.size() + 1 || path.substr(0, root.size()) != root || path[root.size()] != '/')
    return std::nullopt;
  const std::string_view rest = path.substr(root.size() + 1);
  if (rest.size() < 3 || !ends_with(rest, ".rs")) return std::nullopt;
  if (rest.size() >= 4 && rest.substr(0, 4) == "bin/") return std::nullopt;
  std::vector<std::string> segs;
  for (auto s : split_keep_empty(rest.substr(0, rest.size() - 3), '/')) segs.emplace_back(s);
  // An empty result means the crate root, which differs from no result: "net/mod.rs" gives
  // {"net"}, "lib.rs" gives {}, and a deeper "net/lib.rs" stays {"net", "lib"}.
  if (!segs.empty() && segs.back() == "mod") segs.pop_back();
  else if (rest == "lib.rs" || rest == "main.rs") segs.pop_back();
  return segs;
}

std::optional<std::pair<std::string, std::string>> rust_use_candidate_files(
    std::string_view importing_path, std::string_view package_dir, std::string_view use_path,
    const std::unordered_map<std::string, std::string>& package_dirs) {
  std::string root = package_dir.empty() ? std::string("src") : std::string(package_dir) + "/src";
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0;;) {
    const auto pos = use_path.find("::", start);
    const std::string_view piece = use_path.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start);
    // Drops empty pieces, so a leading "::" does not change which piece is the head.
    if (!piece.empty()) pieces.push_back(piece);
    if (pos == std::string_view::npos) break;
    start = pos + 2;
  }
  if (pieces.empty()) return std::nullopt;
  std::vector<std::string> module;
  const std::string_view head = pieces.front();
  if (head == "self") {
    auto own = rust_module_path_of_file(importing_path, root);
    if (!own) return std::nullopt;
    module = std::move(*own);
  } else if (head == "crate") {
    // Called only to check that the importing file belongs to this package's source; the module
    // path then starts empty, at the root.
    if (!rust_module_path_of_file(importing_path, root)) return std::nullopt;
  } else if (head == "super") {
    auto own = rust_module_path_of_file(importing_path, root);
    // The crate root has no parent, so `super` leads nowhere from there.
    if (!own || own->empty()) return std::nullopt;
    own->pop_back();
    module = std::move(*own);
  } else {
    // Any other head has to be a known package. It is looked up with dashes turned into
    // underscores, so the map's keys must be in that form; the search then moves to that package's
    // source folder.
    auto it = package_dirs.find(files::dashes_to_underscores(head));
    if (it == package_dirs.end()) return std::nullopt;
    root = it->second + "/src";
  }
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    const std::string_view p = pieces[i];
    if (p == "self" || p == "Self" || p == "crate") return std::nullopt;
    // Each further `super` climbs one more module, and fails once the root is reached.
    if (p == "super") {
      if (module.empty()) return std::nullopt;
      module.pop_back();
    } else {
      module.emplace_back(p);
    }
  }
  if (module.empty()) return std::make_pair(root + "/lib.rs", root + "/main.rs");
  std::string joined;
  for (const auto& m : module) joined += (joined.empty() ? "" : "/") + m;
  // Every piece is taken as a module and none is set aside as an item: "crate::net::tcp" in
  // package "core" gives "core/src/net/tcp.rs" and "core/src/net/tcp/mod.rs". A caller that wants
  // the parent module has to pass the shorter path.
  return std::make_pair(root + "/" + joined + ".rs", root + "/" + joined + "/mod.rs");
}

bool is_local_path_root(std::string_view segment, const std::unordered_set<std::string>& names) {
  if (one_of(segment, kRelativeMarkers)) return true;
  if (segment.empty()) return names.count(std::string()) > 0;
  const std::string folded = files::dashes_to_underscores(segment);
  if (names.count(folded) > 0) return true;
  // Lets a prefixed package name match by its tail: "acme-core-utils" is tried as
  // "acme_core_utils", then "core_utils", then "utils".
  for (std::size_t i = 0; i < folded.size(); ++i)
    if (folded[i] == '_' && names.count(folded.substr(i + 1)) > 0) return true;
  return false;
}

std::vector<std::string> qualifier_key_variants(std::string_view qualifier, std::size_t limit) {
  const std::string norm = normalise_qualifier(qualifier);
  const auto segs = split_keep_empty(norm, '.');
  const std::size_t runs = std::min<std::size_t>(limit, 8);
  std::vector<std::string> out{std::string(qualifier)};
  for (std::size_t i = 0; i < segs.size(); ++i) {
    std::string key;
    // The key grows by one segment a step. "a::b::c" with limit 2 gives "a::b::c", "a", "a.b",
    // "b", "b.c", "c". Repeats are kept, so the qualifier "a" gives "a" twice, and a limit of 0
    // leaves the qualifier alone.
    for (std::size_t len = 1; len <= runs && i + len <= segs.size(); ++len) {
      if (len > 1) key.push_back('.');
      key.append(segs[i + len - 1]);
      out.push_back(key);
    }
  }
  return out;
}

std::string ruby_module_predicate() {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 1> kPairs = {{{"ruby", "module"}}};
  std::string out;
  for (const auto& [lang, kind] : kPairs) {
    if (!out.empty()) out += " OR ";
    out += "((s.lang = '" + std::string(lang) + "' OR s.lang GLOB '*/" + std::string(lang) + "') AND s.kind = '" +
           std::string(kind) + "')";
  }
  // An empty table gives "0", which keeps the surrounding SQL valid and matches no row.
  return out.empty() ? std::string("0") : out;
}

}  // namespace vossik::indexer::resolve
