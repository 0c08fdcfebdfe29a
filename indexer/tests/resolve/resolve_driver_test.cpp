// The resolve driver's decision table on small projects indexed for real,
// its failure, cancel and concurrency paths, the full reset, the inert
// control, and a pass on the oldest schema the migrations resolve on.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "db/db_test_support.hpp"
#include "resolve/resolve_test_support.hpp"
#include "db/writer_notes_internal.hpp"
#include "resolve/keys/path_evidence_internal.hpp"
#include "resolve/pass/pass_internal.hpp"
#include "resolve/python/python_imports_internal.hpp"
#include "vossik/indexer/bench_hooks.hpp"
#include "vossik/indexer/db/open.hpp"
#include "vossik/indexer/db/unchanged_outlines.hpp"

namespace vossik::indexer::resolve {
namespace {

using testing::MapEnv;
using testing::ResolveTest;
using pipeline::testing::LogCapture;

constexpr std::string_view kLib =
    "def helper():\n"
    "    return 1\n"
    "\n"
    "def other():\n"
    "    return helper()\n";
constexpr std::string_view kApp =
    "def run():\n"
    "    return helper() + other()\n";

class DriverTest : public ResolveTest {
 protected:
  void SetUp() override {
    ResolveTest::SetUp();
    write("pkg/lib.py", kLib);
    write("pkg/app.py", kApp);
    run_ok();
    ASSERT_EQ(pending(), 0);
    control_ = ResolveControl::create();
  }
  db::IndexResult<ResolveOutcome> resolve(const ResolveOptions& options = {}) {
    return run_resolve(conn(), *control_, options);
  }
  std::int64_t file_id(std::string_view path) { return int_of("SELECT id FROM files WHERE path = '" + std::string(path) + "'"); }
  // Every trigger of the index with its text, by name.
  std::string doors() {
    return texts_of("SELECT group_concat(name || ' ' || sql, '\n') FROM"
                    " (SELECT * FROM sqlite_master WHERE type = 'trigger' ORDER BY name)")
        .at(0);
  }

