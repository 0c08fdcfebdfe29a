#include "index_run.hpp"

namespace vossik::cli {

Result<Activation> builtins_only_reason(const std::filesystem::path&) {
  return Activation{"builtins only (no plugin package is active)"};
}

Result<IndexCounts> index_once(indexer::db::Connection&, const std::filesystem::path&) {
  return Error("the indexing run is not available in this build yet");
}

}  // namespace vossik::cli
