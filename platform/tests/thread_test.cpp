/*
 * Runs real threads to check their names, panic reports, nice values, stack sizes and joining. An
 * exception that leaves a thread body is handed to the panic hook and also returned to the joiner
 * as an error, so tests collect reports through the one and results through the other. Joining is
 * also what lets a test read the locals its thread wrote. The hook is process-wide, so the fixture
 * restores it after each test, and the tests of the default report run in child processes of their
 * own.
 */
#include "vossik/platform/thread.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "vossik/platform/log.hpp"
#include "vossik/platform/panic.hpp"

namespace vossik::platform {
namespace {

TEST(ThreadNameTest, OsNamesFitTheKernelLimit) {
  struct Case {
    std::string full;
    std::string os;
  };
  // The kernel keeps 15 bytes and a terminator. Some long names have a short form of their own:
  // plain cutting would turn "vossik-wal-checkpoint" into "vossik-wal-chec". An unlisted name is
  // cut, so "some-unlisted-long-name" keeps its first 15 bytes.
  const Case cases[] = {
      {"vossik-writer", "vossik-writer"},
      {"startup-beacon", "startup-beacon"},
      {"plugin-host-123", "plugin-host-123"},
      {"vossik-wal-checkpoint", "vossik-walckpt"},
      {"vossik-schema-guard", "vossik-schemagd"},
      {"vossik-dispatcher", "vossik-dispatch"},
      {"exactly-15-char", "exactly-15-char"},
      {"some-unlisted-long-name", "some-unlisted-l"},
      // byte 15 falls inside the two-byte e acute: cut before it
      {"abcdefghijklmn\xC3\xA9xyz", "abcdefghijklmn"},
  };
  for (const auto& c : cases) {
    std::string os = os_thread_name(c.full);
    EXPECT_EQ(os, c.os) << c.full;
    EXPECT_LE(os.size(), kMaxOsThreadName) << c.full;
  }
}

TEST(ThreadTest, RunsNamedAndKeepsTheFullName) {
  std::string full, kernel;
  // The name is too long for the kernel, so the two lookups inside the thread must differ: the
  // full name from our own record, the short one from the system.
  auto t = Thread::spawn("vossik-wal-checkpoint", [&] {
    full = current_thread_name();
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    kernel = buf;
  });
  ASSERT_TRUE(t.ok()) << t.error().one_line();
  EXPECT_EQ(t->name(), "vossik-wal-checkpoint");
  ASSERT_TRUE(t->join().ok());
  EXPECT_FALSE(t->joinable());
  EXPECT_EQ(full, "vossik-wal-checkpoint");
  EXPECT_EQ(kernel, "vossik-walckpt");
}

// Captures panic reports; restores the default hook afterwards.
class PanicHookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_thread_panic_hook([this](std::string_view name, std::string_view what, std::string_view location) {
      // The hook runs on the thread that panicked while the test may be reading, hence the lock.
      // The views own no text, so they are copied into strings.
      std::lock_guard<std::mutex> lock(mutex_);
      reports_.emplace_back(std::string(name), std::string(what));
      locations_.emplace_back(location);
    });
  }
  void TearDown() override { set_thread_panic_hook(nullptr); }
  // Returns a copy made under the lock, so the caller can inspect it while other threads still
  // report.
  std::vector<std::pair<std::string, std::string>> reports() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_;
  }
  std::vector<std::string> locations() {
    std::lock_guard<std::mutex> lock(mutex_);
    return locations_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> reports_;
  std::vector<std::string> locations_;
};

