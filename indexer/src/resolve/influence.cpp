// Stage "resolution_influence": which granted plug-in component influenced a
// binding.
#include "resolve/pass_internal.hpp"

namespace vossik::indexer::resolve {

db::IndexStatus resolution_influence(Pass&) { return {}; }

}  // namespace vossik::indexer::resolve
