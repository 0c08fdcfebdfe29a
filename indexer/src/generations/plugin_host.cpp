// Attribution rows are written for real. The capability sync and the
// activation digest belong to the plug-in generations; until those land,
// the built-ins-only form applies: there is no package whose grants could
// move and no package set to pin, so only the active generation is checked.
#include "vossik/indexer/generations/generations.hpp"

#include "db/schema_helpers_internal.hpp"

namespace vossik::indexer::generations {

db::IndexResult<CapabilitySync> sync_active_capabilities(db::Connection& conn, const PluginHost& host) {
  (void)conn;
  (void)host;
  return CapabilitySync{};
}

db::IndexStatus record_activation_digest(db::Connection& conn, std::string_view root,
                                         const PluginHost* host) {
  (void)root;
  (void)host;
  VOSSIK_TRY_ASSIGN(bool has_column,
                    conn.exists("SELECT 1 FROM pragma_table_info('plugin_generations') "
                                "WHERE name = 'activation_digest'"));
  if (!has_column) return {};
  VOSSIK_TRY_ASSIGN(std::int64_t generation, current_generation(conn));
  (void)generation;
  return {};
}

}  // namespace vossik::indexer::generations
