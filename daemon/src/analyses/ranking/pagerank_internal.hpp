// Personalised PageRank over the symbol edge graph: with focus symbols rank
// flows back to them at every step; without, every node is an equally likely
// start. The graph is prepared once (dense node numbers, out lists in
// compressed rows) and can be ranked for any focus; ranking reads nothing
// and keeps nothing.
#pragma once

#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

namespace vossik::daemon {

struct SymbolEdge {
  std::int64_t from_id = 0;
  std::int64_t to_id = 0;
  std::uint32_t weight = 0;
};

inline constexpr double kPagerankDamping = 0.85;
inline constexpr double kPagerankTolerance = 1e-6;
inline constexpr int kPagerankMaxIterations = 30;

// The graph in the form the iterations need; node numbers follow the first
// appearance of each id in the edges (from, then to).
struct PagerankGraph {
  static constexpr std::uint32_t kNoNode = 0xffffffffu;
  std::vector<std::int64_t> nodes;                   // node number -> id
  std::vector<std::uint32_t> row_start;              // out list of node i: [row_start[i], row_start[i+1])
  std::vector<std::uint32_t> target;
  std::vector<double> share;                         // edge weight / out weight of its source

  // The node number of `id`, or kNoNode.
  std::uint32_t node_of(std::int64_t id) const;

  // Node number by id: a table indexed by id when the ids are dense enough
  // (row ids in practice), a hash map otherwise.
  std::int64_t dense_low = 0;
  std::vector<std::uint32_t> dense;
  std::unordered_map<std::int64_t, std::uint32_t> sparse;
};

PagerankGraph prepare_pagerank_graph(const std::vector<SymbolEdge>& edges);
// The same for edges in parts, taken one part after another.
PagerankGraph prepare_pagerank_graph(std::span<const std::vector<SymbolEdge>> parts);

struct PagerankScores {
  std::vector<double> rank;  // by node number
  int iterations = 0;
};
PagerankScores rank_pagerank_graph(const PagerankGraph& graph, const std::vector<std::int64_t>& focus_ids);

struct PagerankResult {
  std::unordered_map<std::int64_t, double> scores;  // one entry per node
  int iterations = 0;
};

// Prepare and rank in one go.
PagerankResult rank_symbols_pagerank(const std::vector<SymbolEdge>& edges, const std::vector<std::int64_t>& focus_ids);

}  // namespace vossik::daemon