  std::shared_ptr<ResolveControl> control_;
};

TEST_F(DriverTest, NothingPendingIsSkippedWithoutATransaction) {
  LogCapture log;
  const std::int64_t rev = revision();
  auto out = resolve();
  ASSERT_TRUE(out.ok()) << out.error().display();
  EXPECT_EQ(out->scope, ResolveScope::Skipped);
  EXPECT_EQ(out->resolved, 0u);
  EXPECT_EQ(revision(), rev);
  EXPECT_EQ(control_->pass_seq.load(), 0u);
  EXPECT_FALSE(control_->progress_snapshot().last_outcome.has_value());
  EXPECT_EQ(log.count("resolve skipped — no pending scope, no stale names, no path change"), 1u);
}

// Frames in the index's write-ahead log: a commit that changed any page of
// the index adds some.
std::int64_t log_frames(const std::filesystem::path& db) {
  auto c = db::open_index_db(db);
  EXPECT_TRUE(c.ok());
  std::int64_t frames = -1;
  if (!c.ok()) return frames;
  EXPECT_TRUE(c->for_each_row("PRAGMA wal_checkpoint(PASSIVE)", [&](const db::Statement& row) {
                 frames = row.column_int64(1);
               }).ok());
  return frames;
}

// The warm-up on a connection opened afresh (a daemon's start) builds what
// the first pass there would find kept, and stores nothing: no page of the
// index is written, nothing shows on the control. With work pending it
// leaves that to the pass; asked to give way it keeps nothing.
TEST_F(DriverTest, TheWarmUpKeepsTheFirstPassItsTablesAndStoresNothing) {
  const std::filesystem::path db = root_ / ".vossik" / "index.db";
  auto reopen = [&] {
    conn_.reset();
    auto c = db::open_index_db(db);
    ASSERT_TRUE(c.ok()) << c.error().display();
    conn_.emplace(std::move(c).value());
    ASSERT_TRUE(conn().execute_batch("PRAGMA wal_checkpoint(TRUNCATE)").ok());
  };
  auto warm = [&](const ResolveOptions& options = {}) { return warm_resolve_tables(conn(), *control_, options); };
  auto kept_tables = [&] {
    return int_of("SELECT COUNT(*) FROM sqlite_temp_master WHERE type = 'table'"
                  " AND name IN ('sym_modlevel', 'file_keys', 'key_rel_kept', 'writer_notes')");
  };

  // Asked to give way from the start: nothing of it stays.
  reopen();
  auto stopped = warm(ResolveOptions{.yield_requested = [] { return true; }});
  ASSERT_FALSE(stopped.ok());
  EXPECT_TRUE(stopped.error().is_interrupted()) << stopped.error().display();
  EXPECT_TRUE(conn().is_autocommit());
  EXPECT_EQ(kept_tables(), 0);

  // Work pending: left to its pass.
  ASSERT_TRUE(conn().execute("INSERT INTO resolve_scope_files (file_id) VALUES (?1)", file_id("pkg/app.py")).ok());
  auto pending_work = warm();
  ASSERT_TRUE(pending_work.ok()) << pending_work.error().display();
  EXPECT_FALSE(*pending_work);
  EXPECT_EQ(kept_tables(), 0);
  ASSERT_TRUE(resolve().ok());
  control_ = ResolveControl::create();
  // An import row for the rows the warm-up keeps (below).
  write("pkg/uses.py", "import os\n");
  run_ok();

  reopen();
  const std::string before = derived_state();
  const std::int64_t rev = revision();
  auto built = warm();
  ASSERT_TRUE(built.ok()) << built.error().display();
  EXPECT_TRUE(*built);
  EXPECT_EQ(log_frames(db), 0);
  EXPECT_EQ(derived_state(), before);
  EXPECT_EQ(revision(), rev);
  EXPECT_EQ(control_->pass_seq.load(), 0u);
  EXPECT_FALSE(control_->progress_snapshot().last_outcome.has_value());
  EXPECT_EQ(kept_tables(), 4);
  // Its Python stage's maps are not held until the first pass.
  EXPECT_EQ(conn().kept_state(kPassLeftovers), nullptr);
  // The Python import rows a move's walk back reads are kept, as a whole
  // read finds them.
  const auto rows = std::static_pointer_cast<const PythonImportRows>(conn().kept_state(kPythonImportRowsState));
  ASSERT_NE(rows, nullptr);
  auto whole_rows = read_python_import_rows(conn());
  ASSERT_TRUE(whole_rows.ok()) << whole_rows.error().display();
  EXPECT_EQ(rows->describe(), whole_rows->describe());
  EXPECT_NE(rows->describe().find("\nrow "), std::string::npos) << rows->describe();
  auto notes = db::writer_notes_state(conn());
  ASSERT_TRUE(notes.ok());
  EXPECT_TRUE(notes->valid && notes->counts_complete);
  // The next batch keeps them: its notes go on from the warm-up's.
  ASSERT_TRUE(conn().execute_batch("BEGIN IMMEDIATE").ok());
  ASSERT_TRUE(db::writer_notes_batch_begin(conn()).ok());
  EXPECT_EQ(kept_tables(), 4);
  ASSERT_TRUE(conn().execute_batch("ROLLBACK").ok());

  // The first pass finds the qualifiers' files kept (a pass on a connection
  // without them scans, see below), and decides as a pass that read them.
  const std::int64_t helper = int_of("SELECT id FROM symbols WHERE name = 'helper'");
  const std::int64_t other = int_of("SELECT id FROM symbols WHERE name = 'other'");
  reopen();
  ASSERT_TRUE(conn()
                  .execute("INSERT INTO refs (file_id, name, kind, start_line, start_col, end_line, end_col, qualified,"
                           " qualifier, lang, target_id, resolved_by, contribution_id, generation_id)"
                           " SELECT file_id, 'helper', 'call', 90, 0, 90, 5, 1, 'pkg.lib', lang, ?1, 99,"
                           " contribution_id, generation_id FROM refs WHERE file_id = ?2 LIMIT 1",
                           other, file_id("pkg/app.py"))
                  .ok());
  ASSERT_TRUE(warm().ok());
  ASSERT_TRUE(conn().execute("INSERT INTO stale_path_evidence (key) VALUES ('lib')").ok());
  LogCapture log;
  auto out = resolve();
  ASSERT_TRUE(out.ok()) << out.error().display();
  EXPECT_EQ(log.count("paths_by=\"lookup\""), 1u) << log.text();
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM refs WHERE qualifier = 'pkg.lib' AND (target_id IS NOT " +
                   std::to_string(helper) + " OR resolved_by IS NOT 40)"),
            0);
}

TEST_F(DriverTest, PathEvidenceThatNoQualifierHoldsIsDroppedWithOneBump) {
  LogCapture log;
  const std::string before = ref_state();
  const std::int64_t rev = revision();
  ASSERT_TRUE(conn().execute("INSERT INTO stale_path_evidence (key) VALUES ('nowhere')").ok());
  auto out = resolve();
  ASSERT_TRUE(out.ok()) << out.error().display();
  EXPECT_EQ(out->scope, ResolveScope::Skipped);
  EXPECT_EQ(pending(), 0);
  EXPECT_EQ(revision(), rev + 1);
  EXPECT_EQ(ref_state(), before);
  EXPECT_EQ(log.count("resolve skipped — path change matches no qualifier"), 1u);
}

TEST_F(DriverTest, PathEvidenceInAQualifierIsDecidedAgainInAScopedPass) {
  // A qualified reference bound by hand, whose qualifier holds the key.
  const std::int64_t helper = int_of("SELECT id FROM symbols WHERE name = 'helper'");
  ASSERT_TRUE(conn()
                  .execute("INSERT INTO refs (file_id, name, kind, start_line, start_col, end_line, end_col, qualified,"
                           " qualifier, lang, target_id, contribution_id, generation_id)"
                           " SELECT file_id, 'helper', 'call', 9, 0, 9, 5, 1, 'pkg.lib', lang, ?1, contribution_id,"
                           " generation_id FROM refs WHERE name = 'other' LIMIT 1",
                           helper)
                  .ok());
  ASSERT_TRUE(conn().execute("INSERT INTO stale_path_evidence (key) VALUES ('lib')").ok());
  auto out = resolve();
  ASSERT_TRUE(out.ok()) << out.error().display();
  EXPECT_EQ(out->scope, ResolveScope::Scoped);
  EXPECT_EQ(out->invalidated, 1u);
  // Decided again from nothing: the qualified tier finds the helper through pkg/lib.py.
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM refs WHERE qualifier = 'pkg.lib' AND resolved_by = 40 AND target_id = " + std::to_string(helper)), 1);
  EXPECT_EQ(pending(), 0);
  EXPECT_EQ(control_->progress_snapshot().last_outcome, "committed");
}

// A qualifier names a path key only where the key ends one of its segments:
// the bound reference is taken back for "lib" in "pkg.lib", "pkg.lib.x",
// "pkg.lib::x" and at the end of "pkg.mylib" (a tail may start inside a
// segment), not in "pkg.library", "pkg.lib_x" or "pkg.lib-x".
TEST_F(DriverTest, APathKeyTakesBackOnlyTheQualifiersWhoseSegmentItEnds) {
  const std::int64_t helper = int_of("SELECT id FROM symbols WHERE name = 'helper'");
  struct Case {
    std::string_view qualifier;
    std::uint64_t taken_back;
  };
  int line = 9;
  for (const Case& c : {Case{"pkg.lib", 1}, Case{"pkg.lib.x", 1}, Case{"pkg.lib::x", 1}, Case{"pkg.mylib", 1},
                        Case{"pkg.library", 0}, Case{"pkg.lib_x", 0}, Case{"pkg.lib-x", 0}}) {
    const std::string what(c.qualifier);
    ++line;
    ASSERT_TRUE(conn()
                    .execute("INSERT INTO refs (file_id, name, kind, start_line, start_col, end_line, end_col, qualified,"
                             " qualifier, lang, target_id, contribution_id, generation_id)"
                             " SELECT file_id, 'helper', 'call', ?3, 0, ?3, 5, 1, ?2, lang, ?1, contribution_id,"
                             " generation_id FROM refs WHERE name = 'other' LIMIT 1",
                             helper, what, static_cast<std::int64_t>(line))
                    .ok());
    const std::int64_t id = int_of("SELECT MAX(id) FROM refs");
    ASSERT_TRUE(conn().execute("INSERT INTO stale_path_evidence (key) VALUES ('lib')").ok());
    auto out = resolve();
    ASSERT_TRUE(out.ok()) << out.error().display();
    EXPECT_EQ(out->invalidated, c.taken_back) << what;
    ASSERT_TRUE(conn().execute("DELETE FROM refs WHERE id = ?1", id).ok());
  }
}

// A pass's commit, and the bump of a path change that no qualifier holds,
// say that they left the files and the symbols' names as they were, so
// what readers of this process read from those holds for the state they
// commit; a batch that writes a file says nothing of the kind.
TEST_F(DriverTest, APassNotesThatItKeptTheOutlineAndABatchDoesNot) {
  const std::string incarnation = db::testing::text_of(conn(), "SELECT incarnation FROM index_content_revision");
  auto nonce = [&] { return db::testing::text_of(conn(), "SELECT commit_nonce FROM index_content_revision"); };
  const std::string start = nonce();
  ASSERT_TRUE(conn().execute("INSERT INTO stale_path_evidence (key) VALUES ('nowhere')").ok());
  ASSERT_TRUE(resolve().ok());
  const std::string skipped = nonce();
  ASSERT_NO_FATAL_FAILURE(seal_the_notes());
  ASSERT_TRUE(conn().execute("INSERT INTO resolve_scope_files (file_id) VALUES (?1)", file_id("pkg/app.py")).ok());
  auto out = resolve();
  ASSERT_TRUE(out.ok()) << out.error().display();
  ASSERT_EQ(out->scope, ResolveScope::Scoped);
  const std::string passed = nonce();
  EXPECT_NE(skipped, start);
  EXPECT_NE(passed, skipped);
  EXPECT_TRUE(db::outline_kept_between(incarnation, start, skipped));
  EXPECT_TRUE(db::outline_kept_between(incarnation, start, passed));
  EXPECT_FALSE(db::outline_kept_between(incarnation, passed, start));
  EXPECT_FALSE(db::outline_kept_between("another", start, passed));

  write("pkg/app.py", std::string(kApp) + "\ndef added():\n    return run()\n");
  run_ok();
  EXPECT_FALSE(db::outline_kept_between(incarnation, passed, nonce()));
}

// The qualifiers' files are kept on the connection between passes: a
// reference with a qualifier that a later pass takes back must be found
// whether its file was written since (read again by its new row) or the
// reference came without its file being written (the list then falls short
// of the qualifiers' count, and the pass scans).
TEST_F(DriverTest, PathEvidenceFindsQualifiersThatCameAfterAnEarlierPass) {
  const std::int64_t helper = int_of("SELECT id FROM symbols WHERE name = 'helper'");
  const std::int64_t other = int_of("SELECT id FROM symbols WHERE name = 'other'");
  // A qualified reference of `helper` in `path`, bound by hand to `other`.
  auto add_wrong = [&](std::string_view path) {
    ASSERT_TRUE(conn()
                    .execute("INSERT INTO refs (file_id, name, kind, start_line, start_col, end_line, end_col, qualified,"
                             " qualifier, lang, target_id, resolved_by, contribution_id, generation_id)"
                             " SELECT r.file_id, 'helper', 'call', 90, 0, 90, 5, 1, 'pkg.lib', r.lang, ?1, 99,"
                             " r.contribution_id, r.generation_id FROM refs r JOIN files f ON f.id = r.file_id"
                             " WHERE f.path = ?2 LIMIT 1",
                             other, path)
                    .ok());
  };
  auto decided_again = [&](std::string_view path, std::string_view found_by) {
    ASSERT_TRUE(conn().execute("INSERT INTO stale_path_evidence (key) VALUES ('lib')").ok());
    LogCapture log;
    auto out = resolve();
    EXPECT_EQ(log.count("paths_by=\"" + std::string(found_by) + "\""), 1u) << path << "\n" << log.text();
    ASSERT_TRUE(out.ok()) << out.error().display();
    EXPECT_EQ(out->scope, ResolveScope::Scoped);
    EXPECT_EQ(int_of("SELECT COUNT(*) FROM refs r JOIN files f ON f.id = r.file_id WHERE f.path = '" +
                     std::string(path) + "' AND r.qualifier = 'pkg.lib' AND (r.target_id IS NOT " +
                     std::to_string(helper) + " OR r.resolved_by IS NOT 40)"),
              0)
        << path;
  };
  add_wrong("pkg/app.py");
  decided_again("pkg/app.py", "scan");
  // A file written since.
  write("pkg/user.py", "from pkg.lib import helper\n\ndef use():\n    return helper()\n");
  run_ok();
  add_wrong("pkg/user.py");
  decided_again("pkg/user.py", "lookup");
  // A reference that came into a file the list read, the file unwritten.
  add_wrong("pkg/lib.py");
  decided_again("pkg/lib.py", "scan");
  EXPECT_EQ(pending(), 0);
}

// The kept list is brought up to date from the files written since it was
// read, however they changed: a pass that finds its qualified references
// through the list (a lookup, not a scan of every qualified reference)
// must see each file written since, in place or anew, beside files that went.
TEST_F(DriverTest, TheKeptQualifierFilesFollowEveryFileWrittenSinceTheyWereRead) {
  // Read again at each step: a file written again has symbols of new ids.
  auto symbol = [&](std::string_view name) {
    return int_of("SELECT id FROM symbols WHERE name = '" + std::string(name) + "'");
  };
  int line = 90;
  // A qualified call of `helper` at a line of its own in `path`, bound by
  // hand to `other`.
  auto add_wrong = [&](std::string_view path) {
    ++line;
    const std::int64_t other = symbol("other");
    ASSERT_TRUE(conn()
                    .execute("INSERT INTO refs (file_id, name, kind, start_line, start_col, end_line, end_col, qualified,"
                             " qualifier, lang, target_id, resolved_by, contribution_id, generation_id)"
                             " SELECT r.file_id, 'helper', 'call', ?3, 0, ?3, 5, 1, 'pkg.lib', r.lang, ?1, 99,"
                             " r.contribution_id, r.generation_id FROM refs r JOIN files f ON f.id = r.file_id"
                             " WHERE f.path = ?2 LIMIT 1",
                             other, path, static_cast<std::int64_t>(line))
                    .ok());
  };
  auto decided_again = [&](std::string_view what, std::string_view path, std::string_view found_by) {
    ASSERT_TRUE(conn().execute("INSERT INTO stale_path_evidence (key) VALUES ('lib')").ok());
    LogCapture log;
    auto out = resolve();
    ASSERT_TRUE(out.ok()) << what << ": " << out.error().display();
    EXPECT_EQ(log.count("paths_by=\"" + std::string(found_by) + "\""), 1u) << what << "\n" << log.text();
    EXPECT_EQ(int_of("SELECT COUNT(*) FROM refs WHERE qualifier = 'pkg.lib' AND name = 'helper' AND kind = 'call'"
                     " AND (target_id IS NOT " + std::to_string(symbol("helper")) + " OR resolved_by IS NOT 40)"),
              0)
        << what << ", a reference added in " << path << ": "
        << ::testing::PrintToString(texts_of(
               "SELECT f.path || ':' || r.start_line || ' ' || COALESCE(r.target_id, '-') || ' ' ||"
               " COALESCE(r.resolved_by, '-') FROM refs r JOIN files f ON f.id = r.file_id"
               " WHERE r.qualifier = 'pkg.lib' AND r.name = 'helper'"));
  };
  add_wrong("pkg/app.py");
  decided_again("the list read", "pkg/app.py", "scan");
  std::int64_t spare_id = 0;
  struct Change {
    std::string_view what;
    std::function<void()> make;
    std::string_view path;  // where a wrong reference is added after it
  };
  const std::vector<Change> changes = {
      {"a file written anew", [&] { write("pkg/user.py", "from pkg.lib import helper\n\ndef use():\n    return helper()\n"); },
       "pkg/user.py"},
      {"a file written again", [&] { write("pkg/app.py", std::string(kApp) + "\ndef again():\n    return run()\n"); },
       "pkg/app.py"},
      {"a file of no such qualifier written anew", [&] { write("pkg/spare.py", "def spare():\n    return 0\n"); },
       "pkg/user.py"},
      // The last row gone, the new file takes its id: the list knows the id,
      // read with other qualifiers at another time.
      {"a file gone and one written anew in its row",
       [&] {
         spare_id = file_id("pkg/spare.py");
         remove("pkg/spare.py");
         write("pkg/more.py", "from pkg.lib import other\n\ndef more():\n    return other()\n");
       },
       "pkg/more.py"},
      {"the file the list read first written again after later ones",
       [&] { write("pkg/lib.py", std::string(kLib) + "\ndef last():\n    return other()\n"); }, "pkg/lib.py"},
  };
  for (const Change& c : changes) {
    c.make();
    run_ok();
    add_wrong(c.path);
    decided_again(c.what, c.path, "lookup");
  }
  EXPECT_EQ(file_id("pkg/more.py"), spare_id) << "the new file took the row id of the file that went";
  EXPECT_EQ(pending(), 0);
}

TEST_F(DriverTest, StaleNameDecidesEveryReferenceOfThatNameAgain) {
  LogCapture log;
  // A wrong target on one `helper` reference is repaired by the refill.
  const std::int64_t other = int_of("SELECT id FROM symbols WHERE name = 'other'");
  ASSERT_TRUE(conn().execute("UPDATE refs SET target_id = ?1 WHERE name = 'helper'", other).ok());
  ASSERT_TRUE(conn().execute("INSERT INTO stale_outline_names (name) VALUES ('helper')").ok());
  auto out = resolve();
  ASSERT_TRUE(out.ok()) << out.error().display();
  // A few stale names: only what they reach is decided again.
  EXPECT_EQ(out->scope, ResolveScope::Scoped);
  EXPECT_EQ(out->invalidated, 0u);
  EXPECT_EQ(binding("pkg/app.py", "helper"), "12:pkg/lib.py");
  EXPECT_EQ(binding("pkg/lib.py", "helper"), "10:pkg/lib.py");
  EXPECT_NE(log.text().find("stale-name refill before resolve"), std::string::npos);
}

TEST_F(DriverTest, ScopeFilesGiveAScopedPassThatLeavesOtherFilesAlone) {
  // Out of scope: a wrong target and rule on lib.py stay exactly as they are
  // (a target outside the scope files: a reference bound into a scope file's
  // symbols carries the writer's provisional decision and is decided again).
  const std::int64_t other = int_of("SELECT id FROM symbols WHERE name = 'other'");
  ASSERT_TRUE(conn().execute("UPDATE refs SET target_id = ?1, resolved_by = 99 WHERE name = 'helper' AND file_id = ?2",
                             other, file_id("pkg/lib.py")).ok());
  ASSERT_TRUE(conn().execute("UPDATE refs SET target_id = NULL, resolved_by = NULL WHERE file_id = ?1",
                             file_id("pkg/app.py")).ok());
  ASSERT_TRUE(conn().execute("INSERT INTO resolve_scope_files (file_id) VALUES (?1)", file_id("pkg/app.py")).ok());
  auto out = resolve();
  ASSERT_TRUE(out.ok()) << out.error().display();
  EXPECT_EQ(out->scope, ResolveScope::Scoped);
  EXPECT_EQ(out->invalidated, 0u);
  EXPECT_EQ(out->resolved, 2u);
  EXPECT_EQ(binding("pkg/app.py", "helper"), "12:pkg/lib.py");
  EXPECT_EQ(binding("pkg/lib.py", "helper"), "99:pkg/lib.py");
  EXPECT_EQ(control_->progress_snapshot().scope, "scoped");
}

// What a scoped pass kept for after its commit (the Python import walks'
// maps) is freed before `run_resolve` returns, or by a caller that frees it
// itself once it has said resolution is over.
TEST_F(DriverTest, WhatAScopedPassKeptIsFreedByTheDriverOrByACallerThatAsks) {
  for (const bool caller_frees : {false, true}) {
    SCOPED_TRACE(caller_frees ? "the caller frees" : "the driver frees");
    ASSERT_TRUE(conn().execute("INSERT OR IGNORE INTO resolve_scope_files (file_id) VALUES (?1)",
                               file_id("pkg/app.py")).ok());
    ResolveOptions options;
    options.caller_frees_leftovers = caller_frees;
    auto out = resolve(options);
    ASSERT_TRUE(out.ok()) << out.error().display();
    ASSERT_EQ(out->scope, ResolveScope::Scoped);
    EXPECT_EQ(conn().kept_state(kPassLeftovers) != nullptr, caller_frees);
    free_pass_leftovers(conn());
    EXPECT_EQ(conn().kept_state(kPassLeftovers), nullptr);
    EXPECT_EQ(binding("pkg/app.py", "helper"), "12:pkg/lib.py");
  }
}

TEST_F(DriverTest, WorkConsumedBeforeTheWriteLockIsSkipped) {
  LogCapture log;
  ASSERT_TRUE(conn().execute("INSERT INTO resolve_scope_files (file_id) VALUES (?1)", file_id("pkg/app.py")).ok());
  auto other = db::Connection::open(root_ / ".vossik" / "index.db", db::OpenMode::ReadWriteCreate);
  ASSERT_TRUE(other.ok());
  // Another writer holds the lock and consumes the work while this driver
  // waits for it after its first count.
  ASSERT_TRUE(other->execute_batch("BEGIN IMMEDIATE; DELETE FROM resolve_scope_files;").ok());
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    (void)other->execute_batch("COMMIT");
  });
  auto out = resolve();
  releaser.join();
  ASSERT_TRUE(out.ok()) << out.error().display();
  EXPECT_EQ(out->scope, ResolveScope::Skipped);
  EXPECT_TRUE(conn().is_autocommit());
  EXPECT_EQ(log.count("resolve skipped — pending work consumed concurrently"), 1u);
  EXPECT_EQ(control_->pass_seq.load(), 0u);
}

