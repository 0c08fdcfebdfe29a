// The package files of the receiver origins: the files of every package
// tail that a dotted name spells.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace vossik::indexer::resolve {

// The files of every package tail t such that t + "." occurs in a dotted
// form (sorted, each once), remembered per dotted form: many imports and
// qualified references spell the same one. Only the substrings that end
// before a '.' and have the length of some tail can be such a t.
class PackageFiles {
 public:
  using FileList = std::vector<std::int64_t>;

  explicit PackageFiles(std::unordered_map<std::string, FileList> by_tail);
  const FileList& in(const std::string& dotted);

 private:
  std::unordered_map<std::string, FileList> by_tail_;
  std::vector<std::size_t> lengths_;
  std::unordered_map<std::string, FileList> memo_;
};

}  // namespace vossik::indexer::resolve
