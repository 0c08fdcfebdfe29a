// The rows of `symbol_edges` read in key order (from_id, then to_id). A large
// table is read in shares of from_id ranges that further connections of the
// same snapshot read side by side; every row of a share comes before every
// row of the next one, so rows kept per share and taken share by share are
// in the table's order.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

#include "analyses/snapshot/snapshot_helpers_internal.hpp"
#include "queries/sql/sql_internal.hpp"

namespace vossik::daemon {

// Edge ids per share: reading a share costs far more than starting one.
inline constexpr std::uint64_t kEdgeIdsPerShare = 100000;

// Room to reserve for the rows of one share: two edges per user id, which
// holds on real indexes, so a share's rows are seldom moved while read;
// nothing for the whole table. Memory reserved and never written costs
// nothing but address space.
std::size_t expected_edge_rows(const IdRange& share);

// The shares of the table for up to `shares.most` connections.
Result<std::vector<IdRange>> edge_shares(indexer::db::Connection& conn, const ScanShares& shares);

// Called with the share's number and each of its rows (from_id, to_id,
// weight), on the thread that reads the share; false stops the reading of
// every share.
using EdgeRowVisit = std::function<Result<bool>(std::size_t share, const sql::Stmt& row)>;

// Reads `plan` on `conn` and on the further connections of `snapshot` that
// `shares` allows; `own_first`, when given, runs on `conn` before it takes
// shares, while the further connections read. Answers false when a visit
// stopped the reading; the first failure of a statement, a visit or
// `own_first` fails it.
Result<bool> read_edge_shares(indexer::db::Connection& conn, const ScanShares& shares,
                              const std::optional<SnapshotKey>& snapshot, const std::vector<IdRange>& plan,
                              const EdgeRowVisit& visit, const std::function<Status()>& own_first = {});

}  // namespace vossik::daemon