// What a failed or stopped pass must leave: the pending work, every
// reference and the content revision exactly as before.
class FailedPassTest : public DriverTest {
 protected:
  void expect_nothing_changed(const db::IndexResult<ResolveOutcome>& out, std::string_view outcome) {
    ASSERT_FALSE(out.ok());
    EXPECT_TRUE(conn().is_autocommit());
    EXPECT_EQ(ref_state(), before_);
    EXPECT_EQ(revision(), revision_);
    EXPECT_EQ(int_of("SELECT COUNT(*) FROM stale_outline_names"), 1);
    EXPECT_EQ(int_of("SELECT COUNT(*) FROM resolve_scope_files"), 1);
    EXPECT_EQ(control_->progress_snapshot().last_outcome, outcome);
    EXPECT_FALSE(control_->progress_snapshot().active);
  }
  void queue_work() {
    ASSERT_TRUE(conn().execute("INSERT INTO stale_outline_names (name) VALUES ('helper')").ok());
    ASSERT_TRUE(conn().execute("INSERT INTO resolve_scope_files (file_id) VALUES (?1)", file_id("pkg/app.py")).ok());
    before_ = ref_state();
    revision_ = revision();
  }
  std::string before_;
  std::int64_t revision_ = 0;
};

TEST_F(FailedPassTest, AFailingStatementRollsTheWholePassBack) {
  queue_work();
  ASSERT_TRUE(conn()
                  .execute_batch("CREATE TEMP TRIGGER fail_bind AFTER UPDATE OF target_id ON main.refs"
                                 " WHEN NEW.target_id IS NOT NULL BEGIN SELECT RAISE(ABORT, 'injected'); END;")
                  .ok());
  auto out = resolve();
  expect_nothing_changed(out, "failed");
  EXPECT_NE(out.error().display().find("injected"), std::string::npos);
}

