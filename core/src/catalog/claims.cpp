/*
 * Matches packages to file extensions by the claims their entries make, for one extension or as an
 * index over the whole catalogue. Both lookups compare keys without leading dots and hand out
 * pointers into the caller's catalogue.
 */
#include <algorithm>

#include "vossik/core/catalog.hpp"

namespace vossik::core {

std::string_view claimed_extension_key(std::string_view extension) {
  // Text with nothing but dots, or no text, gives npos; the clamp to size() makes that an empty
  // key where substr would throw. "..tar.gz" gives "tar.gz".
  return extension.substr(std::min(extension.size(), extension.find_first_not_of('.')));
}

std::vector<const PluginEntry*> catalog_plugins_claiming(const RegistryCatalog& catalog,
                                                         std::string_view extension) {
  std::string_view wanted = claimed_extension_key(extension);
  std::vector<const PluginEntry*> claiming;
  for (const auto& [id, entry] : catalog.plugins) {
    bool claims = std::any_of(entry.claims.begin(), entry.claims.end(),
                              [&](const std::string& claim) { return claimed_extension_key(claim) == wanted; });
    if (claims) claiming.push_back(&entry);
  }
  return claiming;
}

std::unordered_map<std::string_view, std::vector<const PluginEntry*>> catalog_claims_by_extension(
    const RegistryCatalog& catalog) {
  // The keys are views into the catalogue's claim strings, so the index must not outlive them.
  std::unordered_map<std::string_view, std::vector<const PluginEntry*>> claiming;
  for (const auto& [id, entry] : catalog.plugins) {  // std::map: ascending ids
    for (const std::string& claim : entry.claims) {
      std::vector<const PluginEntry*>& packages = claiming[claimed_extension_key(claim)];
      // An entry claiming one extension twice is listed once.
      if (packages.empty() || packages.back() != &entry) packages.push_back(&entry);
    }
  }
  return claiming;
}

}  // namespace vossik::core
