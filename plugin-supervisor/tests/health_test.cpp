/*
 * Drives HealthTable through a hand-moved clock, so back-off windows of seconds pass without
 * waiting, and compares the refusal texts a caller would see. Failures go in through
 * record_failure, which takes the thresholds on every call; state_for reports the result at the
 * clock's present time, and health_refusal turns that state into a refusal or nothing. The last
 * test goes through Supervisor objects instead, to show that a table handed to two of them is
 * common state.
 */
#include <gtest/gtest.h>

#include <string>

#include "supervisor_test_support.hpp"
#include "vossik/plugin_supervisor/health.hpp"

namespace vossik::plugin_supervisor {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A steady clock the test moves by hand.
struct ManualClock {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  SteadyClock clock() {
    // The lambda keeps a pointer to this object, so the ManualClock must outlive the table and
    // stay where it is; a change to `now` is seen at the table's next reading.
    return [this] { return now; };
  }
};

// Back-off starts at failure 3 with 500 ms and doubles per failure: failure 7 gives 500 * 2^4 =
// 8000 ms. Quarantine at failure 8 comes before the 30 s cap is reached.
const HealthThresholds kLane{3, 8, milliseconds(500), seconds(30)};
constexpr auto kTimeout = abi::ReasonCode::kHostDeadlineExceeded;

// The limits 3 and 8 repeat those of kLane because the refusal text prints them; change both
// together.
std::string refusal_of(const HealthTable& table, const std::string& key) {
  auto refusal = health_refusal(table.state_for(key), 3, 8);
  return refusal ? abi::refusal_text(*refusal) : "ready";
}

TEST(Health, LaneScheduleFromFirstToEighthFailure) {
  ManualClock clock;
  HealthTable table(clock.clock());
  const char* expected[] = {
      "ready",
      "ready",
      "host.restart_backoff (restart_failures_before_backoff = 3, observed 3) at retry_after_ms=500; "
      "last=host.deadline_exceeded",
      "host.restart_backoff (restart_failures_before_backoff = 3, observed 4) at retry_after_ms=1000; "
      "last=host.deadline_exceeded",
      "host.restart_backoff (restart_failures_before_backoff = 3, observed 5) at retry_after_ms=2000; "
      "last=host.deadline_exceeded",
      "host.restart_backoff (restart_failures_before_backoff = 3, observed 6) at retry_after_ms=4000; "
      "last=host.deadline_exceeded",
      "host.restart_backoff (restart_failures_before_backoff = 3, observed 7) at retry_after_ms=8000; "
      "last=host.deadline_exceeded",
      "host.package_quarantined (restart_failures_before_quarantine = 8, observed 8) at terminal until the "
      "package digest changes or the host restarts; last=host.deadline_exceeded",
  };
  for (int failure = 1; failure <= 8; ++failure) {
    table.record_failure("k", kTimeout, kLane);
    EXPECT_EQ(refusal_of(table, "k"), expected[failure - 1]) << failure;
    // Wait out a back-off: the package is ready again and keeps its count.
    if (table.state_for("k").kind == HealthKind::kBackingOff) {
      // One nanosecond before the end the package is still refused, and the wait is rounded up to
      // 1 ms, so a refusal here does not announce a wait of 0.
      clock.now += table.state_for("k").remaining - std::chrono::nanoseconds(1);
      EXPECT_EQ(refusal_of(table, "k").substr(0, 20), "host.restart_backoff") << failure;
      EXPECT_NE(refusal_of(table, "k").find("retry_after_ms=1;"), std::string::npos) << failure;
      clock.now += std::chrono::nanoseconds(1);
      EXPECT_EQ(refusal_of(table, "k"), "ready");
      EXPECT_EQ(table.state_for("k").failures, static_cast<std::uint32_t>(failure));
    }
  }
  // Quarantine is terminal while the table lives.
  clock.now += std::chrono::hours(100);
  // A different reason is used on purpose: count 8 and the old reason below show that a
  // quarantined entry ignores further failures.
  table.record_failure("k", abi::ReasonCode::kHostWorkerTrapped, kLane);
  EXPECT_EQ(table.state_for("k").kind, HealthKind::kQuarantined);
  EXPECT_EQ(table.state_for("k").failures, 8u);
  EXPECT_EQ(table.state_for("k").last, kTimeout);
}

TEST(Health, SuccessResetsAndKeysAreApart) {
  ManualClock clock;
  HealthTable table(clock.clock());
  table.record_failure("a", kTimeout, kLane);
  table.record_failure("a", kTimeout, kLane);
  table.record_failure("b", kTimeout, kLane);
  table.record_success("a");
  EXPECT_EQ(table.state_for("a").failures, 0u);
  // Had the success not cleared the two earlier failures, this would be the third and "a" would be
  // backing off.
  table.record_failure("a", kTimeout, kLane);
  EXPECT_EQ(table.state_for("a").failures, 1u);
  EXPECT_EQ(table.state_for("a").kind, HealthKind::kReady);
  EXPECT_EQ(table.state_for("b").failures, 1u);
}

TEST(Health, NoThresholdsNeverBackOffAndDelaysAreCapped) {
  ManualClock clock;
  HealthTable table(clock.clock());
  const HealthThresholds conformance{std::nullopt, std::nullopt, milliseconds(500), seconds(30)};
  for (int i = 0; i < 50; ++i) table.record_failure("k", kTimeout, conformance);
  EXPECT_EQ(table.state_for("k").kind, HealthKind::kReady);
  EXPECT_EQ(table.state_for("k").failures, 50u);

  const HealthThresholds no_quarantine{3, std::nullopt, milliseconds(500), seconds(30)};
  // Failure 43 is 40 doublings past the first delay: 500 ms * 2^40 is about 5.5e20 ns, more than
  // 64 bits hold, so the cap has to work without computing that product.
  for (int i = 0; i < 43; ++i) table.record_failure("long", kTimeout, no_quarantine);
  const HealthState state = table.state_for("long");
  EXPECT_EQ(state.kind, HealthKind::kBackingOff);
  EXPECT_EQ(state.remaining, seconds(30));
  // Without a threshold the refusal names the count as the limit.
  EXPECT_EQ(abi::refusal_text(*health_refusal(state, std::nullopt, std::nullopt)),
            "host.restart_backoff (restart_failures_before_backoff = 43, observed 43) at retry_after_ms=30000; "
            "last=host.deadline_exceeded");
}

TEST(Health, SupervisorsShareOneTable) {
  ManualClock clock;
  auto shared = std::make_shared<HealthTable>(clock.clock());
  Supervisor one(testing::kFakeHost, testing::test_policy(), shared);
  Supervisor two(testing::kFakeHost, testing::test_policy(), shared);
  // Three failures are just the back-off threshold of test_policy.
  for (int i = 0; i < 3; ++i) record_failure(one, testing::kKey, kTimeout);
  EXPECT_EQ(health_state_for(two, testing::kKey).kind, HealthKind::kBackingOff);
  // The control case: a supervisor made without the shared table knows nothing of these failures.
  EXPECT_EQ(health_state_for(new_supervisor(testing::kFakeHost, testing::test_policy()), testing::kKey).kind,
            HealthKind::kReady);
}

}  // namespace
}  // namespace vossik::plugin_supervisor
