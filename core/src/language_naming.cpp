/*
 * Finds the naming profile of a language in a fixed table, ignoring any path before the last
 * slash. Both lookups accept the same ids, since the second goes through the first.
 */
#include "vossik/core/language_naming.hpp"

#include <array>

namespace vossik::core {

namespace {

constexpr std::array<LanguageNaming, 7> kProfiles = {{
    {"csharp", ".", true},
    {"javascript", ".", false},
    {"php", "\\", true},
    {"python", ".", false},
    {"ruby", "::", true},
    {"rust", "::", false},
    {"typescript", ".", false},
}};

}  // namespace

std::optional<std::string_view> builtin_language_name(std::string_view language_id) {
  std::string_view local = language_id;
  // "a/b/python" becomes "python". Matching is case-sensitive, and the returned view refers to the
  // table, not to the argument.
  if (auto slash = local.rfind('/'); slash != std::string_view::npos) local = local.substr(slash + 1);
  for (const auto& p : kProfiles) {
    if (p.name == local) return p.name;
  }
  return std::nullopt;
}

std::optional<LanguageNaming> language_naming(std::string_view language_id) {
  auto name = builtin_language_name(language_id);
  if (!name) return std::nullopt;
  for (const auto& p : kProfiles) {
    if (p.name == *name) return p;
  }
  return std::nullopt;
}

}  // namespace vossik::core
