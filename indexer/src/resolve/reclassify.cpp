// Stages 33 to 37: references whose kind only becomes clear with their target.
#include "resolve/pass_internal.hpp"

namespace vossik::indexer::resolve {

db::IndexStatus type_ref_reclassify(Pass&) { return {}; }
db::IndexStatus type_ref_member_access(Pass&) { return {}; }
db::IndexStatus access_ref_unbound(Pass&) { return {}; }
db::IndexStatus access_ref_to_type(Pass&) { return {}; }
db::IndexStatus access_ref_to_member_access(Pass&) { return {}; }

}  // namespace vossik::indexer::resolve
