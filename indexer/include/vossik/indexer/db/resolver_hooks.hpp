// The resolver operations that the reheal and re-resolve migrations call.
// The resolver installs its implementations with `set_resolver_hooks` at
// start-up; until it does, each operation succeeds only where there is
// nothing to resolve (no row in `refs`) and fails loudly otherwise, so no
// migration ever skips work silently.
#pragma once

#include "vossik/indexer/db/connection.hpp"
#include "vossik/indexer/db/index_error.hpp"

namespace vossik::indexer::db {

struct ResolverHooks {
  // Binds every reference of the index (full scope, never cancelled) inside
  // the caller's transaction; must cope with any schema from version 16 on.
  IndexStatus (*resolve_all_refs)(Connection& tx) = nullptr;
  // `symbols.ref_count` from the resolved references of the active generation.
  IndexStatus (*recount_symbol_refs)(Connection& tx) = nullptr;
  // `symbol_edges` from the resolved references of the active generation.
  IndexStatus (*rebuild_symbol_edges)(Connection& tx) = nullptr;
};

// Installs the resolver's operations (any member left null keeps its default).
void set_resolver_hooks(const ResolverHooks& hooks);
// The operations in force.
ResolverHooks resolver_hooks();

}  // namespace vossik::indexer::db
