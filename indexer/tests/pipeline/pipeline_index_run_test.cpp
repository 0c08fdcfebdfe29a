// The whole-tree run on small fixture trees: the exact counts of a first
// run, of an unchanged re-run and after each kind of change, and the rows
// it leaves behind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pipeline/pipeline_test_support.hpp"
#include "vossik/indexer/files/settings.hpp"

namespace vossik::indexer::pipeline {
namespace {

using testing::ProjectTest;
using testing::set_mtime;

constexpr std::string_view kApp =
    "import os\n"
    "\n"
    "def greet(name):\n"
    "    return name.upper()\n"
    "\n"
    "class Greeter:\n"
    "    def hello(self):\n"
    "        return greet(\"x\")\n";

constexpr std::string_view kMain =
    "import { helper } from './util';\n"
    "export function add(a: number, b: number): number {\n"
    "  return helper(a) + b;\n"
    "}\n";

// The counts a run decides itself; the resolution fields are the resolver's.
struct Counts {
  std::uint64_t seen, parsed, stat_skipped, reclassified, hash_skipped, deleted, skipped, parse_errors,
      outline_changed;
  friend bool operator==(const Counts&, const Counts&) = default;
};

std::ostream& operator<<(std::ostream& os, const Counts& c) {
  return os << "{seen " << c.seen << ", parsed " << c.parsed << ", stat_skipped " << c.stat_skipped
            << ", reclassified " << c.reclassified << ", hash_skipped " << c.hash_skipped << ", deleted " << c.deleted
            << ", skipped " << c.skipped << ", parse_errors " << c.parse_errors << ", outline_changed "
            << c.outline_changed << "}";
}

Counts counts(const IndexStats& s) {
  return {s.files_seen, s.parse_count,    s.stat_skipped, s.reclassified,    s.hash_skipped,
          s.deleted,    s.files_skipped, s.parse_errors, s.outline_changed};
}

class IndexRunTest : public ProjectTest {
 protected:
  void SetUp() override {
    ProjectTest::SetUp();
    write("src/app.py", kApp);
    write("web/main.ts", kMain);
    write("README.md", "# Demo\n");
    write("assets/logo.png", "\x89PNG");
    // Distinct, settled times so that a later edit always moves them.
    for (auto rel : {"src/app.py", "web/main.ts", "README.md"}) set_mtime(path(rel), 1700000000);
  }

  // Records, on this connection, the pending resolve work the writer queues,
  // which the run's own resolve pass consumes before the test can look.
  void capture_queued_work() {
    ASSERT_TRUE(conn()
                    .execute_batch(
                        "CREATE TEMP TABLE queued_scope (file_id INTEGER);"
                        "CREATE TEMP TABLE queued_names (name TEXT);"
                        "CREATE TEMP TABLE queued_keys (key TEXT);"
                        "CREATE TEMP TRIGGER q_scope AFTER INSERT ON main.resolve_scope_files"
                        " BEGIN INSERT INTO queued_scope VALUES (NEW.file_id); END;"
                        "CREATE TEMP TRIGGER q_names AFTER INSERT ON main.stale_outline_names"
                        " BEGIN INSERT INTO queued_names VALUES (NEW.name); END;"
                        "CREATE TEMP TRIGGER q_keys AFTER INSERT ON main.stale_path_evidence"
                        " BEGIN INSERT INTO queued_keys VALUES (NEW.key); END;")
                    .ok());
  }
  std::int64_t pending_work() {
    return int_of("SELECT (SELECT COUNT(*) FROM resolve_scope_files) + (SELECT COUNT(*) FROM stale_outline_names)"
                  " + (SELECT COUNT(*) FROM stale_path_evidence)");
  }