TEST_F(FailedPassTest, ACancelRequestStopsThePassAtItsNextHeartbeat) {
  queue_work();
  // The request stays set until a watcher takes the lease again, so every
  // pass on this control that reaches a heartbeat is stopped there.
  control_->cancel_requested.store(true);
  ResolveOptions options;
  options.progress_period_steps = 100;
  auto out = resolve(options);
  expect_nothing_changed(out, "cancelled");
  EXPECT_TRUE(out.error().is_interrupted());
  EXPECT_GT(control_->progress_snapshot().heartbeat_ticks, 0u);
  // A pass too short to reach a heartbeat completes despite the stale flag.
  auto short_pass = resolve();
  ASSERT_TRUE(short_pass.ok()) << short_pass.error().display();
  EXPECT_EQ(control_->progress_snapshot().last_outcome, "committed");
}

// An interrupted write makes SQLite roll the pass's transaction back, and an
// open statement then ends with SQLITE_ABORT_ROLLBACK rather than the
// interrupt: when the caller had asked the pass to give way that is the
// asked-for stop, otherwise a failure.
TEST_F(FailedPassTest, ATransactionRolledBackUnderAGiveWayIsAStopNotAFailure) {
  struct Case {
    bool yield_asked;
    std::string_view outcome;
    bool interrupted;
  };
  for (const Case& c : {Case{true, "cancelled", true}, Case{false, "failed", false}}) {
    SCOPED_TRACE(c.outcome);
    queue_work();
    // A newer change arrives while the pass is inside its first tier.
    auto arrived = std::make_shared<bool>(false);
    bench_hooks::set_resolve_stage_observer([arrived](db::Connection& conn, std::string_view stage) -> db::IndexStatus {
      if (stage != "tier1a") return {};
      *arrived = true;
      (void)conn.execute_batch("ROLLBACK");
      return db::IndexError::sqlite(SQLITE_ABORT_ROLLBACK, "abort due to ROLLBACK");
    });
    ResolveOptions options;
    const bool asked = c.yield_asked;
    options.yield_requested = [arrived, asked] { return asked && *arrived; };
    auto out = resolve(options);
    bench_hooks::set_resolve_stage_observer({});
    expect_nothing_changed(out, c.outcome);
    EXPECT_EQ(out.error().is_interrupted(), c.interrupted) << out.error().display();
    ASSERT_TRUE(conn().execute_batch("DELETE FROM stale_outline_names; DELETE FROM resolve_scope_files").ok());
  }
}

