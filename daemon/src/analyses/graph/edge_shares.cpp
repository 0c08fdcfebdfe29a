/*
 * Splits the symbol edges into ranges of from_id and reads them on the caller's connection and on
 * helper connections. A shared counter hands out the ranges, and a shared flag ends the reading
 * after a failure or when a visit asks for it. Rows of one share arrive in key order, but shares
 * may be read at the same time, so a visit must cope with concurrent calls for different shares.
 */
#include "analyses/graph/edge_shares_internal.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>

namespace vossik::daemon {

// A share of ids 1 to 1000 gives room for 2000 rows; the result is capped at 16777216.
std::size_t expected_edge_rows(const IdRange& share) {
  if (!share) return 0;
  constexpr std::uint64_t kMost = std::uint64_t{1} << 24;
  const std::uint64_t span = static_cast<std::uint64_t>(share->second) - static_cast<std::uint64_t>(share->first) + 1;
  return static_cast<std::size_t>(std::min(2 * span, kMost));
}

Result<std::vector<IdRange>> edge_shares(indexer::db::Connection& conn, const ScanShares& shares) {
  const std::size_t most = shares.connections();
  // A single empty range stands for the whole table and is read without a WHERE clause, so the key
  // bounds need not be looked up.
  if (most == 1) return std::vector<IdRange>{IdRange()};
  VOSSIK_TRY_ASSIGN(auto bounds, key_bounds(conn, "symbol_edges", "from_id"));
  return split_id_range(bounds.first, bounds.second, most, shares.min_ids_per_share);
}

Result<bool> read_edge_shares(indexer::db::Connection& conn, const ScanShares& shares,
                              const std::optional<SnapshotKey>& snapshot, const std::vector<IdRange>& plan,
                              const EdgeRowVisit& visit, const std::function<Status()>& own_first) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stopped{false};
  std::mutex mu;
  std::optional<Error> failure;
  // Readers can fail at the same time; the lock lets the first error stand and drops later ones.
  auto fail = [&](Error e) {
    std::lock_guard lock(mu);
    if (!failure) failure = std::move(e);
    stopped = true;
  };
  auto take = [&](indexer::db::Connection& c) {
    // The caller's connection is recognised by its address, so helpers go straight to the shares.
    if (own_first && &c == &conn) {
      if (Status done = own_first(); !done.ok()) return fail(std::move(done).error());
    }
    // The atomic increment gives each share to one reader only. A reader leaves when the numbers
    // run out or another reader has stopped the work.
    for (std::size_t i = next++; i < plan.size() && !stopped; i = next++) {
      // The key's order, which the table is stored in: nothing is sorted.
      std::string text = "SELECT from_id, to_id, weight FROM symbol_edges";
      std::vector<sql::Value> values;
      if (plan[i]) {
        text += " WHERE from_id BETWEEN ? AND ?";
        values = {plan[i]->first, plan[i]->second};
      }
      text += " ORDER BY from_id, to_id";
      Result<sql::Stmt> st = sql::prepare_bound(c, text, values);
      if (!st.ok()) return fail(std::move(st).error());
      for (;;) {
        Result<bool> row = st->step();
        if (!row.ok()) return fail(std::move(row).error());
        if (!*row) break;
        Result<bool> more = visit(i, *st);
        if (!more.ok()) return fail(std::move(more).error());
        if (!*more) {
          stopped = true;
          return;
        }
        if (stopped) return;
      }
    }
  };
  const std::size_t most = shares.connections();
  // Without a second connection and a second share no snapshot is passed on. The caller reads too,
  // so one fewer helper is asked for than there are readers.
  SnapshotHelpers helpers(shares.pool, most > 1 && plan.size() > 1 ? snapshot : std::nullopt);
  if (!helpers.run_alongside(std::min(most, plan.size()) - 1, conn, take)) {
    return Error("a helper connection reading the symbol edges failed");
  }
  if (failure) return std::move(*failure);
  return !stopped.load();
}

}  // namespace vossik::daemon
