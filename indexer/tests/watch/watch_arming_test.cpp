// Arming and stopping a watcher on a real project: the initial pass, edits
// reaching the index, the lease, the failures of arming.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <span>
#include <stdexcept>
#include <thread>

#include "watch/watch_test_support.hpp"

namespace vossik::indexer::watch {
namespace {

using pipeline::testing::ProjectTest;
using testing::eventually;
namespace fs = std::filesystem;

class WatchArmingTest : public ProjectTest {
 protected:
  fs::path db_path() const { return root_ / ".vossik" / "index.db"; }
  WatchOptions quick() const {
    WatchOptions o;
    o.debounce = std::chrono::milliseconds(20);
    return o;
  }
  Result<WatcherHandle, pipeline::IndexRunError> arm(const WatchOptions& o) {
    return start_watcher(db_path(), root_, plugins::builtin_extractors(), o);
  }
  // Read through a connection of its own, as a client would.
  std::int64_t count(const std::string& sql) {
    auto c = db::open_index_db_read_only(db_path());
    if (!c.ok()) return -1;
    auto v = c->query_int64(sql);
    return v.ok() ? *v : -1;
  }
  // Threads of this process with the log copier's name.
  static int log_copier_threads() {
    int n = 0;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      if (std::getline(comm, name) && name == "vossik-log-copy") ++n;
    }
    return n;
  }
};

TEST_F(WatchArmingTest, InitialPassThenEditsReachTheIndex) {
  write("src/a.py", "def alpha():\n    return 1\n");
  auto h = arm(quick());
  ASSERT_TRUE(h.ok()) << h.error().message();
  EXPECT_EQ(h->initial_stats().parse_count, 1u);
  EXPECT_TRUE(h->writer_alive());
  EXPECT_TRUE(h->dispatcher_alive());

  write("src/b.py", "def beta():\n    return 2\n");
  EXPECT_TRUE(eventually([&] { return count("SELECT COUNT(*) FROM symbols WHERE name = 'beta'") == 1; }));
  write("src/a.py", "def gamma():\n    return 1\n");
  EXPECT_TRUE(eventually([&] { return count("SELECT COUNT(*) FROM symbols WHERE name = 'gamma'") == 1; }));
  fs::rename(path("src"), path("lib"));
  EXPECT_TRUE(eventually([&] {
    return count("SELECT COUNT(*) FROM files WHERE path LIKE 'src/%'") == 0 &&
           count("SELECT COUNT(*) FROM files WHERE path IN ('lib/a.py', 'lib/b.py')") == 2;
  }));
  remove("lib/b.py");
  EXPECT_TRUE(eventually([&] { return count("SELECT COUNT(*) FROM files WHERE path = 'lib/b.py'") == 0; }));
  EXPECT_GE(h->stats().batches.load(), 1u);
  EXPECT_GE(h->stats().watches_armed.load(), 2u);

  auto stopped = stop_watcher(std::move(*h));
  EXPECT_TRUE(stopped.ok()) << stopped.error().message();
}

// `vossik doctor` measures the watch set with `count_watch_set`: it must be
// the number of watches the notifier arms, by the same rules (skipped and
// ignored directories left out, links not followed, `.git/info` added).
TEST_F(WatchArmingTest, TheCountedWatchSetIsWhatArmingWatches) {
  write("src/a.py", "x = 1\n");
  write("src/deep/er/b.py", "y = 2\n");
  write("docs/readme.md", "text\n");
  write("node_modules/pkg/index.js", "1\n");
  write("build/out/gen.py", "z = 3\n");
  write(".gitignore", "build/\n");
  write(".git/HEAD", "ref: refs/heads/main\n");
  fs::create_directories(path(".git/info"));
  fs::create_directories(path("empty"));
  fs::create_directory_symlink(path("src"), path("linked"));
  const WatchSetCount counted = count_watch_set(root_);
  EXPECT_FALSE(counted.incomplete);
  // The root, src, src/deep, src/deep/er, docs, empty and .git/info.
  EXPECT_EQ(counted.directories, 7u);
  auto h = arm(quick());
  ASSERT_TRUE(h.ok()) << h.error().message();
  EXPECT_EQ(h->stats().watches_armed.load(), counted.directories);
  EXPECT_EQ(h->stats().watches_refused.load(), 0u);
  EXPECT_TRUE(stop_watcher(std::move(*h)).ok());
}

TEST_F(WatchArmingTest, TheWritersLogIsCopiedIntoTheDatabaseWhileWatching) {
  auto h = arm(quick());
  ASSERT_TRUE(h.ok()) << h.error().message();
  EXPECT_TRUE(eventually([] { return log_copier_threads() == 1; }));
  const auto before = fs::file_size(db_path());
  // About 5 MB of text: one commit well past the log's checkpoint threshold.
  std::string text;
  for (int i = 0; text.size() < 600000; ++i) text += "line " + std::to_string(i) + " of some notes\n";
  for (int i = 0; i < 8; ++i) write("notes/n" + std::to_string(i) + ".md", text + std::to_string(i));
  EXPECT_TRUE(eventually([&] { return count("SELECT COUNT(*) FROM files WHERE path LIKE 'notes/n_.md'") == 8; }));
  // A copy runs after a commit that leaves the log past the threshold and
  // passes over frames a reader still holds (the polling above may be one);
  // the next commit asks again, so each wait that sees no growth commits a
  // small edit.
  int nudges = 0;
  EXPECT_TRUE(eventually([&] {
    if (fs::file_size(db_path()) > before + 4000000) return true;
    write("notes/nudge.md", "nudge " + std::to_string(++nudges) + "\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return fs::file_size(db_path()) > before + 4000000;
  }));
  EXPECT_TRUE(stop_watcher(std::move(*h)).ok());
  EXPECT_EQ(log_copier_threads(), 0);
}

TEST_F(WatchArmingTest, ExcludeEditsReachTheWatcherThoughGitIsNotWatched) {
  write(".git/HEAD", "ref: refs/heads/main\n");
  fs::create_directories(path(".git/info"));
  write("a.py", "x = 1\n");
  auto h = arm(quick());
  ASSERT_TRUE(h.ok()) << h.error().message();
  // A first event makes the watcher read (and keep) the root's ignore rules.
  write("warm.py", "x = 1\n");
  ASSERT_TRUE(eventually([&] { return count("SELECT COUNT(*) FROM files WHERE path = 'warm.py'") == 1; }));
  write(".git/info/exclude", "*.gen.py\n");
  write("first.py", "x = 1\n");
  ASSERT_TRUE(eventually([&] { return count("SELECT COUNT(*) FROM files WHERE path = 'first.py'") == 1; }));
  write("out.gen.py", "x = 1\n");
  write("second.py", "x = 1\n");
  ASSERT_TRUE(eventually([&] { return count("SELECT COUNT(*) FROM files WHERE path = 'second.py'") == 1; }));
  EXPECT_EQ(count("SELECT COUNT(*) FROM files WHERE path = 'out.gen.py'"), 0);
  EXPECT_TRUE(stop_watcher(std::move(*h)).ok());
}

TEST_F(WatchArmingTest, OneLeasePerControlAndNoneAfterShutdown) {
  auto control = pipeline::ResolveControl::create();
  WatchOptions o = quick();
  o.resolve_control = control;
  auto first = arm(o);
  ASSERT_TRUE(first.ok()) << first.error().message();
  auto second = arm(o);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().kind(), pipeline::IndexRunError::Kind::ControlUnavailable);
  EXPECT_EQ(second.error().message(),
            "resolve control refused: this resolve control is already leased to a live watcher");
  // The refused arming left the first watcher's control alone.
  EXPECT_FALSE(control->cancel_requested.load());
  EXPECT_TRUE(first->writer_alive());
  ASSERT_TRUE(stop_watcher(std::move(*first)).ok());
  EXPECT_FALSE(control->leased.load());

  auto again = arm(o);
  ASSERT_TRUE(again.ok()) << again.error().message();
  // Dropping an armed handle ends both threads and frees the lease.
  { WatcherHandle dropped = std::move(*again); }
  EXPECT_FALSE(control->leased.load());

  control->shutdown_requested.store(true);
  auto refused = arm(o);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "resolve control refused: a shutdown has been requested on this resolve control; no new watcher may "
            "start");
}

