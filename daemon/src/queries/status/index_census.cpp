/*
 * Reads the generation scope from the connection, then loads the partial sources within that
 * scope, in one call.
 */
#include "vossik/daemon/index_census.hpp"

#include "queries/snapshot/generation_scope_internal.hpp"
#include "queries/status/status_parts_internal.hpp"

namespace vossik::daemon {

std::optional<PartialSources> partial_sources_census(indexer::db::Connection& conn) {
  return load_partial_sources(conn, read_generation_scope(conn));
}

}  // namespace vossik::daemon
