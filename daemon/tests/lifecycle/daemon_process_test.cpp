// The real `vossik-daemon` in a scratch project: start-up, a second daemon,
// signals, takeover, the idle time-out and the schema guard.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <regex>

#include "daemon_process_test_support.hpp"
#include "lifecycle/registration_internal.hpp"
#include "lifecycle/shutdown_internal.hpp"
#include "vossik/daemon/client.hpp"
#include "vossik/daemon/rpc_index.hpp"
#include "vossik/indexer/db/open.hpp"
#include "vossik/platform/fs.hpp"

namespace vossik::daemon::testing {
namespace {

// Counts matches that do not overlap, because the search resumes behind the whole match: "aa"
// occurs once in "aaa". The needle must not be empty, or p would never move on.
std::size_t count_of(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + needle.size())) ++n;
  return n;
}

// Takes what stands before the first space of each line, so "pid = 12" gives "pid". A line without
// a space comes back whole, which makes a stray line show up in the comparison.
std::vector<std::string> keys_of(const std::string& toml) {
  std::vector<std::string> keys;
  std::istringstream in(toml);
  for (std::string line; std::getline(in, line);) keys.push_back(line.substr(0, line.find(' ')));
  return keys;
}

std::vector<std::string> root_args(const DaemonProject& p) { return {"--root", p.root().string()}; }