// One producer extracts a whole file, so its references speak one language;
// a file whose rows break that would merge two producers' groups. Both the
// plain groups and the qualified ones refuse it rather than keep one
// language of the two.
TEST_F(FailedPassTest, AFileWithRowsOfTwoLanguagesFailsThePass) {
  struct Case {
    std::string_view path;
    std::string_view text;
    std::string_view qualified;  // of the reference given the second language
    bool names_the_file;
  };
  for (const Case& c : {Case{"pkg/twice.py", "def run_twice():\n    return helper() + helper()\n", "0", true},
                        Case{"pkg/attrs.py",
                             "class Pair:\n    def twice(self):\n        return self.helper + self.helper\n", "1",
                             false}}) {
    SCOPED_TRACE(c.path);
    write(std::string(c.path), std::string(c.text));
    run_ok();
    ASSERT_EQ(int_of("SELECT COUNT(*) FROM refs r JOIN files f ON f.id = r.file_id WHERE f.path = '" +
                     std::string(c.path) + "' AND r.name = 'helper' AND r.qualified = " + std::string(c.qualified)),
              2);
    ASSERT_TRUE(conn()
                    .execute_batch("UPDATE refs SET lang = 'ruby' WHERE id = (SELECT MAX(r.id) FROM refs r"
                                   " JOIN files f ON f.id = r.file_id WHERE f.path = '" + std::string(c.path) +
                                   "' AND r.name = 'helper')")
                    .ok());
    queue_work();
    auto out = resolve();
    expect_nothing_changed(out, "failed");
    if (c.names_the_file) {
      EXPECT_NE(out.error().display().find(c.path), std::string::npos) << out.error().display();
      EXPECT_NE(out.error().display().find("more than one producer"), std::string::npos);
    }
    ASSERT_TRUE(conn().execute_batch("DELETE FROM stale_outline_names; DELETE FROM resolve_scope_files").ok());
    remove(std::string(c.path));
    run_ok();
  }
}

TEST_F(DriverTest, ResetDecidesEverythingAgainAndKeepsPendingWork) {
  ASSERT_TRUE(conn().execute("INSERT INTO resolve_scope_files (file_id) VALUES (?1)", file_id("pkg/app.py")).ok());
  const std::int64_t rev = revision();
  const std::string before = ref_state();
  auto out = reset_and_resolve_all(conn(), *control_, {});
  ASSERT_TRUE(out.ok()) << out.error().display();
  EXPECT_EQ(out->forgotten, 3u);
  EXPECT_EQ(out->resolved, 3u);
  EXPECT_EQ(ref_state(), before);
  EXPECT_EQ(revision(), rev + 1);
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM resolve_scope_files"), 1);
}

// A reset sets the index of unresolved references and the target index
// aside for its pass and builds them again before the commit: a reader
// during the pass still reads through them, and afterwards (committed or
// rolled back) each holds exactly the rows it held before.
TEST_F(DriverTest, AResetKeepsTheIndexesItSetsAsideForReaders) {
  write("pkg/loose.py", "def loose():\n    return nowhere() + helper() + nowhere()\n");
  run_ok();
  struct Case {
    std::string_view index;
    std::string_view rows;
  };
  for (const Case& c : {Case{"idx_refs_unresolved_name", "target_id IS NULL"},
                        Case{"idx_refs_target", "target_id IS NOT NULL"}}) {
    SCOPED_TRACE(c.index);
    const std::string through_index =
        "SELECT COUNT(*) FROM refs INDEXED BY " + std::string(c.index) + " WHERE " + std::string(c.rows);
    const std::string through_table = "SELECT COUNT(*) FROM refs NOT INDEXED WHERE " + std::string(c.rows);
    const std::int64_t counted = int_of(through_table);
    ASSERT_GE(counted, 2);
    const std::string before = ref_state();
    for (const bool fails : {false, true}) {
      SCOPED_TRACE(fails ? "the pass fails" : "the pass commits");
      std::optional<std::int64_t> seen_by_reader;
      bench_hooks::set_resolve_stage_observer([&](db::Connection&, std::string_view stage) -> db::IndexStatus {
        if (stage != "tier1a") return {};
        VOSSIK_TRY_ASSIGN(db::Connection reader, db::open_index_db_read_only(root_ / ".vossik" / "index.db"));
        VOSSIK_TRY_ASSIGN(seen_by_reader, reader.query_int64(through_index));
        if (fails) return db::IndexError::interrupted();
        return {};
      });
      auto out = reset_and_resolve_all(conn(), *control_, {});
      bench_hooks::set_resolve_stage_observer({});
      EXPECT_EQ(out.ok(), !fails) << (out.ok() ? "" : out.error().display());
      EXPECT_EQ(seen_by_reader, counted);
      EXPECT_EQ(int_of(through_index), counted);
      EXPECT_EQ(ref_state(), before);
      EXPECT_TRUE(db::check_index_integrity(conn()).ok());
    }
  }
}

