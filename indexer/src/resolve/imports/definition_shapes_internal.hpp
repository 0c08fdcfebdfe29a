// How a definition sits in its file: its kind and the names of its
// containers out to the file. The copy rule drops the definition of an
// importer's own twin in another copy for the importer's own only where the
// two define the name alike, that is where their shapes are equal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "resolve/imports/copy_preference_internal.hpp"
#include "vossik/indexer/db/connection.hpp"

namespace vossik::indexer::resolve {

class DefinitionShapes {
 public:
  static db::IndexResult<DefinitionShapes> open(db::Connection& conn);

  // The shape of symbol `sid`, read when first asked; empty for no symbol.
  db::IndexResult<const std::string*> shape(std::int64_t sid);
  // Whether two symbols define their name alike.
  db::IndexResult<bool> alike(std::int64_t a, std::int64_t b);

 private:
  explicit DefinitionShapes(db::Statement symbol_of) : symbol_of_(std::move(symbol_of)) {}

  db::Statement symbol_of_;
  std::unordered_map<std::int64_t, std::string> shapes_;
};

// A list of the files defining one name, as the copy rule reads definers.
struct DefinerFiles {
  std::vector<std::int64_t> files;  // ascending
  std::vector<std::int64_t> defs;   // per file: how many definitions it holds
  std::vector<std::int64_t> sids;   // per file: its first definition

  // From "file sid file sid ..." (group_concat of the pairs, in any order).
  static DefinerFiles from_pairs(std::string_view pairs);
  // `n` definitions of a file, the first `sid`; files come in ascending
  // order, a file again adds to its count.
  void add(std::int64_t file, std::int64_t n, std::int64_t sid);
  // The place of `file` in `files`, or `files.size()`.
  std::size_t place(std::int64_t file) const;
  // The definition of the one file in `kept` when that file holds only one.
  std::optional<std::int64_t> only(const std::vector<std::int64_t>& kept) const;
};

// `CopyPreference::keep_own_copies` for `file` over `list` (`kept` starts as
// its files): the file's own definition outweighs its twin's only where each
// holds one and the two define the name alike.
db::IndexStatus keep_own_definers(const CopyPreference& copies, const CopyPreference::DirectoryDrops& drops,
                                  std::int64_t file, const DefinerFiles& list, DefinitionShapes& shapes,
                                  std::vector<std::int64_t>& kept);

struct Pass;

// The copy rule over the lists of definers a stage asks one by one, each
// from the directory of its own referring file: the code files' copies and
// the definitions' shapes are read when the first list of two files or more
// comes.
class DefinerCopies {
 public:
  explicit DefinerCopies(Pass& pass) : pass_(pass) {}
  // `kept` gets `list`'s files less those the copy rule drops for `file`
  // (`named`: the segments its import or qualifier names). False, with every
  // file kept, when the list cannot hold twins.
  db::IndexResult<bool> keep_own(std::int64_t file, const std::unordered_set<std::string>& named,
                                 const DefinerFiles& list, std::vector<std::int64_t>& kept);

 private:
  Pass& pass_;
  CopyPreference read_here_;
  const CopyPreference* copies_ = nullptr;
  std::optional<DefinitionShapes> shapes_;
};

}  // namespace vossik::indexer::resolve