TEST_F(WatchArmingTest, WithoutAControlTwoWatchersCanRun) {
  auto a = arm(quick());
  auto b = arm(quick());
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  EXPECT_TRUE(stop_watcher(std::move(*a)).ok());
  EXPECT_TRUE(stop_watcher(std::move(*b)).ok());
}

TEST_F(WatchArmingTest, MissingRootIsASnapshotErrorAndHoldsNothing) {
  auto control = pipeline::ResolveControl::create();
  WatchOptions o = quick();
  o.resolve_control = control;
  auto h = start_watcher(db_path(), root_ / "missing", plugins::builtin_extractors(), o);
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.error().kind(), pipeline::IndexRunError::Kind::Snapshot);
  EXPECT_EQ(h.error().message().rfind("loading snapshot: ", 0), 0u) << h.error().message();
  EXPECT_FALSE(control->leased.load());
}

TEST_F(WatchArmingTest, WriterErrorIsReportedByStop) {
  write("a.py", "x = 1\n");
  auto h = arm(quick());
  ASSERT_TRUE(h.ok());
  // Another process breaks the schema under the writer.
  ASSERT_TRUE(conn().execute_batch("PRAGMA foreign_keys = OFF; ALTER TABLE files RENAME TO files_gone").ok());
  write("b.py", "y = 2\n");
  EXPECT_TRUE(eventually([&] { return !h->writer_alive(); }));
  auto stopped = stop_watcher(std::move(*h));
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().kind(), pipeline::IndexRunError::Kind::Writer);
  EXPECT_EQ(stopped.error().message().rfind("writer thread: ", 0), 0u) << stopped.error().message();
}

