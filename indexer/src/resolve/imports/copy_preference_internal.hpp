// Copies of one tree side by side (vendored copies, services with the same
// package layout): the files a key names in the importer's own copy are
// preferred over their twins in the other copies.
//
// A candidate file C of an import in file I lies in another copy when, at the
// first directory where their paths part (C under R', I under R, R and R'
// siblings), the import's text does not name R' and I has a twin under R' (a
// file at I's path with R' in place of R). Such a C is dropped, unless C's
// counterpart (C's path with R for R') is I itself and I does not define the
// name (src/ and tests/ mirror each other, they are no copies): the import is
// a statement about the importer's own tree.
//  - Among the files of a module or package (`ListOf::kModuleFiles`), C goes
//    only where its counterpart is a candidate too: the other files of the
//    importer's copy say nothing of what C defines.
//  - Among the files defining one name (`ListOf::kDefiners`), C goes where R
//    holds a candidate other than I, or where C's counterpart is I and I
//    defines the name itself (the caller tells whether the two definitions
//    are twins too): uniqueness is decided among the definitions in the
//    importer's copy where it holds any, and across copies where it holds
//    none, so that each copy decides as it would alone.
// The lists the callers pass through here are the ones that may hold twins
// (`may_hold_twins`).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vossik::indexer::resolve {

class CopyPreference {
 public:
  enum class ListOf { kModuleFiles, kDefiners };

  // The code files of the index by id, each with its path.
  void add_file(std::int64_t id, std::string path);
  // Takes a file added before out again (nothing for another id).
  void remove_file(std::int64_t id);

  // The directory names an import text names, folded as package tails are
  // ('-' as '_'), for `keep_own_copies`.
  static std::unordered_set<std::string> named_segments(std::string_view module);

  // Whether any two of `candidates` could be twins (same file name, same
  // depth): only then can `keep_own_copies` drop one.
  bool may_hold_twins(const std::vector<std::int64_t>& candidates) const;
  // The same for paths, whether or not they are files of the index.
  static bool paths_may_hold_twins(const std::vector<std::string_view>& paths);
  // Whether two of `candidates` are `twin_paths`: among a module's files
  // (`ListOf::kModuleFiles`) a file goes only for its counterpart, which is
  // such a twin, so without a pair nothing goes.
  bool may_hold_twin_pair(const std::vector<std::int64_t>& candidates) const;

  // Drops from `candidates` (ascending ids) the twins of candidates in
  // `importer`'s own copy; `named` are `named_segments` of the import.
  void keep_own_copies(std::int64_t importer, const std::unordered_set<std::string>& named,
                       std::vector<std::int64_t>& candidates, ListOf of) const;

  // What `keep_own_copies` may drop, worked out once for every importer in
  // one directory: all of it but whether the importer itself has a twin in
  // the candidate's copy, whether it is the candidate's counterpart and
  // whether it is the only candidate of its own copy. One
  // import text read by the files of a directory, or one package list by
  // every file that names it, is then decided per importer from a few
  // lookups instead of two path lookups per candidate: with each copy of a
  // tree the lists grow as the importers do, so that work grew with the
  // square of the copies.
  struct Drop {
    std::size_t index;  // into the candidates
    // Its counterpart where that is a candidate or may be an importer (a
    // file of the importer's directory), else 0: the drop does not hold for it.
    std::int64_t twin;
    // Among definers, the one candidate in the importer's copy at that
    // segment, or `kSeveral`: the drop does not hold for an importer that is
    // the only one (0 among a module's files, where the counterpart is it).
    std::int64_t own;
    std::size_t condition;  // into `conditions`
    // Among definers, a counterpart that is a candidate: when it is the
    // importer, the importer's own definition stands for its copy and the
    // drop holds where the two define the name alike (`DefineAlike`).
    bool own_definition = false;
  };
  static constexpr std::int64_t kSeveral = -1;
  struct DirectoryDrops {
    std::vector<Drop> drops;  // ascending index
    // (offset of the segment, the candidate's root there): the importer's
    // path with that segment replaced must name a file for the drop to hold.
    std::vector<std::pair<std::size_t, std::string>> conditions;
  };
  // `dir` is an importer's path up to and with its last '/'.
  DirectoryDrops directory_drops(std::string_view dir, const std::unordered_set<std::string>& named,
                                 const std::vector<std::int64_t>& candidates, ListOf of) const;
  // A candidate list read once for the directories of many importers: each
  // candidate's id and path, and the candidates by path. Asked for every
  // directory, the lookups of each candidate's path and of each counterpart
  // among all the code files were half of the receiver tier's origins on two
  // copies of the mixed corpus.
  struct Candidates {
    std::vector<std::int64_t> ids;
    std::vector<std::string_view> paths;  // in the order of the ids; no data for a file not added
    std::unordered_map<std::string_view, std::int64_t> by_path;
    // Each candidate's directory as a number below `directories`, the same
    // for the candidates of one directory.
    std::vector<std::uint32_t> directory;
    std::size_t directories = 0;
    // The candidate at each candidate's counterpart (0 for none), by the
    // segment's root and offset, as the directories asked them: every
    // directory of one copy asks alike of the candidates in the others,
    // which a path built and looked up per directory asked again.
    static constexpr std::int64_t kNotAsked = -1;
    mutable std::unordered_map<std::string, std::vector<std::int64_t>> counterparts;
  };
  Candidates candidates_of(const std::vector<std::int64_t>& ids) const;
  DirectoryDrops directory_drops(std::string_view dir, const std::unordered_set<std::string>& named,
                                 const Candidates& candidates, ListOf of) const;
  // Among definers, whether the importer and the candidate at an index, its
  // own twin, define the name alike; without it every such twin goes.
  using DefineAlike = std::function<bool(std::size_t candidate)>;
  // `keep_own_copies` for one importer from its directory's drops, made from
  // the same `candidates`.
  void keep_own_copies(std::int64_t importer, const DirectoryDrops& drops, std::vector<std::int64_t>& candidates,
                       const DefineAlike& alike = {}) const;
  // The same in two steps: whether the importer has a twin under each of the
  // drops' roots (nothing for a file not added, whose candidates all stay),
  // then the drops for that answer. Importers of one directory with the same
  // answers, none of them a drop's `twin` or `own`, keep the same files.
  std::optional<std::vector<bool>> twins_of(std::int64_t importer, const DirectoryDrops& drops) const;
  static void keep_own_copies(std::int64_t importer, const DirectoryDrops& drops, const std::vector<bool>& twins,
                              std::vector<std::int64_t>& candidates, const DefineAlike& alike = {});
  // The places among `candidates` (their count) that those answers drop,
  // as 1 in `dropped`, for a caller that keeps other rows in the same order.
  static void mark_drops(std::int64_t importer, const DirectoryDrops& drops, const std::vector<bool>& twins,
                         std::size_t candidates, std::vector<char>& dropped, const DefineAlike& alike = {});

  // The code file at `path`, if any.
  std::optional<std::int64_t> file_at(std::string_view path) const;

  // The directory of a file as `directory_drops` takes it; empty for a file
  // at the root or not added.
  std::string_view directory_of(std::int64_t id) const;

  // Whether two paths could be twins in copies of one tree: the same file
  // name at the same depth, their directories apart in exactly one segment
  // (the copies' roots).
  static bool twin_paths(std::string_view a, std::string_view b);

  std::unordered_map<std::int64_t, std::string> paths_;
  std::unordered_map<std::string_view, std::int64_t> ids_;  // views into `paths_`
};

}  // namespace vossik::indexer::resolve
