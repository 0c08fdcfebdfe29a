/*
 * Turns names and paths into text keys and tests candidates against sets of such keys. The string
 * functions depend on their arguments alone. package_dir_slice and package_dir_owned are both cut
 * from package_dir_key, so a change to its marker words shifts all three. AnyIdNameBound holds
 * references to its caller's sets, which must outlive it.
 */
#include "resolve/keys/name_keys_internal.hpp"

#include <array>

#include "files/paths_internal.hpp"

namespace vossik::indexer::files {

namespace {

// Whether byte `pos` of `s` starts a character (or is the end).
bool on_char_boundary(std::string_view s, std::size_t pos) {
  if (pos >= s.size()) return pos == s.size();
  // UTF-8 continuation bytes have the form 10xxxxxx, so a byte that masks to 0x80 lies inside a
  // character.
  return (static_cast<unsigned char>(s[pos]) & 0xC0) != 0x80;
}

}  // namespace

std::string dashes_to_underscores(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c == '-') c = '_';
  return out;
}

// Runs of separators are not collapsed: "a::b-c" gives ".a.b_c.", while "{a, b}" gives "..a..b..".
// The outer dots let a search for ".a." match whole segments at either end too. A single ':' is
// copied as it stands.
std::string normalize_dotted_name(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out.push_back('.');
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == ':' && i + 1 < name.size() && name[i + 1] == ':') {
      out.push_back('.');
      ++i;
    } else if (c == '-') {
      out.push_back('_');
    } else if (c == '/' || c == '\\' || c == '{' || c == '}' || c == ',' || c == ' ') {
      out.push_back('.');
    } else {
      out.push_back(c);
    }
  }
  out.push_back('.');
  return out;
}

// "::a::b" gives "a". A missing name, or one made only of "::" pairs, gives `fallback` whole,
// without cutting it at its own "::".
std::string_view trim_double_colons(std::optional<std::string_view> name, std::string_view fallback) {
  if (!name) return fallback;
  std::string_view s = *name;
  while (s.size() >= 2 && s[0] == ':' && s[1] == ':') s.remove_prefix(2);
  if (s.empty()) return fallback;
  auto pos = s.find("::");
  return pos == std::string_view::npos ? s : s.substr(0, pos);
}

std::optional<std::string> split_path_segments(std::string_view base, std::string_view rel) {
  std::vector<std::string_view> stack;
  auto split = [](std::string_view s, auto&& f) -> bool {
    for (std::string_view seg : split_path(s))
      if (!f(seg)) return false;
    return true;
  };
  split(base, [&](std::string_view seg) {
    if (!seg.empty()) stack.push_back(seg);
    return true;
  });
  const bool ok = split(rel, [&](std::string_view seg) {
    if (seg.empty() || seg == ".") return true;
    if (seg == "..") {
      // The stack starts with the segments of `base`, so ".." may consume those too: "a/b" with
      // "../c" gives "a/c", and only a pop from an empty stack fails the join.
      if (stack.empty()) return false;
      stack.pop_back();
      return true;
    }
    stack.push_back(seg);
    return true;
  });
  if (!ok) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < stack.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(stack[i]);
  }
  return out;
}

std::string package_dir_key(std::string_view path, const std::unordered_set<std::string>& skip) {
  static constexpr std::array<std::string_view, 8> kSourceDirs = {"src",  "lib",   "app",   "test",
                                                                  "spec", "tests", "specs", "source"};
  std::vector<std::string_view> segs;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    // The extra round at path.size() closes the last segment, which no separator follows.
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      if (i > start) segs.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  if (segs.size() < 2) return {};
  auto is_source_dir = [](std::string_view seg) {
    for (auto s : kSourceDirs)
      if (seg == s) return true;
    return false;
  };
  // The last segment is the file name, so it neither counts as a directory nor is tested as a
  // marker.
  std::size_t dirs = segs.size() - 1;
  for (std::size_t i = 0; i < segs.size() - 1; ++i) {
    if (!is_source_dir(segs[i])) continue;
    // A top-level marker that holds packages of its own is no package root.
    if (i == 0 && skip.count(std::string(segs[i])) > 0) continue;
    // The first marker wins: "libs/my-core/src/util.rs" stops at index 2 and gives "libs/my-core".
    // "src/app/x.py" gives an empty key, but "src" when `skip` holds "src", because "app" then
    // ends the scan.
    dirs = i;
    break;
  }
  std::string out;
  for (std::size_t i = 0; i < dirs; ++i) {
    if (i > 0) out.push_back('/');
    out.append(segs[i]);
  }
  return out;
}

std::string package_dir_slice(std::string_view path) { return package_dir_key(path); }

std::string package_dir_owned(std::string_view path) {
  const std::string slice = package_dir_slice(path);
  const auto slash = slice.rfind('/');
  return slash == std::string::npos ? slice : slice.substr(slash + 1);
}

// List order decides, not length: with roots "a" and "a/b", the path "a/b/c" gives "a" if that
// comes first. The '/' test keeps "lib" from matching "libs/x", and the size test keeps that index
// inside the path.
std::string matching_root_prefix(const std::vector<std::string>& roots, std::string_view path) {
  for (const auto& r : roots) {
    if (r.empty() || r.size() >= path.size()) continue;
    if (path.substr(0, r.size()) == r && path[r.size()] == '/') return r;
  }
  return {};
}

std::string_view type_kind_sql_list() {
  return "'class','struct','interface','enum','type_alias','trait'";
}

bool is_name_boundary_at(std::string_view name, const TextPairSet& set, std::string_view context,
                         std::size_t pos) {
  if (pos >= name.size() || !on_char_boundary(name, pos)) return false;
  // In "pkg.my_core", positions 4 ("my_core") and 7 ("core") pass, while 5 fails because 'm'
  // precedes it. The cheap tests run before the two strings for the lookup are built.
  if (pos != 0 && name[pos - 1] != '.' && name[pos - 1] != '_') return false;
  return set.count({std::string(context), std::string(name.substr(pos))}) > 0;
}

bool AnyIdNameBound::operator()(std::int64_t id) const {
  IdNameKey key{id, name_};
  if (!bound_.empty() && bound_.count(key) > 0) return true;
  auto it = texts_.find(key);
  if (it == texts_.end()) return false;
  // A set holding only the target text does not count as bound; one differing text is enough.
  for (const auto& t : it->second)
    if (t != target_) return true;
  return false;
}

std::vector<std::string> single_text_list(std::string_view text) { return {std::string(text)}; }

bool code_kind_changed(std::string_view new_kind, std::string_view stored_kind) {
  // A change between two kinds that are both not "code" gives false.
  return (new_kind == "code") != (stored_kind == "code");
}

}  // namespace vossik::indexer::files
