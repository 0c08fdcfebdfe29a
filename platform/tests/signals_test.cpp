/*
 * Sends real signals to the test process and watches what the signal facility does with them.
 * Initialisation comes first in each test; a handler is installed after it and then runs on the
 * facility's own thread.
 */
#include "vossik/platform/signals.hpp"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "vossik/platform/thread.hpp"

namespace vossik::platform {
namespace {

// Before a handler exists a termination signal still ends the process the
// default way. Runs in a fresh re-executed child.
TEST(SignalsDeathTest, DefaultActionBeforeAHandlerIsInstalled) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Exit code 3 means the setup failed, and 0 that the signal had no effect for ten seconds;
  // neither matches the expected death by SIGTERM.
  EXPECT_EXIT(
      {
        if (!init_signal_handling().ok()) std::_Exit(3);
        ::kill(::getpid(), SIGTERM);
        std::this_thread::sleep_for(std::chrono::seconds(10));
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGTERM), "");
}

TEST(SignalsTest, SigpipeIsIgnored) {
  ASSERT_TRUE(init_signal_handling().ok());
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ::close(p[0]);
  errno = 0;
  // The read end is closed, so with the default action this write would kill the process instead
  // of returning EPIPE.
  EXPECT_EQ(::write(p[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  ::close(p[1]);
}

TEST(SignalsTest, HandlerRunsOnTheSignalThreadOncePerSignal) {
  ASSERT_TRUE(init_signal_handling().ok());
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<int, std::string>> seen;
  auto installed = install_termination_handler([&](int signo) {
    {
      std::lock_guard<std::mutex> lock(m);
      seen.emplace_back(signo, current_thread_name());
    }
    cv.notify_all();
    // SIGHUP is sent first, so the two signals after it show that the thread survived the
    // exception.
    if (signo == SIGHUP) throw std::runtime_error("handler failure must not stop the facility");
  });
  ASSERT_TRUE(installed.ok()) << installed.error().one_line();
  EXPECT_TRUE(termination_handler_installed());

  auto again = install_termination_handler([](int) {});
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "a termination handler is already installed");

  set_thread_panic_hook([](std::string_view, std::string_view, std::string_view) {});
  for (int signo : {SIGHUP, SIGINT, SIGTERM}) {
    // Taking the count before the kill means a handler that finishes before the wait begins is
    // still noticed, since the predicate looks for growth.
    std::size_t before;
    {
      std::lock_guard<std::mutex> lock(m);
      before = seen.size();
    }
    ASSERT_EQ(::kill(::getpid(), signo), 0);
    std::unique_lock<std::mutex> lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return seen.size() > before; }))
        << "signal " << signo << " not handled";
    EXPECT_EQ(seen.back().first, signo);
    EXPECT_EQ(seen.back().second, "vossik-signals");
  }
  set_thread_panic_hook(nullptr);
}

}  // namespace
}  // namespace vossik::platform
