/*
 * Loads the live edge graph and the PageRank graph and keeps the latest of each, with the key of
 * the data it was read from. The live graph is matched by snapshot and generation scope, the
 * PageRank graph by content revision alone. One mutex guards the kept state and is held during a
 * load, so callers arriving meanwhile wait and can then reuse the result. Rankings are computed
 * outside it. Graphs are handed out as shared pointers and outlive their replacement in the cache.
 */
#include "analyses/graph/graph_cache_internal.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include "analyses/graph/edge_shares_internal.hpp"

namespace vossik::daemon {

namespace {

std::uint64_t ns_since(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace

Result<std::vector<std::vector<SymbolEdge>>> load_symbol_edges(Connection& conn, const ScanShares& shares,
                                                               const std::optional<SnapshotKey>& snapshot) {
  VOSSIK_TRY_ASSIGN(std::vector<IdRange> plan, edge_shares(conn, shares));
  // Sized before the reading starts and never resized, so readers on different threads each append
  // to the vector of their own share without a lock.
  std::vector<std::vector<SymbolEdge>> parts(plan.size());
  for (std::size_t k = 0; k < plan.size(); ++k) parts[k].reserve(expected_edge_rows(plan[k]));
  VOSSIK_TRY(read_edge_shares(conn, shares, snapshot, plan, [&](std::size_t share, const sql::Stmt& st) -> Result<bool> {
               SymbolEdge e;
               VOSSIK_TRY_ASSIGN(e.from_id, st.i64(0));
               VOSSIK_TRY_ASSIGN(e.to_id, st.i64(1));
               VOSSIK_TRY_ASSIGN(std::int64_t w, st.i64(2));
               constexpr std::int64_t kTop = std::numeric_limits<std::uint32_t>::max();
               // The limit is applied in 64 bits before the cast; a bare cast would turn
               // 4294967296 into 0.
               e.weight = static_cast<std::uint32_t>(w < 0 || w >= kTop ? kTop : w);
               parts[share].push_back(e);
               return true;
             }));
  return parts;
}

Result<std::shared_ptr<const EdgeGraph>> GraphCache::live_graph(Connection& conn, const GenerationScope& scope,
                                                                const ScanShares& shares,
                                                                const std::function<Status()>& alongside) {
  const std::optional<SnapshotKey> key = snapshot_key(conn, scope, 0);

  std::lock_guard lock(mu_);
  // Graph and refusal belong to the same snapshot and are dropped together. Without a key nothing
  // can be matched, so every such call loads again.
  if (!key || graph_key_ != key) {
    graph_.reset();
    refused_.reset();
    graph_key_ = key;
  }
  // Only the edge count of a refused graph is kept; the error is built from it anew, without
  // reading the edges.
  if (refused_) return check_live_edge_count(*refused_).error();
  if (!graph_) {
    ++graph_loads_;
    std::uint64_t refused = 0;
    const auto start = std::chrono::steady_clock::now();
    auto graph = load_live_edge_graph(conn, scope, &refused, shares, key, alongside);
    times_.live_load_ns += ns_since(start);
    if (!graph.ok()) {
      // Other failures are not remembered, so the next call tries the load again.
      if (refused > 0 && key) refused_ = refused;
      return std::move(graph).error();
    }
    graph_ = std::make_shared<const EdgeGraph>(std::move(graph).value());
  } else if (alongside) {
    // A failure here fails the call but leaves the kept graph in place.
    VOSSIK_TRY(alongside());
  }
  // Copied before the reset, so a graph without a key still reaches the caller while the cache
  // lets go of it.
  std::shared_ptr<const EdgeGraph> out = graph_;
  if (!key) graph_.reset();
  return out;
}

Result<std::shared_ptr<const PagerankGraph>> GraphCache::pagerank_graph(Connection& conn, const ScanShares& shares) {
  std::optional<ContentRevision> revision = load_content_revision(conn);
  std::lock_guard lock(mu_);
  // A missing revision never matches, so without one the edges are read on each call.
  if (revision && edges_ && edges_key_ == revision) return edges_;
  ++edge_loads_;
  auto start = std::chrono::steady_clock::now();
  VOSSIK_TRY_ASSIGN(std::vector<std::vector<SymbolEdge>> edges,
                    load_symbol_edges(conn, shares, shares.pool ? snapshot_key(conn, 0) : std::nullopt));
  times_.edge_read_ns += ns_since(start);
  start = std::chrono::steady_clock::now();
  auto prepared = std::make_shared<const PagerankGraph>(prepare_pagerank_graph(edges));
  times_.prepare_ns += ns_since(start);
  edges_key_ = revision;
  // Without a revision the graph goes to the caller but is not kept. The ranking is dropped in
  // either case, as it numbers the previous graph.
  edges_ = revision ? prepared : nullptr;
  ranked_.reset();
  return prepared;
}

Result<std::shared_ptr<const RankedGraph>> GraphCache::pagerank_ranking(Connection& conn,
                                                                       const std::vector<std::int64_t>& focus_ids,
                                                                       const ScanShares& shares) {
  // `pagerank_graph` takes `mu_` itself and std::mutex is not recursive, so it has to be called
  // before the lock below.
  VOSSIK_TRY_ASSIGN(std::shared_ptr<const PagerankGraph> graph, pagerank_graph(conn, shares));
  {
    std::lock_guard lock(mu_);
    // The pointer comparison stands for "same snapshot", as a reload creates a new graph. The
    // focus is compared element by element, so {1, 2} and {2, 1} count as different questions.
    if (ranked_ && ranked_->graph == graph && ranked_focus_ == focus_ids) return ranked_;
  }
  // Ranked without the lock; only a ranking of the graph still kept is kept.
  const auto start = std::chrono::steady_clock::now();
  auto ranked = std::make_shared<const RankedGraph>(RankedGraph{graph, rank_pagerank_graph(*graph, focus_ids)});
  const std::uint64_t took = ns_since(start);
  std::lock_guard lock(mu_);
  times_.rank_ns += took;
  ++rankings_;
  // Another thread may have replaced `edges_` during the ranking; storing the result then would
  // pair it with the wrong graph. Two threads asking the same question at once may both rank, and
  // `rankings_` counts both.
  if (edges_ == graph) {
    ranked_ = ranked;
    ranked_focus_ = focus_ids;
  }
  return ranked;
}

std::uint64_t GraphCache::graph_loads() const {
  std::lock_guard lock(mu_);
  return graph_loads_;
}

std::uint64_t GraphCache::rankings() const {
  std::lock_guard lock(mu_);
  return rankings_;
}

GraphCacheTimes GraphCache::times() const {
  std::lock_guard lock(mu_);
  return times_;
}

std::uint64_t GraphCache::edge_loads() const {
  std::lock_guard lock(mu_);
  return edge_loads_;
}

}  // namespace vossik::daemon
