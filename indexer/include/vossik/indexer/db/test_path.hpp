// The rules for whether a project path or a container name is test code, shared by the
// indexer (test roles of references) and the daemon's analyses.
#pragma once

#include <string_view>

namespace vossik::indexer::db {

// Whether a project-relative path ("/" separators) is test code.
bool is_test_path(std::string_view path);
// Whether a module or class name marks test code: "test", "tests", or a name
// ending in "_test" or "_tests" (case-sensitive).
bool is_test_name(std::string_view name);

}  // namespace vossik::indexer::db
