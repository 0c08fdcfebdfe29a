// Stage "tier1r": method calls bound through their receiver's type (rule 60).
#include "resolve/pass_internal.hpp"

namespace vossik::indexer::resolve {

db::IndexStatus tier1r(Pass&) { return {}; }

}  // namespace vossik::indexer::resolve