  std::int64_t orphans() {
    return int_of("SELECT (SELECT COUNT(*) FROM symbols WHERE file_id NOT IN (SELECT id FROM files))"
                  " + (SELECT COUNT(*) FROM refs WHERE file_id NOT IN (SELECT id FROM files))"
                  " + (SELECT COUNT(*) FROM imports WHERE file_id NOT IN (SELECT id FROM files))"
                  " + (SELECT COUNT(*) FROM file_contributions WHERE file_id NOT IN (SELECT id FROM files))"
                  " + (SELECT COUNT(*) FROM files_fts WHERE rowid NOT IN (SELECT id FROM files))");
  }
};

TEST_F(IndexRunTest, FirstRunWritesEveryEligibleFile) {
  const std::int64_t revision = int_of("SELECT revision FROM index_content_revision");
  capture_queued_work();
  IndexStats s = run_ok();
  // Two code files with outlines, one text file; the image is skipped.
  EXPECT_EQ(counts(s), (Counts{4, 3, 0, 0, 0, 0, 1, 0, 2}));
  EXPECT_EQ(texts_of("SELECT path || ':' || kind || ':' || lang FROM files ORDER BY path"),
            (std::vector<std::string>{"README.md:text:md", "src/app.py:code:python", "web/main.ts:code:typescript"}));
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM files_fts"), 3);
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM symbols s JOIN files f ON f.id = s.file_id WHERE f.path = 'README.md'"), 0);
  EXPECT_EQ(texts_of("SELECT qualified_name FROM symbols WHERE qualified_name LIKE 'Greeter%' ORDER BY 1"),
            (std::vector<std::string>{"Greeter", "Greeter.hello"}));
  EXPECT_GT(s.refs_total, 0u);
  EXPECT_EQ(s.refs_total, static_cast<std::uint64_t>(int_of("SELECT COUNT(*) FROM refs")));
  EXPECT_EQ(s.refs_resolved_total, static_cast<std::uint64_t>(int_of("SELECT COUNT(*) FROM refs WHERE target_id IS NOT NULL")));
  // Every new code file is queued for the resolver, with the layout key of
  // the root instead of its names and path evidence, and the run's resolve
  // pass consumed all of it (a full pass over the new index).
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM queued_scope"), 2);
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM queued_names"), 0);
  EXPECT_EQ(texts_of("SELECT DISTINCT key FROM queued_keys ORDER BY key"),
            (std::vector<std::string>{"\x01package layout directory:"}));
  EXPECT_EQ(pending_work(), 0);
  EXPECT_EQ(s.resolve_scope, ResolveScope::Full);
  // One revision bump for the committed batch, one for the resolve pass.
  EXPECT_EQ(int_of("SELECT revision FROM index_content_revision"), revision + 2);
}

TEST_F(IndexRunTest, UnchangedTreeIsStatSkippedWholly) {
  run_ok();
  const std::int64_t revision = int_of("SELECT revision FROM index_content_revision");
  const std::string targets = texts_of("SELECT group_concat(id || ':' || ifnull(target_id, '-'), ',') FROM refs").at(0);
  IndexStats s = run_ok();
  EXPECT_EQ(counts(s), (Counts{4, 0, 3, 0, 0, 0, 1, 0, 0}));
  EXPECT_EQ(s.resolve_scope, ResolveScope::Skipped);
  EXPECT_EQ(int_of("SELECT revision FROM index_content_revision"), revision) << "no batch, no bump";
  EXPECT_EQ(texts_of("SELECT group_concat(id || ':' || ifnull(target_id, '-'), ',') FROM refs").at(0), targets);
}

TEST_F(IndexRunTest, TouchWithoutEditIsHashSkipped) {
  run_ok();
  set_mtime(path("src/app.py"), 1700000100);
  IndexStats s = run_ok();
  EXPECT_EQ(counts(s), (Counts{4, 0, 2, 0, 1, 0, 1, 0, 0}));
  EXPECT_EQ(int_of("SELECT mtime_ns FROM files WHERE path = 'src/app.py'"), 1700000100LL * 1000000000LL);
  // The touch recorded the new times: the next run finds it unchanged.
  EXPECT_EQ(counts(run_ok()), (Counts{4, 0, 3, 0, 0, 0, 1, 0, 0}));
}

TEST_F(IndexRunTest, BodyEditReparsesWithTheSameOutline) {
  run_ok();
  capture_queued_work();
  std::string edited(kApp);
  edited.replace(edited.find("upper"), 5, "lower");
  write("src/app.py", edited);
  set_mtime(path("src/app.py"), 1700000200);
  IndexStats s = run_ok();
  EXPECT_EQ(counts(s), (Counts{4, 1, 2, 0, 0, 0, 1, 0, 0}));
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM queued_names"), 0);
  // Its rows were still replaced and it was queued for a scoped resolve.
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM queued_scope q JOIN files f ON f.id = q.file_id "
                   "WHERE f.path = 'src/app.py'"),
            1);
  EXPECT_EQ(s.resolve_scope, ResolveScope::Scoped);
  EXPECT_EQ(pending_work(), 0);
}

