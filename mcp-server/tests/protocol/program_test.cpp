/*
 * Runs the built server as a child process and checks it from outside: exit status, JSON-RPC lines
 * on standard output, text on standard error and records in the project's daemon.log. The fixture
 * gives every test its own temporary project. A test either calls run(), which feeds a file and
 * waits for the exit, or spawns the child with pipes when it must act while the session is open.
 * The pipe tests send initialize first and typically use its answer as the sign that the server is
 * up. Tests that start a daemon stop it themselves through the process id in the lockfile, because
 * it outlives the session.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "protocol/program_test_support.hpp"
#include "vossik/daemon/client.hpp"

namespace vossik::mcp_server {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// Carries id 0, so tests can number their own requests from 1. It has no line end: each test
// appends "\n", which is what completes the message on a pipe that stays open.
const std::string kInitialize =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so the pattern must be a mutable string and
    // holds the real directory name afterwards.
    std::string pattern = (fs::temp_directory_path() / "vossik-mcp-prog-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    // Resolved through any symlinks, because tests compare this path with the canonical root the
    // server prints in its messages.
    top_ = fs::canonical(pattern);
    root_ = top_ / "proj";
    fs::create_directories(root_ / ".git");
    // The one source file in the project; the fallback test counts on it when it expects
    // "files_seen: 1".
    std::ofstream(root_ / "main.py") << "x = 1\n";
  }
  void TearDown() override { fs::remove_all(top_); }

  // The list becomes the child's whole environment through execve, so variables set in the shell
  // running the tests, a log setting for instance, cannot change the results. HOME points into the
  // temporary tree for the same reason.
  std::vector<std::string> env(std::vector<std::string> extra = {}) {
    std::vector<std::string> e = {"PATH=/usr/bin:/bin", "HOME=" + top_.string(), "NO_COLOR=1"};
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  }

  struct Run {
    int code;
    std::string out;
    std::string err;
  };
  // Blocks until the server exits. Standard output and error go to files rather than pipes, so a
  // long answer cannot stall the child while nobody reads. The files lie in top_, outside the
  // project root, and a second call within one test overwrites them.
  Run run(const std::vector<std::string>& args, const std::string& input, std::vector<std::string> extra_env = {},
          fs::path cwd = {}) {
    fs::path in = top_ / "stdin.jsonl";
    std::ofstream(in, std::ios::binary) << input;
    Child c = spawn_mcp(args, env(std::move(extra_env)), cwd.empty() ? top_ : cwd, &in, top_ / "out", top_ / "err");
    Run r;
    r.code = wait_child(c.pid);
    r.out = read_file(top_ / "out");
    r.err = read_file(top_ / "err");
    return r;
  }
  // One element per line of the log. A log that does not exist reads as empty text and gives an
  // empty vector, so a size check also covers the missing file.
  std::vector<std::string> log_records() { return split_lines(read_file(root_ / ".vossik" / "daemon.log")); }

  fs::path top_;
  fs::path root_;
};

TEST_F(ProgramTest, ASessionFromARegularFileEndsClosedWithExitZero) {
  // Seven messages, the last without a line end to show that end of file completes it too. The
  // notification gets no answer, which leaves the six lines expected below.
  std::string input = kInitialize + "\n" + R"({"jsonrpc":"2.0","method":"notifications/initialized"})" + "\n" +
                      "not json\n" + R"({"jsonrpc":"2.0","id":1,"method":"ping"})" + "\n" + "[1,2]\n" +
                      R"({"jsonrpc":"2.0","id":2,"method":"resources/subscribe","params":{"uri":"x"}})" + "\n" +
                      R"({"jsonrpc":"2.0","id":3,"method":"vendor/x"})";
  Run r = run({"--no-daemon", "--root", root_.string()}, input);
  EXPECT_EQ(r.code, 0) << r.err;
  auto lines = split_lines(r.out);
  ASSERT_EQ(lines.size(), 6u) << r.out;
  EXPECT_EQ(lines[0].rfind(R"({"jsonrpc":"2.0","id":0,"result":{"protocolVersion":"2025-06-18",)", 0), 0u);
  // Only the initialize answer has a fixed place. The others are sorted on both sides, so the test
  // does not depend on the order in which they are written.
  std::vector<std::string> rest(lines.begin() + 1, lines.end());
  std::sort(rest.begin(), rest.end());
  std::vector<std::string> expected = {
      R"({"jsonrpc":"2.0","id":1,"result":{}})",
      R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"resources/subscribe"}})",
      R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"vendor/x"}})",
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"not a JSON-RPC message: expected a JSON-RPC message object"}})",
  };
  std::sort(expected.begin(), expected.end());
  // The parse error of "not json" is the fifth line; its text is the reader's.
  std::vector<std::string> without_parse_error;
  for (const auto& l : rest)
    if (l.find("-32700") == std::string::npos) without_parse_error.push_back(l);
  EXPECT_EQ(without_parse_error, expected);
  auto records = log_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].find(" INFO process=vossik-mcp pid="), std::string::npos);
  EXPECT_NE(records[0].find(" exiting: MCP service ended (Closed; `Closed` means the client closed stdin)"),
            std::string::npos);
}

TEST_F(ProgramTest, InputClosedBeforeInitialize) {
  Run r = run({"--no-daemon", "--root", root_.string()}, "");
  // Contrast with the previous test: end of input after the handshake is a normal exit with 0 and
  // an INFO record, while end of input before it is a failure with 1 and a WARN record.
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("Error: starting MCP service\n\nCaused by:\n    connection closed: initialize request\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.out, "");
  auto records = log_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].find(" WARN process=vossik-mcp pid="), std::string::npos);
  EXPECT_NE(records[0].find(" exiting: the MCP handshake did not complete (connection closed: initialize request)"),
            std::string::npos);
}

TEST_F(ProgramTest, AMissingRootFailsWithoutTouchingTheLog) {
  fs::path missing = top_ / "missing";
  Run r = run({"--no-daemon", "--root", missing.string()}, kInitialize + "\n");
  EXPECT_EQ(r.code, 1);
  // rfind with position 0 can match only at the start, so this is a prefix test. The operating
  // system's own error text follows the prefix and is left open.
  EXPECT_EQ(r.err.rfind("Error: canonicalizing root " + missing.string() + "\n\nCaused by:\n", 0), 0u) << r.err;
  // The log would lie below this directory, so its absence also proves that no log was written.
  EXPECT_FALSE(fs::exists(missing));
}

TEST_F(ProgramTest, AMalformedConfigurationFails) {
  // An unclosed table header is invalid TOML, so parsing fails before any setting is looked at.
  std::ofstream(root_ / ".vossik.toml") << "[index\n";
  Run r = run({"--no-daemon", "--root", root_.string()}, kInitialize + "\n");
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("Error: loading .vossik.toml at " + root_.string() + "\n\nCaused by:\n"), std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(root_ / ".vossik" / "daemon.log"));
}

TEST_F(ProgramTest, ABadLogDirectiveIsReportedAndTheSessionRuns) {
  // Two directives, one valid and one not. The INFO line expected below shows that "info" stays in
  // force although "x=loud" is dropped.
  Run r = run({"--no-daemon", "--root", root_.string(), "--log", "info,x=loud"}, kInitialize + "\n");
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.err.find("ignoring `x=loud`: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("INFO starting MCP server"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.rfind(R"({"jsonrpc":"2.0","id":0,"result":)", 0), 0u);
}

TEST_F(ProgramTest, AnEmptyLogVariableSilencesEverything) {
  // The variable is set but empty, which differs from leaving it out. The exact comparison below
  // fails on even one extra log line.
  Run r = run({"--no-daemon", "--root", root_.string()}, "", {"VOSSIK_LOG="});
  EXPECT_EQ(r.code, 1);
  // Only the error report itself.
  EXPECT_EQ(r.err, "Error: starting MCP service\n\nCaused by:\n    connection closed: initialize request\n");
}

TEST_F(ProgramTest, TheRootIsDiscoveredFromBelowIt) {
  fs::create_directories(root_ / "src" / "deep");
  // No --root here: the server has to find the project by walking up two levels from its working
  // directory.
  Run r = run({"--no-daemon"}, kInitialize + "\n", {}, root_ / "src" / "deep");
  EXPECT_EQ(r.code, 0) << r.err;
  // The output is raw JSON, where a line end inside a string is the two characters backslash and
  // n; hence the doubled backslash. It also pins the end of the path, so a longer path would not
  // match.
  EXPECT_NE(r.out.find("- primary  \u2192 " + root_.string() + "\\n"), std::string::npos);
  EXPECT_NE(r.err.find("db=\"" + (root_ / ".vossik" / "index.db").string() + "\""), std::string::npos) << r.err;
}

TEST_F(ProgramTest, TerminationSignalsDuringASessionLeaveTheTerminationRecord) {
  for (int signo : {SIGTERM, SIGINT, SIGHUP}) {
    // Each round must start without a log, otherwise the second signal would find two records and
    // fail the size check.
    fs::remove_all(root_ / ".vossik");
    // Standard input stays open until the child is gone, so the exit can only come from the signal
    // and not from end of input.
    Child c = spawn_mcp({"--no-daemon", "--root", root_.string()}, env(), top_, nullptr, {}, top_ / "err", true);
    std::string init = kInitialize + "\n";
    ASSERT_EQ(::write(c.stdin_fd, init.data(), init.size()), static_cast<ssize_t>(init.size()));
    // The answer shows the session is open.
    EXPECT_EQ(read_line(c.stdout_fd).rfind(R"({"jsonrpc":"2.0","id":0,"result":)", 0), 0u);
    ASSERT_EQ(::kill(c.pid, signo), 0);
    // wait_child would give 143 for a death by SIGTERM (128 + 15) and 129 for SIGHUP (128 + 1).
    // Getting 130 for all three shows that the server handles the signal and exits by itself with
    // one common status.
    EXPECT_EQ(wait_child(c.pid), 130) << signo;
    ::close(c.stdin_fd);
    ::close(c.stdout_fd);
    auto records = log_records();
    ASSERT_EQ(records.size(), 1u) << signo;
    EXPECT_NE(records[0].find(" WARN process=vossik-mcp pid=" + std::to_string(c.pid) +
                              " exiting: received a termination signal (SIGINT/SIGTERM, or on Windows a console "
                              "control event)"),
              std::string::npos)
        << records[0];
  }
}

// 5,000 bad requests with ids in one burst: each gets its answer, with its
// own id, whether the transport refuses it or the session does.
TEST_F(ProgramTest, ABurstOfBadRequestsIsAnsweredOneByOneWithTheirIds) {
  Child c = spawn_mcp({"--no-daemon", "--root", root_.string()}, env(), top_, nullptr, {}, top_ / "err", true);
  constexpr int kRequests = 5000;
  std::string burst = kInitialize + "\n";
  for (int id = 1; id <= kRequests; ++id) {
    // Ends right after "params":, so each case supplies the value and the closing brace. Id 5
    // gives 5 % 4 = 1 and therefore "params":[1]}. The ids split evenly, 1250 per case; case 0
    // builds its own line because its version field differs.
    const std::string head = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":)";
    switch (id % 4) {
      // Refused by the transport: the line is no JSON-RPC 2.0 request.
      case 0: burst += R"({"jsonrpc":"1.0","id":)" + std::to_string(id) + R"(,"method":"tools/call"})"; break;
      case 1: burst += head + "[1]}"; break;
      // Refused by the session: no such tool, or arguments it does not take.
      case 2: burst += head + R"({"name":"no_such_tool","arguments":{}}})"; break;
      default: burst += head + R"({"name":"find_references","arguments":{"x":[]}}})"; break;
    }
    burst += "\n";
  }
  // Writing needs its own thread. The burst can exceed what a pipe holds, and a server blocked on
  // a full output pipe stops reading; if this thread wrote everything before reading, both sides
  // could wait for each other forever.
  std::thread writer([&] {
    std::size_t done = 0;
    while (done < burst.size()) {
      // A pipe may accept only part of the data, so the loop continues from the count already
      // written.
      ssize_t n = ::write(c.stdin_fd, burst.data() + done, burst.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
  });
  // Lines of the answers, none once nothing came for a minute.
  std::string carry;
  auto next_line = [&]() -> std::string {
    for (;;) {
      if (auto lf = carry.find('\n'); lf != std::string::npos) {
        std::string line = carry.substr(0, lf);
        carry.erase(0, lf + 1);
        return line;
      }
      pollfd p{c.stdout_fd, POLLIN, 0};
      // Timeout, end of file and a read error all return an empty string, which the caller takes
      // as the end; an answer line is never empty.
      if (::poll(&p, 1, 60000) <= 0) return {};
      char buf[65536];
      ssize_t n = ::read(c.stdout_fd, buf, sizeof buf);
      if (n <= 0) return {};
      carry.append(buf, static_cast<std::size_t>(n));
    }
  };
  EXPECT_EQ(next_line().rfind(R"({"jsonrpc":"2.0","id":0,"result":)", 0), 0u);
  // Indexed by id, so slot 0 stays unused: the initialize answer has been read already. The range
  // checks in the loop must come before the increment, since the id is used directly as an index.
  std::vector<int> answers(kRequests + 1, 0);
  int answered = 0;
  while (answered < kRequests) {
    std::string line = next_line();
    if (line.empty()) break;
    auto message = nlohmann::json::parse(line);
    if (!message.contains("id")) continue;  // a notification
    ASSERT_TRUE(message["id"].is_number_integer()) << line;
    const int id = message["id"].get<int>();
    ASSERT_GE(id, 1) << line;
    ASSERT_LE(id, kRequests) << line;
    ++answers[id];
    ++answered;
  }
  ::close(c.stdout_fd);  // a writer still blocked on a lost answer gives up
  // Joined before stdin_fd is closed, because the thread still writes to that descriptor. The
  // close then gives the server its end of input.
  writer.join();
  ::close(c.stdin_fd);
  EXPECT_EQ(answered, kRequests);
  // The total alone is not enough: one lost answer and one duplicate would still add up to 5000.
  for (int id = 1; id <= kRequests; ++id) EXPECT_EQ(answers[id], 1) << id;
  const int code = wait_child(c.pid);
  // If answers were missing, standard output was closed early and the server may have failed on a
  // write, so its exit status says nothing more.
  if (answered == kRequests) {
    EXPECT_EQ(code, 0);
  }
}

TEST_F(ProgramTest, AClientThatGoesAwayDoesNotKillTheServerSilently) {
  Child c = spawn_mcp({"--no-daemon", "--root", root_.string()}, env(), top_, nullptr, {}, top_ / "err", true);
  ::close(c.stdout_fd);  // nobody reads the answers: writes fail with EPIPE
  std::string input = kInitialize + "\n";
  ASSERT_EQ(::write(c.stdin_fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(c.stdin_fd);
  // An ordinary exit with 1. Death by SIGPIPE would show as 141 (128 + 13) and would leave no log
  // record.
  EXPECT_EQ(wait_child(c.pid), 1);
  auto records = log_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].find("the MCP handshake did not complete (sending initialize response"), std::string::npos)
      << records[0];
}

}  // namespace
}  // namespace vossik::mcp_server

namespace vossik::mcp_server {
namespace {

// Polls `file` until it holds `needle`, for at most two minutes.
bool file_gains(const fs::path& file, const std::string& needle) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (std::chrono::steady_clock::now() < deadline) {
    // The file may not exist yet when polling starts; read_file then returns empty text and the
    // loop goes on.
    if (read_file(file).find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Signal 0 delivers nothing and only checks that the process can be signalled. It works for the
// daemon, which is no child of the test and so cannot be waited for with waitpid.
bool process_runs(pid_t pid) { return ::kill(pid, 0) == 0; }

// Without `--daemon-bin` the program starts the daemon beside itself: the
// build puts both into one directory, as a release does.
TEST_F(ProgramTest, StartsADaemonThatOutlivesTheSessionAndTheNextSessionAttachesToIt) {
  const fs::path daemon_bin = fs::path(VOSSIK_BINARY_DIR) / "bin" / "vossik-daemon";
  const std::vector<std::string> args = {"--root", root_.string()};
  pid_t daemon_pid = 0;
  // Two sessions on the same project: the first must start the daemon, the second must find it
  // running. Each text also names that session's error file, which keeps both outputs apart.
  for (const char* expected : {"daemon ready", "attached to existing daemon"}) {
    const fs::path err = top_ / (std::string("err-") + expected);
    Child c = spawn_mcp(args, env(), top_, nullptr, {}, err, true);
    std::string init = kInitialize + "\n";
    ASSERT_EQ(::write(c.stdin_fd, init.data(), init.size()), static_cast<ssize_t>(init.size()));
    // The handshake does not wait for the attach.
    EXPECT_EQ(read_line(c.stdout_fd).rfind(R"({"jsonrpc":"2.0","id":0,"result":)", 0), 0u);
    // Must come before the lockfile is read: the handshake answer alone does not mean that a
    // daemon has registered.
    EXPECT_TRUE(file_gains(err, expected)) << read_file(err);
    auto reg = daemon::load_lockfile(root_);
    ASSERT_TRUE(reg.ok() && reg->has_value());
    if (daemon_pid == 0) {
      daemon_pid = static_cast<pid_t>((*reg)->pid);
      std::error_code ec;
      // /proc gives the resolved path of the running program, so the expected path is made
      // canonical too. With the error code overload a vanished process yields an empty path and a
      // failed check instead of an exception.
      EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(daemon_pid) + "/exe", ec), fs::canonical(daemon_bin));
    }
    EXPECT_EQ(static_cast<pid_t>((*reg)->pid), daemon_pid);  // no second daemon
    ::close(c.stdin_fd);
    EXPECT_EQ(wait_child(c.pid), 0);
    ::close(c.stdout_fd);
    EXPECT_TRUE(process_runs(daemon_pid));  // never stopped by the program that started it
  }
  ASSERT_GT(daemon_pid, 0);
  ::kill(daemon_pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  // Waits for the daemon to go before TearDown deletes the project directory it works in.
  while (process_runs(daemon_pid) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

TEST_F(ProgramTest, AMissingDaemonProgramFallsBackInProcessAndUpgradesOnceTheProgramAppears) {
  // Named as the real program is, in a directory that does not exist yet.
  const fs::path missing = top_ / "later" / "vossik-daemon";
  const fs::path err = top_ / "err";
  Child c = spawn_mcp({"--daemon-bin", missing.string(), "--root", root_.string()}, env(), top_, nullptr, {}, err,
                      true);
  std::string init = kInitialize + "\n";
  ASSERT_EQ(::write(c.stdin_fd, init.data(), init.size()), static_cast<ssize_t>(init.size()));
  EXPECT_EQ(read_line(c.stdout_fd).rfind(R"({"jsonrpc":"2.0","id":0,"result":)", 0), 0u);
  EXPECT_TRUE(file_gains(err, "primary daemon unavailable; falling back to single-process mode (no live updates)"))
      << read_file(err);
  EXPECT_NE(read_file(err).find("spawning " + missing.string()), std::string::npos) << read_file(err);
  // Waiting for this line makes sure the fallback has really indexed the project before the daemon
  // program appears.
  EXPECT_TRUE(file_gains(err, "single-process reconcile complete stats=IndexStats { files_seen: 1, ")) << read_file(err);

  // Done while the session is still open and without sending it anything, so the upgrade has to
  // come from the server's own retrying.
  fs::create_directories(missing.parent_path());
  fs::create_symlink(fs::path(VOSSIK_BINARY_DIR) / "bin" / "vossik-daemon", missing);
  EXPECT_TRUE(file_gains(err, "daemon became reachable; upgrading from single-process fallback to live RPC"))
      << read_file(err);
  ::close(c.stdin_fd);
  EXPECT_EQ(wait_child(c.pid), 0);
  ::close(c.stdout_fd);

  auto reg = daemon::load_lockfile(root_);
  // The session has ended by now, yet the entry must still be there, since the daemon keeps
  // running and its process id is needed to stop it.
  ASSERT_TRUE(reg.ok() && reg->has_value());
  const pid_t daemon_pid = static_cast<pid_t>((*reg)->pid);
  ::kill(daemon_pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (process_runs(daemon_pid) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

TEST_F(ProgramTest, WithoutDaemonsEveryProjectIsOpenedInProcessAndNothingIsStarted) {
  const fs::path err = top_ / "err";
  Child c = spawn_mcp({"--no-daemon", "--root", root_.string()}, env(), top_, nullptr, {}, err, true);
  std::string init = kInitialize + "\n";
  ASSERT_EQ(::write(c.stdin_fd, init.data(), init.size()), static_cast<ssize_t>(init.size()));
  EXPECT_EQ(read_line(c.stdout_fd).rfind(R"({"jsonrpc":"2.0","id":0,"result":)", 0), 0u);
  // Closing the input earlier could end the session before the index is built, and the check for
  // index.db would depend on timing.
  EXPECT_TRUE(file_gains(err, "single-process reconcile complete")) << read_file(err);
  ::close(c.stdin_fd);
  EXPECT_EQ(wait_child(c.pid), 0);
  ::close(c.stdout_fd);
  EXPECT_TRUE(fs::exists(root_ / ".vossik" / "index.db"));
  EXPECT_FALSE(fs::exists(root_ / ".vossik" / "daemon.toml"));
  // Checked only after the child has exited, when its error output is complete; an earlier look
  // could miss a late line.
  EXPECT_EQ(read_file(err).find("spawning"), std::string::npos) << read_file(err);
  EXPECT_EQ(read_file(err).find("upgrading"), std::string::npos) << read_file(err);
}

}  // namespace
}  // namespace vossik::mcp_server