TEST_F(PanicHookTest, APanicIsReportedWithThePlaceItWasRaised) {
  // The panic call must stay on the very next line; a line inserted between the two breaks the
  // expected location.
  const std::uint32_t line = __LINE__ + 1;
  auto t = Thread::spawn("vossik-panics", [] { panic("invariant broken"); });
  ASSERT_TRUE(t.ok());
  // Each thread is joined before the next one starts, which fixes the order of the three reports
  // checked below.
  ASSERT_FALSE(t->join().ok());
  auto thrown = Thread::spawn("vossik-throws", [] { throw std::out_of_range("index 9"); });
  ASSERT_TRUE(thrown.ok());
  ASSERT_FALSE(thrown->join().ok());
  auto odd = Thread::spawn("vossik-odd", [] { throw 42; });
  ASSERT_TRUE(odd.ok());
  ASSERT_FALSE(odd->join().ok());
  auto where = locations();
  ASSERT_EQ(where.size(), 3u);
  // file:line:column of the `panic` call, the column where its name starts.
  const std::string prefix = std::string(__FILE__) + ":" + std::to_string(line) + ":";
  EXPECT_EQ(where[0].rfind(prefix, 0), 0u) << where[0];
  // What follows the prefix is the column number, which counts from 1.
  EXPECT_GT(std::stoul(where[0].substr(prefix.size())), 0u) << where[0];
  EXPECT_EQ(reports()[0].second, "invariant broken");
  EXPECT_EQ(where[1], "<unknown: a std::out_of_range carries no source location>");
  EXPECT_EQ(where[2], "<unknown: a int carries no source location>");
}

TEST_F(PanicHookTest, EscapingExceptionIsReportedAndReturnedToTheJoiner) {
  auto t = Thread::spawn("vossik-thrower", [] { throw std::runtime_error("boom"); });
  ASSERT_TRUE(t.ok());
  auto st = t->join();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "thread vossik-thrower panicked");
  EXPECT_EQ(st.error().root_cause(), "boom");
  auto r = reports();
  // Exactly one report: returning the error to the joiner does not report the panic a second time.
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].first, "vossik-thrower");
  EXPECT_EQ(r[0].second, "boom");
}

TEST_F(PanicHookTest, NonStandardExceptionAndDetachedThreadsAreCaughtToo) {
  auto t = Thread::spawn("odd", [] { throw 42; });
  ASSERT_TRUE(t.ok());
  auto st = t->join();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().root_cause(), "unknown exception");

  // A detached thread has no joiner; the hook is the only report and the
  // process must survive.
  std::promise<void> thrown;
  auto d = Thread::spawn("detached", [&] {
    // A local object whose destructor runs while the exception unwinds the body, so the promise is
    // fulfilled although the body never returns normally.
    struct Signal {
      std::promise<void>& p;
      ~Signal() { p.set_value(); }
    } signal{thrown};
    throw std::logic_error("late");
  });
  ASSERT_TRUE(d.ok());
  d->detach();
  ASSERT_EQ(thrown.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // The promise is set during unwinding, before the exception has left the body, so the report may
  // still be on its way. Polling gives it about five seconds; the first report came from the "odd"
  // thread.
  for (int i = 0; i < 500 && reports().size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto r = reports();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1], std::make_pair(std::string("detached"), std::string("late")));
}

// The default report goes through the logger when it takes the event, and
// to standard error otherwise. Each case runs in a fresh child process
// because the process-wide subscriber cannot be removed again.
int own_nice() { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid))); }

// Lowered, a thread runs at the behind-the-calls nice value, and so does a
// process it starts; the thread that started it and a thread already lower
// keep theirs.
TEST(ThreadTest, ALoweredThreadAndWhatItStartsRunBehindTheOthers) {
  // On Linux the nice value belongs to each thread, which is why own_nice asks by thread id and
  // this value can be compared again after the other thread has changed its own.
  const int before = own_nice();
  if (before >= kBehindCallsNice) GTEST_SKIP() << "the tests already run at nice " << before;
  auto lowered = Thread::spawn("lowered", [] {
    lower_current_thread_priority();
    EXPECT_EQ(own_nice(), kBehindCallsNice);
    lower_current_thread_priority();  // no lower the second time
    EXPECT_EQ(own_nice(), kBehindCallsNice);
    // The forked process starts with the nice value of the calling thread. It leaves through
    // _exit, so it neither runs exit handlers nor flushes buffers copied from the test process,
    // and its exit code carries the result.
    const pid_t child = ::fork();
    if (child == 0) ::_exit(own_nice() == kBehindCallsNice ? 0 : 1);
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  });
  ASSERT_TRUE(lowered.ok());
  EXPECT_TRUE(lowered->join().ok());
  EXPECT_EQ(own_nice(), before);
  auto lower = Thread::spawn("lower", [] {
    // Starts 5 above the target. A higher nice value means a lower priority, so setting the target
    // here would raise the thread instead of lowering it.
    ASSERT_EQ(::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), kBehindCallsNice + 5), 0);
    lower_current_thread_priority();
    EXPECT_EQ(own_nice(), kBehindCallsNice + 5);
  });
  ASSERT_TRUE(lower.ok());
  EXPECT_TRUE(lower->join().ok());
}

