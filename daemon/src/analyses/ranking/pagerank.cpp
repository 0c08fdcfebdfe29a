/*
 * Ranks the nodes of a weighted edge graph by repeated damped passes, with the graph build split
 * off so that one graph can serve many focus sets. Building walks the edges four times: to find
 * the id range, to number the nodes, to count each row, and to fill the rows. Ranking then looks
 * up focus ids through the same id table the build used and reads only the finished rows. The
 * one-call form joins both steps and returns scores by id.
 */
#include "analyses/ranking/pagerank_internal.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vossik::daemon {

std::uint32_t PagerankGraph::node_of(std::int64_t id) const {
  if (!dense.empty()) {
    // Ids from outside the graph are expected here, since focus ids come from the caller. Ids
    // inside the range but not in the graph hit a slot that still holds kNoNode.
    if (id < dense_low || static_cast<std::uint64_t>(id - dense_low) >= dense.size()) return kNoNode;
    return dense[static_cast<std::size_t>(id - dense_low)];
  }
  auto it = sparse.find(id);
  return it == sparse.end() ? kNoNode : it->second;
}

PagerankGraph prepare_pagerank_graph(std::span<const std::vector<SymbolEdge>> parts) {
  PagerankGraph g;
  // Every edge in order, part after part.
  auto each_edge = [&](auto&& body) {
    for (const auto& part : parts) {
      for (const SymbolEdge& e : part) body(e);
    }
  };
  std::size_t edges = 0;
  std::int64_t lowest = std::numeric_limits<std::int64_t>::max(), highest = std::numeric_limits<std::int64_t>::min();
  each_edge([&](const SymbolEdge& e) {
    ++edges;
    lowest = std::min({lowest, e.from_id, e.to_id});
    highest = std::max({highest, e.from_id, e.to_id});
  });
  if (edges > 0) {
    // At most four slots per end of an edge (and a fixed allowance) keeps
    // the table within a few times the map it replaces.
    const std::uint64_t span = static_cast<std::uint64_t>(highest) - static_cast<std::uint64_t>(lowest);
    // With 1,000 edges the limit is 73,536: ids from 1 to 70,000 get the table, while one more id
    // at 100,000 sends them all to the map.
    if (span < 8 * static_cast<std::uint64_t>(edges) + 65536) {
      g.dense_low = lowest;
      g.dense.assign(static_cast<std::size_t>(span) + 1, PagerankGraph::kNoNode);
    } else {
      g.sparse.reserve(edges);
    }
  }
  each_edge([&](const SymbolEdge& e) {
    for (std::int64_t id : {e.from_id, e.to_id}) {
      // An empty table means the map is in use; the range pass has already settled which, so the
      // choice cannot change between edges.
      std::uint32_t& node = g.dense.empty() ? g.sparse.try_emplace(id, PagerankGraph::kNoNode).first->second
                                            : g.dense[static_cast<std::size_t>(id - g.dense_low)];
      if (node == PagerankGraph::kNoNode) {
        node = static_cast<std::uint32_t>(g.nodes.size());
        g.nodes.push_back(id);
      }
    }
  });
  const std::size_t n = g.nodes.size();
  std::vector<double> out_weight(n, 0.0);
  g.row_start.assign(n + 1, 0);
  each_edge([&](const SymbolEdge& e) {
    const std::uint32_t from = g.node_of(e.from_id);
    out_weight[from] += static_cast<double>(e.weight);
    // Counted at the node's own index, so the running sum leaves the end of each row here, not its
    // start.
    ++g.row_start[from];
  });
  // Each row filled from its end while the edges are walked backwards: the
  // rows keep edge order, and each start ends up where its row begins.
  for (std::size_t i = 1; i < n; ++i) g.row_start[i] += g.row_start[i - 1];
  // The closing entry holds the edge total and is not lowered by the fill. Out degrees 2, 0, 1
  // become 2, 2, 3, 3 here and 0, 2, 2, 3 after it.
  if (n > 0) g.row_start[n] = g.row_start[n - 1];
  g.target.resize(edges);
  g.share.resize(edges);
  for (auto part = parts.rbegin(); part != parts.rend(); ++part) {
    for (auto e = part->rbegin(); e != part->rend(); ++e) {
      const std::uint32_t from = g.node_of(e->from_id);
      // The entry is one past the last free slot, so it steps down before the write.
      const std::uint32_t slot = --g.row_start[from];
      g.target[slot] = g.node_of(e->to_id);
      g.share[slot] = static_cast<double>(e->weight) / out_weight[from];
    }
  }
  return g;
}

PagerankGraph prepare_pagerank_graph(const std::vector<SymbolEdge>& edges) {
  return prepare_pagerank_graph(std::span<const std::vector<SymbolEdge>>(&edges, 1));
}

PagerankScores rank_pagerank_graph(const PagerankGraph& g, const std::vector<std::int64_t>& focus_ids) {
  PagerankScores out;
  const std::size_t n = g.nodes.size();
  if (n == 0) return out;
  std::vector<double> base(n, 0.0);
  std::vector<std::uint32_t> seeds;
  for (std::int64_t id : focus_ids) {
    // Focus ids without an edge are dropped; if none is left, the ranking runs as if no focus was
    // given.
    if (const std::uint32_t node = g.node_of(id); node != PagerankGraph::kNoNode) seeds.push_back(node);
  }
  if (seeds.empty()) {
    std::fill(base.begin(), base.end(), 1.0 / static_cast<double>(n));
  } else {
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
      // Rank held by nodes without out edges is spread by `base`, which keeps the total at 1. For
      // a single edge a to b without focus, ranks 0.5 and 0.5 become 0.2875 and 0.7125 after one
      // pass.
      double next = kPagerankDamping * (incoming[i] + dangling * base[i]) + teleport * base[i];
      change += std::fabs(next - rank[i]);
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
