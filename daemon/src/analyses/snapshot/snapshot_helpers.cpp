/*
 * Cuts a table's id range into shares and runs work on further pooled connections that read the
 * same snapshot as the caller. The bounds from key_bounds can feed split_id_range, and
 * run_alongside drives one work function on the helpers and on the caller's connection. Each
 * started helper keeps its context, lease and thread together in helpers_; joining ends the
 * threads, while the leases stay held until the object is destroyed.
 */
#include "analyses/snapshot/snapshot_helpers_internal.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "queries/sql/sql_internal.hpp"

namespace vossik::daemon {

ScanShares shares_beside(ReadPool& pool, const ReadLease& lease, std::uint64_t min_ids_per_share) {
  if (!lease.began()) return ScanShares{};
  // hardware_concurrency() may answer 0 when the count is unknown, hence the floor of 1.
  return ScanShares{&pool, std::max(1u, std::thread::hardware_concurrency()), min_ids_per_share};
}

std::size_t ScanShares::connections() const {
  return pool ? std::max<std::size_t>(std::min(most, pool->size()), 1) : 1;
}

Result<std::pair<std::int64_t, std::int64_t>> key_bounds(indexer::db::Connection& conn, std::string_view table,
                                                         std::string_view column) {
  // Two subqueries, each one search of the key: MIN and MAX side by side in
  // one would scan the table.
  const std::string c(column), t(table);
  const std::string text = "SELECT (SELECT MIN(" + c + ") FROM " + t + "), (SELECT MAX(" + c + ") FROM " + t + ")";
  return sql::query_row(conn, text, {}, [](const sql::Stmt& st) -> Result<std::pair<std::int64_t, std::int64_t>> {
    return std::make_pair(st.raw_i64(0), st.raw_i64(1));
  });
}

std::vector<IdRange> split_id_range(std::int64_t low, std::int64_t high, std::size_t connections,
                                    std::uint64_t min_ids) {
  if (connections <= 1) return {IdRange()};
  const std::uint64_t span = high >= low ? static_cast<std::uint64_t>(high - low) + 1 : 0;
  constexpr std::uint64_t kSharesPerConnection = 4;
  // Ids 1 to 10 with min_ids 3 and two connections: 10 / 3 gives 3, under the cap of 8, so the
  // shares are 1-3, 4-6 and 7-10. An empty range has span 0 and clamps to one share.
  const auto n = static_cast<std::size_t>(
      std::clamp<std::uint64_t>(span / std::max<std::uint64_t>(min_ids, 1), 1, connections * kSharesPerConnection));
  if (n == 1) return {IdRange()};
  std::vector<IdRange> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    out.emplace_back(std::make_pair(low + static_cast<std::int64_t>(span * i / n),
                                    low + static_cast<std::int64_t>(span * (i + 1) / n) - 1));
  }
  return out;
}

SnapshotHelpers::SnapshotHelpers(ReadPool* pool, std::optional<SnapshotKey> snapshot)
    : pool_(pool), snapshot_(std::move(snapshot)) {}

SnapshotHelpers::~SnapshotHelpers() { join(); }

bool SnapshotHelpers::start(std::function<void(indexer::db::Connection&)> work) {
  if (pool_ == nullptr || !snapshot_) return false;
  auto helper = std::make_unique<Helper>();
  const CallContext* call = current_call();
  helper->context = std::make_unique<CallContext>(call ? call->helper() : CallContext());
  {
    // Checked out under the helper's own context: the lease begins its read
    // transaction, and its deadline watch reports to that context, which
    // only the helper's thread touches from here on.
    CallScope scope(*helper->context);
    if (std::optional<ReadLease> lease = pool_->try_checkout()) helper->lease.emplace(std::move(*lease));
  }
  if (!helper->lease || !helper->lease->began()) return false;
  if (snapshot_key(helper->lease->connection(), snapshot_->argument) != snapshot_) return false;
  Helper& h = *helper;
  // The thread keeps a reference to the Helper, which stays valid because moving the unique_ptr
  // into helpers_ leaves the object where it is on the heap.
  h.thread = std::jthread([&h, work = std::move(work)] {
    CallScope scope(*h.context);
    try {
      work(h.lease->connection());
    } catch (...) {
      // An exception leaving the thread function would end the process; the flag is read only
      // after the join.
      h.threw = true;
    }
  });
  helpers_.push_back(std::move(helper));
  return true;
}

bool SnapshotHelpers::join() {
  bool ok = true;
  for (auto& h : helpers_) {
    if (h->thread.joinable()) h->thread.join();
    if (h->threw) ok = false;
  }
  return ok;
}

bool SnapshotHelpers::run_alongside(std::size_t further, indexer::db::Connection& own,
                                    const std::function<void(indexer::db::Connection&)>& work) {
  for (std::size_t k = 0; k < further && start(work); ++k) {
  }
  // If this throws, the join below is skipped and the destructor does the waiting.
  work(own);
  return join();
}

}  // namespace vossik::daemon
