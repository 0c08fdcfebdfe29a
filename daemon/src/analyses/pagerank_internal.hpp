// Personalised PageRank over the symbol edge graph: with focus symbols rank
// flows back to them at every step; without, every node is an equally likely
// start. Pure: reads nothing, keeps nothing.
#pragma once

#include <cstdint>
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

struct PagerankResult {
  std::unordered_map<std::int64_t, double> scores;  // one entry per node
  int iterations = 0;
};

PagerankResult rank_symbols_pagerank(const std::vector<SymbolEdge>& edges, const std::vector<std::int64_t>& focus_ids);

}  // namespace vossik::daemon
