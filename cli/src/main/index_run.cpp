/*
 * Runs one indexing pass with the built-in extractors, moves the caller's plug-in lane (null by
 * default) into it and returns the pipeline's result unchanged.
 */
#include "main/index_run_internal.hpp"

#include "vossik/indexer/pipeline/index_run.hpp"
#include "vossik/plugins/extract.hpp"

namespace vossik::cli {

indexer::pipeline::IndexRunResult index_once(indexer::db::Connection& conn, const std::filesystem::path& root,
                                             std::shared_ptr<const indexer::generations::PluginHost> lane) {
  return indexer::pipeline::index_path(conn, root, plugins::builtin_extractors(), std::move(lane), nullptr);
}

}  // namespace vossik::cli
