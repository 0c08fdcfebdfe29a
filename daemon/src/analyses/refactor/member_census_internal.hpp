// The inherited-member blind spot of one symbol: how many containers share
// the name of its container, how many of them declare a member of its name,
// which supertypes its container names in its header, and how many
// same-named containers lack the member but name supertypes. The index
// records no inheritance, so members a base supplies have no symbol.
#pragma once

#include <cstdint>
#include <string>

#include "queries/snapshot/generation_scope_internal.hpp"
#include "vossik/daemon/records/ref_records.hpp"
#include "vossik/indexer/db/connection.hpp"
#include "vossik/platform/error.hpp"

namespace vossik::daemon {

inline constexpr std::size_t kMaxListedSupertypes = 8;

Result<MemberCensusBasis> member_census(indexer::db::Connection& conn, const GenerationScope& scope,
                                        std::int64_t symbol_id);

// A reference `r` with the supertype role in the header of container `alias`
// (inside its span, inside none of its children).
std::string supertype_ref_predicate(std::string_view alias, const GenerationScope& scope);

// Whether the census shows same-named containers that may inherit the
// member: the declared-only text, the delete reason and the dark channel.
bool inherited_surface_unknown(const MemberCensusBasis& basis);
void finish_member_census(MemberCensusBasis& basis);

}  // namespace vossik::daemon
