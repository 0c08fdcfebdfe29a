/*
 * Keeps the three resolver hooks of the index database, with one mutex guarding the set. Until
 * `set_resolver_hooks` puts others in, the defaults succeed only on an index without references,
 * where clearing counts and edges is already the full result.
 */
#include "vossik/indexer/resolve/resolve.hpp"

#include <mutex>

namespace vossik::indexer::db {

namespace {

// Without the resolver only an index with nothing to resolve can be healed.
IndexStatus require_no_refs(Connection& tx, const char* operation) {
  VOSSIK_TRY_ASSIGN(bool any, tx.exists("SELECT 1 FROM refs LIMIT 1"));
  if (any) {
    return IndexError::refusal(std::string(operation) +
                               ": the reference resolver is not linked into this program, and the "
                               "index holds references that must be resolved again");
  }
  return {};
}

IndexStatus default_resolve_all(Connection& tx) { return require_no_refs(tx, "resolve_ref_targets"); }

IndexStatus default_recount(Connection& tx) {
  // The check comes first: on an index with references the update would wipe counts that nothing
  // here can rebuild.
  VOSSIK_TRY(require_no_refs(tx, "recount_symbol_refs"));
  // No reference: every count is 0.
  VOSSIK_TRY(tx.execute("UPDATE symbols SET ref_count = 0 WHERE ref_count <> 0"));
  return {};
}

IndexStatus default_rebuild_edges(Connection& tx) {
  VOSSIK_TRY(require_no_refs(tx, "rebuild_symbol_edges"));
  // No reference: no edge.
  VOSSIK_TRY(tx.execute("DELETE FROM symbol_edges"));
  return {};
}

std::mutex g_mu;
ResolverHooks g_hooks{default_resolve_all, default_recount, default_rebuild_edges};

}  // namespace

void set_resolver_hooks(const ResolverHooks& hooks) {
  std::lock_guard<std::mutex> lock(g_mu);
  // A null hook keeps the current one, so a caller may replace just some.
  if (hooks.resolve_all_refs) g_hooks.resolve_all_refs = hooks.resolve_all_refs;
  if (hooks.recount_symbol_refs) g_hooks.recount_symbol_refs = hooks.recount_symbol_refs;
  if (hooks.rebuild_symbol_edges) g_hooks.rebuild_symbol_edges = hooks.rebuild_symbol_edges;
}

// Returns a copy, so the caller can run a hook without holding the lock.
ResolverHooks resolver_hooks() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_hooks;
}

}  // namespace vossik::indexer::db
