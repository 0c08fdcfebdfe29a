// The loaded symbol graph kept between calls: a later call that reads the
// same snapshot (same content revision and generation scope) reuses it
// instead of reading the whole edge table again. Any commit changes the
// revision, so a cached graph is never older than what the call reads. An
// index without a revision row is never cached.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "analyses/graph/graph_services_internal.hpp"
#include "analyses/graph/impact_answers_internal.hpp"
#include "analyses/graph/impact_memo_internal.hpp"
#include "analyses/ranking/pagerank_internal.hpp"
#include "analyses/snapshot/snapshot_memo_internal.hpp"

namespace vossik::daemon {

// Wall time in all, in nanoseconds: live-graph loads (statements and
// layout), PageRank edge reads, their preparation, and rankings.
struct GraphCacheTimes {
  std::uint64_t live_load_ns = 0;
  std::uint64_t edge_read_ns = 0;
  std::uint64_t prepare_ns = 0;
  std::uint64_t rank_ns = 0;
};

// A PageRank ranking with the graph it numbers.
struct RankedGraph {
  std::shared_ptr<const PagerankGraph> graph;
  PagerankScores scores;
};

class GraphCache {
 public:
  // `load_live_edge_graph` for the snapshot `conn` reads, with its refusal.
  // A load reads the edges in `shares` and runs `alongside` meanwhile; a
  // kept graph runs it before answering, a kept refusal not at all.
  Result<std::shared_ptr<const EdgeGraph>> live_graph(Connection& conn, const GenerationScope& scope,
                                                      const ScanShares& shares = {},
                                                      const std::function<Status()>& alongside = {});
  // Every row of `symbol_edges` (no generation restriction), prepared as
  // the PageRank input.
  Result<std::shared_ptr<const PagerankGraph>> pagerank_graph(Connection& conn, const ScanShares& shares = {});
  // That graph ranked for `focus_ids`; the last ranking is kept with its
  // graph and focus, so asking again on the same snapshot ranks nothing.
  Result<std::shared_ptr<const RankedGraph>> pagerank_ranking(Connection& conn,
                                                             const std::vector<std::int64_t>& focus_ids,
                                                             const ScanShares& shares = {});

  // Test roles and reference totals change impact keeps per snapshot.
  ImpactMemo& impact_memo() { return impact_memo_; }
  // Whole change-impact answers per snapshot and question.
  ImpactAnswers& impact_answers() { return impact_answers_; }

  // How many loads went to the database, for the tests and benchmarks.
  std::uint64_t graph_loads() const;
  std::uint64_t edge_loads() const;
  std::uint64_t rankings() const;
  // Where the loads and rankings spent their time, for the benchmarks.
  GraphCacheTimes times() const;

 private:

  mutable std::mutex mu_;
  std::optional<SnapshotKey> graph_key_;
  std::optional<std::uint64_t> refused_;  // live edges of a refused graph
  std::shared_ptr<const EdgeGraph> graph_;
  std::optional<ContentRevision> edges_key_;
  std::shared_ptr<const PagerankGraph> edges_;
  std::shared_ptr<const RankedGraph> ranked_;  // of `edges_` only
  std::vector<std::int64_t> ranked_focus_;
  std::uint64_t rankings_ = 0;
  std::uint64_t graph_loads_ = 0;
  std::uint64_t edge_loads_ = 0;
  GraphCacheTimes times_;
  ImpactMemo impact_memo_;
  ImpactAnswers impact_answers_;
};

// Reads every row of `symbol_edges` in key order, in shares read side by
// side on further connections of `snapshot` when `shares` allows; the rows
// are the parts taken one after another. A weight outside 0..4294967294
// becomes 4294967295.
Result<std::vector<std::vector<SymbolEdge>>> load_symbol_edges(Connection& conn, const ScanShares& shares = {},
                                                               const std::optional<SnapshotKey>& snapshot = std::nullopt);

}  // namespace vossik::daemon
