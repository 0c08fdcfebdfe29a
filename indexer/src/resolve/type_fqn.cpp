// Stage "tier_type_fqn": qualified type references bound by their fully
// qualified name (rule 50).
#include "resolve/pass_internal.hpp"

namespace vossik::indexer::resolve {

db::IndexStatus tier_type_fqn(Pass&) { return {}; }

}  // namespace vossik::indexer::resolve
