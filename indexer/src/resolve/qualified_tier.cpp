// The qualified-name tier: qualified reference groups, their anchors and
// candidates, the decision passes and the write-back (rules 40 to 44).
#include "resolve/pass_internal.hpp"

namespace vossik::indexer::resolve {

db::IndexStatus t1q_groups_info(Pass&) { return {}; }
db::IndexStatus t1q_precompute_glob_tables(Pass&) { return {}; }
db::IndexStatus t1q_qual_known(Pass&) { return {}; }
db::IndexStatus t1q_qual_root(Pass&) { return {}; }
db::IndexStatus t1q_anchor_files(Pass&) { return {}; }
db::IndexStatus t1q_stem_files(Pass&) { return {}; }
db::IndexStatus t1q_scands(Pass&) { return {}; }
db::IndexStatus t1q_stem_scands(Pass&) { return {}; }
db::IndexStatus t1q_decide_pass1(Pass&) { return {}; }
db::IndexStatus t1q_decide_rel_samefile(Pass&) { return {}; }
db::IndexStatus t1q_decide_tiebreak(Pass&) { return {}; }
db::IndexStatus t1q_decide_rel_pkg(Pass&) { return {}; }
db::IndexStatus t1q_receiver_veto(Pass&) { return {}; }
db::IndexStatus tier1q_write_back(Pass&) { return {}; }

}  // namespace vossik::indexer::resolve
