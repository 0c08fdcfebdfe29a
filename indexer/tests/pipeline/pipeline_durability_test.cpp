// What a run survives: another process holding the write lock for a while,
// and being killed outright in the middle of its writes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "pipeline/cold_run_internal.hpp"
#include "pipeline/pipeline_test_support.hpp"
#include "vossik/indexer/db/open.hpp"
#include "vossik/indexer/resolve/resolve.hpp"
#include "vossik/platform/process.hpp"

extern char** environ;

namespace vossik::indexer::pipeline {
namespace {

using namespace std::chrono_literals;
using testing::ProjectTest;

constexpr const char* kDurabilityChildRootVar = "VOSSIK_PIPELINE_KILL_CHILD_ROOT";

std::string python_file(int i) {
  std::string s = "import os\n\n";
  for (int f = 0; f < 12; ++f) {
    s += "def f" + std::to_string(i) + "_" + std::to_string(f) + "(a, b):\n";
    s += "    x = os.path.join(a, b)\n    return helper(x) + " + std::to_string(f) + "\n\n";
  }
  s += "class K" + std::to_string(i) + ":\n    def m(self):\n        return f" + std::to_string(i) + "_0(1, 2)\n";
  return s;
}

class DurabilityTest : public ProjectTest {
 protected:
  void make_tree(int n) {
    for (int i = 0; i < n; ++i) write("pkg" + std::to_string(i % 20) + "/m" + std::to_string(i) + ".py", python_file(i));
  }
  std::int64_t orphans() {
    return int_of("SELECT (SELECT COUNT(*) FROM symbols WHERE file_id NOT IN (SELECT id FROM files))"
                  " + (SELECT COUNT(*) FROM refs WHERE file_id NOT IN (SELECT id FROM files))"
                  " + (SELECT COUNT(*) FROM files_fts WHERE rowid NOT IN (SELECT id FROM files))");
  }
};

TEST_F(DurabilityTest, HeldWriteLockDelaysTheRunAndLosesNothing) {
  make_tree(250);
  // Short waits inside SQLite so that the writer's own back-off shows.
  sqlite3_busy_timeout(conn().raw(), 100);
  auto other = db::Connection::open(root_ / ".vossik" / "index.db", db::OpenMode::ReadWriteCreate);
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE(other->execute_batch("BEGIN IMMEDIATE").ok());

  std::optional<IndexRunResult> result;
  std::thread runner([&] { result.emplace(run()); });
  auto control = default_resolve_control();
  std::optional<WriterBlocked> seen;
  for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
    seen = control->writer_blocked_snapshot();
    if (seen && seen->attempts >= 3) break;
    std::this_thread::sleep_for(10ms);
  }
  // Hold on a little longer, then let go.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(result.has_value()) << "the run must wait for the lock" << (result && !result->ok() ? result->error().message() : "");
  ASSERT_TRUE(other->execute_batch("ROLLBACK").ok());
  runner.join();

  ASSERT_TRUE(seen.has_value()) << "the writer never published its blocked state";
  EXPECT_GE(seen->attempts, 3u);
  EXPECT_EQ(seen->error, "sqlite error: database is locked");
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->ok()) << result->error().message();
  EXPECT_EQ(result->value().parse_count, 250u);
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM files"), 250);
  EXPECT_EQ(orphans(), 0);
  EXPECT_FALSE(control->writer_blocked_snapshot()) << "a landed commit clears the blocked state";
}

// Runs in the child process only: indexes the root named by the environment
// until it is killed.
TEST(PipelineKillChild, RunIndex) {
  const char* root = std::getenv(kDurabilityChildRootVar);
  if (root == nullptr) GTEST_SKIP() << "only run as the child of KilledMidRunLeavesAUsableIndex";
  // A first index commits by size: small batches, so that the kill lands
  // between them.
  cold_run_settings().limits.max_bytes = 64 << 10;
  auto conn = db::open_index_db(std::filesystem::path(root) / ".vossik" / "index.db");
  ASSERT_TRUE(conn.ok());
  auto r = index_path(*conn, root, plugins::builtin_extractors(), nullptr, nullptr);
  ASSERT_TRUE(r.ok());
}

TEST_F(DurabilityTest, KilledMidRunLeavesAUsableIndex) {
  constexpr int kFiles = 3000;
  make_tree(kFiles);
  conn_.reset();  // the child owns the index while it runs

  platform::SpawnOptions opts;
  opts.argv = {"/proc/self/exe", "--gtest_filter=PipelineKillChild.RunIndex"};
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back(std::string(kDurabilityChildRootVar) + "=" + root_.native());
  opts.env = env;
  opts.stdout_mode = platform::StdioMode::kNull;
  auto child = platform::spawn_process(opts);
  ASSERT_TRUE(child.ok()) << child.error().one_line();

  // Kill it as soon as some batches have landed.
  std::int64_t at_kill = 0;
  const auto db_path = root_ / ".vossik" / "index.db";
  for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;) {
    if (std::filesystem::exists(db_path)) {
      // A plain reader (a read-only open may meet the writer's WAL set-up).
      auto ro = db::Connection::open(db_path, db::OpenMode::ReadWriteCreate);
      if (ro.ok()) {
        auto n = ro->query_int64("SELECT COUNT(*) FROM files");
        if (n.ok() && *n > 0) {
          at_kill = *n;
          break;
        }
      }
    }
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(child->signal(SIGKILL).ok());
  auto status = child->wait();
  ASSERT_TRUE(status.ok());
  ASSERT_TRUE(status->signal.has_value()) << "the child finished before it could be killed";
  EXPECT_EQ(*status->signal, SIGKILL);
  EXPECT_GT(at_kill, 0);
  EXPECT_LT(at_kill, kFiles) << "killed after the run had written everything";

  // A failure here has been seen when the killed process's SQLite locks had
  // been dropped while it ran (closing any descriptor of the database file
  // drops every POSIX lock the process holds on it), letting a reader that
  // closed meanwhile checkpoint and delete the live write-ahead log.
  auto reopened = db::open_index_db(db_path);
  ASSERT_TRUE(reopened.ok()) << reopened.error().display();
  conn_.emplace(std::move(reopened).value());
  ASSERT_TRUE(db::check_index_integrity(conn()).ok());
  const std::int64_t survived = int_of("SELECT COUNT(*) FROM files");
  EXPECT_EQ(orphans(), 0);

  IndexStats s = run_ok();
  EXPECT_EQ(s.files_seen, static_cast<std::uint64_t>(kFiles));
  EXPECT_EQ(s.stat_skipped + s.parse_count, static_cast<std::uint64_t>(kFiles));
  EXPECT_EQ(s.stat_skipped, static_cast<std::uint64_t>(survived)) << "committed rows are complete and kept";
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM files"), kFiles);
  EXPECT_EQ(orphans(), 0);
  EXPECT_TRUE(db::check_index_integrity(conn()).ok());
  EXPECT_EQ(run_ok().stat_skipped, static_cast<std::uint64_t>(kFiles));
}

}  // namespace
}  // namespace vossik::indexer::pipeline
