// Naming profiles of the built-in languages: how qualified names are joined,
// and whether same-directory proximity counts as evidence for a method call.
#pragma once

#include <optional>
#include <string_view>

namespace vossik::core {

struct LanguageNaming {
  std::string_view name;
  std::string_view qualified_name_separator;
  bool same_directory_arm = false;
};

// The built-in language named by an id: the text after its last '/', when it
// is exactly one of csharp, javascript, php, python, ruby, rust, typescript.
std::optional<std::string_view> builtin_language_name(std::string_view language_id);

// The profile of `builtin_language_name(language_id)`; none for other ids.
std::optional<LanguageNaming> language_naming(std::string_view language_id);

}  // namespace vossik::core
