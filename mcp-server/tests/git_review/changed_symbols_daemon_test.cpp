// The settle wait against a real `vossik-daemon` whose watcher is held back:
// the project's configuration sets the longest debounce there is (60 s), so
// no change written during a test reaches the index while the wait runs.
// The pauses are counted (and slept as the tool sleeps them).
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "git/git_test_support.hpp"
#include "tools/git_review/changed_symbols_internal.hpp"
#include "vossik/core/workspace_identity.hpp"
#include "vossik/daemon/client.hpp"
#include "vossik/daemon/rpc_index.hpp"
#include "vossik/platform/gcc12_string_warnings.hpp"

namespace vossik::mcp_server {
namespace {

using namespace testing_git;

// A file that can't be opened gives an empty string rather than an error, so the poll in SetUp can
// start before the daemon has created its log.
std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Versions 0 and 1 differ by one digit, so a rewrite leaves the file's size unchanged.
std::string module_text(int i, int version) {
  return "def f" + std::to_string(i) + "():\n    return " + std::to_string(version) + "\n";
}

class HeldDaemon : public ::testing::Test {
 protected:
  // The configuration is written before the daemon starts, since the test depends on its debounce.
  // A failed ASSERT here skips the test body, but TearDown still runs.
  void SetUp() override {
    repo_.write(".vossik.toml", "[watcher]\ndebounce_ms = 60000\n");
    for (int i = 0; i < 10; ++i) repo_.write(module(i), module_text(i, 0));
    repo_.commit_all();

    const fs::path program = fs::path(VOSSIK_BINARY_DIR) / "bin" / "vossik-daemon";
    const fs::path db = root() / ".vossik" / "index.db";
    auto pid = daemon::start_daemon(root(), program, db);
    ASSERT_TRUE(pid.ok()) << pid.error().one_line();
    // Stored before the later assertions, so TearDown can stop the daemon even when the rest of
    // SetUp fails.
    pid_ = *pid;
    const fs::path log = root() / ".vossik" / "daemon.log";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (read_text(log).find("watcher armed") == std::string::npos) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the daemon never armed its watcher";
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Proves that the daemon took the debounce from .vossik.toml. With a shorter one, the
    // rewritten modules could be indexed during the wait and the expected pause counts would no
    // longer hold.
    ASSERT_NE(read_text(log).find("debounce_ms=60000"), std::string::npos) << read_text(log);
    auto backend = daemon::connect_daemon_backend(root(), db, program);
    ASSERT_TRUE(backend.ok()) << backend.error().one_line();
    project_.name = "primary";
    project_.backend = std::move(backend).value();
    project_.root = root();
    project_.workspace_id = core::read_workspace_id(root());
  }
  void TearDown() override {
    project_.backend.reset();
    // No daemon was started. Going on would be harmful: kill with pid 0 signals the whole process
    // group, this test included.
    if (pid_ == 0) return;
    ::kill(static_cast<pid_t>(pid_), SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    // Signal 0 delivers nothing and only asks whether the process exists. The wait, at most a
    // minute, lets the daemon end before the temporary tree under it is removed.
    while (::kill(static_cast<pid_t>(pid_), 0) == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  const fs::path& root() const { return repo_.dir(); }
  static std::string module(int i) { return "m" + std::to_string(i) + ".py"; }

  // The tool's wait over the tool's computation, its pauses counted.
  std::variant<ChangedSymbolsReport, ToolError> settled() {
    auto compute = [&] { return compute_changed_symbols_in(project_, "HEAD", false); };
    auto first = compute();
    if (auto* refusal = std::get_if<ToolError>(&first)) return std::move(*refusal);
    const auto& report = std::get<ChangedSymbolsReport>(first);
    // Counted afresh on each call, while pauses_ keeps adding up, so a test that calls this twice
    // must zero pauses_ itself.
    stale_ = 0;
    for (const auto& file : report.files) stale_ += file.index_stale;
    // `report` refers into `first`, which is moved from here, so the stale files have to be
    // counted before this call.
    return settle_changed_symbols(std::get<ChangedSymbolsReport>(std::move(first)), compute, *project_.backend,
                                  root(), false, [&] {
                                    ++pauses_;
                                    std::this_thread::sleep_for(std::chrono::milliseconds(kSettlePauseMs));
                                  });
  }

  // Declared before repo_, whose path is built from it; members are also destroyed in reverse, so
  // the directory outlives the repository object.
  TempTree tree_;
  GitRepo repo_{tree_.path() / "repo"};
  std::uint32_t pid_ = 0;
  ChangedSymbolsProject project_;
  int pauses_ = 0;
  int stale_ = 0;
};

TEST_F(HeldDaemon, AFewPendingFilesGetTheWholeWaitAndManyTheStallRule) {
  // Untouched files: nothing pending, nothing waited for.
  auto clean = settled();
  ASSERT_TRUE(std::holds_alternative<ChangedSymbolsReport>(clean));
  EXPECT_EQ(pauses_, 0);

  for (int i = 0; i < 3; ++i) repo_.write(module(i), module_text(i, 1));
  auto three = settled();
  EXPECT_EQ(stale_, 3);
  ASSERT_TRUE(std::holds_alternative<ToolError>(three));
  EXPECT_EQ(pauses_, kSettleMaxProbes);
  const ToolError& few = std::get<ToolError>(three);
  EXPECT_EQ(few.error, "index_updating");
  // rfind with position 0 matches only at the start, so this checks a prefix and leaves the rest
  // of the hint free. A missing hint becomes an empty string and fails.
  EXPECT_EQ(few.hint.value_or("").rfind("3 changed source file(s) are still pending in the index after the bounded "
                                        "3000 ms wait: m0.py, m1.py, m2.py.",
                                        0),
            0u)
      << few.hint.value_or("");

  pauses_ = 0;
  // Modules 3 to 9 join 0 to 2, which are still pending from the first round: 7 + 3 gives the 10
  // stale files expected below.
  for (int i = 3; i < 10; ++i) repo_.write(module(i), module_text(i, 1));
  auto ten = settled();
  EXPECT_EQ(stale_, 10);
  ASSERT_TRUE(std::holds_alternative<ToolError>(ten));
  EXPECT_EQ(std::get<ToolError>(ten).error, "index_updating");
  // Two probes without progress with eight or more pending end the wait.
  EXPECT_EQ(pauses_, kSettleStallLimit);
}

}  // namespace
}  // namespace vossik::mcp_server
