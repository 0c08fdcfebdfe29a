// The package key under which change impact reports the test-role files of
// the seeds' packages; clients key their own notes the same way.
#pragma once

#include <string>
#include <string_view>

namespace vossik::daemon {

// The directory part of a path up to its first conventional root ("src",
// "lib", "app", "test", "spec", "tests", "specs", "source"), joined with "/".
std::string lexical_package_of(std::string_view path);

}  // namespace vossik::daemon