TEST(DaemonProcess, ServesThenEndsCleanlyOnSigterm) {
  DaemonProject p;
  DaemonProcess d(root_args(p));
  std::string ready = d.wait_ready();
  ASSERT_FALSE(ready.empty());
  Registration r = registration_of(p);
  EXPECT_EQ(ready, "vossik-daemon ready: pid=" + std::to_string(d.pid()) + " port=" + std::to_string(r.port) +
                       " root=" + p.root().string());

  struct stat st {};
  ASSERT_EQ(::stat(p.state("daemon.toml").c_str(), &st), 0);
  // The registration holds the token, so the file and its directory are open to their owner only.
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((p.root() / ".vossik").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The whole list is compared in order, so a key that is added, dropped or moved fails here.
  EXPECT_EQ(keys_of(slurp(p.state("daemon.toml"))),
            (std::vector<std::string>{"pid", "port", "version", "build", "started_at_unix_s", "root", "db", "token",
                                      "startup_phase"}));
  EXPECT_EQ(r.startup_phase, std::optional<std::string>("serving"));
  EXPECT_FALSE(r.heartbeat_unix_s);
  ASSERT_TRUE(r.token);
  EXPECT_TRUE(std::regex_match(*r.token, std::regex("[0-9a-f]{32}")));
  EXPECT_EQ(r.pid, static_cast<std::uint32_t>(d.pid()));

  // The recorded cause depends on the moment of the signal: during the integrity check or the
  // initial reconcile the exit record names that phase instead. Waiting for this line gets the
  // daemon past both.
  ASSERT_TRUE(eventually([&] {
    return slurp(p.state("daemon.log")).find("activation poll armed") != std::string::npos;
  }));
  d.signal(SIGTERM);
  ExitOutcome out = d.wait_exit();
  EXPECT_TRUE(out.status.success()) << out.err;
  EXPECT_EQ(count_of(out.out, "vossik-daemon ready:"), 1u);
  EXPECT_FALSE(fs::exists(p.state("daemon.toml")));
  EXPECT_FALSE(fs::exists(p.state("daemon.lock")));
  std::string exit_record = slurp(p.state("daemon.exit"));
  // The whole record has to match, with only the digits of the time left open. The backslashes
  // escape the braces, parentheses and plus signs that the expression would otherwise interpret.
  EXPECT_TRUE(std::regex_match(exit_record, std::regex("\\{\"pid\":" + std::to_string(d.pid()) +
                                                       ",\"cause\":\"termination signal received \\(SIGINT/SIGTERM, or "
                                                       "on Windows a console control event: Ctrl\\+C, Ctrl\\+Break, "
                                                       "console close, logoff or shutdown\\)\",\"at_unix_s\":[0-9]+\\}")))
      << exit_record;
  std::string log = slurp(p.state("daemon.log"));
  auto received = log.find("shutdown signal received");
  auto exited = log.find("daemon exited cleanly");
  ASSERT_NE(received, std::string::npos) << log;
  ASSERT_NE(exited, std::string::npos) << log;
  EXPECT_LT(received, exited);
}

TEST(DaemonProcess, ASecondDaemonOnTheRootIsRefused) {
  DaemonProject p;
  DaemonProcess first(root_args(p));
  ASSERT_FALSE(first.wait_ready().empty());
  Registration r = registration_of(p);

  DaemonProcess second(root_args(p));
  ExitOutcome out = second.wait_exit();
  EXPECT_EQ(out.status.code, std::optional<int>(1));
  const std::string pp = "(pid=" + std::to_string(r.pid) + ", port=" + std::to_string(r.port) + ")";
  const std::string expected = "Error: healthy daemon already running " + pp + ": daemon already running " + pp + "\n";
  // Only the tail of the error output is compared, so other output may come before it. The size is
  // asserted first because the subtraction below is unsigned and would wrap around on a shorter
  // text.
  ASSERT_GE(out.err.size(), expected.size());
  EXPECT_EQ(out.err.substr(out.err.size() - expected.size()), expected) << out.err;
  EXPECT_EQ(out.out, "");
  std::string log = slurp(p.state("daemon.log"));
  EXPECT_NE(log.find(" INFO process=vossik-daemon pid=" + std::to_string(second.pid()) +
                     " not starting: another daemon owns this root: healthy daemon already running " + pp),
            std::string::npos)
      << log;
  // Both daemons share one state directory. The refused one must leave no exit record there, as it
  // would speak for a daemon that is still running.
  EXPECT_FALSE(fs::exists(p.state("daemon.exit")));
  EXPECT_EQ(registration_of(p).token, r.token);  // the first one still serves
}

TEST(DaemonProcess, ASignalDuringTheInitialReconcileEndsItEarly) {
  DaemonProject p;
  // The arming waits before opening its write connection, so the signal
  // lands while the initial reconciliation is under way.
  DaemonProcess d(root_args(p), {"VOSSIK_RECONCILE_DELAY_MS=3000"});
  ASSERT_FALSE(d.wait_ready().empty());
  // The daemon serves while it checks the index; the reconcile comes after.
  ASSERT_TRUE(eventually([&] {
    return slurp(p.state("daemon.log")).find("index integrity verified; writing may begin") != std::string::npos;
  }));
  d.signal(SIGTERM);
  ExitOutcome out = d.wait_exit();
  EXPECT_TRUE(out.status.success()) << out.err;
  // The two texts differ on purpose of the check: the exit record names the phase that was cut
  // short, while the log below names the termination signal.
  EXPECT_NE(slurp(p.state("daemon.exit")).find("\"cause\":\"shutdown requested during the initial reconcile\""),
            std::string::npos);
  std::string log = slurp(p.state("daemon.log"));
  EXPECT_NE(log.find("shutting down: " + std::string(kTerminationCause)), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(p.state("daemon.toml")));
  EXPECT_FALSE(fs::exists(p.state("daemon.lock")));
}

TEST(DaemonProcess, AfterKillNineANewDaemonStartsAtOnce) {
  DaemonProject p;
  std::string old_token;
  {
    DaemonProcess first(root_args(p));
    ASSERT_FALSE(first.wait_ready().empty());
    old_token = *registration_of(p).token;
    // SIGKILL cannot be caught, so the daemon gets no chance to remove its registration. The scope
    // ends only after the exit is collected, so the successor meets a dead process and a stale
    // file.
    first.signal(SIGKILL);
    ExitOutcome gone = first.wait_exit();
    EXPECT_EQ(gone.status.signal, std::optional<int>(SIGKILL));
  }
  EXPECT_TRUE(fs::exists(p.state("daemon.toml")));  // left behind by the killed one
  DaemonProcess next(root_args(p));
  ASSERT_FALSE(next.wait_ready().empty());
  Registration r = registration_of(p);
  EXPECT_EQ(r.pid, static_cast<std::uint32_t>(next.pid()));
  // A new token shows that the registration was written afresh and not just given another pid.
  EXPECT_NE(*r.token, old_token);
}

TEST(DaemonProcess, AStoppedDaemonPastItsGraceIsEvicted) {
  DaemonProject p;
  DaemonProcess wedged(root_args(p));
  ASSERT_FALSE(wedged.wait_ready().empty());
  // A stopped process is alive and keeps its lock but answers no handshake, which is the state the
  // log calls wedged. Stopping it first also means that it cannot write over the registration
  // changed below.
  wedged.signal(SIGSTOP);
  Registration r = registration_of(p);
  // The daemon really started a moment ago; backdating it by 120 seconds puts it past its grace
  // without a wait.
  r.started_at_unix_s = unix_now_s() - 120;  // registered two minutes ago
  ASSERT_TRUE(write_registration_payload(p.state("daemon.toml"), r).ok());

  DaemonProcess next(root_args(p));
  ASSERT_FALSE(next.wait_ready().empty());
  // The stopped daemon is never continued by the test. SIGKILL ends a stopped process too, so its
  // exit can only come from the eviction.
  ExitOutcome gone = wedged.wait_exit();
  EXPECT_EQ(gone.status.signal, std::optional<int>(SIGKILL));
  EXPECT_EQ(registration_of(p).pid, static_cast<std::uint32_t>(next.pid()));
  std::string log = slurp(p.state("daemon.log"));
  EXPECT_NE(log.find("existing daemon appears wedged (same root, process alive, but no handshake within timeout); "
                     "evicting pid=" + std::to_string(r.pid)),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("evicted wedged daemon; took over the lock pid=" + std::to_string(r.pid)), std::string::npos);
}

TEST(DaemonProcess, ARegistrationNamingAnotherProcessSignalsNobody) {
  DaemonProject p;
  fs::create_directories(p.root() / ".vossik");
  // The test itself holds the lock, so each daemon finds it taken while the registration names
  // somebody else. `held` has to live until the last case is done.
  auto held = platform::FileLock::try_acquire(p.state("daemon.lock"));
  ASSERT_TRUE(held.ok() && held->has_value());

  platform::SpawnOptions so;
  so.argv = {"sleep", "300"};
  so.search_path = true;
  auto sleeper = platform::spawn_process(so);
  ASSERT_TRUE(sleeper.ok());

  struct Case {
    std::uint32_t pid;
    std::string expected;
  };
  const std::uint32_t sleep_pid = static_cast<std::uint32_t>(sleeper->pid());
  // The first pid is alive but belongs to no daemon, the second is the largest 32-bit value and
  // has to count as dead. Narrowed to a signed 32-bit pid it would be -1, which kill() takes for
  // every process the caller may signal, so it must not get that far.
  for (const Case& c : std::vector<Case>{
           {sleep_pid, "holder pid " + std::to_string(sleep_pid) +
                           " is no longer a vossik daemon (likely a recycled PID); not evicting"},
           {4294967295u, "holder pid 4294967295 is dead but the lock is still held; another instance may be starting"}}) {
    Registration r;
    r.pid = c.pid;
    r.port = 1;  // nothing answers there
    r.version = std::string(kDaemonVersion);
    // An hour is older than the 120 seconds that allow an eviction in the test above, so it is the
    // holder's identity and not its age that holds the daemon back.
    r.started_at_unix_s = unix_now_s() - 3600;
    r.root = p.root().string();
    ASSERT_TRUE(write_registration_payload(p.state("daemon.toml"), r).ok());
    DaemonProcess d(root_args(p));
    ExitOutcome out = d.wait_exit();
    EXPECT_EQ(out.status.code, std::optional<int>(1));
    EXPECT_NE(out.err.find("Error: " + c.expected), std::string::npos) << out.err;
    // try_wait does not block, and an empty result means that the process has not ended.
    auto alive = sleeper->try_wait();
    ASSERT_TRUE(alive.ok());
    EXPECT_FALSE(alive->has_value()) << "the unrelated process was signalled";
  }
  (void)sleeper->signal(SIGKILL);
  (void)sleeper->wait();
}

TEST(DaemonProcess, SchemaSkewEndsTheDaemonWithItsCause) {
  DaemonProject p;
  DaemonProcess d(root_args(p), {"VOSSIK_SCHEMA_CHECK_MS=100"});
  ASSERT_FALSE(d.wait_ready().empty());
  // The newer version must appear under a running guard; written any earlier, it could be met by
  // the start-up instead.
  ASSERT_TRUE(eventually([&] { return slurp(p.state("daemon.log")).find("schema-skew guard armed") != std::string::npos; }));
  {
    auto conn = indexer::db::Connection::open(p.state("index.db"), indexer::db::OpenMode::ReadWriteCreate);
    ASSERT_TRUE(conn.ok());
    // One version past what this build migrates to.
    ASSERT_TRUE(conn->execute_batch("INSERT INTO schema_version(version) VALUES (" +
                                    std::to_string(indexer::db::LATEST_SCHEMA_VERSION + 1) + ")")
                    .ok());
  }
  // No signal is sent. The daemon has to notice the row by itself and still end with success, its
  // cause in the exit record.
  ExitOutcome out = d.wait_exit();
  EXPECT_TRUE(out.status.success()) << out.err;
  EXPECT_NE(slurp(p.state("daemon.exit")).find(std::string(kSchemaSkewCause)), std::string::npos);
  EXPECT_FALSE(fs::exists(p.state("daemon.toml")));
}

TEST(DaemonProcess, AnEditReachesTheIndexThroughTheWatcher) {
  DaemonProject p;
  DaemonProcess d(root_args(p));
  ASSERT_FALSE(d.wait_ready().empty());
  ASSERT_TRUE(eventually([&] {
    return slurp(p.state("daemon.log")).find("initial reconciliation complete; watcher armed") != std::string::npos;
  }));
  // Opens the index anew for each look. A failed open or query counts as "not there", so
  // eventually() simply asks again.
  auto indexed = [&](std::string_view path) {
    auto conn = indexer::db::Connection::open(p.state("index.db"), indexer::db::OpenMode::ReadOnly);
    if (!conn.ok()) return false;
    auto n = conn->query_int64("SELECT COUNT(*) FROM files WHERE path = ?1", std::string(path));
    return n.ok() && *n == 1;
  };
  EXPECT_TRUE(indexed("app.py"));  // the initial reconciliation
  write_file(p.root() / "later.py", "def later():\n    return 2\n");
  EXPECT_TRUE(eventually([&] { return indexed("later.py"); }));
  // SIGINT here, where the other tests send SIGTERM: both have to lead to a clean end.
  d.signal(SIGINT);
  ExitOutcome out = d.wait_exit();
  EXPECT_TRUE(out.status.success()) << out.err;
}

TEST(DaemonProcess, IdleMinOneEndsTheDaemon) {
  DaemonProject p;
  // No client connects and no signal comes, so nothing but the idle time-out should end this
  // daemon. The frequent activation poll must not count as use, or the time-out would never be
  // reached.
  DaemonProcess d({"--root", p.root().string(), "--idle-min", "1"}, {"VOSSIK_ACTIVATION_POLL_MS=200"});
  ASSERT_FALSE(d.wait_ready().empty());
  ExitOutcome out = d.wait_exit(std::chrono::seconds(240));
  EXPECT_TRUE(out.status.success()) << out.err;
  EXPECT_NE(slurp(p.state("daemon.exit")).find("\"cause\":\"idle timeout reached\""), std::string::npos);
}

// A project deleted under its daemon (or replaced by another tree at the
// same path) leaves nothing to serve: the daemon ends at its next wake
// instead of at its idle time-out.
TEST(DaemonProcess, ADeletedProjectRootEndsItsDaemon) {
  // Each case needs a project of its own, since the test destroys the root.
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "replaced" : "deleted");
    DaemonProject p;
    DaemonProcess d(root_args(p), {"VOSSIK_ACTIVATION_POLL_MS=200"});
    ASSERT_FALSE(d.wait_ready().empty());
    ASSERT_TRUE(eventually([&] {
      return slurp(p.state("daemon.log")).find("initial reconciliation complete; watcher armed") != std::string::npos;
    }));
    // The daemon may write and rename a file under the root (its heavy names'
    // temporary file) while the tree is removed: as with `rm -rf`, an entry
    // already gone or one that appears meanwhile only means another round.
    for (int round = 0; round < 100 && fs::exists(p.root()); ++round) {
      std::error_code ec;
      fs::remove_all(p.root(), ec);
    }
    ASSERT_FALSE(fs::exists(p.root()));
    if (replaced) write_file(p.root() / "other.py", "def other():\n    return 2\n");
    const auto removed = Clock::now();
    // The wait allows more than the 30 seconds checked below, so an end that is merely late fails
    // on its duration and still shows its output.
    ExitOutcome out = d.wait_exit(std::chrono::seconds(60));
    EXPECT_TRUE(out.status.success()) << out.err;
    EXPECT_LT(Clock::now() - removed, std::chrono::seconds(30));
    // The message is looked for in the error output because the log went away with the root.
    EXPECT_NE(out.err.find("the project root was deleted or replaced; shutting down"), std::string::npos) << out.err;
    // Nothing was written where the root was: a deleted project is not
    // brought back, and a new tree there is not the daemon's.
    EXPECT_EQ(fs::exists(p.root() / ".vossik"), false);
    // One comparison for both cases: a deleted root stays gone, and the new tree put in its place
    // is still there.
    EXPECT_EQ(fs::exists(p.root()), replaced);
  }
}

