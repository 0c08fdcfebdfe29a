#include <algorithm>

#include "vossik/core/catalog.hpp"

namespace vossik::core {

namespace {

std::string_view without_leading_dots(std::string_view text) {
  return text.substr(std::min(text.size(), text.find_first_not_of('.')));
}

}  // namespace

std::vector<const PluginEntry*> catalog_plugins_claiming(const RegistryCatalog& catalog,
                                                         std::string_view extension) {
  std::string_view wanted = without_leading_dots(extension);
  std::vector<const PluginEntry*> claiming;
  for (const auto& [id, entry] : catalog.plugins) {
    bool claims = std::any_of(entry.claims.begin(), entry.claims.end(),
                              [&](const std::string& claim) { return without_leading_dots(claim) == wanted; });
    if (claims) claiming.push_back(&entry);
  }
  return claiming;
}

}  // namespace vossik::core