TEST_F(IndexRunTest, RenamedFunctionChangesTheOutline) {
  run_ok();
  capture_queued_work();
  std::string edited(kApp);
  edited.replace(edited.find("def greet"), 9, "def greet2");
  write("src/app.py", edited);
  set_mtime(path("src/app.py"), 1700000300);
  IndexStats s = run_ok();
  EXPECT_EQ(counts(s), (Counts{4, 1, 2, 0, 0, 0, 1, 0, 1}));
  // Both the old and the new names are handed to the resolver, which
  // decides every reference of those names again, in a scoped pass.
  EXPECT_EQ(int_of("SELECT COUNT(DISTINCT name) FROM queued_names WHERE name IN ('greet', 'greet2')"), 2);
  EXPECT_EQ(s.resolve_scope, ResolveScope::Scoped);
}

// The run's reference totals are the table's own counts after every kind of
// write: each step binds or unbinds a reference, or brings or removes rows.
TEST_F(IndexRunTest, ReferenceTotalsEqualARecountAfterEachWrite) {
  std::string renamed(kApp);
  renamed.replace(renamed.find("def greet"), 9, "def greet2");
  constexpr std::string_view kUtil = "export function helper(x: number): number {\n  return x;\n}\n";
  struct Step {
    std::string_view what;
    std::string_view rel;
    std::string_view content;  // none: the file is removed
    int resolved_moves;        // -1 fewer bound, +1 more
  };
  const std::vector<Step> steps = {
      {"greet renamed: its call unbinds", "src/app.py", renamed, -1},
      {"util.ts comes: main.ts's helper binds", "web/util.ts", kUtil, +1},
      {"util.ts goes: helper unbinds", "web/util.ts", {}, -1},
      {"greet back: its call binds", "src/app.py", kApp, +1},
  };
  const auto recount = [&](const IndexStats& s, std::string_view what) {
    EXPECT_EQ(s.refs_total, static_cast<std::uint64_t>(int_of("SELECT COUNT(*) FROM refs"))) << what;
    EXPECT_EQ(s.refs_resolved_total,
              static_cast<std::uint64_t>(int_of("SELECT COUNT(*) FROM refs WHERE target_id IS NOT NULL")))
        << what;
  };
  IndexStats before = run_ok();
  recount(before, "first run");
  std::int64_t mtime = 1700000400;
  for (const Step& step : steps) {
    if (step.content.data() == nullptr) {
      remove(step.rel);
    } else {
      write(step.rel, step.content);
      set_mtime(path(step.rel), ++mtime);
    }
    const IndexStats s = run_ok();
    recount(s, step.what);
    if (step.resolved_moves < 0) EXPECT_LT(s.refs_resolved_total, before.refs_resolved_total) << step.what;
    else EXPECT_GT(s.refs_resolved_total, before.refs_resolved_total) << step.what;
    before = s;
  }
}

// Reference lookups match a reference's language on its own row, so that
// column must always be its file's, through first runs, edits and moves.
TEST_F(IndexRunTest, EveryReferenceCarriesItsFilesLanguage) {
  const std::string mismatched = "SELECT COUNT(*) FROM refs r JOIN files f ON f.id = r.file_id WHERE r.lang IS NOT f.lang";
  run_ok();
  ASSERT_GT(int_of("SELECT COUNT(DISTINCT lang) FROM refs"), 1);
  EXPECT_EQ(int_of(mismatched), 0);
  std::string edited(kApp);
  edited.replace(edited.find("def greet"), 9, "def greet2");
  write("src/app.py", edited);
  set_mtime(path("src/app.py"), 1700000300);
  write("web/main.js", "import { helper } from './util';\nexport function add(a, b) {\n  return helper(a) + b;\n}\n");
  remove("web/main.ts");
  run_ok();
  EXPECT_EQ(texts_of("SELECT DISTINCT r.lang FROM refs r JOIN files f ON f.id = r.file_id WHERE f.path = 'web/main.js'"),
            (std::vector<std::string>{"javascript"}));
  EXPECT_EQ(int_of(mismatched), 0);
}

TEST_F(IndexRunTest, DeletionLeavesNoOrphanRows) {
  run_ok();
  capture_queued_work();
  const std::int64_t main_id = int_of("SELECT id FROM files WHERE path = 'web/main.ts'");
  remove("web/main.ts");
  EXPECT_EQ(counts(run_ok()), (Counts{3, 0, 2, 0, 0, 1, 1, 0, 0}));
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM files WHERE path = 'web/main.ts'"), 0);
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM files_fts WHERE rowid = " + std::to_string(main_id)), 0);
  EXPECT_EQ(orphans(), 0);
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM queued_names WHERE name = 'add'"), 1);
}

