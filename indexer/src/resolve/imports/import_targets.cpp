/*
 * Turns two import rule constants into SQL text.
 */
#include "resolve/imports/import_targets_internal.hpp"

#include "resolve/pass/rules_internal.hpp"

namespace vossik::indexer::resolve {

// follow_script_reexports also writes kTier1qPass1, so dropping it here would leave those bindings
// out.
std::array<std::string, 2> import_target_rule_list() {
  return {rule_sql(rule::kTier1qPass1), rule_sql(rule::kTier1qRelSameFile)};
}

}  // namespace vossik::indexer::resolve
