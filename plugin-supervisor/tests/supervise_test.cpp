// The supervised call against the scripted fake worker.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "supervisor_test_support.hpp"
#include "vossik/abi/record_writer.hpp"
#include "vossik/platform/fs.hpp"
#include "contain/contain_internal.hpp"
#include "vossik/plugin_supervisor/supervise.hpp"

namespace vossik::plugin_supervisor {
namespace {

namespace fs = std::filesystem;
using testing::kFakeHost;
using testing::kKey;
using testing::TempDir;

// Eighteen bytes, with "f" at [3, 4) and "g" at [11, 12). facts_payload writes these spans by
// hand, so a change to this text must be carried over there.
const std::string kSourceText = "fn f() {\n  g();\n}\n";

std::string supervise_outcome(const abi::RefusalOr<DecodedFacts>& verdict) {
  return verdict.ok() ? "ok" : abi::refusal_text(verdict.error());
}

// A script file for the fake worker.
fs::path script(const TempDir& tmp, const std::string& text) { return tmp.write("script.txt", text); }

fs::path facts_payload(const TempDir& tmp) {
  return tmp.write("facts.bin",
                   abi::FactPayloadWriter().symbol(0, "f", {0, 18}, {3, 4}, 0).ref(0, "g", {11, 12}).payload());
}

// The lines of a record the fake worker wrote, by their first word.
std::vector<std::string> recorded(const fs::path& file, const std::string& what) {
  // A record that was never written reads as an empty list, so the comparison fails in the caller.
  // The blank after the word is part of the match: "pgid 42" gives "42" for "pgid", and nothing
  // for "pg".
  std::ifstream in(file);
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(what + " ", 0) == 0) out.push_back(line.substr(what.size() + 1));
  return out;
}

// Polls for up to about 5 s (500 times 10 ms), because a process ends some time after whatever
// caused it; false means it was still there at the end.
bool ends_soon(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    if (platform::probe_process(pid) == platform::ProcessState::kDead) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

HostPolicy short_deadline() {
  HostPolicy p = testing::test_policy();
  // This deadline is kept by the supervisor itself, so the refusals it causes read "observed 200)
  // at process".
  p.call_deadline = std::chrono::milliseconds(200);
  return p;
}

TEST(Supervise, ContainedWorkerAnswersAndIsReused) {
  TempDir tmp;
  const fs::path record = tmp.path() / "record.txt";
  // The first script line has the worker write down what it sees of its surroundings; the second
  // has it answer requests with the prepared facts.
  const fs::path module = script(tmp, "record " + record.string() + "\nanswer facts " + facts_payload(tmp).string());
  Supervisor supervisor = new_supervisor(kFakeHost, testing::test_policy());

  const auto first = supervise_call(supervisor, kKey, module, std::nullopt, "src/f.demo", kSourceText);
  ASSERT_TRUE(first.ok()) << supervise_outcome(first);
  EXPECT_EQ(first->symbols.at(0).name, "f");
  EXPECT_EQ(first->refs.at(0).name, "g");
  Worker* worker = supervisor.worker(kKey);
  ASSERT_NE(worker, nullptr);
  // The pid and the directory are copied out now because the worker is gone from the supervisor
  // after shutdown_workers, and both are still needed for the checks at the end.
  const pid_t pid = worker->pid();
  const fs::path dir = worker->private_dir();
  ASSERT_TRUE(supervise_call(supervisor, kKey, module, std::nullopt, "src/f.demo", kSourceText).ok());
  EXPECT_EQ(supervisor.worker(kKey)->pid(), pid);  // reused: no second spawn

  // The whole environment is compared: one inherited variable, such as PATH, would make the list
  // longer and fail the test.
  EXPECT_EQ(recorded(record, "env"), std::vector<std::string>{"VOSSIK_PLUGIN_WORKER=1"});
  EXPECT_EQ(recorded(record, "cwd"), std::vector<std::string>{dir.string()});
  EXPECT_EQ(dir.parent_path(), platform::temp_directory());
  // rfind with position 0 tests for a prefix: the directory name carries the pid of the
  // supervising process, which here is the test itself.
  EXPECT_EQ(dir.filename().string().rfind("vossik-plugin-worker." + std::to_string(::getpid()) + ".", 0), 0u);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A group id equal to its own pid means that the worker leads its own process group, apart from
  // that of the test.
  EXPECT_EQ(recorded(record, "pgid"), std::vector<std::string>{std::to_string(pid)});
  const auto args = recorded(record, "arg");
  ASSERT_GE(args.size(), 3u);
  EXPECT_EQ(args[1], "--serve");
  EXPECT_EQ(args[3], fs::canonical(module).string());
  // 0-2 and the listing's own descriptor: nothing of ours leaked in.
  EXPECT_EQ(recorded(record, "fd").size(), 4u);

  // Shutting down has to undo three things: the supervisor's entry, the private directory and the
  // process. The process is probed without polling, so it must be dead when this call returns.
  shutdown_workers(supervisor);
  EXPECT_EQ(supervisor.worker(kKey), nullptr);
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_EQ(platform::probe_process(pid), platform::ProcessState::kDead);
}

TEST(Supervise, WorkerAddressSpaceIsLimited) {
  if (!address_space_limit_applies())
    GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space, so no limit is set on workers";
  TempDir tmp;
  const fs::path record = tmp.path() / "record.txt";
  const fs::path module = script(tmp, "record " + record.string() + "\nanswer kind 2");
  HostPolicy policy = testing::test_policy();
  // 3 GiB, which the worker should report as a limit of 3221225472 bytes. The call's own result is
  // ignored, as only the record counts.
  policy.job_memory_limit_bytes = 3ull << 30;
  Supervisor supervisor = new_supervisor(kFakeHost, policy);
  (void)supervise_call(supervisor, kKey, module, std::nullopt, "a", "b");
  EXPECT_EQ(recorded(record, "rlimit_as"), std::vector<std::string>{std::to_string(3ull << 30)});
}

TEST(Supervise, FailuresAreJudgedAndCounted) {
  TempDir tmp;
  struct Case {
    const char* script;
    std::string expected;
    std::uint32_t failures;
  };
  // The cases cover the ways a call can fail: no answer in time, an exit before any envelope,
  // where the exit status picks the reason (22 gives grammar.malformed, 24
  // grammar.kind_table_mismatch), a damaged or oversized answer, and death by a signal. Each
  // counts as one failure, even the crash that uses up two workers.
  const Case cases[] = {
      {"answer hang", "host.deadline_exceeded (WALL_CLOCK_BUDGET_MS = 200, observed 200) at process", 1},
      {"exit 21 before reading", "host.worker_unavailable at no envelope; the worker exited 21 (0x00000015)", 1},
      {"exit 22 before reading", "grammar.malformed at no envelope; the worker exited 22 (0x00000016)", 1},
      {"exit 24 before reading", "grammar.kind_table_mismatch at no envelope; the worker exited 24 (0x00000018)", 1},
      {"answer exit 0", "abi.decode_failed at no envelope; the worker exited 0 (0x00000000)", 1},
      {"answer declare length max+1",
       "abi.response_too_large (MAX_RESPONSE_BYTES = 16777216, observed 16777217)", 1},
      {"answer close after 3 bytes", "abi.frame_truncated at 3 of 5 envelope bytes arrived", 1},
      {"answer kind 2", "host.worker_trapped", 1},
      {"answer raw 0a00000000", "abi.decode_failed", 1},
      // A crash by a signal is retried once with a fresh worker; the
      // second crash counts.
      {"answer crash SIGSEGV", "host.worker_unavailable at no envelope; the worker was killed by signal 11", 1},
  };
  for (const auto& c : cases) {
    // Only the hanging worker waits for the short deadline; the others get
    // the long one, so a slow start on a loaded machine is not a deadline.
    const bool hangs = std::string_view(c.script) == "answer hang";
    // A new supervisor for each case starts the count at zero; with a shared one the third case
    // would already bring on the back-off.
    Supervisor supervisor = new_supervisor(kFakeHost, hangs ? short_deadline() : testing::test_policy());
    EXPECT_EQ(supervise_outcome(supervise_call(supervisor, kKey, script(tmp, c.script), std::nullopt, "a", kSourceText)), c.expected)
        << c.script;
    EXPECT_EQ(health_state_for(supervisor, kKey).failures, c.failures) << c.script;
    EXPECT_EQ(supervisor.worker(kKey), nullptr) << c.script;  // evicted
  }
}

TEST(Supervise, WorkerThatNeverReadsEndsAtTheDeadline) {
  TempDir tmp;
  Supervisor supervisor = new_supervisor(kFakeHost, short_deadline());
  // The worker never empties the pipe, so the write cannot finish; the deadline therefore has to
  // cover sending the request as well as waiting for the answer.
  const std::string big(1 << 20, 'x');  // far more than a pipe holds
  EXPECT_EQ(supervise_outcome(supervise_call(supervisor, kKey, script(tmp, "never read stdin"), std::nullopt, "a", big)),
            "host.deadline_exceeded (WALL_CLOCK_BUDGET_MS = 200, observed 200) at process");
  EXPECT_EQ(health_state_for(supervisor, kKey).failures, 1u);

  // A worker gone before reading: the write fails with EPIPE, which must not
  // end this process with SIGPIPE.
  Supervisor second = new_supervisor(kFakeHost, testing::test_policy());
  // The exit status still decides the refusal: the failed write must not hide that the worker
  // ended with 22.
  EXPECT_EQ(supervise_outcome(supervise_call(second, kKey, script(tmp, "exit 22 before reading"), std::nullopt, "a", big)),
            "grammar.malformed at no envelope; the worker exited 22 (0x00000016)");
}

TEST(Supervise, WorkersHoldNoDescriptorOfAnotherWorker) {
  TempDir tmp;
  const fs::path hang = script(tmp, "answer kind 2");
  const fs::path record = tmp.path() / "second.txt";
  // Needs a file name of its own, because script() always writes script.txt and would replace the
  // first worker's script.
  const fs::path recording = tmp.write("second-script.txt", "record " + record.string() + "\nanswer kind 2");
  Supervisor supervisor = new_supervisor(kFakeHost, testing::test_policy());
  // This worker is never asked anything. It stays in scope so that its pipes are open in this
  // process while the second one is spawned, which is when they could be inherited.
  auto first = spawn_worker(supervisor, hang, std::nullopt);
  ASSERT_TRUE(first.ok());
  auto second = spawn_worker(supervisor, recording, std::nullopt);
  ASSERT_TRUE(second.ok());
  // Talks to the worker directly, past supervise_call, so neither the health table nor the
  // supervisor's stored workers play a part. The answer is a bare envelope of 5 bytes.
  const auto answer = exchange_request(*second, "a", "b", std::chrono::seconds(5));
  EXPECT_EQ(answer.bytes.size(), 5u);
  // 0-2 and the listing's own descriptor; no end of the first worker's pipes.
  EXPECT_EQ(recorded(record, "fd").size(), 4u);
}

TEST(Supervise, RetryAfterACrashAndReplacementAfterAnExit) {
  TempDir tmp;
  const fs::path facts = facts_payload(tmp);
  Supervisor supervisor = new_supervisor(kFakeHost, testing::test_policy());
  // The "once" line names a marker file, so only the first worker crashes and its replacement goes
  // on to the facts. The retry succeeds within the same call, which leaves the failure count at 0.
  const fs::path crash_once = script(
      tmp, "once " + (tmp.path() / "crashed").string() + " answer crash SIGSEGV\nanswer facts " + facts.string());
  EXPECT_EQ(supervise_outcome(supervise_call(supervisor, kKey, crash_once, std::nullopt, "a", kSourceText)), "ok");
  EXPECT_EQ(health_state_for(supervisor, kKey).failures, 0u);
  // Without this the next call would find the living worker under the same key and reuse it,
  // although the script has changed.
  shutdown_workers(supervisor);

  const fs::path answer_and_exit = script(tmp, "answer facts " + facts.string() + " then exit");
  ASSERT_EQ(supervise_outcome(supervise_call(supervisor, kKey, answer_and_exit, std::nullopt, "a", kSourceText)), "ok");
  const pid_t first = supervisor.worker(kKey)->pid();
  // Waits for the exit, so that the next call surely meets a dead worker; without the wait it
  // could still reach the old one on its way out.
  ASSERT_TRUE(ends_soon(first));
  ASSERT_EQ(supervise_outcome(supervise_call(supervisor, kKey, answer_and_exit, std::nullopt, "a", kSourceText)), "ok");
  EXPECT_NE(supervisor.worker(kKey)->pid(), first);
}

TEST(Supervise, BackOffAndQuarantineRefuseWithoutStartingAWorker) {
  TempDir tmp;
  const fs::path record = tmp.path() / "record.txt";
  const fs::path trapping = script(tmp, "record " + record.string() + "\nanswer kind 2");
  HostPolicy policy = testing::test_policy();
  // One failure is enough to back off and two to quarantine; the hour-long delay cannot run out
  // while the test is running.
  policy.restart_failures_before_backoff = 1;
  policy.restart_failures_before_quarantine = 2;
  policy.backoff_base = std::chrono::hours(1);
  policy.backoff_max = std::chrono::hours(1);
  Supervisor supervisor = new_supervisor(kFakeHost, policy);

  EXPECT_EQ(supervise_outcome(supervise_call(supervisor, kKey, trapping, std::nullopt, "a", kSourceText)), "host.worker_trapped");
  // The first worker has written this file; once it is gone, its return would give away that
  // another worker was started.
  fs::remove(record);
  const std::string backoff = supervise_outcome(supervise_call(supervisor, kKey, trapping, std::nullopt, "a", kSourceText));
  // The text is cut before the number of milliseconds, which depends on the real time passed since
  // the failure.
  EXPECT_EQ(backoff.substr(0, backoff.find("retry_after_ms=")),
            "host.restart_backoff (restart_failures_before_backoff = 1, observed 1) at ");
  EXPECT_FALSE(fs::exists(record));  // no worker was started

  // The second failure is entered by hand, since the back-off refuses calls before a worker could
  // fail again. The thresholds repeat those of the policy above.
  supervisor.health().record_failure(kKey, abi::ReasonCode::kHostWorkerTrapped,
                                     HealthThresholds{1, 2, std::chrono::hours(1), std::chrono::hours(1)});
  EXPECT_EQ(supervise_outcome(supervise_call(supervisor, kKey, trapping, std::nullopt, "a", kSourceText)),
            "host.package_quarantined (restart_failures_before_quarantine = 2, observed 2) at terminal until the "
            "package digest changes or the host restarts; last=host.worker_trapped");
  EXPECT_FALSE(fs::exists(record));
}

TEST(Supervise, StartFailureIsCounted) {
  Supervisor supervisor = new_supervisor("/nonexistent/vossik-plugin-host", testing::test_policy());
  // The program does not exist, so there is no exit status to report and the refusal is the bare
  // reason; it still counts against the package.
  EXPECT_EQ(supervise_outcome(supervise_call(supervisor, kKey, "/m.wasm", std::nullopt, "a", "b")), "host.worker_unavailable");
  EXPECT_EQ(health_state_for(supervisor, kKey).failures, 1u);
  EXPECT_EQ(health_state_for(supervisor, kKey).last, abi::ReasonCode::kHostWorkerUnavailable);
}

TEST(Supervise, UnframeableRequestTouchesNoWorker) {
  // 2^32 + 1 = 4294967297 bytes, more than a 32-bit length can express. The cast comes before the
  // shift because shifting a plain int by 32 is undefined.
  const std::size_t size = (std::size_t(1) << 32) + 1;
  // The address range has no access rights, so it costs no memory, and a read of any byte would
  // crash the test: the size must be refused before the text is touched.
  void* region = ::mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(region, MAP_FAILED);
  const std::string_view huge(static_cast<const char*>(region), size);
  Supervisor supervisor = new_supervisor("/nonexistent/vossik-plugin-host", testing::test_policy());
  EXPECT_EQ(supervise_outcome(supervise_call(supervisor, kKey, "/m.wasm", std::nullopt, "a", huge)),
            "host.worker_unavailable at the request cannot be framed: 4294967297 bytes");
  // A count of 0 shows that no start was tried, as starting this missing program would have
  // counted one failure. A request too large is not held against the package.
  EXPECT_EQ(health_state_for(supervisor, kKey).failures, 0u);
  ::munmap(region, size);
}

TEST(Supervise, KilledSupervisorLeavesNoWorker) {
  TempDir tmp;
  platform::SpawnOptions options;
  // The helper is a second supervising process, which prints its worker's pid as its first line
  // and can be killed without ending the test.
  options.argv = {kFakeHost.string(), "--supervise", script(tmp, "answer hang").string()};
  options.stdout_mode = platform::StdioMode::kPipe;
  auto helper = platform::spawn_process(options);
  ASSERT_TRUE(helper.ok());
  std::string line;
  char c;
  while (::read(helper->stdout_pipe().get(), &c, 1) == 1 && c != '\n') line += c;
  ASSERT_FALSE(line.empty());
  const pid_t worker = static_cast<pid_t>(std::stol(line));
  // Checked before the kill, so that finding the worker dead afterwards says something.
  EXPECT_EQ(platform::probe_process(worker), platform::ProcessState::kAlive);
  // SIGKILL cannot be caught, so no clean-up code runs in the helper; the worker has to end
  // without its help.
  ASSERT_TRUE(helper->signal(SIGKILL).ok());
  ASSERT_TRUE(helper->wait().ok());
  EXPECT_TRUE(ends_soon(worker));
}

}  // namespace
}  // namespace vossik::plugin_supervisor
