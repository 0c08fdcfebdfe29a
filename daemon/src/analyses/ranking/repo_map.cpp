#include "analyses/ranking/repo_map_internal.hpp"

#include <algorithm>

#include "analyses/graph/edge_shares_internal.hpp"

namespace vossik::daemon {

namespace {

constexpr std::string_view kRankedColumns =
    "SELECT s.id, s.name, s.kind, f.path, s.start_line, s.signature, s.qualified_name FROM symbols s JOIN files f ON "
    "s.file_id = f.id";

Result<RankedSymbol> ranked_symbol_row(const sql::Stmt& st, double score) {
  RankedSymbol r;
  VOSSIK_TRY_ASSIGN(r.id, st.i64(0));
  VOSSIK_TRY_ASSIGN(r.name, st.text(1));
  VOSSIK_TRY_ASSIGN(r.kind, st.text(2));
  VOSSIK_TRY_ASSIGN(r.path, st.text(3));
  VOSSIK_TRY_ASSIGN(std::int64_t line, st.i64(4));
  r.start_line = static_cast<std::uint32_t>(line);
  VOSSIK_TRY_ASSIGN(r.signature, st.opt_text(5));
  VOSSIK_TRY_ASSIGN(r.qualified_name, st.opt_text(6));
  r.score = score;
  return r;
}

// The symbols with the most resolved references, for an index without edges.
Result<std::vector<RankedSymbol>> most_referenced(ReadPool& pool, std::uint64_t limit) {
  VOSSIK_TRY_ASSIGN(ReadLease lease, pool.checkout());
  Connection& conn = lease.connection();
  GenerationScope scope = read_generation_scope(conn);
  VOSSIK_TRY_ASSIGN(sql::Stmt st, sql::Stmt::prepare(conn, std::string(kRankedColumns) + " WHERE 1 " +
                                                            active_generation_clause(scope, "s.generation_id") +
                                                            " ORDER BY s.ref_count DESC, CASE WHEN s.visibility = "
                                                            "'exported' THEN 0 ELSE 1 END, s.id LIMIT ?1"));
  VOSSIK_TRY(st.bind_values(static_cast<std::int64_t>(limit)));
  std::vector<RankedSymbol> out;
  for (;;) {
    VOSSIK_TRY_ASSIGN(bool row, st.step());
    if (!row) break;
    VOSSIK_TRY_ASSIGN(RankedSymbol r, ranked_symbol_row(st, 0.0));
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

Result<std::vector<RankedSymbol>> local_repo_map(ReadPool& pool, GraphCache& cache,
                                                 const std::vector<std::int64_t>& focus_ids, std::uint64_t limit) {
  std::shared_ptr<const RankedGraph> ranking;
  {
    VOSSIK_TRY_ASSIGN(ReadLease lease, pool.checkout());
    // The edges of a graph not yet kept are read side by side on
    // connections nobody is waiting for, each held to this lease's snapshot.
    VOSSIK_TRY_ASSIGN(ranking, cache.pagerank_ranking(lease.connection(), focus_ids,
                                                      shares_beside(pool, lease, kEdgeIdsPerShare)));
  }
  const std::shared_ptr<const PagerankGraph>& graph = ranking->graph;
  if (graph->nodes.empty()) return most_referenced(pool, limit);

  const PagerankScores& ranked = ranking->scores;
  std::vector<std::uint32_t> order;
  order.reserve(graph->nodes.size());
  for (std::uint32_t i = 0; i < graph->nodes.size(); ++i) {
    // With focus, what no focus symbol reaches is not part of the answer.
    if (!focus_ids.empty() && !(ranked.rank[i] > 0.0)) continue;
    order.push_back(i);
  }
  // Score descending, then id ascending; only the first `limit` are ordered.
  auto before = [&](std::uint32_t a, std::uint32_t b) {
    if (ranked.rank[a] != ranked.rank[b]) return ranked.rank[a] > ranked.rank[b];
    return graph->nodes[a] < graph->nodes[b];
  };
  const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(limit, order.size()));
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(keep), order.end(), before);
  order.resize(keep);

  VOSSIK_TRY_ASSIGN(ReadLease lease, pool.checkout());
  Connection& conn = lease.connection();
  GenerationScope scope = read_generation_scope(conn);
  VOSSIK_TRY_ASSIGN(sql::Stmt st, sql::Stmt::prepare(conn, std::string(kRankedColumns) + " WHERE s.id = ?1 " +
                                                            active_generation_clause(scope, "s.generation_id")));
  std::vector<RankedSymbol> out;
  for (std::uint32_t node : order) {
    const std::int64_t id = graph->nodes[node];
    const double score = ranked.rank[node];
    // A symbol outside the active generation, gone, or unreadable is left out.
    if (!st.bind_values(id).ok()) continue;
    auto row = st.step();
    if (!row.ok() || !*row) continue;
    auto symbol = ranked_symbol_row(st, score);
    // Finish the statement so the next bind starts from a reset one.
    while (true) {
      auto more = st.step();
      if (!more.ok() || !*more) break;
    }
    if (symbol.ok()) out.push_back(std::move(symbol).value());
  }
  return out;
}

}  // namespace vossik::daemon
