// Which indexed Python file a module text names, by the module keys the
// resolver's import walks use (a `src/<package>/` layout included), for
// readers that place a Python import by its text (the daemon's importers of
// a file).
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vossik::indexer::resolve {

class PythonModuleMap {
 public:
  explicit PythonModuleMap(const std::vector<std::string>& python_paths);
  // The files of the longest dotted prefix of `module` that is a module key,
  // a relative module read against the importing file's path; empty when no
  // prefix names a project file.
  std::vector<std::string> files_of(std::string_view module, std::string_view importing_path) const;

 private:
  std::set<std::string> src_packages_;
  std::unordered_map<std::string, std::vector<std::string>> files_;
};

}  // namespace vossik::indexer::resolve
