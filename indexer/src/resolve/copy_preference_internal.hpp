// Copies of one tree side by side (vendored copies, services with the same
// package layout): the files a key names in the importer's own copy are
// preferred over their twins in the other copies.
//
// A candidate file C of an import in file I is a twin in another copy when,
// at the first directory where their paths part (C under R', I under R, R
// and R' siblings), the import's text does not name R', the same path as C
// with R in place of R' is also a candidate, and I has a twin under R' (a file
// at I's path with R' in place of R). Such a C is dropped: the import is a
// statement about the importer's own tree. Candidates without a twin in the
// importer's copy stay, so uniqueness is decided among the candidates of the
// importer's copy where it holds any, and across copies otherwise.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vossik::indexer::resolve {

class CopyPreference {
 public:
  // The code files of the index by id, each with its path.
  void add_file(std::int64_t id, std::string path);

  // The directory names an import text names, folded as package tails are
  // ('-' as '_'), for `keep_own_copies`.
  static std::unordered_set<std::string> named_segments(std::string_view module);

  // Whether any two of `candidates` could be twins (same file name, same
  // depth): only then can `keep_own_copies` drop one.
  bool may_hold_twins(const std::vector<std::int64_t>& candidates) const;

  // Drops from `candidates` (ascending ids) the twins of candidates in
  // `importer`'s own copy; `named` are `named_segments` of the import.
  void keep_own_copies(std::int64_t importer, const std::unordered_set<std::string>& named,
                       std::vector<std::int64_t>& candidates) const;

 private:
  bool is_twin_elsewhere(std::string_view importer, std::string_view candidate,
                         const std::unordered_set<std::string>& named,
                         const std::vector<std::int64_t>& candidates) const;

  std::unordered_map<std::int64_t, std::string> paths_;
  std::unordered_map<std::string_view, std::int64_t> ids_;  // views into `paths_`
};

}  // namespace vossik::indexer::resolve
