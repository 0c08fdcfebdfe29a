// The root lock and the takeover decision against a scripted holder.
#include <gtest/gtest.h>

#include <fstream>

#include "lifecycle/registration_internal.hpp"
#include "lifecycle/root_lock_internal.hpp"
#include "server_test_support.hpp"

namespace vossik::daemon {
namespace {

namespace fs = std::filesystem;
using testing::make_scratch_dir;

// The fixed clock handed to the takeover decision, which makes ages exact: a start at kNow - 59 is
// 59 s old however slowly the test runs.
constexpr std::uint64_t kNow = 1'800'000'000;

// The upper fields script the holder, and `attempts`, `kills` and `probes` count what the takeover
// did to it. The defaults describe a wedged holder: alive, silent, with unchanged ticks and a lock
// that frees on the second attempt, so a case needs to state only what differs.
struct Script {
  bool alive = true;
  bool healthy = false;
  Handshake unanswered = Handshake::Unanswered;  // how an unhealthy holder meets the handshake
  // The holder's processor time before and after the handshake; equal: it
  // did nothing meanwhile.
  std::optional<std::uint64_t> ticks_before = 7, ticks_after = 7;
  // Counts the processor time readings: the first returns `ticks_before`, any later one
  // `ticks_after`.
  int samples = 0;
  DaemonAnswer evict = DaemonAnswer::Yes;
  int free_after_attempts = 1;  // lock attempts (after the first) until the lock is free
  // Differs from the pid 1234 of `holder()`, so the refusal to evict one's own pid applies only
  // where a case sets it.
  std::uint32_t own_pid = 99;
  int attempts = 0;
  int kills = 0;
  int probes = 0;
};

class TakeoverTable : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = make_scratch_dir("take");
    fs::create_directories(root_ / ".vossik");
  }
  void TearDown() override { fs::remove_all(root_); }

  // A registration past every startup allowance: it started an hour before `kNow` and sets neither
  // heartbeat nor phase. Its version is that of this binary, so the version text appears only
  // where a case changes it.
  Registration holder() {
    Registration r;
    r.pid = 1234;
    r.port = 4321;
    r.version = std::string(kDaemonVersion);
    r.started_at_unix_s = kNow - 3600;
    r.root = root_.string();
    r.token = "t";
    return r;
  }

  // Runs the real `take_over_or_exit` with every question about the holder answered from `s`, so
  // no process is signalled. The counters in `s` can be read afterwards because the lambdas hold
  // it by reference.
  LockResult<DaemonLock> run(std::optional<Registration> existing, Script& s) {
    HolderProbe p;
    p.alive = [&](std::uint32_t) { return s.alive; };
    p.handshake = [&](std::uint16_t, const std::optional<std::string>&) {
      ++s.probes;
      return s.healthy ? Handshake::Answered : s.unanswered;
    };
    p.cpu_ticks = [&](std::uint32_t) { return s.samples++ == 0 ? s.ticks_before : s.ticks_after; };
    p.now_unix_s = [] { return kNow; };
    p.own_pid = [&] { return s.own_pid; };
    // `before_kill` runs ahead of the kill, and only when the holder is confirmed as a daemon; on
    // No or Unknown neither happens and `kills` stays 0.
    p.evict = [&](std::uint32_t, const std::function<void()>& before_kill) {
      if (s.evict == DaemonAnswer::Yes) {
        before_kill();
        ++s.kills;
      }
      return s.evict;
    };
    p.acquire = [&, existing]() -> LockResult<DaemonLock> {
      // The first attempt (n = 0) is busy whatever the script says, since the decision starts from
      // a held lock. With `free_after_attempts` = 5, attempts 0 to 4 are busy and attempt 5 gets
      // the lock.
      int n = s.attempts++;
      if (n > 0 && n >= s.free_after_attempts) {
        // Success takes a real lock in the scratch directory. The double dereference needs the
        // file to be free, which holds because an earlier row's result ended with its loop
        // iteration.
        auto lock = platform::FileLock::try_acquire(root_ / ".vossik" / "daemon.lock");
        return DaemonLock(state_file(root_, "daemon.lock"), state_file(root_, "daemon.toml"), std::move(**lock));
      }
      return LockError::busy_error(LockBusy{existing}, "acquiring daemon lock (another instance is starting/running)");
    };
    // Retries follow each other at once instead of sleeping.
    p.pause = [](std::chrono::milliseconds) {};
    return take_over_or_exit(p);
  }

  fs::path root_;
};

