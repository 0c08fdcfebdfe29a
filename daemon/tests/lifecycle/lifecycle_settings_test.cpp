// The daemon's settings, the back-off of the initial reconciliation and the
// idle test.
#include <gtest/gtest.h>

#include "lifecycle/entry_internal.hpp"
#include "lifecycle/settings_internal.hpp"

namespace vossik::daemon {
namespace {

using std::chrono::seconds;

TEST(DaemonSettings, IdleDebounceAndReconcileInterval) {
  EXPECT_EQ(idle_timeout_from_minutes(0), seconds(1800));
  EXPECT_EQ(idle_timeout_from_minutes(1), seconds(60));
  EXPECT_EQ(idle_timeout_from_minutes(30), seconds(1800));
  // `--idle-min` wins over the file's key; 0 from either gives 30 minutes.
  struct I { std::optional<std::uint64_t> command_line, config; seconds out; };
  // An absent value and a zero are different things here. With 0 on the command line and 1 in the
  // file the result is 1800 s, not 60 s: the zero does not fall through to the file's key. With 5
  // and 1 it is 5 * 60 = 300 s.
  for (const I& c : std::vector<I>{{std::nullopt, std::nullopt, seconds(1800)}, {std::nullopt, 1, seconds(60)},
                                   {std::nullopt, 0, seconds(1800)}, {5, 1, seconds(300)}, {0, 1, seconds(1800)}}) {
    EXPECT_EQ(choose_idle_timeout(c.command_line, c.config), c.out);
  }

  struct D { std::optional<std::uint64_t> in; Millis out; bool warn; };
  // The accepted range is 10 to 60000 ms with both ends included. A value outside it is not
  // clamped to the nearest end: 9 and 60001 both give the default of 200 ms and set the flag. An
  // absent value gives the same default without the flag.
  for (const D& c : std::vector<D>{{std::nullopt, Millis(200), false}, {9, Millis(200), true}, {10, Millis(10), false},
                                   {60000, Millis(60000), false}, {60001, Millis(200), true}}) {
    DebounceChoice got = choose_debounce(c.in);
    EXPECT_EQ(got.debounce, c.out);
    EXPECT_EQ(got.out_of_range, c.warn);
  }

  // The first argument is in milliseconds and wins over the second, which is in minutes. Zero in
  // the deciding argument turns the reconciliation off, unlike the idle timeout, where zero means
  // the default.
  EXPECT_EQ(choose_reconcile_interval(0, 60), std::nullopt);
  EXPECT_EQ(choose_reconcile_interval(250, 60), Millis(250));
  EXPECT_EQ(choose_reconcile_interval(std::nullopt, std::nullopt), Millis(30 * 60000));
  EXPECT_EQ(choose_reconcile_interval(std::nullopt, 0), std::nullopt);
  EXPECT_EQ(choose_reconcile_interval(std::nullopt, 60), Millis(60 * 60000));
}

TEST(DaemonSettings, ReconcileVariableParsing) {
  struct E { const char* value; std::optional<Millis> out; };
  // Text that is not a valid number falls back to the 60 minutes passed in, while a plain 0
  // switches the interval off. The longest value is 2^64, one more than 64 bits hold: if it
  // wrapped to 0, it would switch the interval off instead of falling back.
  for (const E& c : std::vector<E>{{"+250", Millis(250)}, {"0", std::nullopt}, {"-5", Millis(60 * 60000)},
                                   {"abc", Millis(60 * 60000)}, {"", Millis(60 * 60000)},
                                   {"18446744073709551616", Millis(60 * 60000)}}) {
    ::setenv("VOSSIK_RECONCILE_INTERVAL_MS", c.value, 1);
    // The variable belongs to the whole process, so it is removed after the loop to keep it from
    // reaching later tests.
    EXPECT_EQ(reconcile_interval_from_env_and(60), c.out) << c.value;
  }
  ::unsetenv("VOSSIK_RECONCILE_INTERVAL_MS");
}

TEST(DaemonSettings, MaintenanceIntervals) {
  EXPECT_EQ(wal_checkpoint_interval(std::nullopt), Millis(90000));
  // Zero means the default for the checkpoint and for the schema check, but "off" for the
  // activation poll.
  EXPECT_EQ(wal_checkpoint_interval(0), Millis(90000));
  EXPECT_EQ(wal_checkpoint_interval(1500), Millis(1500));
  EXPECT_EQ(schema_check_interval(0), Millis(5000));
  EXPECT_EQ(schema_check_interval(std::nullopt), Millis(5000));
  EXPECT_EQ(activation_poll_interval(0), std::nullopt);
  EXPECT_EQ(activation_poll_interval(std::nullopt), Millis(5000));
  EXPECT_EQ(activation_poll_interval(250), Millis(250));
  // A leading plus is accepted before digits, as the 2500 below shows, but a sign alone is not a
  // number.
  for (const char* bad : {"abc", "-5", "", "+"}) {
    ::setenv("VOSSIK_WAL_CHECKPOINT_MS", bad, 1);
    EXPECT_EQ(wal_checkpoint_interval(), Millis(90000)) << bad;
  }
  ::setenv("VOSSIK_WAL_CHECKPOINT_MS", "+2500", 1);
  EXPECT_EQ(wal_checkpoint_interval(), Millis(2500));
  ::unsetenv("VOSSIK_WAL_CHECKPOINT_MS");
}

TEST(DaemonSettings, BackoffDoublesFromOneSecondUpTo1800) {
  seconds delay{1};
  std::vector<std::int64_t> waits;
  for (int i = 0; i < 13; ++i) {
    // Each round hands the returned delay back in, as the retry loop has to. The attempt takes
    // just 5 ms, so the delay alone decides the wait.
    Backoff b = next_backoff(std::chrono::milliseconds(5), delay);
    waits.push_back(b.retry_in.count());
    delay = b.next_delay;
  }
  // Doubling 1024 gives 2048, which is cut to 1800. The thirteenth round shows that the delay then
  // stays there.
  EXPECT_EQ(waits, (std::vector<std::int64_t>{1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 1800, 1800}));
  // A long attempt waits at least as long as it took.
  Backoff slow = next_backoff(std::chrono::minutes(10), seconds(4));
  // Ten minutes are 600 s, more than the delay of 4 s, so the wait is 600 s. The doubling starts
  // from that wait and gives 1200 s, which then outweighs the next attempt of one minute.
  EXPECT_EQ(slow.retry_in, seconds(600));
  EXPECT_EQ(slow.next_delay, seconds(1200));
  EXPECT_EQ(next_backoff(std::chrono::minutes(1), slow.next_delay).retry_in, seconds(1200));
}

TEST(DaemonSettings, IdleTest) {
  auto now = std::chrono::steady_clock::now();
  // Reaching the timeout exactly already counts as idle. The current time is passed in, so the
  // edge between 59 and 60 s does not depend on how fast the test runs.
  EXPECT_TRUE(is_idle(now - seconds(60), seconds(60), now));
  EXPECT_FALSE(is_idle(now - seconds(59), seconds(60), now));
  EXPECT_FALSE(is_idle(now + seconds(5), seconds(60), now));  // a later instant counts as no time
}

TEST(DaemonCommandLine, DescriptionIsValid) { EXPECT_TRUE(cmdline::validate(daemon_command()).ok()); }

}  // namespace
}  // namespace vossik::daemon
