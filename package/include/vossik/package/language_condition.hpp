// The SQL condition that a language column names one of the built-in
// languages, bare or under a package's namespace.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vossik::package {

// "((C = 'a' OR C GLOB '*/a') OR ...)", or "0" for no names. The names are
// fixed built-in language names, never outside input.
std::string lang_in_condition(std::string_view column, const std::vector<std::string_view>& names);

}  // namespace vossik::package