// Each row changes the default holder in some respect and gives the whole error line, so the row
// also pins which rule speaks first when several could.
TEST_F(TakeoverTable, DecisionRules) {
  struct Case {
    const char* name;
    // May be null, as in the first row; the loop checks it before calling.
    std::function<void(Registration&, Script&)> setup;
    std::string expect;  // "" = lock taken; else the error's one-line text
    int kills = 0;
  };
  // A row ending in suffix + busy prints pid and port twice, once for the refusal and once for the
  // busy error beneath it. Rows with `busy` alone, such as "own pid", print them once.
  const std::string suffix = " (pid=1234, port=4321)";
  const std::string busy = ": daemon already running" + suffix;
  // The rows sit on both sides of each limit: a start 59 s ago is spared and 60 s is evicted, a
  // heartbeat 14 s old is spared and 15 s is evicted. A recent start is enough by itself, even
  // with a heartbeat 100 s old, and a start time of 0 counts as still starting.
  std::vector<Case> cases = {
      {"no registration", nullptr, "daemon lock held by an instance that is starting or shutting down: daemon transitioning (lock held by another instance)"},
      {"dead holder, lock frees", [](Registration&, Script& s) { s.alive = false; }, ""},
      {"dead holder, lock frees while its last threads exit",
       [](Registration&, Script& s) { s.alive = false; s.free_after_attempts = 5; }, ""},
      {"dead holder, still busy",
       [](Registration&, Script& s) { s.alive = false; s.free_after_attempts = 100; },
       "holder pid 1234 is dead but the lock is still held; another instance may be starting: acquiring daemon lock "
       "(another instance is starting/running): daemon already running" + suffix},
      {"healthy same version", [](Registration&, Script& s) { s.healthy = true; },
       "healthy daemon already running" + suffix + busy},
      {"healthy other version", [](Registration& r, Script& s) { s.healthy = true; r.version = "0.32.2-dev"; },
       "healthy daemon already running, but it is version 0.32.2-dev while this binary is 0.32.2 — it will keep "
       "serving the OLDER tool set until it exits (it idle-exits on its own); stop it to pick up the upgrade" + suffix + busy},
      {"no root recorded", [](Registration& r, Script&) { r.root.reset(); },
       "daemon holds the lock but did not answer and its project identity could not be confirmed; not evicting" + suffix + busy},
      {"started 59 s ago", [](Registration& r, Script&) { r.started_at_unix_s = kNow - 59; },
       "daemon on this root is still starting (within startup grace); not evicting" + suffix + busy},
      {"started at 0", [](Registration& r, Script&) { r.started_at_unix_s = 0; },
       "daemon on this root is still starting (within startup grace); not evicting" + suffix + busy},
      {"heartbeat 14 s old",
       [](Registration& r, Script&) { r.heartbeat_unix_s = kNow - 14; r.startup_phase = "opening index"; },
       "daemon on this root is still starting (opening index); not evicting while its heartbeat is fresh" + suffix + busy},
      {"phase within grace by start time only",
       [](Registration& r, Script&) { r.started_at_unix_s = kNow - 10; r.heartbeat_unix_s = kNow - 100; r.startup_phase = "p"; },
       "daemon on this root is still starting (p); not evicting while its heartbeat is fresh" + suffix + busy},
      {"started 60 s ago: evicted", [](Registration& r, Script&) { r.started_at_unix_s = kNow - 60; }, "", 1},
      {"heartbeat 15 s old: evicted", [](Registration& r, Script&) { r.heartbeat_unix_s = kNow - 15; r.startup_phase = "p"; }, "", 1},
      // Only a holder that neither answered nor closed the connection, and
      // did no work meanwhile, is wedged: the rest is busy.
      {"connection closed unanswered: busy", [](Registration&, Script& s) { s.unanswered = Handshake::Closed; },
       "daemon on this root did not answer within 2s but is not wedged (it took the handshake's connection and closed "
       "it unanswered, as it does at its connection cap); not evicting" + suffix + busy},
      {"worked while silent: busy", [](Registration&, Script& s) { s.ticks_after = 9; },
       "daemon on this root did not answer within 2s but is not wedged (it used processor time while the handshake "
       "went unanswered); not evicting" + suffix + busy},
      {"progress unreadable: busy", [](Registration&, Script& s) { s.ticks_after.reset(); },
       "daemon on this root did not answer within 2s but is not wedged (whether it is making progress could not be "
       "read); not evicting" + suffix + busy},
      {"own pid", [](Registration&, Script& s) { s.own_pid = 1234; },
       "refusing to evict a holder whose pid matches our own" + busy},
      {"not a daemon", [](Registration&, Script& s) { s.evict = DaemonAnswer::No; },
       "holder pid 1234 is no longer a vossik daemon (likely a recycled PID); not evicting" + busy},
      {"identity unknown", [](Registration&, Script& s) { s.evict = DaemonAnswer::Unknown; },
       "holder pid 1234 is no longer a vossik daemon (likely a recycled PID); not evicting" + busy},
      {"killed but lock stays", [](Registration&, Script& s) { s.free_after_attempts = 1000; },
       "killed wedged daemon pid 1234 but could not acquire its lock within 3s" + busy, 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script s;
    std::optional<Registration> existing;
    // The row's name matters here: only "no registration" passes an empty registration, while
    // another row without a setup would get the unchanged `holder()`.
    if (c.setup || std::string(c.name) != "no registration") {
      Registration r = holder();
      if (c.setup) c.setup(r, s);
      existing = r;
    }
    auto result = run(existing, s);
    if (c.expect.empty()) {
      EXPECT_TRUE(result.ok()) << result.error().one_line();
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().one_line(), c.expect);
      // Even the row without a registration carries `busy`; there it is the registration inside
      // that is empty.
      EXPECT_TRUE(result.error().busy.has_value());
    }
    // Checked for refusals too, so a row that expects an error also shows that nothing was killed
    // on the way, except where the lock stays held after the kill.
    EXPECT_EQ(s.kills, c.kills);
    if (!s.alive) {
      EXPECT_EQ(s.probes, 0);  // a dead holder is never probed
    }
  }
}

