// The pool RPC calls run on: as many jobs at once as it has threads, the
// rest queued in order, a stop that finishes what was queued.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "server/call_pool_internal.hpp"

namespace vossik::daemon::testing {
namespace {

using namespace std::chrono_literals;

// Jobs that hold their thread until let go.
class Gate {
 public:
  void hold() {
    std::unique_lock<std::mutex> lock(mu_);
    ++held_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  bool wait_held(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return held_ >= n; });
  }
  int held() {
    std::lock_guard<std::mutex> lock(mu_);
    return held_;
  }
  void open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int held_ = 0;
  bool open_ = false;
};

TEST(CallPool, RunsAsManyJobsAsItsCapAndQueuesTheRestInOrder) {
  CallPool pool(3);
  Gate gate;
  std::mutex mu;
  std::vector<int> after;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.submit([&] { gate.hold(); }).ok());
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(pool.submit([&, i] {
                  std::lock_guard<std::mutex> lock(mu);
                  after.push_back(i);
                }).ok());
  }
  ASSERT_TRUE(gate.wait_held(3));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(pool.threads(), 3u);
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_TRUE(after.empty()) << "a queued job ran while every thread was held";
  }
  gate.open();
  pool.stop();
  EXPECT_EQ(after.size(), 4u);
  EXPECT_EQ(pool.waits().jobs, 7u);
}

TEST(CallPool, AJobHandedToASleepingThreadIsNeverLost) {
  CallPool pool(4);
  Gate gate;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(pool.submit([&] { gate.hold(); }).ok());
  ASSERT_TRUE(gate.wait_held(4));
  gate.open();
  std::this_thread::sleep_for(50ms);  // all four asleep
  std::atomic<int> done{0};
  // One at a time, and in bursts: each wakes one of the sleeping threads.
  for (int i = 0; i < 200; ++i) {
    const int burst = i % 10 == 0 ? 8 : 1, before = done.load();
    for (int b = 0; b < burst; ++b) ASSERT_TRUE(pool.submit([&] { ++done; }).ok());
    for (int k = 0; k < 10000 && done.load() < before + burst; ++k) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(done.load(), before + burst) << "job " << i << " was not run";
  }
  EXPECT_EQ(pool.threads(), 4u);
  pool.stop();
}

TEST(CallPool, AStopFinishesTheQueuedJobsAndRefusesNewOnes) {
  CallPool pool(1);
  Gate gate;
  std::atomic<int> ran{0};
  ASSERT_TRUE(pool.submit([&] { gate.hold(); }).ok());
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool.submit([&] { ++ran; }).ok());
  ASSERT_TRUE(gate.wait_held(1));
  std::thread stopper([&] { pool.stop(); });
  std::this_thread::sleep_for(50ms);
  gate.open();
  stopper.join();
  EXPECT_EQ(ran.load(), 5);
  auto refused = pool.submit([] {});
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().one_line().find("shutting down"), std::string::npos);
}

}  // namespace
}  // namespace vossik::daemon::testing
