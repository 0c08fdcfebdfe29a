#include "resolve/imports/import_targets_internal.hpp"

namespace vossik::indexer::resolve {

std::array<std::string_view, 2> import_target_rule_list() { return {"40", "41"}; }

}  // namespace vossik::indexer::resolve