TEST(ThreadPanicDeathTest, DefaultReportUsesTheLoggerWhenOneListens) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The exit code tells the failures apart: 2 for a refused subscriber, 3 when the thread did not
  // start or its join reported success despite the throw, 4 when the text lacks an expected part.
  // Joining first ensures the report is written before it is read.
  EXPECT_EXIT(
      {
        // Only our target passes, so a wrong target would leave `out` empty.
        auto out = std::make_shared<log::StringWriter>();
        auto sub = std::make_shared<log::Subscriber>(log::LogFilter::parse("off,vossik_platform::thread=error"));
        sub->add_output(log::Layout::Json, false, out);
        if (!log::install_global_subscriber(sub).ok()) std::_Exit(2);
        auto t = Thread::spawn("vossik-writer", [] { throw std::runtime_error("disk on fire"); });
        if (!t.ok() || t->join().ok()) std::_Exit(3);
        std::string text = out->contents();
        bool ok = text.find("ERROR") != std::string::npos &&
                  text.find("thread panicked") != std::string::npos &&
                  text.find("vossik-writer") != std::string::npos &&
                  text.find("disk on fire") != std::string::npos;
        std::fputs(text.c_str(), stderr);
        std::_Exit(ok ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ThreadPanicDeathTest, DefaultReportFallsBackToStandardError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // No subscriber is installed in this child. The last argument is a pattern searched for in the
  // standard error of the child.
  EXPECT_EXIT(
      {
        auto t = Thread::spawn("vossik-writer", [] { throw std::runtime_error("disk on fire"); });
        if (!t.ok() || t->join().ok()) std::_Exit(3);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "thread 'vossik-writer' panicked: disk on fire");
}

TEST(ThreadTest, ExplicitStackSizeIsHonoured) {
  // 64 << 20 is 67108864 bytes, 64 MiB, far above the usual 8 MiB default, so a thread that
  // ignored the option would fail. The size may be rounded up, hence the comparison by at least;
  // if the attributes cannot be read, the result stays 0 and fails too.
  constexpr std::size_t kWanted = 64u << 20;
  std::size_t got = 0;
  auto t = Thread::spawn("parse-worker", [&] {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &got);
      pthread_attr_destroy(&attr);
    }
  }, ThreadOptions{kWanted});
  ASSERT_TRUE(t.ok());
  ASSERT_TRUE(t->join().ok());
  EXPECT_GE(got, kWanted);
}

TEST(ThreadTest, DestructionJoinsInsteadOfTerminating) {
  std::atomic<bool> done{false};
  {
    // The thread object dies at the end of this scope while its body is still sleeping. The flag
    // is true afterwards only if the destructor waited; a plain std::thread would end the process
    // there.
    auto t = Thread::spawn("slow", [&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      done = true;
    });
    ASSERT_TRUE(t.ok());
  }
  EXPECT_TRUE(done.load());
  // A default-constructed Thread has nothing to join and reports an error instead of blocking.
  Thread empty;
  EXPECT_FALSE(empty.join().ok());
}

}  // namespace
}  // namespace vossik::platform
