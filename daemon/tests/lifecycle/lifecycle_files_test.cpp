// The files a daemon writes for others: the registration, its heartbeat, the
// exit record and the shutdown lines.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "lifecycle/exit_record_internal.hpp"
#include "lifecycle/heartbeat_internal.hpp"
#include "lifecycle/registration_internal.hpp"
#include "lifecycle/shutdown_internal.hpp"
#include "server_test_support.hpp"

namespace vossik::daemon {
namespace {

namespace fs = std::filesystem;
using testing::make_scratch_dir;

std::string read_lifecycle_file(const fs::path& p) { return vossik::testing::read_file(p); }

// The root holds a quote and a backslash, so each test that renders this record also runs the
// string escaping. The startup phase and the heartbeat stay unset, which the exact text below and
// the first heartbeat check both depend on.
Registration sample() {
  Registration r;
  r.pid = 42;
  r.port = 5555;
  r.version = "0.32.2";
  r.build = "0.32.2 (1f6430f)";
  r.started_at_unix_s = 1700000000;
  r.root = "/p/with \"quote\" and \\back";
  r.db = "/p/.vossik/index.db";
  r.token = "0123456789abcdef0123456789abcdef";
  return r;
}

// Waits (generously) until `pred` holds.
template <class F>
bool eventually(F pred, std::chrono::seconds limit = std::chrono::seconds(20)) {
  // The steady clock keeps the limit right even when the wall clock is set while the test runs.
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last try after the deadline, so a condition that came true during the final sleep still
  // counts.
  return pred();
}

TEST(RegistrationWriter, KeysInOrderAbsentFieldsLeftOutAndRoundTrip) {
  Registration r = sample();
  // Comparing the whole text pins the order of the keys and shows that the two unset fields leave
  // no line at all. In the root, each quote becomes backslash-quote and the single backslash
  // becomes two.
  EXPECT_EQ(render_registration(r),
            "pid = 42\nport = 5555\nversion = \"0.32.2\"\nbuild = \"0.32.2 (1f6430f)\"\n"
            "started_at_unix_s = 1700000000\nroot = \"/p/with \\\"quote\\\" and \\\\back\"\n"
            "db = \"/p/.vossik/index.db\"\ntoken = \"0123456789abcdef0123456789abcdef\"\n");
  r.startup_phase = "migrating schema to v3 (x), 1/2";
  r.heartbeat_unix_s = 7;
  // Dropping a field that was written before, while adding two that were not, shows that the
  // parser reports a missing key as an empty optional and not as an empty string.
  r.build.reset();
  auto back = parse_registration(render_registration(r));
  ASSERT_TRUE(back.ok()) << back.error().one_line();
  EXPECT_EQ(*back->root, *r.root);
  EXPECT_FALSE(back->build);
  EXPECT_EQ(*back->startup_phase, *r.startup_phase);
  EXPECT_EQ(*back->heartbeat_unix_s, 7u);
  // A control character in a path stays a valid TOML string.
  r.root = std::string("a\x01z\nb");
  // A raw 0x01 byte or line feed is not allowed in a basic TOML string, so the writer has to
  // escape both and the parser has to turn them back into the same bytes.
  auto ctl = parse_registration(render_registration(r));
  ASSERT_TRUE(ctl.ok()) << ctl.error().one_line();
  EXPECT_EQ(*ctl->root, *r.root);
}

TEST(RegistrationWriter, WritesOwnerOnlyAndNeverThroughAPlantedTemporaryLink) {
  fs::path dir = make_scratch_dir("reg");
  fs::path target = dir / "daemon.toml";
  fs::path decoy = dir / "decoy";
  { std::ofstream(decoy) << "untouched"; }
  // The link sits at the temporary name before the write begins. A writer that opened this name
  // and followed the link would replace the decoy's text, and the target would then not hold the
  // record as a file of its own.
  fs::create_symlink(decoy, dir / "daemon.toml.tmp");
  ASSERT_TRUE(write_registration_payload(target, sample()).ok());
  EXPECT_EQ(read_lifecycle_file(decoy), "untouched");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask keeps the nine permission bits. The record carries the token, so only the owner may
  // read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_lifecycle_file(target), render_registration(sample()));
  fs::remove_all(dir);
}

TEST(RegistrationReader, ARegistrationRewrittenAfterItWasReadIsReadAgain) {
  // Each root's file is settled (older than the reader's two seconds) when it
  // is first read, then rewritten the daemon's way (a new file renamed over
  // it) or in place with the same length.
  fs::path dir = make_scratch_dir("reg-reread");
  const fs::path renamed = dir / "renamed", in_place = dir / "in-place";
  // Both records of a root differ in the port alone, and all ports used here have four digits, so
  // the rendered length stays the same.
  auto record = [](const fs::path& root, std::uint16_t port) {
    Registration r = sample();
    r.root = root.string();
    r.port = port;
    return r;
  };
  for (const fs::path& root : {renamed, in_place}) {
    fs::create_directories(root / ".vossik");
    ASSERT_TRUE(write_registration_payload(registration_path(root), record(root, 5555)).ok());
  }
  // The wait passes the two-second mark by 100 ms. With a younger file the first read would not be
  // the settled case this test is about.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  for (const fs::path& root : {renamed, in_place}) {
    auto first = read_registration(root);
    ASSERT_TRUE(first.ok() && first->kind == RegistrationRead::Kind::Present);
    EXPECT_EQ(first->registration.port, 5555);
  }
  // The port goes from 5555 to 5556 in a file that takes the place of the old one under the same
  // name.
  ASSERT_TRUE(write_registration_payload(registration_path(renamed), record(renamed, 5556)).ok());
  // Here 5555 becomes 5557 with no change in size, so a reader that compared sizes alone would
  // return the old port.
  testing::write_file(registration_path(in_place), render_registration(record(in_place, 5557)));
  for (auto [root, port] : {std::pair{renamed, 5556}, std::pair{in_place, 5557}}) {
    auto again = read_registration(root);
    ASSERT_TRUE(again.ok() && again->kind == RegistrationRead::Kind::Present);
    EXPECT_EQ(again->registration.port, port) << root;
  }
  fs::remove_all(dir);
}

TEST(Heartbeat, PublishesPhasesThenServingWithoutHeartbeat) {
  fs::path dir = make_scratch_dir("hb");
  fs::path path = dir / "daemon.toml";
  Registration base = sample();
  ASSERT_TRUE(write_registration_payload(path, base).ok());
  auto first = parse_registration(read_lifecycle_file(path));
  ASSERT_TRUE(first.ok());
  EXPECT_FALSE(first->startup_phase || first->heartbeat_unix_s);

  // The short interval of 50 ms lets a later phase reach the file quickly.
  auto hb = StartupHeartbeat::spawn({dir, "daemon.toml"}, base, "opening index", std::chrono::milliseconds(50));
  ASSERT_TRUE(hb.ok()) << hb.error().one_line();
  // This read does not poll: the first phase and heartbeat must already be in the file when spawn
  // returns.
  auto now = parse_registration(read_lifecycle_file(path));
  ASSERT_TRUE(now.ok());
  EXPECT_EQ(*now->startup_phase, "opening index");
  ASSERT_TRUE(now->heartbeat_unix_s);
  // Some time passes between the write and this check, so the heartbeat may be up to five seconds
  // old.
  EXPECT_LE(unix_now_s() - *now->heartbeat_unix_s, 5u);

  (*hb)->set_phase("checkpointing write-ahead log");
  // The new phase may reach the file some time after set_phase returns, hence the polling. A read
  // that does not parse counts as "not yet" and is tried again.
  EXPECT_TRUE(eventually([&] {
    auto r = parse_registration(read_lifecycle_file(path));
    return r.ok() && r->startup_phase == std::optional<std::string>("checkpointing write-ahead log");
  }));
  // The file is read straight after this call, so finish must have written the final state by the
  // time it returns. That state has a phase but no heartbeat.
  ASSERT_TRUE((*hb)->finish().ok());
  auto done = parse_registration(read_lifecycle_file(path));
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(*done->startup_phase, "serving");
  EXPECT_FALSE(done->heartbeat_unix_s);
  // The start time comes from the base record and has to survive each rewrite.
  EXPECT_EQ(done->started_at_unix_s, base.started_at_unix_s);
  fs::remove_all(dir);
}

TEST(Heartbeat, AFirstHeartbeatThatCannotBeWrittenStartsNoThread) {
  fs::path dir = make_scratch_dir("hb2");
  // The parent directory does not exist, so the first write fails. The caller gets that failure as
  // an error from spawn and has no heartbeat object to finish.
  auto hb = StartupHeartbeat::spawn({dir, "missing-dir/daemon.toml"}, sample(), "opening index");
  EXPECT_FALSE(hb.ok());
  fs::remove_all(dir);
}

TEST(ExitRecord, CompactJsonWithEscapes) {
  EXPECT_EQ(render_exit_record(7, "idle timeout reached", 12), "{\"pid\":7,\"cause\":\"idle timeout reached\",\"at_unix_s\":12}");
  EXPECT_EQ(json_escape_cause("a\"b\\c\nd\te\x01 é"), "\"a\\\"b\\\\c\\nd\\te\\u0001 é\"");
}

TEST(ExitRecord, WrittenWholeAndNeverThroughALink) {
  fs::path dir = make_scratch_dir("exit");
  fs::path exit_path = dir / ".vossik" / "daemon.exit";
  fs::create_directories(dir / ".vossik");
  write_exit_record(state_file(dir, "daemon.exit"), 9, "first");
  // The second record replaces the first instead of being added to it, so the file holds one JSON
  // object with the latest cause.
  write_exit_record(state_file(dir, "daemon.exit"), 9, "second");
  std::string text = read_lifecycle_file(exit_path);
  // A reverse search limited to position 0 is a test for a prefix. The prefix stops before the
  // time, which differs from run to run.
  EXPECT_EQ(text.rfind("{\"pid\":9,\"cause\":\"second\",\"at_unix_s\":", 0), 0u) << text;
  EXPECT_EQ(text.back(), '}');

  fs::path victim = dir / "victim";
  { std::ofstream(victim) << "keep"; }
  // In this case the last part of the path is the link; further down it is the directory above the
  // file. The writer must refuse both.
  fs::create_symlink(victim, dir / ".vossik" / "linked.exit");
  write_exit_record(state_file(dir, "linked.exit"), 9, "x");
  EXPECT_EQ(read_lifecycle_file(victim), "keep");
  // The state directory as a link: nothing written where it leads.
  fs::path elsewhere = dir / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directories(dir / "linked-root");
  fs::create_directory_symlink(elsewhere, dir / "linked-root" / ".vossik");
  write_exit_record(state_file(dir / "linked-root", "daemon.exit"), 9, "x");
  EXPECT_TRUE(fs::is_empty(elsewhere));
  // A missing directory: silently nothing.
  write_exit_record(state_file(dir / "nope", "daemon.exit"), 9, "x");
  // The writer creates no directories, so the absent root stays absent.
  EXPECT_FALSE(fs::exists(dir / "nope"));
  fs::remove_all(dir);
}

TEST(ShutdownCause, TwoSignalsTwoLinesAndTheLastCauseWins) {
  fs::path root = make_scratch_dir("cause");
  ShutdownSignals signals;
  ServingStatus serving;
  auto control = indexer::pipeline::ResolveControl::create();
  // The termination handler reaches the resolver through the serving status, so the control has to
  // be registered there before the handler is called.
  serving.set_resolve_progress(control);

  request_schema_skew_shutdown(root, signals);
  EXPECT_TRUE(signals.requested.load());
  EXPECT_FALSE(control->shutdown_requested.load());  // the guard leaves the resolver alone
  // The handler is called directly, without raising a real signal. Shutdown has already been
  // requested by now, yet each call must still log its own line.
  termination_signal_handler(root, signals, serving);
  termination_signal_handler(root, signals, serving);
  EXPECT_TRUE(control->shutdown_requested.load());

  std::string log = read_lifecycle_file(daemon_log_path(root));
  std::string term_line = shutdown_line(current_pid(), kTerminationCause);
  std::size_t n = 0;
  // The search resumes one character after each match, so the loop counts both lines and ends when
  // nothing more is found.
  for (auto pos = log.find(term_line); pos != std::string::npos; pos = log.find(term_line, pos + 1)) ++n;
  EXPECT_EQ(n, 2u) << log;
  // The log keeps the earlier schema line, whereas the exit record is overwritten and names the
  // termination as its cause.
  EXPECT_NE(log.find(shutdown_line(current_pid(), kSchemaSkewCause)), std::string::npos);
  EXPECT_NE(read_lifecycle_file(daemon_exit_path(root)).find(std::string(kTerminationCause)), std::string::npos);
  // Each line: "<timestamp> INFO process=vossik-daemon pid=<pid> shutting down: …".
  EXPECT_EQ(log.find(" INFO process=vossik-daemon pid="), 27u) << log;
  fs::remove_all(root);
}

TEST(ShutdownNotifier, OneWakeStoresAPermitAllWakesStoreNothing) {
  using Clock = std::chrono::steady_clock;
  ShutdownNotifier n;
  n.notify_waiters();
  // Nobody was waiting when the wake-all came, so it is lost and this wait runs into its 20 ms
  // limit.
  EXPECT_FALSE(n.wait_until(Clock::now() + std::chrono::milliseconds(20)));
  n.notify_one();
  // The stored permit ends this wait long before its limit. It is used up in doing so, which is
  // why the next wait times out.
  EXPECT_TRUE(n.wait_until(Clock::now() + std::chrono::seconds(30)));
  EXPECT_FALSE(n.wait_until(Clock::now() + std::chrono::milliseconds(20)));

  // A waiter present is woken by either kind.
  for (int kind = 0; kind < 2; ++kind) {
    std::atomic<bool> woke{false};
    // The thread writes to a local of this loop round by reference, so it must be joined before
    // the round ends. The flag is atomic because both threads use it.
    std::thread t([&] { woke = n.wait_until(Clock::now() + std::chrono::seconds(60)); });
    // Until the waiter has registered, a wake-one leaves a permit, which it
    // consumes at once; a wake-all is repeated until it lands.
    while (!woke) {
      if (kind == 0) n.notify_one(); else n.notify_waiters();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    t.join();
    EXPECT_TRUE(woke);
    (void)n.wait_until(Clock::now());  // drop a stray permit
  }
}

}  // namespace
}  // namespace vossik::daemon
