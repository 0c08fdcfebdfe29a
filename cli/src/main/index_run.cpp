#include "index_run.hpp"

#include "vossik/indexer/pipeline/index_run.hpp"
#include "vossik/plugins/extract.hpp"

namespace vossik::cli {

Result<Activation> builtins_only_reason(const std::filesystem::path&) {
  return Activation{"builtins only (no plugin package is active)"};
}

indexer::pipeline::IndexRunResult index_once(indexer::db::Connection& conn, const std::filesystem::path& root) {
  return indexer::pipeline::index_path(conn, root, plugins::builtin_extractors(), nullptr, nullptr);
}

}  // namespace vossik::cli