// A reset holds the rollup doors that fire on each bind for its pass: after
// it (committed or rolled back) the doors are the ones before, no stand-in
// is left, and the resolved counts are those of the references.
TEST_F(DriverTest, AResetPutsBackTheRollupDoorsItHolds) {
  write("pkg/loose.py", "def loose():\n    return nowhere() + helper() + other()\n");
  run_ok();
  const std::string before_doors = doors();
  ASSERT_NE(before_doors.find("file_refs_rollup_on_edit"), std::string::npos);
  ASSERT_NE(before_doors.find("refs_rollup_on_bind"), std::string::npos);
  const std::string resolved_sql =
      "SELECT group_concat(b.resolved || '/' || b.counted, ',') FROM (SELECT r.resolved,"
      " (SELECT COUNT(*) FROM refs x WHERE COALESCE(x.generation_id, -1) = r.generation_id AND x.lang = r.lang"
      "   AND x.kind = r.ref_kind AND (x.qualifier IS NOT NULL) = r.qualifier_captured AND x.reclassified = r.reclassified"
      "   AND x.target_id IS NOT NULL) AS counted FROM refs_rollup r ORDER BY 1) b";
  const std::string resolved = texts_of(resolved_sql).at(0);
  const std::string off_sql =
      "SELECT COUNT(*) FROM refs_rollup r WHERE r.resolved <> (SELECT COUNT(*) FROM refs x"
      " WHERE COALESCE(x.generation_id, -1) = r.generation_id AND x.lang = r.lang AND x.kind = r.ref_kind"
      "   AND (x.qualifier IS NOT NULL) = r.qualifier_captured AND x.reclassified = r.reclassified"
      "   AND x.target_id IS NOT NULL)";
  ASSERT_EQ(int_of(off_sql), 0);
  const std::string changes_sql = "SELECT SUM(changes) FROM file_refs_rollup";
  for (const bool fails : {true, false}) {
    SCOPED_TRACE(fails ? "the pass fails" : "the pass commits");
    const std::int64_t changes = int_of(changes_sql);
    bench_hooks::set_resolve_stage_observer([&](db::Connection&, std::string_view stage) -> db::IndexStatus {
      if (fails && stage == "tier1r") return db::IndexError::interrupted();
      return {};
    });
    auto out = reset_and_resolve_all(conn(), *control_, {});
    bench_hooks::set_resolve_stage_observer({});
    EXPECT_EQ(out.ok(), !fails) << (out.ok() ? "" : out.error().display());
    EXPECT_EQ(doors(), before_doors);
    EXPECT_EQ(int_of("SELECT COUNT(*) FROM sqlite_temp_master WHERE type = 'trigger'"), 0);
    EXPECT_EQ(texts_of(resolved_sql).at(0), resolved);
    EXPECT_EQ(int_of(off_sql), 0);
    // Each bound reference was forgotten and bound again: two edits each.
    EXPECT_EQ(int_of(changes_sql) - changes,
              fails ? 0 : 2 * int_of("SELECT COUNT(*) FROM refs WHERE target_id IS NOT NULL AND reclassified = 0"
                                     " AND kind NOT IN ('binding', 'import')"));
  }
  EXPECT_TRUE(db::check_index_integrity(conn()).ok());
}

// A scoped pass over a scope large enough holds the rollup doors for its
// unbinding and its pass as a full pass does: held or not, a committed pass
// leaves the same rollups (each bucket's references and bound ones, each
// file's references and edits) and the doors as they were; a failed one
// leaves the rollups untouched, and no stand-in outlives either.
TEST_F(DriverTest, AScopedPassThatHoldsTheRollupDoorsLeavesWhatOneThatDoesNotLeaves) {
  write("pkg/loose.py", "def loose():\n    return nowhere() + helper() + other()\n");
  run_ok();
  const std::string before_doors = doors();
  const std::string rollups_sql =
      "SELECT (SELECT group_concat(k, ',') FROM (SELECT generation_id || ':' || lang || ':' || ref_kind || ':' ||"
      "  qualifier_captured || ':' || reclassified || '=' || refs || '/' || resolved AS k FROM refs_rollup ORDER BY 1))"
      " || ' ' || (SELECT group_concat(k, ',') FROM (SELECT generation_id || ':' || file_id || '=' || refs || '/' ||"
      "  changes AS k FROM file_refs_rollup ORDER BY 1))";
  const std::string stand_ins_sql = "SELECT COUNT(*) FROM sqlite_temp_master WHERE type = 'trigger' AND name GLOB 'held_*'";
  std::optional<std::string> unheld;
  struct Case {
    std::string_view name;
    std::uint64_t from;
    std::int64_t stand_ins;
  };
  for (const Case& c : {Case{"not held", std::numeric_limits<std::uint64_t>::max(), 0}, Case{"held", 1, 4}}) {
    for (const bool fails : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (fails ? ", the pass fails" : ", the pass commits"));
      ASSERT_TRUE(conn().execute_batch("UPDATE file_refs_rollup SET changes = 0").ok());
      ASSERT_TRUE(conn().execute("INSERT INTO resolve_scope_files (file_id) VALUES (?1)", file_id("pkg/app.py")).ok());
      ASSERT_TRUE(conn().execute_batch("INSERT INTO stale_outline_names (name) VALUES ('helper')").ok());
      const std::string before = ref_state();
      const std::string rollups_before = texts_of(rollups_sql).at(0);
      std::optional<std::int64_t> held_in_pass;
      bench_hooks::set_resolve_stage_observer([&](db::Connection& pass_conn, std::string_view stage) -> db::IndexStatus {
        if (stage != "tier1a") return {};
        VOSSIK_TRY_ASSIGN(held_in_pass, pass_conn.query_int64(stand_ins_sql));
        if (fails) return db::IndexError::interrupted();
        return {};
      });
      ResolveOptions options;
      options.held_doors_from_scope = c.from;
      auto out = resolve(options);
      bench_hooks::set_resolve_stage_observer({});
      ASSERT_EQ(out.ok(), !fails) << (out.ok() ? "" : out.error().display());
      EXPECT_EQ(held_in_pass, c.stand_ins);
      EXPECT_EQ(doors(), before_doors);
      EXPECT_EQ(int_of("SELECT COUNT(*) FROM sqlite_temp_master WHERE type = 'trigger'"), 0);
      EXPECT_EQ(ref_state(), before);
      if (fails) {
        EXPECT_EQ(texts_of(rollups_sql).at(0), rollups_before);
        ASSERT_TRUE(conn().execute_batch("DELETE FROM stale_outline_names; DELETE FROM resolve_scope_files").ok());
        continue;
      }
      EXPECT_EQ(out->scope, ResolveScope::Scoped);
      EXPECT_GT(int_of("SELECT SUM(changes) FROM file_refs_rollup"), 0);
      const std::string after = texts_of(rollups_sql).at(0);
      if (!unheld) unheld = after;
      EXPECT_EQ(after, *unheld);
    }
  }
  // Held, a pass still fires the doors afterwards.
  const std::int64_t changes = int_of("SELECT SUM(changes) FROM file_refs_rollup");
  ASSERT_TRUE(conn().execute_batch("UPDATE refs SET target_id = NULL WHERE target_id IS NOT NULL").ok());
  EXPECT_GT(int_of("SELECT SUM(changes) FROM file_refs_rollup"), changes);
  EXPECT_TRUE(db::check_index_integrity(conn()).ok());
}