TEST(DaemonProcess, AFatalStartUpErrorLeavesItsExitRecordAndNoRegistration) {
  DaemonProject p;
  fs::create_directories(p.state("index.db"));  // a directory where the index belongs
  DaemonProcess d(root_args(p));
  ExitOutcome out = d.wait_exit();
  EXPECT_EQ(out.status.code, std::optional<int>(1));
  const std::string context = "creating index DB at " + p.state("index.db").string();
  // The error output sets the causes apart under a heading of their own, while the exit record
  // checked below joins them to the context with a colon on one line.
  EXPECT_NE(out.err.find("Error: " + context + "\n\nCaused by:\n"), std::string::npos) << out.err;
  std::string exit_record = slurp(p.state("daemon.exit"));
  EXPECT_NE(exit_record.find("\"cause\":\"fatal error: " + context + ": "), std::string::npos) << exit_record;
  std::string log = slurp(p.state("daemon.log"));
  // find() gives npos, the largest value of its type, when there is no match, so "less than npos"
  // means that the text was found.
  EXPECT_LT(log.find("daemon exiting on a fatal error"), std::string::npos);
  EXPECT_FALSE(fs::exists(p.state("daemon.toml")));
  EXPECT_FALSE(fs::exists(p.state("daemon.lock")));
  EXPECT_EQ(out.out, "");
}

