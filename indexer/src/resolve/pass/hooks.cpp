// The resolver as the migrations that re-resolve see it: every reference
// decided again over the whole index, with no progress to report.
#include "vossik/indexer/resolve/resolve.hpp"

namespace vossik::indexer::resolve {

namespace {

db::IndexStatus resolve_all_for_migration(db::Connection& tx) {
  VOSSIK_TRY(resolve_ref_targets(tx, ResolveScope::Full, *pipeline::default_resolve_control()));
  return {};
}

}  // namespace

void install_resolver_hooks() {
  db::set_resolver_hooks(db::ResolverHooks{resolve_all_for_migration, recount_symbol_refs, rebuild_symbol_edges});
}

}  // namespace vossik::indexer::resolve
