/*
 * Turns weighted edges between ids into a compact graph, then repeats a damped rank pass over it
 * until the scores settle. The prepare step numbers the ids and packs the out edges into rows; the
 * rank step works on those numbers alone; the last function chains the two and maps numbers back
 * to ids. Nothing is kept between calls.
 */
#include "analyses/pagerank_internal.hpp"

#include <algorithm>
#include <cmath>

namespace vossik::daemon {

PagerankGraph prepare_pagerank_graph(const std::vector<SymbolEdge>& edges) {
  PagerankGraph g;
  g.index.reserve(edges.size());
  auto number = [&](std::int64_t id) {
    // The node count is read before the push, so a new id gets the index it is about to be stored
    // at; a known id keeps its number.
    auto [it, fresh] = g.index.try_emplace(id, static_cast<std::uint32_t>(g.nodes.size()));
    if (fresh) g.nodes.push_back(id);
    return it->second;
  };
  std::vector<std::uint32_t> from(edges.size()), to(edges.size());
  for (std::size_t e = 0; e < edges.size(); ++e) {
    from[e] = number(edges[e].from_id);
    to[e] = number(edges[e].to_id);
  }
  const std::size_t n = g.nodes.size();
  std::vector<double> out_weight(n, 0.0);
  for (std::size_t e = 0; e < edges.size(); ++e) out_weight[from[e]] += static_cast<double>(edges[e].weight);

  g.row_start.assign(n + 1, 0);
  // Counts go one place to the right so that the running sum turns them into row starts: out
  // degrees 2, 0, 1 give 0, 2, 2, 3.
  for (std::size_t e = 0; e < edges.size(); ++e) ++g.row_start[from[e] + 1];
  for (std::size_t i = 0; i < n; ++i) g.row_start[i + 1] += g.row_start[i];
  // A copy of the starts serves as write cursors, because the ranking still needs `row_start`
  // unchanged.
  std::vector<std::uint32_t> fill(g.row_start.begin(), g.row_start.end() - 1);
  g.target.resize(edges.size());
  g.share.resize(edges.size());
  for (std::size_t e = 0; e < edges.size(); ++e) {
    std::uint32_t slot = fill[from[e]]++;
    g.target[slot] = to[e];
    g.share[slot] = static_cast<double>(edges[e].weight) / out_weight[from[e]];
  }
  return g;
}

PagerankScores rank_pagerank_graph(const PagerankGraph& g, const std::vector<std::int64_t>& focus_ids) {
  PagerankScores out;
  const std::size_t n = g.nodes.size();
  if (n == 0) return out;
  std::vector<double> base(n, 0.0);
  std::vector<std::uint32_t> seeds;
  for (std::int64_t id : focus_ids) {
    auto it = g.index.find(id);
    if (it != g.index.end()) seeds.push_back(it->second);
  }
  if (seeds.empty()) {
    std::fill(base.begin(), base.end(), 1.0 / static_cast<double>(n));
  } else {
    // Adding rather than setting lets a repeated focus id weigh more: two of a and one of b give
    // 2/3 and 1/3.
    for (std::uint32_t s : seeds) base[s] += 1.0 / static_cast<double>(seeds.size());
  }

  const double teleport = 1.0 - kPagerankDamping;
  std::vector<double>& rank = out.rank;
  rank = base;
  std::vector<double> incoming(n);
  for (int iteration = 1; iteration <= kPagerankMaxIterations; ++iteration) {
    out.iterations = iteration;
    std::fill(incoming.begin(), incoming.end(), 0.0);
    double dangling = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      if (g.row_start[i] == g.row_start[i + 1]) {
        dangling += rank[i];
        continue;
      }
      for (std::uint32_t k = g.row_start[i]; k < g.row_start[i + 1]; ++k) incoming[g.target[k]] += rank[i] * g.share[k];
    }
    double change = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      double next = kPagerankDamping * (incoming[i] + dangling * base[i]) + teleport * base[i];
      change += std::fabs(next - rank[i]);
      // Overwriting in place is fine here: `incoming` and `dangling` were completed from the old
      // ranks above.
      rank[i] = next;
    }
    if (change < kPagerankTolerance) break;
  }
  return out;
}

PagerankResult rank_symbols_pagerank(const std::vector<SymbolEdge>& edges, const std::vector<std::int64_t>& focus_ids) {
  PagerankResult result;
  if (edges.empty()) return result;
  PagerankGraph g = prepare_pagerank_graph(edges);
  PagerankScores scores = rank_pagerank_graph(g, focus_ids);
  result.iterations = scores.iterations;
  result.scores.reserve(g.nodes.size());
  for (std::size_t i = 0; i < g.nodes.size(); ++i) result.scores.emplace(g.nodes[i], scores.rank[i]);
  return result;
}

}  // namespace vossik::daemon
