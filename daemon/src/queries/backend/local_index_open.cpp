/*
 * Builds a `LocalIndex` over a pool opened from a database path or over one connection handed in,
 * and asks for plugin activation offers from a connection's file census. Of the two ways to build,
 * just the second attaches plugin state here.
 */
#include "queries/backend/local_index_internal.hpp"

#include "queries/plugins/activation_offers_internal.hpp"

namespace vossik::daemon {

Result<std::shared_ptr<IndexBackend>> open_local_index(const std::filesystem::path& db,
                                                       const std::filesystem::path& root, std::size_t connections) {
  // A failed open returns its error from here, before an index is made.
  VOSSIK_TRY_ASSIGN(std::shared_ptr<ReadPool> pool, ReadPool::open(db, connections));
  pool->set_label(root.string());
  return std::shared_ptr<IndexBackend>(std::make_shared<LocalIndex>(std::move(pool)));
}

std::shared_ptr<IndexBackend> local_index_over_connection(indexer::db::Connection connection,
                                                          const std::filesystem::path& root, InProcessPlugins plugins) {
  // Takes the extractors and package reports before it is attached, so the index never holds it
  // half filled.
  auto state = std::make_shared<ProjectPluginState>(root.string());
  if (plugins.extractors) state->attach_project_extractors(extractor_set_of(std::move(*plugins.extractors), plugins.lane), false);
  for (const auto& report : plugins.reports) state->record_package_reports(report);
  auto index = std::make_shared<LocalIndex>(ReadPool::with_connection(std::move(connection)));
  index->attach_plugin_state(std::move(state));
  return index;
}

std::optional<std::vector<SilentEnable>> report_plugin_activation(indexer::db::Connection& connection,
                                                                  const std::filesystem::path& root) {
  // Stays `nullopt` when the census can't be read, which differs from a list with no gaps; the
  // offers are asked for either way.
  std::optional<std::vector<CoverageGap>> gaps;
  if (auto rows = load_file_kind_census(connection)) gaps = coverage_gaps_of(*rows);
  return auto_enable_offers(resolve_store_state(root), root, gaps);
}

}  // namespace vossik::daemon
