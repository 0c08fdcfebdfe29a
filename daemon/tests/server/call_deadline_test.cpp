// The per-call deadline: never below what a client waits for.
#include <gtest/gtest.h>

#include <limits>

#include "server/call_deadline_internal.hpp"

namespace vossik::daemon {
namespace {

TEST(CallDeadline, TheLargerOfTheBudgetAndTheTimeOutPlusTheReconnectAllowance) {
  using std::chrono::seconds;
  constexpr auto kU64Max = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::optional<std::uint64_t> budget, timeout;
    seconds expected;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, seconds(180)},
      {std::nullopt, 300, seconds(348)},
      {60, std::nullopt, seconds(168)},
      {1000, 10, seconds(1000)},
      {0, 0, seconds(180)},
      // A time-out that overflows with the allowance is unusable: 120 s.
      {std::nullopt, kU64Max - 47, seconds(180)},
      {std::nullopt, kU64Max - 48, seconds(std::chrono::milliseconds::max().count() / 1000)},
  };
  for (const auto& c : cases) EXPECT_EQ(call_deadline(c.budget, c.timeout), c.expected);
}

TEST(CallDeadline, ReadsTheEnvironmentTrimmed) {
  ::setenv("VOSSIK_CALL_TIMEOUT_SECS", " +300 ", 1);
  ::setenv("VOSSIK_TOOL_CALL_BUDGET_SECS", "-5", 1);
  EXPECT_EQ(call_deadline(), std::chrono::seconds(348));
  ::unsetenv("VOSSIK_CALL_TIMEOUT_SECS");
  ::unsetenv("VOSSIK_TOOL_CALL_BUDGET_SECS");
  EXPECT_EQ(call_deadline(), std::chrono::seconds(180));
}

}  // namespace
}  // namespace vossik::daemon
