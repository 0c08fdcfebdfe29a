// Stage "tier_bridge": references bound across languages through granted
// plug-in bridges (rule 90).
#include "resolve/pass_internal.hpp"

namespace vossik::indexer::resolve {

db::IndexStatus tier_bridge(Pass&) { return {}; }

}  // namespace vossik::indexer::resolve
