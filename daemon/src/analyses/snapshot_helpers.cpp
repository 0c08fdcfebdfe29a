#include "analyses/snapshot_helpers_internal.hpp"

#include <utility>

namespace vossik::daemon {

SnapshotHelpers::SnapshotHelpers(ReadPool* pool, std::optional<SnapshotKey> snapshot)
    : pool_(pool), snapshot_(std::move(snapshot)) {}

SnapshotHelpers::~SnapshotHelpers() { join(); }

bool SnapshotHelpers::start(std::function<void(indexer::db::Connection&)> work) {
  if (pool_ == nullptr || !snapshot_) return false;
  auto helper = std::make_unique<Helper>();
  const CallContext* call = current_call();
  helper->context = std::make_unique<CallContext>(call ? call->deadline() : std::nullopt);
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
  h.thread = std::jthread([&h, work = std::move(work)] {
    CallScope scope(*h.context);
    try {
      work(h.lease->connection());
    } catch (...) {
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

}  // namespace vossik::daemon
