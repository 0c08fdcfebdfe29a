// Stage "tier3_reachability": ambiguous name groups decided by import
// reachability (rule 30), and the use sites an own import must not bind.
#include "resolve/pass_internal.hpp"

namespace vossik::indexer::resolve {

db::IndexStatus tier3_reachability(Pass&) { return {}; }

}  // namespace vossik::indexer::resolve