// More stale names than a pass scopes: every reference is taken back and
// decided again, as by the reset, with the indexes and rollup doors the
// reset sets aside put back; a pass that fails leaves all of it as it was.
TEST_F(DriverTest, WorkTooLargeToScopeIsDecidedLikeAReset) {
  write("pkg/loose.py", "def loose():\n    return nowhere() + helper() + other()\n");
  run_ok();
  // A wrong target outside the stale names: only a reset repairs it.
  const std::int64_t other = int_of("SELECT id FROM symbols WHERE name = 'other'");
  ASSERT_TRUE(conn().execute("UPDATE refs SET target_id = ?1 WHERE name = 'helper' AND file_id = ?2", other,
                             file_id("pkg/app.py")).ok());
  ASSERT_TRUE(conn().execute_batch(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 4200)\n"
      "INSERT INTO stale_outline_names (name) SELECT 'gone' || i FROM n;").ok());
  const std::string schema_sql = "SELECT group_concat(name || ' ' || sql, '\n') FROM"
                                 " (SELECT * FROM sqlite_master WHERE type IN ('index', 'trigger') ORDER BY name)";
  const std::string schema = texts_of(schema_sql).at(0);
  ASSERT_NE(schema.find("idx_refs_unresolved_name"), std::string::npos);
  ASSERT_NE(schema.find("refs_rollup_on_bind"), std::string::npos);
  const std::string before = ref_state();
  const std::int64_t waiting = pending();
  bench_hooks::set_resolve_stage_observer([&](db::Connection&, std::string_view stage) -> db::IndexStatus {
    if (stage == "tier1r") return db::IndexError::interrupted();
    return {};
  });
  auto failed = resolve();
  bench_hooks::set_resolve_stage_observer({});
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(ref_state(), before);
  EXPECT_EQ(pending(), waiting);
  EXPECT_EQ(texts_of(schema_sql).at(0), schema);

  LogCapture log;
  auto out = resolve();
  ASSERT_TRUE(out.ok()) << out.error().display();
  EXPECT_EQ(out->scope, ResolveScope::Full);
  EXPECT_NE(log.text().find("every reference taken back before a full pass"), std::string::npos) << log.text();
  EXPECT_EQ(binding("pkg/app.py", "helper"), "12:pkg/lib.py");
  EXPECT_EQ(pending(), 0);
  EXPECT_EQ(texts_of(schema_sql).at(0), schema);
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM sqlite_temp_master WHERE type = 'trigger'"), 0);
  EXPECT_TRUE(db::check_index_integrity(conn()).ok());
  const std::string decided = derived_state();
  auto fresh = db::open_index_db(path(".vossik/index.db"));
  ASSERT_TRUE(fresh.ok()) << fresh.error().display();
  ASSERT_TRUE(reset_and_resolve_all(*fresh, *pipeline::default_resolve_control(), {}).ok());
  EXPECT_EQ(derived_state(*fresh), decided);
}

TEST_F(DriverTest, TheInertControlRecordsNothing) {
  auto inert = pipeline::default_resolve_control();
  const auto seq = inert->pass_seq.load();
  ASSERT_TRUE(conn().execute("INSERT INTO stale_outline_names (name) VALUES ('helper')").ok());
  auto out = run_resolve(conn(), *inert, {});
  ASSERT_TRUE(out.ok()) << out.error().display();
  EXPECT_EQ(out->scope, ResolveScope::Scoped);
  EXPECT_EQ(inert->pass_seq.load(), seq);
  EXPECT_FALSE(inert->progress_snapshot().last_completed_step.has_value());
}

TEST_F(DriverTest, EveryStageIsRecordedInOrderAndFullPassesReportEveryBudget) {
  LogCapture log;
  // A package marker that appeared beside files that stay: a full pass.
  ASSERT_TRUE(conn().execute_batch("INSERT INTO stale_outline_names (name) VALUES ('helper');").ok());
  ASSERT_TRUE(conn().execute("INSERT INTO stale_path_evidence (key) VALUES (?1)", std::string(kLayoutMarkerKey) + "pkg/").ok());
  MapEnv env(std::map<std::string, std::string>{{"VOSSIK_TIER3_WORK_BUDGET", "0"}});
  ResolveOptions options;
  options.env = &env;
  ASSERT_TRUE(resolve(options).ok());
  const std::string text = log.text();
  std::size_t at = 0;
  for (std::string_view step :
       {"setup_groups_buckets_stats", "file_keys_file_pkg_build", "temp_evidence_indexes", "import_rel_build",
        "import_key_rel_build", "symbol_buckets_index", "local_scope", "tier1a", "tier1b", "tier2", "t1q_groups_info",
        "t1q_precompute_glob_tables", "t1q_qual_known", "t1q_qual_root", "t1q_anchor_files", "t1q_stem_files",
        "t1q_scands", "t1q_stem_scands", "t1q_decide_pass1", "t1q_decide_rel_samefile", "t1q_decide_tiebreak",
        "t1q_decide_rel_pkg", "t1q_receiver_veto", "tier1q", "tier_type_fqn", "tier3_reachability",
        "apply_update_tiers123", "apply_pytest_fixture", "tier1r", "tier_ext", "tier_partial", "tier_bridge",
        "type_ref_reclassify", "type_ref_member_access", "access_ref_unbound", "access_ref_to_type",
        "access_ref_to_member_access", "resolution_influence"}) {
    const auto found = text.find("perf_step=\"" + std::string(step) + "\"", at);
    ASSERT_NE(found, std::string::npos) << step;
    at = found;
  }
  EXPECT_EQ(control_->progress_snapshot().last_completed_step, "resolution_influence");
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM resolver_health WHERE key GLOB 'stage_budget.*.degraded' AND value = '0'"), 6);
  EXPECT_EQ(texts_of("SELECT value FROM resolver_health WHERE key = 'stage_budget.tier3.budget'"), std::vector<std::string>{"0"});
  EXPECT_EQ(texts_of("SELECT value FROM resolver_health WHERE key = 'stage_budget.measured'"),
            // The gates that ran come first, in the order they ran.
            std::vector<std::string>{"tier1q_scands,tier3,tier1r_origin,tier1r_ident,csharp_partial,bridge"});
  EXPECT_EQ(log.count("resolve_ref_targets tier1_unique="), 1u);
}

// The pass's figures for tiers 1 to 3 are the references each tier bound
// (rules 10 to 16, 20 and 30), as the stored rules count them: a unique own
// definition called three times, the own of two called twice, the one of
// two in the caller's directory called once.
using TierCountsTest = ResolveTest;