TEST_F(IndexRunTest, FileGrownPastTheLimitIsSkippedAndItsRowDeleted) {
  run_ok();
  const std::uint64_t limit = files::effective_file_size_limit();
  write("README.md", std::string(limit + 1, 'a'));
  EXPECT_EQ(counts(run_ok()), (Counts{4, 0, 2, 0, 0, 1, 2, 0, 0}));
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM files WHERE path = 'README.md'"), 0);
  EXPECT_EQ(orphans(), 0);
}

TEST_F(IndexRunTest, FileOfExactlyTheLimitIsIndexed) {
  write("big.txt", std::string(files::effective_file_size_limit(), 'b'));
  IndexStats s = run_ok();
  EXPECT_EQ(s.files_skipped, 1u);  // only the image
  EXPECT_EQ(int_of("SELECT size FROM files WHERE path = 'big.txt'"),
            static_cast<std::int64_t>(files::effective_file_size_limit()));
}

// The limit is the root's own: a root whose configuration lowers it skips a
// file that a root without configuration, indexed by the same process, keeps.
TEST_F(IndexRunTest, EachRootKeepsItsOwnFileSizeLimit) {
  const std::string text(1536 * 1024, 'm');  // 1.5 MiB: over 1 MiB, under the default 2 MiB
  write("small/.vossik.toml", "[index]\nmax_file_size_mb = 1\n");
  write("small/mid.txt", text);
  write("plain/mid.txt", text);
  IndexStats small = *index_path(conn(), path("small"), plugins::builtin_extractors(), nullptr, nullptr);
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM files WHERE path = 'mid.txt'"), 0);
  EXPECT_EQ(small.files_skipped, 1u);
  IndexStats plain = *index_path(conn(), path("plain"), plugins::builtin_extractors(), nullptr, nullptr);
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM files WHERE path = 'mid.txt'"), 1);
  EXPECT_EQ(plain.files_skipped, 0u);
}

TEST_F(IndexRunTest, DeletingEverythingDeletesEveryRow) {
  run_ok();
  for (auto rel : {"src/app.py", "web/main.ts", "README.md", "assets/logo.png"}) remove(rel);
  EXPECT_EQ(counts(run_ok()), (Counts{0, 0, 0, 0, 0, 3, 0, 0, 0}));
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM files"), 0);
  EXPECT_EQ(orphans(), 0);
}

TEST_F(IndexRunTest, CodeFileTurnedTextIsReclassified) {
  run_ok();
  // Same bytes, new name: a stored code row for a path that is now text only
  // is impossible by path, so move the row's kind instead.
  ASSERT_TRUE(conn().execute("UPDATE files SET kind = 'text' WHERE path = 'src/app.py'").ok());
  IndexStats s = run_ok();
  EXPECT_EQ(counts(s), (Counts{4, 1, 2, 1, 0, 0, 1, 0, 0}));
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM files WHERE path = 'src/app.py' AND kind = 'code'"), 1);
}

TEST_F(IndexRunTest, UndecodableSourceKeepsItsOldRow) {
  run_ok();
  write("src/app.py", std::string(kApp) + "# \xff\xfe broken\n");
  set_mtime(path("src/app.py"), 1700000400);
  IndexStats s = run_ok();
  EXPECT_EQ(counts(s), (Counts{4, 0, 2, 0, 0, 0, 1, 0, 0}));
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM symbols s JOIN files f ON f.id = s.file_id WHERE f.path = 'src/app.py'"),
            3);
}

// The Ruby grammar's scanner aborts the process on a heredoc delimiter it
// cannot store; such a file is refused with its reason and the run goes on.
// A "<<" inside a string or a comment is no heredoc, however far the next
// quote is.
TEST_F(IndexRunTest, RubyFileTheGrammarCannotParseIsRefusedWithItsReason) {
  const std::string word(300, 'A');
  write("lib/long.rb", "x = <<\"" + word + "\"\nbody\n" + word + "\n");
  write("lib/quoted.rb", "class Printer\n  # responds to '<<'\n  # " + std::string(300, 'x') +
                             "\n  def hello; end\nend\n");
  IndexStats s = run_ok();
  EXPECT_EQ(s.parse_errors, 1u);
  EXPECT_EQ(texts_of("SELECT parse_error FROM files WHERE path = 'lib/long.rb'"),
            (std::vector<std::string>{"heredoc delimiter longer than 255 bytes: the Ruby grammar cannot parse this file"}));
  EXPECT_EQ(texts_of("SELECT s.name FROM symbols s JOIN files f ON f.id = s.file_id WHERE f.path = 'lib/quoted.rb' "
                     "ORDER BY s.name"),
            (std::vector<std::string>{"Printer", "hello"}));
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM files WHERE path = 'src/app.py'"), 1);
}