// Runs on real files. Both acquisitions come from this one process, so the lock has to conflict
// between two openings and not merely between two processes.
TEST_F(TakeoverTable, LockIsExclusiveAndRemovesAStaleRegistration) {
  { std::ofstream(root_ / ".vossik" / "daemon.toml") << "pid = 1\n"; }
  // Nobody holds the lock, so the registration written above is a leftover, and taking the lock
  // deletes it.
  auto first = acquire_daemon_lock(root_);
  ASSERT_TRUE(first.ok()) << first.error().one_line();
  EXPECT_FALSE(fs::exists(root_ / ".vossik" / "daemon.toml"));

  Registration r = holder();
  // Written through the file that the first lock owns; the refused second attempt reads it back to
  // name the running daemon.
  ASSERT_TRUE(write_registration_payload(first->payload_file(), r).ok());
  auto second = acquire_daemon_lock(root_);
  ASSERT_FALSE(second.ok());
  // Stops the test before the lines below dereference both optionals.
  ASSERT_TRUE(second.error().busy && second.error().busy->existing);
  EXPECT_EQ(second.error().busy->existing->port, 4321u);
  EXPECT_EQ(second.error().one_line(),
            "acquiring daemon lock (another instance is starting/running): daemon already running (pid=1234, port=4321)");

  first->release();
  EXPECT_FALSE(fs::exists(root_ / ".vossik" / "daemon.toml"));
  EXPECT_FALSE(fs::exists(root_ / ".vossik" / "daemon.lock"));
  // The lock file was deleted by the release, so this acquisition has to create it again.
  EXPECT_TRUE(acquire_daemon_lock(root_).ok());
}

// The text has the form of /proc/locks, where the device's major and minor numbers are hexadecimal
// and the inode is decimal: "00:2f:99" is minor 0x2f, inode 99.
TEST(ProcLocks, FindsTheHolderOfTheInodeOnly) {
  const std::string text =
      "1: FLOCK  ADVISORY  WRITE 4242 08:01:777 0 EOF\n"
      "1: -> FLOCK  ADVISORY  WRITE 5151 08:01:778 0 EOF\n"
      "2: POSIX  ADVISORY  READ 17 00:2f:99 0 EOF\n";
  EXPECT_TRUE(locks_text_shows_holder(text, 4242, 8, 1, 777));
  // The right pid with another inode is no match, so a process holding some other lock is not
  // taken for the holder.
  EXPECT_FALSE(locks_text_shows_holder(text, 4242, 8, 1, 778));
  EXPECT_FALSE(locks_text_shows_holder(text, 5151, 8, 1, 778));  // a waiter holds nothing
  // A POSIX read lock counts as held just as a FLOCK write lock does.
  EXPECT_TRUE(locks_text_shows_holder(text, 17, 0, 0x2f, 99));
  EXPECT_FALSE(locks_text_shows_holder(text, 17, 0, 0x2e, 99));
}

// Counted from the state letter after the last parenthesis, user and system time are the 12th and
// 13th fields: here 120 + 35 = 155.
TEST(ProcStat, ProcessorTimeIsUserPlusSystemCountedFromTheLastParenthesis) {
  EXPECT_EQ(cpu_ticks_of_stat("4242 (vossik-daemon) S 1 4242 4242 0 -1 4194560 900 0 3 0 120 35 0 0 20 0 9 0 77"),
            std::optional<std::uint64_t>(155));
  // The process name itself contains parentheses and spaces. Splitting at the first ")" would
  // shift the fields; from the last one they are 4 + 5 = 9.
  EXPECT_EQ(cpu_ticks_of_stat("7 (a) b) (c) R 1 7 7 0 -1 0 0 0 0 0 4 5 0 0"), std::optional<std::uint64_t>(9));
  // Too few fields give no value rather than 0, because the takeover treats unreadable progress as
  // busy, whereas two equal readings would mean a wedged holder.
  EXPECT_EQ(cpu_ticks_of_stat("7 (short) R 1 7"), std::nullopt);
  EXPECT_EQ(cpu_ticks_of_stat("no parenthesis"), std::nullopt);
  // The kernel's own text reads.
  std::ifstream in("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Only the presence of a value is checked, since the amount depends on the run and may be 0.
  EXPECT_TRUE(cpu_ticks_of_stat(stat).has_value()) << stat;
}

TEST(ProcessIsDaemon, ByImageFileName) {
  // Pid 0 gets a definite No, not Unknown.
  EXPECT_EQ(process_is_daemon(0), DaemonAnswer::No);
  // This test program is not the daemon.
  EXPECT_EQ(process_is_daemon(static_cast<std::uint32_t>(::getpid())), DaemonAnswer::No);
}

}  // namespace
}  // namespace vossik::daemon
