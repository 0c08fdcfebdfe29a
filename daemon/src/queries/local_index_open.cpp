#include "queries/local_index_internal.hpp"

namespace vossik::daemon {

Result<std::shared_ptr<IndexBackend>> open_local_index(const std::filesystem::path& db,
                                                       const std::filesystem::path& root, std::size_t connections) {
  VOSSIK_TRY_ASSIGN(std::shared_ptr<ReadPool> pool, ReadPool::open(db, connections));
  pool->set_label(root.string());
  return std::shared_ptr<IndexBackend>(std::make_shared<LocalIndex>(std::move(pool)));
}

}  // namespace vossik::daemon
