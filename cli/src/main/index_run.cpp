#include "index_run.hpp"

#include "vossik/indexer/pipeline/index_run.hpp"
#include "vossik/plugins/extract.hpp"

namespace vossik::cli {

Result<Activation> builtins_only_reason(const std::filesystem::path&) {
  return Activation{"builtins only (no plugin package is active)"};
}

Result<indexer::pipeline::IndexStats> index_once(indexer::db::Connection& conn, const std::filesystem::path& root) {
  auto extractors = plugins::builtin_extractors();
  indexer::pipeline::IndexRunResult run =
      indexer::pipeline::index_path(conn, root, extractors, nullptr, nullptr);
  if (!run.ok()) return Error(run.error());
  return *run;
}

}  // namespace vossik::cli