// A file whose parse runs over its budget (here 32 kB that send the
// TypeScript grammar into holding over 700 bytes per source byte, where real
// code stays below 160) is cancelled, and stays in the index as text with
// the reason.
TEST_F(IndexRunTest, ParseOverItsBudgetIsCancelledAndTheFileKeptAsText) {
  std::string source;
  for (int i = 0; i < 16000; ++i) source += "a<";
  source += "b\n";
  write("web/blowup.ts", source);
  IndexStats s = run_ok();
  EXPECT_EQ(s.parse_errors, 1u);
  EXPECT_EQ(texts_of("SELECT parse_error FROM files WHERE path = 'web/blowup.ts'"),
            (std::vector<std::string>{"parse cancelled: over its memory budget (20 MiB for 32002 bytes of source)"}));
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM symbols s JOIN files f ON f.id = s.file_id WHERE f.path = 'web/blowup.ts'"), 0);
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM files_fts WHERE files_fts MATCH '\"a<a<a<b\"'"), 1);
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM symbols s JOIN files f ON f.id = s.file_id WHERE f.path = 'src/app.py'"), 3);
}

TEST_F(IndexRunTest, SnapshotFailureStopsBeforeTheWalk) {
  ASSERT_TRUE(conn().execute_batch("DROP TABLE files_fts; ALTER TABLE files RENAME TO files_gone;").ok());
  auto r = run();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), IndexRunError::Kind::Snapshot);
  EXPECT_EQ(r.error().message().rfind("loading snapshot: sqlite error: ", 0), 0u) << r.error().message();
}

TEST_F(IndexRunTest, WriterFailureIsReportedAsWriterThreadError) {
  // Without an active generation every batch with facts fails.
  ASSERT_TRUE(conn().execute("UPDATE plugin_generations SET state = 'superseded'").ok());
  auto r = run();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), IndexRunError::Kind::Writer);
  EXPECT_EQ(r.error().message().rfind("writer thread: ", 0), 0u) << r.error().message();
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM files"), 0) << "the failed batch is rolled back whole";
}

TEST_F(IndexRunTest, UnlistableRootIsAnErrorNotAnEmptyProject) {
  run_ok();
  auto r = index_path(conn(), root_ / "missing", plugins::builtin_extractors(), nullptr, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), IndexRunError::Kind::Walk);
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM files"), 3);
}

// A failure after the write phase names its stage, with the database error as
// its cause. An empty tree leaves the writer nothing to fail on; each breakage
// stops the run one stage earlier than the one before it.
TEST_F(IndexRunTest, FailuresAfterTheWritePhaseNameTheirStage) {
  struct Case {
    const char* breakage;
    IndexRunError::Kind kind;
    std::string_view prefix;
  };
  const Case cases[] = {
      {"DROP TABLE refs_rollup", IndexRunError::Kind::Counts, "counting references: "},
      {"DROP TABLE resolve_scope_files", IndexRunError::Kind::Resolution, "resolving references: "},
      {"UPDATE plugin_generations SET state = 'superseded'", IndexRunError::Kind::PluginStage, "plug-in stage: "},
  };
  std::filesystem::create_directories(path("empty"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.breakage);
    ASSERT_TRUE(conn().execute_batch(c.breakage).ok());
    auto r = index_path(conn(), path("empty"), plugins::builtin_extractors(), nullptr, nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().message().rfind(c.prefix, 0), 0u) << r.error().message();
    EXPECT_TRUE(r.error().cause().has_value());
  }
}

TEST_F(IndexRunTest, UnreadableDirectoryKeepsItsRows) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every directory";
  run_ok();
  std::filesystem::permissions(path("web"), std::filesystem::perms::none);
  IndexStats s = run_ok();
  std::filesystem::permissions(path("web"), std::filesystem::perms::owner_all);
  EXPECT_EQ(s.deleted, 0u);
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM files WHERE path = 'web/main.ts'"), 1);
}

}  // namespace
}  // namespace vossik::indexer::pipeline
