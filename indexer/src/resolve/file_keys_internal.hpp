// The candidate keys of one non-relative import: the import text itself and
// every run of its segments that starts the import or follows a segment that
// names something the project holds.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "resolve/name_keys_internal.hpp"

namespace vossik::indexer::resolve {

// `known_keys` and `known_names` hold (language, text) pairs: file keys, and
// package tails and directory names (dashes folded).
std::vector<std::string> qualified_name_keys(std::string_view module, std::size_t max_run,
                                             const files::TextPairSet& known_keys,
                                             const files::TextPairSet& known_names, std::string_view lang);

}  // namespace vossik::indexer::resolve
