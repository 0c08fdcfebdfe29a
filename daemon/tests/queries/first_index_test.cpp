// When a daemon counts its index as a first index still being built, and
// how it says how far it is; and which index files are a first index to
// build (`first_index_pending`).
#include <gtest/gtest.h>

#include "queries/status/progress_texts_internal.hpp"
#include "queries/status/serving_status_internal.hpp"
#include "server_test_support.hpp"
#include "vossik/indexer/db/open.hpp"

namespace vossik::daemon::testing {
namespace {

struct Started {
  ServingStatus serving;
  std::shared_ptr<indexer::pipeline::ResolveControl> control = indexer::pipeline::ResolveControl::create();
  Started() {
    serving.set_resolve_progress(control);
    serving.mark_checking();
  }
};

TEST(FirstIndex, RunsUntilTheInitialReconcileIsArmedAndStaysDone) {
  Started s;
  EXPECT_FALSE(s.serving.first_index_running());  // an index that held files
  s.serving.mark_first_index();
  EXPECT_EQ(first_index_text(s.serving, 0)->rfind("The first index of this project is about to be built", 0), 0u);
  s.serving.mark_reconciling();
  EXPECT_EQ(*first_index_text(s.serving, 40),
            "The first index of this project is being built: 40 file(s) written so far; reference resolution has "
            "not started yet (it runs once every file is written).");
  s.control->begin_resolve_pass("full");
  EXPECT_EQ(first_index_text(s.serving, 90)->rfind("The first index of this project is being built: every file is "
                                                   "written (90 file(s)) and reference resolution is running (",
                                                   0),
            0u);
  s.control->finish_resolve_pass("complete");
  // Armed but not yet told of it: still running.
  s.serving.mark_armed();
  EXPECT_TRUE(s.serving.first_index_running());
  s.serving.first_index_armed(false, s.control->pass_seq.load());
  EXPECT_FALSE(s.serving.first_index_running());
  EXPECT_EQ(first_index_text(s.serving, 90), std::nullopt);
  // A re-arm later is no first index.
  s.serving.mark_reconciling();
  EXPECT_FALSE(s.serving.first_index_running());
}

TEST(FirstIndex, AResolutionLeftToTheWriterKeepsItRunningUntilAPassOfItsOwnCommits) {
  Started s;
  s.serving.mark_first_index();
  s.serving.mark_reconciling();
  s.control->begin_resolve_pass("full");
  s.control->finish_resolve_pass("yielded");
  s.serving.mark_armed();
  s.serving.first_index_armed(true, s.control->pass_seq.load());
  // The writer has not taken the work up yet.
  EXPECT_TRUE(s.serving.first_index_running());
  s.control->resolution_pending.store(true);
  s.control->begin_resolve_pass("full");
  EXPECT_TRUE(s.serving.first_index_running());
  s.control->finish_resolve_pass("complete");
  s.control->resolution_pending.store(false);
  EXPECT_FALSE(s.serving.first_index_running());
}

TEST(FirstIndex, AFailedAttemptIsSaidWithItsFailure) {
  Started s;
  s.serving.mark_first_index();
  s.serving.mark_arm_failed("starting watcher: walking /p: Permission denied");
  EXPECT_EQ(*first_index_text(s.serving, std::nullopt),
            "The first index of this project failed and is being retried (files (not counted) written so far): "
            "starting watcher: walking /p: Permission denied");
}

TEST(FirstIndex, PendingForAMissingEmptyOrUnfinishedIndex) {
  const fs::path dir = make_scratch_dir("first-index");
  const fs::path db = dir / ".vossik" / "index.db";
  EXPECT_TRUE(indexer::db::first_index_pending(db));  // no file yet
  {
    auto opened = indexer::db::open_index_db(db);
    ASSERT_TRUE(opened.ok());
  }
  EXPECT_TRUE(indexer::db::first_index_pending(db));  // no file row
  {
    auto conn = indexer::db::Connection::open(db, indexer::db::OpenMode::ReadWriteCreate);
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn->execute_batch("INSERT INTO files (path, lang, size, mtime_ns, hash, indexed_at) VALUES "
                                    "('a.py', 'python', 1, 1, x'00', 1)")
                    .ok());
  }
  EXPECT_FALSE(indexer::db::first_index_pending(db));
  {
    // The mark a first index leaves while its indexes are dropped.
    auto conn = indexer::db::Connection::open(db, indexer::db::OpenMode::ReadWriteCreate);
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn->execute_batch("CREATE TABLE deferred_indexes (position INTEGER, name TEXT, sql TEXT)").ok());
  }
  EXPECT_TRUE(indexer::db::first_index_pending(db));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vossik::daemon::testing
