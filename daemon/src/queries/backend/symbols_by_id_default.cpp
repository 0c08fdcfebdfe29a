// What an index without a batched lookup answers for many ids: one
// `get_symbol` after another, the first failure the answer.
#include <utility>

#include "vossik/daemon/index_backend.hpp"

namespace vossik::daemon {

Result<std::vector<std::optional<SymbolRow>>> IndexBackend::get_symbols(std::vector<std::int64_t> ids) {
  std::vector<std::optional<SymbolRow>> rows;
  rows.reserve(ids.size());
  for (std::int64_t id : ids) {
    VOSSIK_TRY_ASSIGN(std::optional<SymbolRow> row, get_symbol(id));
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace vossik::daemon
