// Name and path keys with which the resolver matches references to symbols
// and imports to files. Pure functions, callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace vossik::indexer::files {

// Every '-' replaced by '_'.
std::string dashes_to_underscores(std::string_view text);
inline std::string fold_pkg_sep(std::string_view text) { return dashes_to_underscores(text); }

// '.' + name with '-'->'_', "::"->'.', and '/', '\', '{', '}', ',', ' ' -> '.' + '.'.
std::string normalize_dotted_name(std::string_view name);

// The root segment of a "::"-qualified name (a view into `name` or
// `fallback`): leading "::" pairs removed, then up to the first "::".
std::string_view trim_double_colons(std::optional<std::string_view> name, std::string_view fallback);

// `rel` joined onto the directory `base` ('.' and empty segments skipped,
// ".." pops); none when ".." climbs above `base`.
std::optional<std::string> split_path_segments(std::string_view base, std::string_view rel);

// The lexical package root of `path`: its directories before the first
// "src", "lib", "app", "test", "spec", "tests", "specs" or "source" segment,
// else all its directories; split on '/' and '\', joined with '/'. A marker in
// first position that `skip` holds does not end the scan.
std::string package_dir_key(std::string_view path, const std::unordered_set<std::string>& skip = {});
// `package_dir_key` with nothing skipped.
std::string package_dir_slice(std::string_view path);
// The last segment of `package_dir_slice`.
std::string package_dir_owned(std::string_view path);

// The first root (non-empty, shorter than the path, followed by '/') that
// prefixes `path`; empty when none.
std::string matching_root_prefix(const std::vector<std::string>& roots, std::string_view path);

// 'class','struct','interface','enum','type_alias','trait'
std::string_view type_kind_sql_list();
inline std::string_view type_kinds_sql_list() { return type_kind_sql_list(); }

struct TextPairHash {
  using is_transparent = void;
  std::size_t operator()(const std::pair<std::string, std::string>& p) const {
    return std::hash<std::string>{}(p.first) * 31 + std::hash<std::string>{}(p.second);
  }
};
using TextPairSet = std::unordered_set<std::pair<std::string, std::string>, TextPairHash>;

// True when `pos` < name length, lies on a character boundary, is 0 or
// follows '.' or '_', and `set` holds (context, name[pos..]).
bool is_name_boundary_at(std::string_view name, const TextPairSet& set, std::string_view context,
                         std::size_t pos);

using IdNameKey = std::pair<std::int64_t, std::string>;
struct IdNameKeyHash {
  std::size_t operator()(const IdNameKey& k) const {
    return std::hash<std::int64_t>{}(k.first) * 31 + std::hash<std::string>{}(k.second);
  }
};
using IdNameKeySet = std::unordered_set<IdNameKey, IdNameKeyHash>;
using IdNameTextsMap = std::unordered_map<IdNameKey, std::unordered_set<std::string>, IdNameKeyHash>;

// A read-only test over ids: true for an id whose (id, name) is in `bound`
// (when not empty), or maps in `texts` to a set holding a text other than
// `target`.
class AnyIdNameBound {
 public:
  AnyIdNameBound(const IdNameKeySet& bound, const IdNameTextsMap& texts, std::string name,
                 std::string target)
      : bound_(bound), texts_(texts), name_(std::move(name)), target_(std::move(target)) {}
  bool operator()(std::int64_t id) const;
  template <class It>
  bool any_of(It first, It last) const {
    for (; first != last; ++first)
      if ((*this)(*first)) return true;
    return false;
  }

 private:
  const IdNameKeySet& bound_;
  const IdNameTextsMap& texts_;
  std::string name_;
  std::string target_;
};

std::vector<std::string> single_text_list(std::string_view text);

// True when exactly one of `new_kind` and `stored_kind` is "code".
bool code_kind_changed(std::string_view new_kind, std::string_view stored_kind);

}  // namespace vossik::indexer::files
