// The module-key placement of Python module texts, for readers outside the
// resolver (the daemon's importers of a file).
#include "resolve/python/python_imports_internal.hpp"
#include "vossik/indexer/resolve/python_modules.hpp"

namespace vossik::indexer::resolve {

PythonModuleMap::PythonModuleMap(const std::vector<std::string>& python_paths)
    : src_packages_(src_layout_packages(python_paths)) {
  for (const auto& path : python_paths)
    if (auto key = python_module_key(path, src_packages_)) files_[*key].push_back(path);
}

std::vector<std::string> PythonModuleMap::files_of(std::string_view module, std::string_view importing_path) const {
  auto absolute = absolute_python_module(module, importing_path, src_packages_);
  if (!absolute) return {};
  std::string prefix = std::move(*absolute);
  for (;;) {
    if (auto it = files_.find(prefix); it != files_.end()) return it->second;
    const auto dot = prefix.rfind('.');
    if (dot == std::string::npos) return {};
    prefix.resize(dot);
  }
}

}  // namespace vossik::indexer::resolve
