// The home directory and the user package store.

#include "config/user_paths_internal.hpp"

#include <fmt/format.h>

#include "vossik/platform/env.hpp"

namespace vossik::indexer::config {

// Finds the user's directories from the environment, with the package store falling back to the
// home directory when it has no setting of its own.
std::optional<std::filesystem::path> home_directory() {
  auto home = platform::env_raw("HOME");
  if (!home || home->empty()) return std::nullopt;
  return std::filesystem::path(*home);
}

Result<std::filesystem::path> resolve_user_store_root() {
  auto store = platform::env_raw("VOSSIK_HOME");
  if (store && !store->empty()) return std::filesystem::path(*store);
  auto home = home_directory();
  if (!home) return Error("no home directory: neither VOSSIK_HOME nor HOME is set");
  // A relative home would make the store's location depend on the current working directory.
  if (!home->is_absolute())
    return Error(fmt::format("home directory {} is not absolute", home->string()));
  return *home / ".vossik";
}

}  // namespace vossik::indexer::config
