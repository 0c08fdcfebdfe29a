#include "analyses/pagerank_internal.hpp"

#include <cmath>

namespace vossik::daemon {

PagerankResult rank_symbols_pagerank(const std::vector<SymbolEdge>& edges, const std::vector<std::int64_t>& focus_ids) {
  PagerankResult result;
  if (edges.empty()) return result;

  // Dense node numbers in order of first appearance, so the iterations work
  // on arrays (a map per step is an order of magnitude slower).
  std::unordered_map<std::int64_t, std::uint32_t> index;
  index.reserve(edges.size());
  std::vector<std::int64_t> nodes;
  auto number = [&](std::int64_t id) {
    auto [it, fresh] = index.try_emplace(id, static_cast<std::uint32_t>(nodes.size()));
    if (fresh) nodes.push_back(id);
    return it->second;
  };
  std::vector<std::uint32_t> from(edges.size()), to(edges.size());
  for (std::size_t e = 0; e < edges.size(); ++e) {
    from[e] = number(edges[e].from_id);
    to[e] = number(edges[e].to_id);
  }
  const std::size_t n = nodes.size();

  std::vector<double> out_weight(n, 0.0);
  for (std::size_t e = 0; e < edges.size(); ++e) out_weight[from[e]] += static_cast<double>(edges[e].weight);

  // Out lists in compressed rows, each node's edges in edge order.
  std::vector<std::uint32_t> row_start(n + 1, 0);
  for (std::size_t e = 0; e < edges.size(); ++e) ++row_start[from[e] + 1];
  for (std::size_t i = 0; i < n; ++i) row_start[i + 1] += row_start[i];
  std::vector<std::uint32_t> fill(row_start.begin(), row_start.end() - 1);
  std::vector<std::uint32_t> target(edges.size());
  std::vector<double> share(edges.size());
  for (std::size_t e = 0; e < edges.size(); ++e) {
    std::uint32_t slot = fill[from[e]]++;
    target[slot] = to[e];
    share[slot] = static_cast<double>(edges[e].weight) / out_weight[from[e]];
  }

  std::vector<double> base(n, 0.0);
  std::vector<std::uint32_t> seeds;
  for (std::int64_t id : focus_ids) {
    auto it = index.find(id);
    if (it != index.end()) seeds.push_back(it->second);
  }
  if (seeds.empty()) {
    for (auto& b : base) b = 1.0 / static_cast<double>(n);
  } else {
    for (std::uint32_t s : seeds) base[s] += 1.0 / static_cast<double>(seeds.size());
  }

  const double teleport = 1.0 - kPagerankDamping;
  std::vector<double> rank = base;
  std::vector<double> incoming(n);
  for (int iteration = 1; iteration <= kPagerankMaxIterations; ++iteration) {
    result.iterations = iteration;
    std::fill(incoming.begin(), incoming.end(), 0.0);
    double dangling = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      if (row_start[i] == row_start[i + 1]) {
        dangling += rank[i];
        continue;
      }
      for (std::uint32_t k = row_start[i]; k < row_start[i + 1]; ++k) incoming[target[k]] += rank[i] * share[k];
    }
    double change = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      double next = kPagerankDamping * (incoming[i] + dangling * base[i]) + teleport * base[i];
      change += std::fabs(next - rank[i]);
      rank[i] = next;
    }
    if (change < kPagerankTolerance) break;
  }

  result.scores.reserve(n);
  for (std::size_t i = 0; i < n; ++i) result.scores.emplace(nodes[i], rank[i]);
  return result;
}

}  // namespace vossik::daemon