// The rows the index holds, through a read-only open; -1 when it cannot be read.
std::int64_t indexed_files(const DaemonProject& p) {
  auto conn = indexer::db::Connection::open(p.state("index.db"), indexer::db::OpenMode::ReadOnly);
  if (!conn.ok()) return -1;
  auto n = conn->query_int64("SELECT COUNT(*) FROM files");
  // An empty index gives 0 and an unreadable one -1, so a test that expects 0 also proves that the
  // index could be opened and queried.
  return n.ok() ? *n : -1;
}

TEST(DaemonProcess, TheIndexServesWhileItsIntegrityCheckRunsAndNothingWritesBeforeItPasses) {
  DaemonProject p;
  const fs::path gate = p.base() / "check-may-run";
  // The check waits for this file, which lets the test decide when it may run. It is kept in the
  // base directory and not in the root, so creating it is no edit of the project.
  DaemonProcess d(root_args(p), {"VOSSIK_INTEGRITY_CHECK_GATE=" + gate.string()});
  ASSERT_FALSE(d.wait_ready().empty());
  auto backend = connect_daemon_backend(p.root(), p.state("index.db"), VOSSIK_DAEMON_PROGRAM);
  ASSERT_TRUE(backend.ok()) << backend.error().one_line();
  auto stats = (*backend)->stats();
  ASSERT_TRUE(stats.ok()) << stats.error().one_line();
  EXPECT_EQ(stats->state, std::optional<std::string>("reconciling"));
  ASSERT_TRUE(stats->state_detail);
  // Answers are given before the check has passed, so the detail has to say that the index behind
  // them is not verified.
  EXPECT_NE(stats->state_detail->find("integrity check is running"), std::string::npos) << *stats->state_detail;
  EXPECT_NE(stats->state_detail->find("NOT YET VERIFIED"), std::string::npos) << *stats->state_detail;
  // No reconcile meanwhile: the project's file is not in the index.
  EXPECT_EQ(stats->files, 0u);
  // That nothing is written can only be seen by waiting: the pause gives a writer that starts too
  // early time to show itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(indexed_files(p), 0);
  EXPECT_EQ(slurp(p.state("daemon.log")).find("initial reconciliation complete"), std::string::npos);

  write_file(gate, "");
  ASSERT_TRUE(eventually([&] { return indexed_files(p) == 1; }));
  ASSERT_TRUE(eventually([&] {
    // The state is set only while there is something to report; an empty one means that the
    // start's work is over.
    auto s = (*backend)->stats();
    return s.ok() && !s->state;
  }));
  const std::string log = slurp(p.state("daemon.log"));
  const auto verified = log.find("index integrity verified; writing may begin");
  const auto checkpoint = log.find("startup WAL checkpoint");
  const auto reconciled = log.find("initial reconciliation complete");
  ASSERT_NE(verified, std::string::npos) << log;
  // The order matters more than the lines: the checkpoint writes to the index file, so it too has
  // to come after the check. A missing checkpoint line gives npos, which is less than nothing, and
  // fails the next comparison.
  EXPECT_LT(verified, checkpoint) << log;
  EXPECT_LT(checkpoint, reconciled) << log;
  d.signal(SIGTERM);
  EXPECT_TRUE(d.wait_exit().status.success());
}