TEST_F(TierCountsTest, EachTierCountsTheReferencesItBound) {
  write("pkg/a.py",
        "def solo():\n    pass\n\ndef dup():\n    pass\n\n"
        "def use():\n    solo()\n    solo()\n    solo()\n    dup()\n    dup()\n    shared()\n");
  write("other/b.py", "def dup():\n    pass\n\ndef shared():\n    pass\n");
  write("pkg/c.py", "def shared():\n    pass\n");
  LogCapture log;
  run_ok();
  const std::string text = log.text();
  const auto line = text.find("resolve_ref_targets tier1_unique=");
  ASSERT_NE(line, std::string::npos);
  auto figure = [&](const std::string& field) -> std::int64_t {
    const auto f = text.find(" " + field + "=", line);
    return f == std::string::npos ? -1 : std::stoll(text.substr(f + field.size() + 2));
  };
  const std::int64_t tier1 = int_of("SELECT COUNT(*) FROM refs WHERE resolved_by BETWEEN 10 AND 16");
  const std::int64_t tier2 = int_of("SELECT COUNT(*) FROM refs WHERE resolved_by = 20");
  const std::int64_t tier3 = int_of("SELECT COUNT(*) FROM refs WHERE resolved_by = 30");
  ASSERT_EQ(std::vector<std::int64_t>({tier1, tier2, tier3}), std::vector<std::int64_t>({3, 2, 1}));
  EXPECT_EQ(figure("tier1_unique"), tier1);
  EXPECT_EQ(figure("tier2_same_file"), tier2);
  EXPECT_EQ(figure("tier3_import_boost"), tier3);
}

TEST(ResolveOldSchema, AVersion16IndexResolvesWithTargetIdsOnly) {
  db::testing::ScratchDir dir;
  db::Connection conn = db::testing::index_at(dir.path() / "index.db", 16);
  db::testing::exec(conn,
                    "INSERT INTO files (id, path, lang, size, mtime_ns, hash, indexed_at) VALUES"
                    " (1, 'pkg/a.py', 'python', 1, 1, x'00', 1), (2, 'pkg/b.py', 'python', 1, 1, x'00', 1);"
                    "INSERT INTO symbols (id, file_id, name, kind, lang, start_line, start_col, end_line, end_col) VALUES"
                    " (1, 1, 'helper', 'function', 'python', 1, 0, 2, 0), (2, 2, 'run', 'function', 'python', 1, 0, 3, 0);"
                    "INSERT INTO refs (id, file_id, name, kind, start_line, start_col, end_line, end_col) VALUES"
                    " (1, 1, 'helper', 'call', 2, 4, 2, 10), (2, 2, 'helper', 'call', 2, 4, 2, 10),"
                    " (3, 2, 'missing', 'call', 3, 4, 3, 10);");
  db::testing::exec(conn, "BEGIN IMMEDIATE");
  auto resolved = resolve_ref_targets(conn, ResolveScope::Full, *pipeline::default_resolve_control());
  ASSERT_TRUE(resolved.ok()) << resolved.error().display();
  EXPECT_EQ(*resolved, 2u);
  ASSERT_TRUE(recount_symbol_refs(conn).ok());
  ASSERT_TRUE(rebuild_symbol_edges(conn).ok());
  db::testing::exec(conn, "COMMIT");
  EXPECT_EQ(db::testing::texts_of(conn, "SELECT COALESCE(target_id, '-') FROM refs ORDER BY id"),
            (std::vector<std::string>{"1", "1", "-"}));
  EXPECT_EQ(db::testing::int_of(conn, "SELECT ref_count FROM symbols WHERE id = 1"), 2);
  EXPECT_EQ(db::testing::texts_of(conn, "SELECT from_id || '>' || to_id || ':' || weight FROM symbol_edges"),
            std::vector<std::string>{"2>1:1"});
}

TEST(ResolveOldSchema, TheWholeIndexEdgesOfAFileMetAgainAddUp) {
  // In rowid order file 1's references come in two runs with file 2's
  // between them; the edges are rebuilt a file run at a time.
  db::testing::ScratchDir dir;
  db::Connection conn = db::testing::index_at(dir.path() / "index.db", 16);
  db::testing::exec(conn,
                    "INSERT INTO files (id, path, lang, size, mtime_ns, hash, indexed_at) VALUES"
                    " (1, 'pkg/a.py', 'python', 1, 1, x'00', 1), (2, 'pkg/b.py', 'python', 1, 1, x'00', 1);"
                    "INSERT INTO symbols (id, file_id, name, kind, lang, start_line, start_col, end_line, end_col) VALUES"
                    " (1, 1, 'outer', 'class', 'python', 1, 0, 10, 0), (2, 1, 'inner', 'function', 'python', 3, 0, 5, 0),"
                    " (3, 2, 'target', 'function', 'python', 1, 0, 2, 0), (4, 2, 'other', 'function', 'python', 3, 0, 4, 0);"
                    "INSERT INTO refs (id, file_id, name, kind, start_line, start_col, end_line, end_col, target_id) VALUES"
                    " (1, 1, 'target', 'call', 4, 1, 4, 2, 3), (2, 1, 'target', 'call', 4, 5, 4, 6, 3),"
                    " (3, 2, 'target', 'call', 3, 1, 3, 2, 3), (4, 1, 'target', 'call', 4, 9, 4, 10, 3),"
                    " (5, 1, 'target', 'call', 8, 1, 8, 2, 3), (6, 1, 'other', 'import', 9, 1, 9, 2, 4),"
                    " (7, 1, 'outer', 'call', 2, 1, 2, 2, 1), (8, 2, 'inner', 'call', 1, 1, 1, 2, 2),"
                    " (9, 1, 'target', 'call', 12, 1, 12, 2, 3), (10, 2, 'missing', 'call', 4, 1, 4, 2, NULL);"
                    "INSERT INTO symbol_edges (from_id, to_id, weight) VALUES (4, 1, 1), (2, 3, 1);");
  db::testing::exec(conn, "BEGIN IMMEDIATE");
  ASSERT_TRUE(rebuild_symbol_edges(conn).ok());
  db::testing::exec(conn, "COMMIT");
  // inner>target three times over both runs of file 1; no edge from an
  // import, to the symbol itself, or from a line outside every symbol; the
  // stale rows are gone.
  EXPECT_EQ(db::testing::texts_of(conn, "SELECT from_id || '>' || to_id || ':' || weight FROM symbol_edges"
                                        " ORDER BY from_id, to_id"),
            (std::vector<std::string>{"1>3:1", "2>3:3", "3>2:1", "4>3:1"}));
}

TEST(ResolveOldSchema, MigrationsThatReresolveUseTheRealResolver) {
  // The hooks are the process's: the tests run after this one in the same
  // process get back the ones they had.
  const db::testing::ScopedResolverHooks put_back;
  install_resolver_hooks();
  db::testing::ScratchDir dir;
  {
    db::Connection conn = db::testing::index_at(dir.path() / "index.db", 16);
    db::testing::exec(conn,
                      "INSERT INTO files (id, path, lang, size, mtime_ns, hash, indexed_at) VALUES"
                      " (1, 'pkg/a.py', 'python', 1, 1, x'00', 1);"
                      "INSERT INTO symbols (id, file_id, name, kind, lang, start_line, start_col, end_line, end_col)"
                      " VALUES (1, 1, 'helper', 'function', 'python', 1, 0, 2, 0);"
                      "INSERT INTO refs (id, file_id, name, kind, start_line, start_col, end_line, end_col) VALUES"
                      " (1, 1, 'helper', 'call', 4, 4, 4, 10);");
  }
  auto opened = db::open_index_db(dir.path() / "index.db");
  ASSERT_TRUE(opened.ok()) << opened.error().display();
  EXPECT_EQ(db::testing::text_of(*opened, "SELECT COALESCE(target_id, '-') || ':' || COALESCE(resolved_by, '-') FROM refs"),
            "1:10");
}

}  // namespace
}  // namespace vossik::indexer::resolve
