/*
 * Climbs parent links through a table of already fetched rows and never fetches more, so a parent
 * absent from the table ends the walk. Both walks are bounded by the same step limit. One answers
 * a yes/no question about a symbol, the other edits the caller's seed list in place.
 */
#include "support/symbol_ancestry_internal.hpp"

#include <algorithm>
#include <set>
#include <string_view>
#include <unordered_set>

#include "vossik/indexer/db/test_path.hpp"

namespace vossik::mcp_server {
namespace {

bool is_collapsible_container(std::string_view kind) {
  for (std::string_view k : {"impl", "enum", "class", "trait", "module", "struct", "package", "namespace", "interface"})
    if (kind == k) return true;
  return false;
}

}  // namespace

bool is_test_symbol(std::int64_t id, const SymbolTable& table) {
  auto it = table.find(id);
  if (it == table.end()) return false;
  // Only the symbol's own path is tested, not its ancestors' paths.
  if (indexer::db::is_test_path(it->second.path)) return true;
  for (int examined = 0; examined < kMaxAncestorSteps && it != table.end(); ++examined) {
    const daemon::SymbolRow& row = it->second;
    if ((row.kind == "class" || row.kind == "namespace" || row.kind == "module") &&
        indexer::db::is_test_name(row.name))
      return true;
    if (!row.parent_id) return false;
    it = table.find(*row.parent_id);
  }
  return false;
}

// Example: method 30 lies in class 20, which lies in module 10, and all three are seeds of rank 2.
// The walk from 30 marks 20 and 10, leaving {30} and returning {10, 20}. With rank 1 on class 20
// it stays, and only 10 is returned.
std::vector<std::int64_t> collapse_enclosing_seeds(std::vector<std::int64_t>& seeds, const SeedOrigins& origins,
                                                   const SymbolTable& table) {
  const std::unordered_set<std::int64_t> seed_set(seeds.begin(), seeds.end());
  std::set<std::int64_t> marked;
  // Marking is finished before anything is erased, so a container that will itself go still counts
  // as a seed while others are judged.
  for (std::int64_t seed : seeds) {
    auto self = table.find(seed);
    if (self == table.end()) continue;
    std::optional<std::int64_t> parent = self->second.parent_id;
    for (int steps = 0; parent && steps < kMaxAncestorSteps; ++steps) {
      auto row = table.find(*parent);
      if (row == table.end()) break;
      auto rank = origins.find(*parent);
      // A seed with no recorded origin has no direct request to protect it, so it may be removed.
      if (seed_set.contains(*parent) && is_collapsible_container(row->second.kind) &&
          (rank == origins.end() || rank->second >= 2))
        marked.insert(*parent);
      parent = row->second.parent_id;
    }
  }
  if (!marked.empty())
    seeds.erase(std::remove_if(seeds.begin(), seeds.end(), [&](std::int64_t id) { return marked.contains(id); }),
                seeds.end());
  return {marked.begin(), marked.end()};
}

}  // namespace vossik::mcp_server
