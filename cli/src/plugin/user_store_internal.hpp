// What the user commands (trust, install, catalog) share: the store they act
// on and the project the current directory lies in, if any.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "vossik/package/catalog_load.hpp"
#include "vossik/platform/error.hpp"

namespace vossik::cli::plugin {

struct UserScope {
  std::filesystem::path store_root;
  // The project around the current directory; the store was checked
  // disjoint from it.
  std::optional<std::filesystem::path> project_root;
};

// Errors: "resolving the current directory", "store_unavailable: ...",
// "store_not_user_scoped: ...".
Result<UserScope> current_project_for_disclosure();

// The `note` that says what the store was checked against.
std::string store_scope_note(const std::optional<std::filesystem::path>& project_root);

// A catalogue failure as shown: "{code}: {message}", or the message alone.
using package::catalog_error_text;

}  // namespace vossik::cli::plugin
