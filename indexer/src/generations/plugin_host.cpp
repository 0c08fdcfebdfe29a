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
  VOSSIK_TRY_ASSIGN(std::int64_t generation, db::active_generation_id(conn));
  (void)generation;
  return {};
}

db::IndexResult<std::int64_t> insert_file_contribution(
    db::Connection& conn, std::int64_t file_id, std::int64_t component_id, std::int64_t generation_id,
    std::int64_t region_start, std::int64_t region_end, const std::vector<std::string>& diagnostic_codes,
    std::string_view refusal) {
  std::string diagnostics;
  for (const auto& code : diagnostic_codes) {
    if (!diagnostics.empty()) diagnostics += ' ';
    diagnostics += code;
  }
  VOSSIK_TRY(conn.execute(
      "INSERT INTO file_contributions (file_id, component_id, generation_id, region_start, region_end, "
      "diagnostics, refusal) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
      file_id, component_id, generation_id, region_start, region_end, diagnostics, refusal));
  return conn.last_insert_rowid();
}

}  // namespace vossik::indexer::generations