TEST(DaemonProcess, ASignalDuringTheIntegrityCheckEndsTheDaemonWithoutWriting) {
  DaemonProject p;
  // The test never creates this gate file, so the check cannot finish and the signal is sure to
  // arrive before it has passed.
  DaemonProcess d(root_args(p), {"VOSSIK_INTEGRITY_CHECK_GATE=" + (p.base() / "never").string()});
  ASSERT_FALSE(d.wait_ready().empty());
  d.signal(SIGTERM);
  ExitOutcome out = d.wait_exit();
  EXPECT_TRUE(out.status.success()) << out.err;
  EXPECT_NE(slurp(p.state("daemon.exit")).find("\"cause\":\"shutdown requested during the index's integrity check\""),
            std::string::npos)
      << slurp(p.state("daemon.exit"));
  // Zero and not -1: the index exists and can be read, but the project's file was never put in.
  EXPECT_EQ(indexed_files(p), 0);
  EXPECT_FALSE(fs::exists(p.state("daemon.toml")));
  EXPECT_FALSE(fs::exists(p.state("daemon.lock")));
}

TEST(DaemonProcess, ADamagedIndexIsNeverWrittenAndEndsTheDaemonWithTheCheckError) {
  DaemonProject p;
  {
    // A first daemon builds a sound index and ends cleanly, so the damage made below is the only
    // thing wrong with it.
    DaemonProcess first(root_args(p));
    ASSERT_FALSE(first.wait_ready().empty());
    ASSERT_TRUE(eventually([&] {
      return slurp(p.state("daemon.log")).find("initial reconciliation complete") != std::string::npos;
    }));
    first.signal(SIGTERM);
    ASSERT_TRUE(first.wait_exit().status.success());
  }
  // The page of `refs` claims five cells it does not hold: the open
  // (migrations, the marks it reads) does not meet it, the integrity check
  // does.
  std::int64_t page = 0, page_size = 0;
  {
    auto conn = indexer::db::Connection::open(p.state("index.db"), indexer::db::OpenMode::ReadOnly);
    ASSERT_TRUE(conn.ok());
    page = conn->query_int64("SELECT rootpage FROM sqlite_master WHERE name = 'refs'").value();
    page_size = conn->query_int64("PRAGMA page_size").value();
  }
  // The log file may be absent or empty, but not filled: SQLite prefers a page in the write-ahead
  // log to the one in the main file, and the damage might then never be read.
  ASSERT_FALSE(fs::exists(p.state("index.db-wal")) && fs::file_size(p.state("index.db-wal")) > 0);
  {
    std::fstream f(p.state("index.db"), std::ios::in | std::ios::out | std::ios::binary);
    // SQLite counts pages from one, so page 5 with 4096 bytes per page begins at 4 * 4096 = 16384.
    // Page 1 belongs to the schema table, so the root page of `refs` is another one and the file's
    // header stays whole.
    f.seekp((page - 1) * page_size);
    const char header[] = {0x0d, 0, 0, 0, 5};  // a table leaf, no free block, five cells
    f.write(header, sizeof header);
  }
  const std::string damaged = slurp(p.state("index.db"));
  // A new source file gives the daemon something to write. If it reconciled in spite of the
  // damage, the index would no longer equal the copy taken above.
  write_file(p.root() / "later.py", "def later():\n    return 2\n");

  DaemonProcess d(root_args(p));
  ExitOutcome out = d.wait_exit();
  EXPECT_EQ(out.status.code, std::optional<int>(1));
  const std::string error = "creating index DB at " + p.state("index.db").string() + ": integrity check failed: ";
  EXPECT_NE(out.err.find("integrity check failed: "), std::string::npos) << out.err;
  EXPECT_NE(slurp(p.state("daemon.exit")).find("\"cause\":\"fatal error: " + error), std::string::npos)
      << slurp(p.state("daemon.exit"));
  EXPECT_EQ(slurp(p.state("index.db")), damaged);
  // Comparing the main file is not enough: in WAL mode a write goes to this log first and leaves
  // the main file as it was.
  EXPECT_FALSE(fs::exists(p.state("index.db-wal")) && fs::file_size(p.state("index.db-wal")) > 0);
  EXPECT_FALSE(fs::exists(p.state("daemon.toml")));
  EXPECT_FALSE(fs::exists(p.state("daemon.lock")));
}

TEST(DaemonProcess, AMissingRootIsRefusedWithoutCreatingAnything) {
  DaemonProject p;
  fs::path missing = p.base() / "nope";
  DaemonProcess d({"--root", missing.string()});
  ExitOutcome out = d.wait_exit();
  EXPECT_EQ(out.status.code, std::optional<int>(1));
  // rfind with position 0 can match only at the very start, so this tests for a prefix: the
  // refusal is the first thing in the error output.
  EXPECT_EQ(out.err.rfind("Error: canonicalizing --root " + missing.string(), 0), 0u) << out.err;
  EXPECT_FALSE(fs::exists(missing));
  // The state directory must not turn up in the parent of the missing root either.
  EXPECT_FALSE(fs::exists(p.base() / ".vossik"));
}

}  // namespace
}  // namespace vossik::daemon::testing
