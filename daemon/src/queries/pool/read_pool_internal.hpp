// The fixed pool of read-only connections every query leases one of. Inside
// an RPC call a lease opens a deferred read transaction, so every statement
// of the query sees one snapshot, and records that snapshot's content
// revision as the call's read evidence. The single writer never uses it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "queries/pool/fifo_semaphore_internal.hpp"
#include "vossik/indexer/db/connection.hpp"
#include "vossik/platform/error.hpp"

namespace vossik::daemon {

class ReadLease;

// Where the pool's time goes, for the benchmarks: how long checkouts waited
// for a connection and how long leases held one.
struct ReadPoolStats {
  std::uint64_t checkouts = 0;
  std::uint64_t wait_ns = 0;
  std::uint64_t held_ns = 0;
};

// A statement that runs longer than the call's deadline is stopped through
// SQLite's progress handler, called every this many virtual-machine steps.
inline constexpr int kDeadlineCheckSteps = 1000;

class ReadPool : public std::enable_shared_from_this<ReadPool> {
 public:
  // Opens max(count, 1) read-only connections, one after another; the first
  // failure closes those already open and is returned.
  static Result<std::shared_ptr<ReadPool>> open(const std::filesystem::path& db_path, std::size_t count);
  // A pool of exactly the one connection given, with one permit: every read
  // goes through it, one checkout at a time.
  static std::shared_ptr<ReadPool> with_connection(indexer::db::Connection connection);
  // The daemon's size from the processors the system reports (4 when
  // unknown): that many from 2 to 8, all but three past 8, at most 16.
  static std::size_t daemon_pool_size();
  static std::size_t daemon_pool_size(std::optional<std::size_t> processors);

  // The connections of a pool of `size` kept for short reads: long calls
  // hold at most the others at once.
  static std::size_t short_read_share(std::size_t size);

  // Waits its turn for a connection. Inside a call the wait ends at the
  // call's deadline or its stop (an error, and the call is marked expired);
  // outside a call it has no limit. A call of the long share waits first
  // for its turn among the long calls.
  Result<ReadLease> checkout();
  // A connection only when one is free at once and nobody waits for one
  // (nor, for a call of the long share, for a long call's turn); otherwise
  // nothing. The lease is what `checkout` gives.
  std::optional<ReadLease> try_checkout();

  // The evidence key of every checkout from now on; only the first label
  // offered is kept.
  void set_label(std::string label);
  std::optional<std::string> label() const;

  std::size_t size() const { return size_; }
  std::size_t idle_count() const;
  // Checkouts waiting for a connection (or a long call's turn) at this moment.
  std::size_t waiting() const { return permits_.waiting() + (long_turns_ ? long_turns_->waiting() : 0); }
  ReadPoolStats stats() const;

 private:
  friend class ReadLease;

  ReadPool(std::vector<indexer::db::Connection> connections);
  // The lease of a permit just granted, `asked` when the caller asked;
  // `long_turn` when it holds one of `long_turns_` too.
  ReadLease lease_granted(std::chrono::steady_clock::time_point asked, bool long_turn);
  void give_back(indexer::db::Connection connection);

  const std::size_t size_;
  FifoSemaphore permits_;
  // One per connection long calls may hold at once; none for a pool too
  // small to keep a share.
  std::unique_ptr<FifoSemaphore> long_turns_;
  mutable std::mutex mu_;
  std::vector<indexer::db::Connection> idle_;  // a stack: the last returned goes out first
  std::optional<std::string> label_;
  std::atomic<std::uint64_t> checkouts_{0};
  std::atomic<std::uint64_t> wait_ns_{0};
  std::atomic<std::uint64_t> held_ns_{0};
};

// One checkout. Ending it (destruction, on every path) rolls back the read
// transaction, puts the connection back and only then frees its permit.
class ReadLease {
 public:
  ReadLease(ReadLease&& other) noexcept;
  ReadLease& operator=(ReadLease&&) = delete;
  ReadLease(const ReadLease&) = delete;
  ~ReadLease();

  indexer::db::Connection& connection() { return *connection_; }
  // Whether the checkout began a read transaction.
  bool began() const { return began_; }

 private:
  friend class ReadPool;
  ReadLease(std::shared_ptr<ReadPool> pool, indexer::db::Connection connection);

  std::shared_ptr<ReadPool> pool_;
  std::optional<indexer::db::Connection> connection_;
  std::chrono::steady_clock::time_point taken_at_;
  bool began_ = false;
  bool deadline_watch_ = false;
  bool long_turn_ = false;
};

}  // namespace vossik::daemon