TEST_F(WatchArmingTest, WriterThatDiesIsReportedByStopAndTheLeaseIsFreed) {
  write("a.py", "x = 1\n");
  auto control = pipeline::ResolveControl::create();
  WatchOptions o = quick();
  o.resolve_control = control;
  watch_writer_commit() = [](db::Connection&, std::span<const pipeline::FileUpdate>)
      -> db::IndexResult<pipeline::BatchStats> { throw std::runtime_error("commit blew up"); };
  auto h = arm(o);
  watch_writer_commit() = nullptr;
  ASSERT_TRUE(h.ok()) << h.error().message();
  write("b.py", "y = 2\n");
  EXPECT_TRUE(eventually([&] { return !h->writer_alive(); }));
  EXPECT_TRUE(h->dispatcher_alive());
  auto stopped = stop_watcher(std::move(*h));
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().kind(), pipeline::IndexRunError::Kind::WriterPanicked);
  EXPECT_EQ(stopped.error().message(), "writer thread panicked");
  EXPECT_FALSE(control->leased.load());
  // The index is unharmed: a new watcher arms on it and writes.
  auto again = arm(o);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_TRUE(eventually([&] { return count("SELECT COUNT(*) FROM files WHERE path = 'b.py'") == 1; }));
  EXPECT_TRUE(stop_watcher(std::move(*again)).ok());
}

TEST(WatchReconcileDelay, OnlyPlainDecimalMillisecondsCount) {
  struct Case {
    const char* value;
    std::optional<std::int64_t> ms;
  };
  const Case cases[] = {{"250", 250}, {"+250", 250}, {"0", 0},          {"", std::nullopt},
                        {"+", std::nullopt}, {"-5", std::nullopt}, {"1e3", std::nullopt}, {"12a", std::nullopt},
                        {"18446744073709551616", std::nullopt}};
  for (const auto& c : cases) {
    ::setenv("VOSSIK_RECONCILE_DELAY_MS", c.value, 1);
    auto d = reconcile_delay_from_env();
    if (c.ms) {
      ASSERT_TRUE(d.has_value()) << c.value;
      EXPECT_EQ(d->count(), *c.ms) << c.value;
    } else {
      EXPECT_FALSE(d.has_value()) << c.value;
    }
  }
  ::unsetenv("VOSSIK_RECONCILE_DELAY_MS");
  EXPECT_FALSE(reconcile_delay_from_env().has_value());
}

}  // namespace
}  // namespace vossik::indexer::watch
