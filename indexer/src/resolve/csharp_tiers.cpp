// Stages "tier_ext" and "tier_partial": C# extension methods (rule 70) and
// members of partial types (rule 80).
#include "resolve/pass_internal.hpp"

namespace vossik::indexer::resolve {

db::IndexStatus tier_ext(Pass&) { return {}; }
db::IndexStatus tier_partial(Pass&) { return {}; }

}  // namespace vossik::indexer::resolve
