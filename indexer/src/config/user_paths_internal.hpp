// User-level paths: the home directory and the user package store.
#pragma once

#include <filesystem>
#include <optional>

#include "vossik/platform/error.hpp"

namespace vossik::indexer::config {

// HOME when it is set and not empty (it may be relative; callers that need an
// absolute home check). Read afresh at every call.
std::optional<std::filesystem::path> home_directory();

// The user package store: VOSSIK_HOME when set and not empty (used unchanged,
// not required to be absolute), else HOME joined with ".vossik". Errors:
// "home directory <HOME> is not absolute" and
// "no home directory: neither VOSSIK_HOME nor HOME is set".
Result<std::filesystem::path> resolve_user_store_root();

}  // namespace vossik::indexer::config
