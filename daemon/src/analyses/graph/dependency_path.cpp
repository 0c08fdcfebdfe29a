/*
 * Finds a shortest chain of resolved edges from one symbol to another and returns its hops with
 * the weight of each edge. The reverse direction swaps the two endpoints and searches along
 * forward edges all the same. The search leaves a predecessor map, from which the chain is rebuilt
 * backwards and turned round. An answer with both endpoints known also gives, for each endpoint's
 * file, the share of references that have a target.
 */
#include <algorithm>
#include <deque>
#include <unordered_map>
#include <unordered_set>

#include "analyses/graph/graph_engines_internal.hpp"

namespace vossik::daemon {

// With 3 of 4 references resolved this gives 75.0. NULLIF turns a count of zero into NULL and
// COALESCE turns that into 0. A failed statement gives 0.0 too, so the caller cannot tell these
// cases from a file where nothing resolves.
double file_resolution_pct(Connection& conn, const GenerationScope& scope, std::int64_t symbol) {
  auto pct = sql::query_row(
      conn,
      "SELECT COALESCE(100.0 * SUM(r.target_id IS NOT NULL) / NULLIF(COUNT(*), 0), 0) FROM refs r WHERE r.file_id = "
      "(SELECT s.file_id FROM symbols s WHERE s.id = ?1 " +
          active_generation_clause(scope, "s.generation_id") + ") AND r.kind NOT IN ('binding','import') " +
          active_generation_clause(scope, "r.generation_id"),
      std::vector<sql::Value>{symbol}, [](const sql::Stmt& st) { return st.f64(0); });
  return pct.ok() ? *pct : 0.0;
}

Result<ExplainDependencyResp> resolved_dependencies(Connection& conn, GraphCache& cache, std::int64_t from,
                                                    std::int64_t to, bool reverse, const ScanShares& shares) {
  GenerationScope scope = read_generation_scope(conn);
  const std::int64_t start = reverse ? to : from;
  const std::int64_t goal = reverse ? from : to;
  ExplainDependencyResp resp;
  resp.direction = reverse ? "reverse" : "forward";
  resp.graph_semantics = "resolved_dependencies";

  // A missing endpoint is answered before the graph is loaded, so it costs
  // one statement even on an index the graph tools refuse.
  VOSSIK_TRY_ASSIGN(FactsMap ends, load_symbol_facts(conn, scope, {start, goal}));
  if (!ends.contains(start)) resp.missing.push_back(start);
  // When both endpoints are the same missing symbol, it is reported once.
  if (!ends.contains(goal) && (goal != start || resp.missing.empty())) resp.missing.push_back(goal);
  if (!resp.missing.empty()) {
    resp.from_file_resolution_pct = 0.0;
    resp.to_file_resolution_pct = 0.0;
    return resp;
  }

  VOSSIK_TRY_ASSIGN(auto graph, cache.live_graph(conn, scope, shares));
  resp.stale_edges = graph->stale_edges;

  // Breadth first, so the chain has the fewest hops; the goal test comes
  // before the visited test, so a cycle can lead back to the start.
  std::unordered_set<std::int64_t> visited{start};
  // For each symbol reached, the symbol before it and the weight of the edge between them.
  std::unordered_map<std::int64_t, std::pair<std::int64_t, std::uint32_t>> predecessor;
  std::deque<std::int64_t> queue{start};
  std::optional<std::pair<std::int64_t, std::uint32_t>> found;  // (last symbol before the goal, final weight)
  while (!queue.empty() && !found) {
    std::int64_t g = queue.front();
    queue.pop_front();
    for (auto [x, w] : graph->neighbours(g, EdgeDirection::Forward)) {
      if (x == goal) {
        found.emplace(g, w);
        break;
      }
      if (!visited.insert(x).second) continue;
      predecessor.emplace(x, std::make_pair(g, w));
      queue.push_back(x);
    }
  }

  if (found) {
    std::vector<std::pair<std::int64_t, std::optional<std::uint32_t>>> chain;
    // Each entry carries the weight of the edge leading into it, and the start has none. For 1 to
    // 2 with weight 5 and 2 to goal 3 with weight 7, `found` is (2, 7); the loop yields 2 with 5,
    // then 1 with none. Reversed and with the goal added, the chain reads 1, 2 with 5, 3 with 7.
    for (std::int64_t at = found->first;;) {
      auto it = predecessor.find(at);
      if (at == start || it == predecessor.end()) {
        chain.emplace_back(at, std::nullopt);
        break;
      }
      chain.emplace_back(at, it->second.second);
      at = it->second.first;
    }
    std::reverse(chain.begin(), chain.end());
    chain.emplace_back(goal, found->second);
    std::vector<std::int64_t> ids;
    for (const auto& [id, w] : chain) ids.push_back(id);
    VOSSIK_TRY_ASSIGN(FactsMap facts, load_symbol_facts(conn, scope, ids));
    for (const auto& [id, w] : chain) {
      auto it = facts.find(id);
      if (it != facts.end()) resp.hops.push_back(path_hop(it->second, w));
    }
    resp.found = true;
  }
  // These use `from` and `to` rather than `start` and `goal`, so the two rates keep their meaning
  // in the reverse direction.
  resp.from_file_resolution_pct = file_resolution_pct(conn, scope, from);
  resp.to_file_resolution_pct = file_resolution_pct(conn, scope, to);
  return resp;
}

}  // namespace vossik::daemon
