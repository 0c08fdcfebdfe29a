// The read pool and the evidence it records: FIFO permits, snapshots named
// per call, the deadline on waits and statements, and a pool left whole by a
// query that throws.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <thread>

#include "queries/pool/call_scope_internal.hpp"
#include "queries/pool/fifo_semaphore_internal.hpp"
#include "queries/pool/read_pool_internal.hpp"
#include "queries/snapshot/content_revision_internal.hpp"
#include "queries/snapshot/generation_scope_internal.hpp"
#include "queries/snapshot/read_state_internal.hpp"
#include "queries/sql/sql_internal.hpp"
#include "server/call_runner_internal.hpp"
#include "server_test_support.hpp"

namespace vossik::daemon::testing {
namespace {

using namespace std::chrono_literals;

TEST(FifoSemaphore, ServesWaitersInArrivalOrder) {
  FifoSemaphore sem(1);
  // The test takes the only permit first, so all five threads have to queue.
  ASSERT_TRUE(sem.acquire());
  std::vector<int> order;
  std::mutex mu;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 5; ++i) {
    waiters.emplace_back([&, i] {
      ASSERT_TRUE(sem.acquire());
      {
        std::lock_guard<std::mutex> lock(mu);
        order.push_back(i);
      }
      sem.release();
    });
    // Each waiter is in line before the next one arrives.
    while (sem.waiting() != static_cast<std::size_t>(i + 1)) std::this_thread::yield();
  }
  // This one release starts a chain: waiter 0 gets the permit, and its own release lets in waiter
  // 1, and so on to 4. The permit is free again once the last has finished.
  sem.release();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(sem.free_permits(), 1u);
}

TEST(FifoSemaphore, AWaiterThatGivesUpLeavesTheLine) {
  FifoSemaphore sem(1);
  ASSERT_TRUE(sem.acquire());
  // The permit is still held, so the wait can end only by its time limit. The waiter must then
  // take itself out of the line, or the release below could be spent on someone who has left and
  // try_acquire would fail.
  EXPECT_FALSE(sem.acquire(std::chrono::steady_clock::now() + 20ms));
  EXPECT_EQ(sem.waiting(), 0u);
  sem.release();
  EXPECT_TRUE(sem.try_acquire());
}

TEST(ReadPool, DaemonSizeFollowsTheProcessorCountLeavingThreeAboveEight) {
  // Up to 8 processors the size equals the count, with a floor of 2. Above that it is the count
  // less three, but never under 8 or over 16: 10 gives 8 rather than 7, 12 gives 9, and 64 gives
  // 16. An unknown count gives 4.
  const std::pair<std::optional<std::size_t>, std::size_t> cases[] = {
      {1, 2}, {5, 5}, {8, 8}, {10, 8}, {11, 8}, {12, 9}, {15, 12}, {19, 16}, {64, 16}, {std::nullopt, 4}};
  for (const auto& [processors, size] : cases)
    EXPECT_EQ(ReadPool::daemon_pool_size(processors), size) << processors.value_or(0);
}

// GoogleTest builds a new fixture for each test, so every test has its own project and commits in
// one are not seen by another.
class PoolTest : public ::testing::Test {
 protected:
  std::shared_ptr<ReadPool> open_pool(std::size_t n) {
    auto pool = ReadPool::open(project_.db_path(), n);
    EXPECT_TRUE(pool.ok());
    return std::move(pool).value();
  }
  ScratchProject project_;
};

TEST_F(PoolTest, ZeroConnectionsOpensOneAndTheLastReturnedGoesOutFirst) {
  auto pool = open_pool(0);
  EXPECT_EQ(pool->size(), 1u);
  auto two = open_pool(2);
  sqlite3* first;
  {
    // Locals are destroyed in reverse order, so b goes back before a. The raw handle of b is kept
    // to tell the two connections apart after both leases are gone.
    auto a = two->checkout();
    auto b = two->checkout();
    first = b->connection().raw();
  }
  // `a` went back last, so it goes out first; then `b`.
  auto c = two->checkout();
  EXPECT_NE(c->connection().raw(), first);
}

// No CallScope is open on this thread, so the lease begins no transaction and there is no call to
// record evidence for.
TEST_F(PoolTest, OutsideACallNoTransactionAndNoEvidence) {
  auto pool = open_pool(1);
  auto lease = pool->checkout();
  ASSERT_TRUE(lease.ok());
  EXPECT_FALSE(lease->began());
  EXPECT_TRUE(lease->connection().is_autocommit());
  EXPECT_FALSE(take_read_evidence().has_value());
}

TEST_F(PoolTest, ACallStraddlingACommitListsTwoRevisionsAndAThirdIsUnreported) {
  // With a single connection every checkout below reuses it, so a new revision can come only from
  // a new transaction. Each lease sits in its own braces because its snapshot must end before the
  // next commit can be seen.
  auto pool = open_pool(1);
  pool->set_label("/the/root");
  pool->set_label("/another");  // the first label stays
  auto r1 = project_.commit();
  CallContext call;
  CallScope scope(call);
  { auto lease = pool->checkout(); }
  { auto lease = pool->checkout(); }  // same snapshot: listed once
  auto r2 = project_.commit();
  { auto lease = pool->checkout(); }
  ReadEvidence two = *take_read_evidence();
  EXPECT_EQ(two.reads.size(), 1u);
  EXPECT_EQ(two.reads.at("/the/root"), (std::vector<ContentRevision>{r1, r2}));
  EXPECT_FALSE(two.unreported);
  project_.commit();
  { auto lease = pool->checkout(); }
  // Two revisions per label are the limit. The third is not listed but sets the flag, and the
  // earlier two stay.
  EXPECT_TRUE(take_read_evidence()->unreported);
  // Reading the evidence does not empty it: after two earlier calls the same two revisions are
  // still there.
  EXPECT_EQ(take_read_evidence()->reads.at("/the/root").size(), 2u);
}

TEST_F(PoolTest, ASnapshotHoldsForTheWholeLease) {
  auto pool = open_pool(1);
  ASSERT_TRUE(project_.writer().execute_batch("CREATE TABLE t(x); INSERT INTO t VALUES (1);").ok());
  CallContext call;
  CallScope scope(call);
  auto lease = pool->checkout();
  ASSERT_TRUE(lease->began());
  EXPECT_EQ(*lease->connection().query_int64("SELECT COUNT(*) FROM t"), 1);
  // The writer commits while the lease's transaction is open. The lease keeps counting 1, because
  // its transaction goes on reading the snapshot it started with.
  ASSERT_TRUE(project_.writer().execute_batch("INSERT INTO t VALUES (2);").ok());
  EXPECT_EQ(*lease->connection().query_int64("SELECT COUNT(*) FROM t"), 1);
}

// A transaction reads its revision, generation scope and data version once:
// they hold to its end, and the next transaction on the same connection (and
// a lease outside any call, which opens none) reads them again.
TEST_F(PoolTest, WhatATransactionReadOnceIsReadAgainByTheNext) {
  // One connection serves all the leases here, so a value wrongly carried over from an earlier
  // transaction would show up in the next.
  auto pool = open_pool(1);
  const ContentRevision r1 = project_.commit();
  const auto generations = [&](const char* sql) { ASSERT_TRUE(project_.writer().execute_batch(sql).ok()); };
  // The scope is read first because read_state takes it as input; both reads therefore have to
  // fall within one transaction to describe the same state.
  const auto state_of = [](indexer::db::Connection& conn) {
    const GenerationScope scope = read_generation_scope(conn);
    return read_state(conn, scope).value();
  };
  ReadState first;
  {
    CallContext call;
    CallScope scope(call);
    auto lease = pool->checkout();
    ASSERT_TRUE(lease->began());
    first = state_of(lease->connection());
    EXPECT_EQ(first.revision, r1);
    EXPECT_EQ(first.active, std::optional<std::int64_t>(1));
    EXPECT_FALSE(first.scoped);
    // This commit and the insert after it happen under the open lease, which must go on reporting
    // r1 and an unscoped index.
    project_.commit();
    // A second generation: reads are scoped to the active one.
    generations("INSERT INTO plugin_generations (id, created_at, state) VALUES (2, 0, 'requested')");
    EXPECT_EQ(state_of(lease->connection()), first);  // the lease's snapshot
  }
  const ContentRevision r3 = project_.commit();
  ReadState second;
  {
    CallContext call;
    CallScope scope(call);
    auto lease = pool->checkout();
    second = state_of(lease->connection());
    EXPECT_EQ(second.revision, r3);
    EXPECT_EQ(second.active, std::optional<std::int64_t>(1));
    // Generation 1 is still the active one, but a second row now stands beside it, and that alone
    // turns scoping on.
    EXPECT_TRUE(second.scoped);
    EXPECT_NE(second.data_version, first.data_version);
  }
  // Outside a call the lease holds no transaction: each read sees the last commit.
  auto lease = pool->checkout();
  ASSERT_FALSE(lease->began());
  EXPECT_EQ(state_of(lease->connection()), second);
  const ContentRevision r4 = project_.commit();
  generations("DELETE FROM plugin_generations WHERE id = 2");
  // The same lease now gives a different answer than three lines up, since without a transaction
  // nothing read earlier may be kept. With generation 2 deleted, the scope is off again.
  const ReadState third = state_of(lease->connection());
  EXPECT_EQ(third.revision, r4);
  EXPECT_FALSE(third.scoped);
  EXPECT_NE(third.data_version, second.data_version);
}

TEST_F(PoolTest, AnIndexWithoutTheRevisionTableIsUnreported) {
  // Without this table there is no revision to name, so the call is flagged as unreported and
  // lists no reads, rather than showing an empty revision.
  ASSERT_TRUE(project_.writer().execute_batch("DROP TABLE index_content_revision").ok());
  auto pool = open_pool(1);
  pool->set_label("/r");
  CallContext call;
  CallScope scope(call);
  { auto lease = pool->checkout(); }
  EXPECT_TRUE(call.evidence().unreported);
  EXPECT_TRUE(call.evidence().reads.empty());
}

TEST_F(PoolTest, WithoutALabelTheDatabaseFileNamesTheSnapshot) {
  auto pool = open_pool(1);
  CallContext call;
  CallScope scope(call);
  { auto lease = pool->checkout(); }
  ASSERT_EQ(call.evidence().reads.size(), 1u);
  EXPECT_EQ(call.evidence().reads.begin()->first, project_.db_path().native());
}

// A backend whose one operation runs a body on a lease of its pool.
class BodyBackend : public LocalIndex {
 public:
  using LocalIndex::LocalIndex;
  // Each test puts its own work here. A call named read_epoch reaches the override below, so the
  // body runs inside the real call runner with its deadline and evidence.
  std::function<Result<std::optional<std::int64_t>>(ReadPool&)> body;
  Result<std::optional<std::int64_t>> read_epoch() override { return body(*pool()); }
};

TEST_F(PoolTest, AQueryThatThrowsIsAnsweredAndLeavesThePoolWhole) {
  auto pool = open_pool(2);
  auto backend = std::make_shared<BodyBackend>(pool);
  backend->body = [](ReadPool& p) -> Result<std::optional<std::int64_t>> {
    // The lease is a local, so unwinding from the throw gives its connection back before the
    // runner turns the exception into a reply.
    auto lease = p.checkout();
    throw std::runtime_error("boom \"quoted\"");
  };
  // 17 is the task number that comes back in the failure text.
  CallReply reply = run_blocking_call(*backend, project_.root(), "read_epoch", Json::object(), 17, 60s);
  ASSERT_TRUE(reply.outcome.error.has_value());
  EXPECT_EQ(reply.outcome.error->code, -1);
  EXPECT_EQ(reply.outcome.error->message,
            R"(RPC query worker failed: task 17 panicked with message "boom \"quoted\"")");
  // A call that ended in an exception carries no evidence, although its body had checked out a
  // connection.
  EXPECT_FALSE(reply.evidence.has_value());
  // Both connections are back: two checkouts succeed without waiting.
  EXPECT_EQ(pool->idle_count(), 2u);
  // The one-second deadline makes a lost connection fail the test instead of leaving it waiting
  // forever.
  CallContext quick(std::chrono::steady_clock::now() + 1s);
  CallScope scope(quick);
  auto a = pool->checkout();
  auto b = pool->checkout();
  EXPECT_TRUE(a.ok() && b.ok());
  EXPECT_FALSE(quick.expired());
}

TEST_F(PoolTest, TheDeadlineStopsAWaitForAConnection) {
  auto pool = open_pool(1);
  auto backend = std::make_shared<BodyBackend>(pool);
  backend->body = [](ReadPool& p) -> Result<std::optional<std::int64_t>> {
    VOSSIK_TRY_ASSIGN(ReadLease lease, p.checkout());
    return std::optional<std::int64_t>(1);
  };
  // This lease holds the only connection, so the call below has to wait, and its deadline of 0s
  // has already passed.
  auto held = pool->checkout();
  CallReply reply = run_blocking_call(*backend, project_.root(), "read_epoch", Json::object(), 1, 0s);
  ASSERT_TRUE(reply.outcome.error.has_value());
  EXPECT_EQ(reply.outcome.error->message, "call `read_epoch` exceeded the daemon's call deadline of 0s");
  // The call that gave up must not remain in line, where it would count as waiting.
  EXPECT_EQ(pool->waiting(), 0u);
}

TEST_F(PoolTest, TimeQueuedBeforeTheCallRanCountsAgainstItsDeadline) {
  auto pool = open_pool(1);
  auto backend = std::make_shared<BodyBackend>(pool);
  backend->body = [](ReadPool& p) -> Result<std::optional<std::int64_t>> {
    VOSSIK_TRY_ASSIGN(ReadLease lease, p.checkout());
    return std::optional<std::int64_t>(1);
  };
  auto held = pool->checkout();
  // Read a minute ago with a deadline of a minute: its wait ends at once.
  const auto admitted = std::chrono::steady_clock::now() - 61s;
  const auto started = std::chrono::steady_clock::now();
  // Admitted 61s ago with 60s allowed, the call is one second over before it begins. Were the
  // deadline counted from here, the wait would last a full minute, which the 30s bound at the end
  // would catch.
  CallReply reply = run_blocking_call(*backend, project_.root(), "read_epoch", Json::object(), 1, 60s, admitted);
  ASSERT_TRUE(reply.outcome.error.has_value());
  EXPECT_EQ(reply.outcome.error->message, "call `read_epoch` exceeded the daemon's call deadline of 60s");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

TEST_F(PoolTest, TheDeadlineStopsARunningStatementAndTheLeaseGoesBack) {
  auto pool = open_pool(1);
  auto backend = std::make_shared<BodyBackend>(pool);
  // Set after the checkout, so it proves that the deadline struck the running statement and not
  // the wait for a connection.
  std::atomic<bool> started{false};
  backend->body = [&](ReadPool& p) -> Result<std::optional<std::int64_t>> {
    VOSSIK_TRY_ASSIGN(ReadLease lease, p.checkout());
    started = true;
    // Counts without end; only the progress handler stops it.
    VOSSIK_TRY_ASSIGN(auto n, sql::query_row(lease.connection(),
                                             "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
                                             "SELECT COUNT(*) FROM c",
                                             {}, [](const sql::Stmt& st) { return st.i64(0); }));
    return std::optional<std::int64_t>(n);
  };
  CallReply reply = run_blocking_call(*backend, project_.root(), "read_epoch", Json::object(), 1, 200ms);
  EXPECT_TRUE(started);
  ASSERT_TRUE(reply.outcome.error.has_value());
  EXPECT_EQ(reply.outcome.error->message, "call `read_epoch` exceeded the daemon's call deadline of 200ms");
  ASSERT_TRUE(reply.evidence.has_value());  // an answered call keeps its evidence
  // The body returns early with the error, and that return destroys the lease and gives the
  // connection back.
  EXPECT_EQ(pool->idle_count(), 1u);
  // The connection came back usable: no handler left on it, no transaction open.
  auto lease = pool->checkout();
  EXPECT_TRUE(lease->connection().is_autocommit());
  EXPECT_EQ(*lease->connection().query_int64("SELECT 1"), 1);
}

TEST(ReadPool, AQuarterOfTheConnectionsIsKeptForShortReads) {
  // The share is a quarter rounded down, but at least one from two connections up: 7 keeps 1 and 8
  // keeps 2. A pool of one keeps none, as otherwise long calls could never run.
  const std::pair<std::size_t, std::size_t> cases[] = {{1, 0}, {2, 1}, {4, 1}, {7, 1}, {8, 2}, {12, 3}, {16, 4}};
  for (const auto& [size, kept] : cases) EXPECT_EQ(ReadPool::short_read_share(size), kept) << size;
}

// However many long calls run, a short read finds a connection: they hold
// at most the connections beyond the short reads' share, and wait their
// turn (or give up at their deadline or stop) for the rest.
TEST_F(PoolTest, LongCallsLeaveTheShortReadsShareAndWaitTheirTurn) {
  // Four connections keep one for short reads, so long calls may hold three at a time.
  auto pool = open_pool(4);
  // The leases are held outside the scopes that took them, and they go on counting against the
  // long share after their call has ended.
  std::vector<ReadLease> held;
  {
    CallContext heavy(std::nullopt, nullptr, ReadShare::Long);
    CallScope scope(heavy);
    for (int i = 0; i < 3; ++i) held.push_back(std::move(pool->checkout()).value());
    EXPECT_FALSE(pool->try_checkout().has_value());  // a helper takes no short read's connection either
  }
  {
    // One connection is idle, yet this long call may not have it and waits until its 50ms are
    // over.
    CallContext late(std::chrono::steady_clock::now() + 50ms, nullptr, ReadShare::Long);
    CallScope scope(late);
    EXPECT_FALSE(pool->checkout().ok());
    EXPECT_TRUE(late.expired());
  }
  {
    // A call of the Any kind gets at once the connection that the long one was refused.
    CallContext quick(std::chrono::steady_clock::now() + 10s, nullptr, ReadShare::Any);
    CallScope scope(quick);
    auto lease = pool->checkout();
    EXPECT_TRUE(lease.ok());
    EXPECT_FALSE(quick.expired());
  }
  // A long call that waits is let in as soon as another long one ends.
  std::atomic<bool> stop{false};
  std::atomic<int> got{-1};
  std::thread waiter([&] {
    CallContext waiting(std::nullopt, &stop, ReadShare::Long);
    CallScope scope(waiting);
    got = pool->checkout().ok() ? 1 : 0;
  });
  while (pool->waiting() == 0 && got == -1) std::this_thread::sleep_for(1ms);
  // The pause gives a waiter that was wrongly let in time to show itself; got must still be -1.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(got.load(), -1);
  // Giving back one of the three long leases makes room for the waiter. Its own lease is a
  // temporary that ends with the statement, so two long ones remain.
  held.pop_back();
  waiter.join();
  EXPECT_EQ(got.load(), 1);
  // A stop ends a wait as its deadline would.
  held.push_back(std::move(*[&] {
    CallContext heavy(std::nullopt, nullptr, ReadShare::Long);
    CallScope scope(heavy);
    return pool->try_checkout();
  }()));
  std::thread stopped([&] {
    CallContext waiting(std::nullopt, &stop, ReadShare::Long);
    CallScope scope(waiting);
    got = pool->checkout().ok() ? 1 : 0;
    // A stop also counts as expired, so code that checks only for expiry ends too; stopped() tells
    // which of the two it was.
    EXPECT_TRUE(waiting.expired() && waiting.stopped());
  });
  std::this_thread::sleep_for(20ms);
  const auto stopped_at = std::chrono::steady_clock::now();
  stop = true;
  stopped.join();
  EXPECT_EQ(got.load(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 5s);
  // The three held leases go back, and all four connections must be idle again: neither the
  // deadline nor the stop may have lost one.
  held.clear();
  EXPECT_EQ(pool->idle_count(), 4u);
}

TEST_F(PoolTest, TwoConcurrentCallsEachListOnlyTheirOwnSnapshot) {
  auto pool = open_pool(2);
  pool->set_label("/r");
  auto r1 = project_.commit();
  // The stages fix the order: the thread reads r1 and sets 1, then this thread commits and reads
  // r2 and sets 2. Only then does the first call look at its evidence, so both calls are open
  // while the other reads.
  std::atomic<int> stage{0};
  ReadEvidence first;
  std::thread t([&] {
    CallContext call;
    CallScope scope(call);
    { auto lease = pool->checkout(); }
    stage = 1;
    while (stage != 2) std::this_thread::yield();
    first = call.evidence();
  });
  while (stage != 1) std::this_thread::yield();
  auto r2 = project_.commit();
  // Declared outside the braces so that its evidence can still be read after the scope and lease
  // have ended.
  CallContext call;
  {
    CallScope scope(call);
    auto lease = pool->checkout();
  }
  stage = 2;
  t.join();
  // Both calls used the same pool and label, so evidence kept per pool instead of per call would
  // list r1 and r2 together.
  EXPECT_EQ(first.reads.at("/r"), std::vector<ContentRevision>{r1});
  EXPECT_EQ(call.evidence().reads.at("/r"), std::vector<ContentRevision>{r2});
}

}  // namespace
}  // namespace vossik::daemon::testing
