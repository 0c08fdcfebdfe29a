// Resolution influence: the grants signature a pass computes before its
// tiers run, and the step that writes `refs.influence` at its end.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vossik/indexer/db/connection.hpp"
#include "vossik/indexer/db/index_error.hpp"
#include "vossik/indexer/resolve/resolve.hpp"

namespace vossik::indexer::resolve {

struct InfluenceGrants {
  // "handle:capability" pairs of the plug-in grants in force, sorted, joined
  // with ','; empty without plug-in grants.
  std::string signature;
  // The signature of the last computation ("influence_grants"); none before one.
  std::optional<std::string> stored;
  // Only with `refs.influence` and capability gating.
  bool applies = false;
};

db::IndexResult<InfluenceGrants> influence_grants_signature(db::Connection& conn, const AdmissionContext& adm);

// Recomputes influence over the scope filter, or over the whole project when
// the grants differ from the stored ones, and stores the signature.
db::IndexStatus apply_resolution_influence(const InfluenceGrants& grants, db::Connection& conn,
                                           std::string_view scope_filter);

// The plug-in symbols competing with a reference under a granted capability.
std::string competing_candidate_select(std::string_view select_list);

}  // namespace vossik::indexer::resolve
