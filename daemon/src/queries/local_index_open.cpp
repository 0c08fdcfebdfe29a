/*
 * Builds `LocalIndex` backends either over a pool opened on a database file and labelled with the
 * project root, or over a single connection handed in by the caller. Only the second way attaches
 * plugin state.
 */
#include "queries/local_index_internal.hpp"

namespace vossik::daemon {

Result<std::shared_ptr<IndexBackend>> open_local_index(const std::filesystem::path& db,
                                                       const std::filesystem::path& root, std::size_t connections) {
  VOSSIK_TRY_ASSIGN(std::shared_ptr<ReadPool> pool, ReadPool::open(db, connections));
  pool->set_label(root.string());
  return std::shared_ptr<IndexBackend>(std::make_shared<LocalIndex>(std::move(pool)));
}

std::shared_ptr<IndexBackend> local_index_over_connection(indexer::db::Connection connection,
                                                          const std::filesystem::path& root,
                                                          std::optional<std::vector<plugins::ExtractorHandle>> extractors,
                                                          bool packages_reported) {
  auto state = std::make_shared<ProjectPluginState>(root.string());
  // An absent list attaches no extractor set, while an empty list attaches an empty one.
  if (extractors) {
    auto set = std::make_shared<ExtractorSet>();
    set->extractors = std::move(*extractors);
    state->attach_project_extractors(std::move(set), false);
  }
  if (packages_reported) state->record_package_reports(std::vector<SilentEnable>{});
  auto index = std::make_shared<LocalIndex>(ReadPool::with_connection(std::move(connection)));
  // The state is filled in before this point because the move gives it up here.
  index->attach_plugin_state(std::move(state));
  return index;
}

}  // namespace vossik::daemon
