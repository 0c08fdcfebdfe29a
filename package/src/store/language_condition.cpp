/*
 * Builds an SQL condition that holds when a column equals one of the names or ends in a slash and
 * that name; no names give the false condition `0`.
 */
#include "vossik/package/language_condition.hpp"

#include <fmt/format.h>

namespace vossik::package {

std::string lang_in_condition(std::string_view column, const std::vector<std::string_view>& names) {
  if (names.empty()) return "0";
  std::string out = "(";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += " OR ";
    out += fmt::format("({0} = '{1}' OR {0} GLOB '*/{1}')", column, names[i]);
  }
  return out + ")";
}

}  // namespace vossik::package
