// The batch commit and its row writers on a real index: stored words,
// qualified names, role merging, the resolver's work lists, attribution and
// all-or-nothing batches.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>

#include "pipeline/pipeline_test_support.hpp"
#include "db/content_revision_internal.hpp"
#include "pipeline/batch_commit_internal.hpp"
#include "pipeline/rows_internal.hpp"
#include "pipeline/tasks_internal.hpp"
#include "vossik/platform/gcc12_string_warnings.hpp"

namespace vossik::indexer::pipeline {
namespace {

using testing::LogCapture;
using testing::ProjectTest;
using plugins::ExtractedImport;
using plugins::ExtractedRef;
using plugins::ExtractOutput;
using plugins::RawSymbol;

// Builds a one-line exported symbol by default. `parent` is an index into the same file's symbol
// list, not a row id, so 0 means the first symbol passed. Tests that depend on position, such as
// those with a test module, pass explicit lines.
RawSymbol sym(std::string name, std::string kind, std::optional<std::size_t> parent = std::nullopt,
              std::uint32_t line = 1, std::uint32_t end_line = 1) {
  RawSymbol s;
  s.name = std::move(name);
  s.kind = std::move(kind);
  s.parent = parent;
  s.start_line = line;
  s.start_col = 1;
  s.end_line = end_line;
  s.end_col = 2;
  s.visibility = plugins::Visibility::Exported;
  return s;
}

// Builds a one-line reference with fixed columns 5 to 8. Two calls with the same name, kind and
// line therefore describe the same place and differ at most in `roles`, which is what the merging
// tests rely on.
ExtractedRef ref(std::string name, std::string kind, std::uint32_t line, std::uint32_t roles = 0) {
  ExtractedRef r;
  r.name = std::move(name);
  r.kind = std::move(kind);
  r.start_line = line;
  r.start_col = 5;
  r.end_line = line;
  r.end_col = 8;
  r.roles = roles;
  return r;
}

// Builds the facts of a successfully extracted file. The default content "x" gives a stored size
// of 1, which the stat-touch tests must match or deliberately miss. Size and content hash are
// derived from the content, so they agree with each other unless a test changes one afterwards.
FileFacts facts(std::string path, std::string lang, ExtractOutput out, std::string content = "x") {
  FileFacts f;
  f.path = std::move(path);
  f.lang = std::move(lang);
  f.content = std::move(content);
  // Size and hash are read from `f.content`, because the `content` parameter has already been
  // moved from at this point.
  f.size = f.content.size();
  f.mtime_ns = 1;
  f.ctime_ns = 2;
  f.content_hash = files::xxh3_128(f.content);
  // The outline hash has to be taken before the next line moves `out` away. Callers that edit the
  // extraction afterwards keep this hash unless they compute it again.
  f.outline_hash = outline_hash(out);
  f.extraction = std::move(out);
  return f;
}

class CommitTest : public ProjectTest {
 protected:
  db::IndexResult<BatchStats> commit(std::vector<FileUpdate> batch) { return commit_batch(conn(), batch); }
  // Commits a batch that is expected to succeed. A failure is recorded with the error's text but
  // does not stop the test: the caller gets default stats and its later checks still run.
  BatchStats commit_ok(std::vector<FileUpdate> batch) {
    auto r = commit(std::move(batch));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display());
    return r.ok() ? *r : BatchStats{};
  }
  // Wraps one file's facts as a batch. `push_back` lets the facts be moved in, while a braced
  // initializer list would have to copy its elements.
  std::vector<FileUpdate> one(FileFacts f) {
    std::vector<FileUpdate> b;
    b.push_back(FileUpdate::make_facts(std::move(f)));
    return b;
  }
};

TEST_F(CommitTest, QualifiedNamesFollowTheParentChain) {
  // The parents are list positions: B names entry 0 and C names entry 1. C's qualified name
  // therefore has to be built through B's, giving `A::B::C`.
  commit_ok(one(facts("src/lib.rs", "rust", {{sym("A", "module"), sym("B", "struct", 0), sym("C", "field", 1)}, {}, {}})));
  EXPECT_EQ(texts_of("SELECT qualified_name FROM symbols ORDER BY id"),
            (std::vector<std::string>{"A", "A::B", "A::B::C"}));
  // Checks the stored links apart from the names: `parent_id` must hold row ids, not the list
  // positions the extraction used. A has no parent and drops out of the inner join, so two pairs
  // remain.
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM symbols c JOIN symbols p ON c.parent_id = p.id "
                   "WHERE (c.name = 'B' AND p.name = 'A') OR (c.name = 'C' AND p.name = 'B')"),
            2);
  EXPECT_EQ(texts_of("SELECT DISTINCT visibility FROM symbols"), (std::vector<std::string>{"exported"}));
}

// Another file's references bound into a rewritten file's symbols go to
// the new rows of the symbols that keep their identity and lose the ones
// that went; no reference is left on a row that is gone, and the counts of
// bound references agree with the rows.
TEST_F(CommitTest, ARewriteCarriesTheReferencesBoundIntoItsSymbols) {
  commit_ok(one(facts("src/a.rs", "rust", {{sym("kept", "function"), sym("gone", "function", std::nullopt, 2, 2)}, {}, {}})));
  commit_ok(one(facts("src/b.rs", "rust",
                      {{}, {ref("kept", "call", 1), ref("gone", "call", 2), ref("kept", "call", 3)}, {}})));
  // Stands in for a resolver pass by binding the references of b.rs to the symbols of the same
  // name in a.rs.
  ASSERT_TRUE(conn()
                  .execute_batch("UPDATE refs SET target_id = (SELECT id FROM symbols s WHERE s.name = refs.name)\n"
                                 " WHERE file_id = (SELECT id FROM files WHERE path = 'src/b.rs')")
                  .ok());
  // The rollup must already count the three bindings made by a plain UPDATE; the later sum of 2 is
  // measured against this.
  ASSERT_EQ(int_of("SELECT SUM(resolved) FROM refs_rollup"), 3);
  const std::int64_t old_kept = int_of("SELECT id FROM symbols WHERE name = 'kept'");
  commit_ok(one(facts("src/a.rs", "rust",
                      {{sym("added", "function"), sym("kept", "function", std::nullopt, 3, 3)}, {}, {}}, "y")));
  // Makes sure the symbol row really was replaced. If `kept` had its old id, the bindings would
  // hold without anything being carried over.
  EXPECT_NE(int_of("SELECT id FROM symbols WHERE name = 'kept'"), old_kept);
  // The left join shows '-' both for a cleared target and for one that points at a missing row.
  // The foreign key check after it rules out the second reading.
  EXPECT_EQ(texts_of("SELECT r.name || ',' || COALESCE(s.name || ',' || s.start_line, '-') FROM refs r\n"
                     " LEFT JOIN symbols s ON s.id = r.target_id ORDER BY r.start_line"),
            (std::vector<std::string>{"kept,kept,3", "gone,-", "kept,kept,3"}));
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM pragma_foreign_key_check"), 0);
  EXPECT_EQ(int_of("SELECT SUM(resolved) FROM refs_rollup"), 2);
  EXPECT_EQ(int_of("SELECT ref_count FROM symbols WHERE name = 'kept'"), 2);
}

TEST_F(CommitTest, SeparatorsAndMissingNames) {
  struct Case {
    std::string lang;
    std::vector<RawSymbol> symbols;
    std::vector<std::string> qnames;  // "NULL" for none
  };
  // Each case pairs a language with the separator its names need. A language without a known
  // separator gets no qualified names at all, even for a top-level symbol. An unnamed symbol has
  // none either and passes that on to its children: `f` under the unnamed impl is NULL, while the
  // top-level `g` beside it keeps its name.
  const std::vector<Case> cases = {
      {"php", {sym("App", "module"), sym("User", "class", 0)}, {"App", "App\\User"}},
      {"python", {sym("C", "class"), sym("m", "method", 0)}, {"C", "C.m"}},
      {"acme/ruby", {sym("M", "module"), sym("x", "method", 0)}, {"M", "M::x"}},
      {"acme/cobol", {sym("P", "module"), sym("q", "function", 0)}, {"NULL", "NULL"}},
      {"rust", {sym("", "impl"), sym("f", "method", 0), sym("g", "function")}, {"NULL", "NULL", "g"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang);
    // Each case writes its own path, because the files of earlier cases stay in the index and the
    // query below selects by path.
    const std::string path = "f" + std::to_string(++n) + ".x";
    commit_ok(one(facts(path, c.lang, {c.symbols, {}, {}})));
    EXPECT_EQ(texts_of("SELECT COALESCE(qualified_name, 'NULL') FROM symbols s JOIN files f ON f.id = s.file_id "
                       "WHERE f.path = '" + path + "' ORDER BY s.id"),
              c.qnames);
  }
}

// Nine valid files come before the bad one, so rows for them may already have been written when
// the tenth fails. In that file the symbol at index 2 names index 2 as its parent, and 2 >= 2
// breaks the rule that a parent comes earlier.
TEST_F(CommitTest, ParentAtOrAfterItselfFailsTheWholeBatch) {
  std::vector<FileUpdate> batch;
  for (int i = 0; i < 9; ++i)
    batch.push_back(FileUpdate::make_facts(facts("ok" + std::to_string(i) + ".py", "python", {{sym("f", "function")}, {}, {}})));
  batch.push_back(FileUpdate::make_facts(
      facts("bad.py", "python", {{sym("a", "function"), sym("b", "function"), sym("c", "function", 2)}, {}, {}})));
  const auto before = db::read_content_revision(conn());
  auto r = commit(std::move(batch));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), db::IndexErrorKind::PluginContract);
  EXPECT_EQ(r.error().display(),
            "plugin contract violated: emitted a child before its parent (parent idx 2 >= self 2); "
            "`RawSymbol.parent` must index an EARLIER entry in the same file's symbol vec");
  // No file at all may remain, not even the nine valid ones, and the content revision must read as
  // it did before the batch.
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM files"), 0);
  EXPECT_EQ(db::read_content_revision(conn())->value().revision, before->value().revision);
  // SQLite is in autocommit mode only while no transaction is open, so this shows that the failed
  // batch ended its transaction and the connection can take another one.
  EXPECT_TRUE(conn().is_autocommit());
}

// One signed number carries two facts. With an attribute line the result is positive and is the
// smaller of the attribute and doc lines: 10 and 8 give 8, 6 and 8 give 6. With only a doc line
// the result is negated, so 8 becomes -8. With neither there is no value.
TEST_F(CommitTest, AnnotationStartLine) {
  auto with = [](std::optional<std::uint32_t> deco, std::optional<std::uint32_t> doc) {
    RawSymbol s = sym("s", "function");
    s.attr_start_line = deco;
    s.doc_start_line = doc;
    return attr_start_line(s);
  };
  EXPECT_EQ(with(10, 8), 8);
  EXPECT_EQ(with(6, 8), 6);
  EXPECT_EQ(with(10, std::nullopt), 10);
  EXPECT_EQ(with(std::nullopt, 8), -8);
  EXPECT_EQ(with(std::nullopt, std::nullopt), std::nullopt);
}

TEST_F(CommitTest, DuplicateReferencesMergeTheirRoles) {
  ExtractOutput out;
  // The first two references describe the same place and become one row with both role sets; the
  // third differs by its line and stays apart.
  out.refs = {ref("foo", "call", 3, 4), ref("foo", "call", 3, 8), ref("foo", "call", 4, 0),
              ref("bar", "member_access", 5, 8)};
  commit_ok(one(facts("tests/test_a.py", "python", out)));
  EXPECT_EQ(texts_of("SELECT name || ':' || start_line || ':' || roles FROM refs ORDER BY id"),
            (std::vector<std::string>{"foo:3:44", "foo:4:32", "bar:5:" + std::to_string(0x40028)}));
}

TEST_F(CommitTest, TestModuleMarksTheReferencesInsideIt) {
  ExtractOutput out;
  out.symbols = {sym("lib", "function", std::nullopt, 1, 2), sym("tests", "module", std::nullopt, 4, 9)};
  out.refs = {ref("a", "call", 2), ref("b", "call", 5), ref("c", "call", 9)};
  commit_ok(one(facts("src/lib.rs", "rust", out)));
  EXPECT_EQ(texts_of("SELECT name || ':' || roles FROM refs ORDER BY id"),
            (std::vector<std::string>{"a:0", "b:32", "c:32"}));
}

TEST_F(CommitTest, ImportsStoreTheirBoundName) {
  ExtractOutput out;
  // Without an alias the bound name is the last part of the module, so `a.b.c` binds `c`. An alias
  // wins over the module and is stored without its surrounding blanks: " z " binds `z`, not `y`.
  out.imports = {ExtractedImport{"a.b.c", std::nullopt, 1}, ExtractedImport{"x::y", std::string(" z "), 2}};
  commit_ok(one(facts("m.py", "python", out)));
  EXPECT_EQ(texts_of("SELECT bound_name FROM imports ORDER BY id"), (std::vector<std::string>{"c", "z"}));
}

// An empty batch succeeds with all counts at zero and leaves the content revision alone, so
// readers that watch the revision see no change.
TEST_F(CommitTest, EmptyBatchRunsNothing) {
  const auto before = db::read_content_revision(conn());
  auto r = commit({});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->written + r->touched + r->deleted, 0u);
  EXPECT_EQ(db::read_content_revision(conn())->value().revision, before->value().revision);
}

TEST_F(CommitTest, DeletingACodeFileRecordsWhatTheResolverNeeds) {
  ExtractOutput out;
  out.symbols = {sym("util_fn", "function")};
  out.refs = {ref("other", "call", 1)};
  commit_ok(one(facts("libs/my-core/src/util.rs", "rust", out)));
  // The first write may have filled these lists itself. They are emptied so that what is read
  // later can only come from the deletion.
  ASSERT_TRUE(conn().execute("DELETE FROM stale_outline_names").ok());
  ASSERT_TRUE(conn().execute("DELETE FROM stale_path_evidence").ok());
  // Pretend the reference had been resolved.
  ASSERT_TRUE(conn().execute("UPDATE refs SET target_id = (SELECT id FROM symbols LIMIT 1)").ok());
  std::vector<FileUpdate> b;
  b.push_back(FileUpdate::make_deleted("libs/my-core/src/util.rs"));
  // Deleting a path that has no row is neither an error nor counted, hence `deleted` is 1 for a
  // batch of two.
  b.push_back(FileUpdate::make_deleted("never/stored.rs"));
  BatchStats s = commit_ok(std::move(b));
  EXPECT_EQ(s.deleted, 1u);
  // The path yields the directory `my-core`, the same name with an underscore, and the file's stem
  // `util`; `libs` and `src` are not recorded.
  EXPECT_EQ(texts_of("SELECT key FROM stale_path_evidence ORDER BY key"),
            (std::vector<std::string>{"my-core", "my_core", "util"}));
  // Both directions are recorded: `util_fn`, which the file declared, and `other`, the name of the
  // bound reference it held.
  EXPECT_EQ(texts_of("SELECT name FROM stale_outline_names ORDER BY name"),
            (std::vector<std::string>{"other", "util_fn"}));
  // Counts cannot be negative, so a sum of zero means that each of the five tables is empty.
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM files") + int_of("SELECT COUNT(*) FROM files_fts") +
                int_of("SELECT COUNT(*) FROM symbols") + int_of("SELECT COUNT(*) FROM refs") +
                int_of("SELECT COUNT(*) FROM file_contributions"),
            0);
}

TEST_F(CommitTest, TouchWithAnotherSizeInvalidatesTheRow) {
  commit_ok(one(facts("a.py", "python", {})));
  std::vector<FileUpdate> b;
  // The stored size is 1, from the default content, and the touch claims 999. A touch brings no
  // new text, so the writer cannot simply accept the new stat.
  b.push_back(FileUpdate::make_touch(StatTouch{"a.py", "python", 5, 6, 999, false}));
  LogCapture logs("warn");
  BatchStats s = commit_ok(std::move(b));
  // The update is not counted as touched. The row gets an mtime of -1 and a zeroed hash in place
  // of the touch's values 5 and 6, and one warning names the size that was claimed.
  EXPECT_EQ(s.touched, 0u);
  EXPECT_EQ(logs.count("stat-touch would change size"), 1u);
  EXPECT_EQ(logs.count("touch_size=999"), 1u);
  EXPECT_EQ(int_of("SELECT mtime_ns FROM files WHERE path = 'a.py'"), -1);
  EXPECT_EQ(int_of("SELECT hash = zeroblob(16) FROM files WHERE path = 'a.py'"), 1);
}

TEST_F(CommitTest, TouchRefreshesStatAndLanguage) {
  commit_ok(one(facts("a.py", "python", {})));
  std::vector<FileUpdate> b;
  // The size of 1 matches the default content "x", so this touch is accepted. The second one names
  // a path that was never stored; it is passed over without an error and leaves `touched` at 1.
  b.push_back(FileUpdate::make_touch(StatTouch{"a.py", "python", 50, 60, 1, false}));
  b.push_back(FileUpdate::make_touch(StatTouch{"gone.py", "python", 50, 60, 1, false}));
  BatchStats s = commit_ok(std::move(b));
  EXPECT_EQ(s.touched, 1u);
  // Folds both columns into one number: 50 * 1000 + 60 = 50060. Swapped or unchanged values would
  // give another result.
  EXPECT_EQ(int_of("SELECT mtime_ns * 1000 + ctime_ns FROM files WHERE path = 'a.py'"), 50060);
}

TEST_F(CommitTest, FailedExtractionStoresItsErrorAndNoRows) {
  FileFacts f = facts("a.py", "python", {{sym("old", "function")}, {}, {}}, "def old(): pass\n");
  commit_ok(one(std::move(f)));
  // Removes the names queued by the first write, so that `old` in the last check must come from
  // the failed extraction that took the symbol away.
  ASSERT_TRUE(conn().execute("DELETE FROM stale_outline_names").ok());
  FileFacts bad = facts("a.py", "python", {}, "def (((\n");
  // A string in `extraction`, in place of an `ExtractOutput`, says that the extraction failed and
  // why. There is no outline to hash in that case, so the hash is reset as well.
  bad.extraction = std::string("parser returned None");
  bad.outline_hash.reset();
  BatchStats s = commit_ok(one(std::move(bad)));
  // A file that could not be parsed still counts as written, and its outline counts as changed
  // because the stored symbol is gone.
  EXPECT_EQ(s.written, 1u);
  EXPECT_EQ(s.outline_changed, 1u);
  EXPECT_EQ(texts_of("SELECT parse_error FROM files"), (std::vector<std::string>{"parser returned None"}));
  // The text remains searchable although the parse failed. SQL string literals have no backslash
  // escapes, so the newline is spelled `char(10)`.
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM files_fts WHERE content = 'def (((' || char(10)"), 1);
  EXPECT_EQ(texts_of("SELECT refusal FROM file_contributions"), (std::vector<std::string>{"parser returned None"}));
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM symbols"), 0);
  // This list was not emptied after the first write, so the check also demands that no entry from
  // that write is left behind.
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM resolve_scope_files"), 0);
  EXPECT_EQ(texts_of("SELECT name FROM stale_outline_names"), (std::vector<std::string>{"old"}));
}

TEST_F(CommitTest, SecondFactsForOnePathReplacesTheFirst) {
  std::vector<FileUpdate> b;
  b.push_back(FileUpdate::make_facts(facts("a.py", "python", {{sym("one", "function")}, {}, {}})));
  b.push_back(FileUpdate::make_facts(facts("a.py", "python", {{sym("two", "function")}, {}, {}})));
  BatchStats s = commit_ok(std::move(b));
  // Each message is counted, so two writes are reported for the one path, although only the symbol
  // and the full-text row of the second remain.
  EXPECT_EQ(s.written, 2u);
  EXPECT_EQ(texts_of("SELECT name FROM symbols"), (std::vector<std::string>{"two"}));
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM files_fts"), 1);
}

TEST_F(CommitTest, TextFilesRecordNoEvidenceUntilTheyTurnCode) {
  FileFacts t = facts("notes.md", "md", {});
  // Marks the file as text without code. Its contribution is recorded under the component `text`,
  // and nothing is queued for the resolver.
  t.text_only = true;
  t.outline_hash.reset();
  commit_ok(one(std::move(t)));
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM stale_path_evidence"), 0);
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM resolve_scope_files"), 0);
  EXPECT_EQ(texts_of("SELECT c.component FROM file_contributions fc JOIN extraction_components c "
                     "ON c.id = fc.component_id"),
            (std::vector<std::string>{"text"}));
  // The same path now arrives as code. Its stem `notes` becomes path evidence at this point,
  // although the file row already existed.
  commit_ok(one(facts("notes.md", "python", {})));
  EXPECT_EQ(texts_of("SELECT key FROM stale_path_evidence"), (std::vector<std::string>{"notes"}));
}

TEST_F(CommitTest, LookupFailureFailsTheBatchInsteadOfLosingTheDeletion) {
  commit_ok(one(facts("a.py", "python", {})));
  // Removing a column makes statements that read it fail. The index goes first because SQLite
  // refuses to drop a column that an index uses.
  ASSERT_TRUE(conn().execute_batch("DROP INDEX idx_files_kind; ALTER TABLE files DROP COLUMN kind;").ok());
  std::vector<FileUpdate> b;
  b.push_back(FileUpdate::make_deleted("a.py"));
  auto r = commit(std::move(b));
  // A failed statement must not be taken for "no such file", which a deletion passes over
  // silently. The batch has to fail, and the row must still be there for a later attempt.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM files"), 1);
}

// Full-text rows are written at the end of their batch; what a batch leaves
// must be what its messages say in order, whatever the batch holds.
TEST_F(CommitTest, FullTextRowsFollowTheMessagesOfTheBatch) {
  commit_ok(one(facts("old.py", "python", {}, "old words")));
  commit_ok(one(facts("kept.py", "python", {}, "kept words")));
  // The batch covers the orders that matter: a.py is written twice, gone.py is written and then
  // deleted, old.py is deleted and then written again, and kept.py is simply rewritten. The last
  // message for a path decides.
  std::vector<FileUpdate> b;
  b.push_back(FileUpdate::make_facts(facts("a.py", "python", {}, "first alpha")));
  b.push_back(FileUpdate::make_facts(facts("a.py", "python", {}, "second beta")));
  b.push_back(FileUpdate::make_facts(facts("gone.py", "python", {}, "gamma soon deleted")));
  b.push_back(FileUpdate::make_deleted("gone.py"));
  b.push_back(FileUpdate::make_deleted("old.py"));
  b.push_back(FileUpdate::make_facts(facts("old.py", "python", {}, "reborn delta")));
  b.push_back(FileUpdate::make_facts(facts("kept.py", "python", {}, "kept again")));
  commit_ok(std::move(b));

  EXPECT_EQ(texts_of("SELECT f.path || '=' || t.content FROM files_fts t JOIN files f ON f.id = t.rowid "
                     "ORDER BY f.path"),
            (std::vector<std::string>{"a.py=second beta", "kept.py=kept again", "old.py=reborn delta"}));
  // The join above hides full-text rows that have no file, so the plain count is what would reveal
  // a leftover row.
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM files_fts"), 3);
  // MATCH reads the full-text index itself. Words of a replaced text could still be found there
  // even when the stored content looks right.
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM files_fts WHERE files_fts MATCH 'alpha'"), 0);
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM files_fts WHERE files_fts MATCH 'gamma'"), 0);
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM files_fts WHERE files_fts MATCH 'old words'"), 0);
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM files_fts WHERE files_fts MATCH 'delta'"), 1);
  // SQLite's full-text tables take this special insert as a command: it checks the index against
  // the stored rows and fails the statement when they disagree.
  ASSERT_TRUE(conn().execute_batch("INSERT INTO files_fts(files_fts) VALUES('integrity-check')").ok());
}

// A failure late in a batch leaves no full-text row of its earlier files.
TEST_F(CommitTest, FailedBatchLeavesNoFullTextRows) {
  std::vector<FileUpdate> b;
  b.push_back(FileUpdate::make_facts(facts("a.py", "python", {}, "alpha")));
  // The symbol at index 0 names itself as its parent, which fails the batch after a.py has already
  // gone through.
  b.push_back(FileUpdate::make_facts(facts("b.py", "python", {{sym("x", "function", 0)}, {}, {}}, "beta")));
  ASSERT_FALSE(commit(std::move(b)).ok());
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM files_fts"), 0);
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM files"), 0);
}

// Large files cross the sizes of the multi-row statements: every row is
// stored once, in list order, with its own values and links.
TEST_F(CommitTest, ManyRowsKeepTheirOrderValuesAndParents) {
  // The sizes run from a single row to several hundred. All the files stay in the index together,
  // so each round also checks where its ids start after those of earlier rounds.
  for (std::size_t n : {1u, 3u, 17u, 130u, 300u, 601u}) {
    SCOPED_TRACE(n);
    ExtractOutput out;
    for (std::size_t i = 0; i < n; ++i) {
      // A chain of modules, each the parent of the next; every fifth starts over.
      std::optional<std::size_t> parent;
      // The condition starts a new chain at 0, 5, 10 and so on, and also keeps `i - 1` from
      // wrapping around at 0.
      if (i % 5 != 0) parent = i - 1;
      out.symbols.push_back(sym("s" + std::to_string(i), "module", parent, static_cast<std::uint32_t>(i + 1)));
      // The two references differ only in their roles and must end up as one row holding 4 | 8 =
      // 12. This halves the number of rows compared with the number of references handed in.
      out.refs.push_back(ref("r" + std::to_string(i), "call", static_cast<std::uint32_t>(i + 1), 4));
      out.refs.push_back(ref("r" + std::to_string(i), "call", static_cast<std::uint32_t>(i + 1), 8));  // merged
      ExtractedImport imp;
      imp.module = "pkg.m" + std::to_string(i);
      // Even entries bind their alias and odd ones the last part of the module: entry 2 binds
      // `a2`, entry 3 binds `m3`.
      if (i % 2 == 0) imp.alias = "a" + std::to_string(i);
      imp.line = static_cast<std::uint32_t>(i + 1);
      out.imports.push_back(imp);
    }
    const std::string path = "f" + std::to_string(n) + ".py";
    commit_ok(one(facts(path, "python", std::move(out))));
    const std::string file = "(SELECT id FROM files WHERE path = '" + path + "')";

    std::vector<std::string> want_syms, want_refs, want_imps;
    for (std::size_t i = 0; i < n; ++i) {
      std::string q = "s" + std::to_string(i);
      // Walks back to the start of the chain, putting each parent in front. For i = 7 it goes from
      // `s7` to `s6.s7` to `s5.s6.s7` and stops, because 5 is a multiple of 5.
      for (std::size_t j = i; j % 5 != 0;) q = "s" + std::to_string(--j) + "." + q;
      const std::string parent = i % 5 == 0 ? "-" : "s" + std::to_string(i - 1);
      want_syms.push_back("s" + std::to_string(i) + "|" + parent + "|" + q + "|" + std::to_string(i + 1));
      want_refs.push_back("r" + std::to_string(i) + "|12|" + std::to_string(i + 1));
      want_imps.push_back("pkg.m" + std::to_string(i) + "|" + (i % 2 == 0 ? "a" + std::to_string(i) : "-") + "|" +
                          (i % 2 == 0 ? "a" + std::to_string(i) : "m" + std::to_string(i)));
    }
    EXPECT_EQ(texts_of("SELECT s.name || '|' || COALESCE(p.name, '-') || '|' || s.qualified_name || '|' || "
                       "s.start_line FROM symbols s LEFT JOIN symbols p ON p.id = s.parent_id WHERE s.file_id = " +
                       file + " ORDER BY s.id"),
              want_syms);
    EXPECT_EQ(texts_of("SELECT name || '|' || roles || '|' || start_line FROM refs WHERE file_id = " + file +
                       " ORDER BY id"),
              want_refs);
    EXPECT_EQ(texts_of("SELECT module || '|' || COALESCE(alias, '-') || '|' || bound_name FROM imports "
                       "WHERE file_id = " + file + " ORDER BY id"),
              want_imps);
    // Each file's rows take the ids that follow the ones before.
    EXPECT_EQ(int_of("SELECT MAX(id) - MIN(id) + 1 - COUNT(*) FROM symbols WHERE file_id = " + file), 0);
    // The smallest id must directly follow the largest one of the other files. For the first file
    // COALESCE supplies 0, so its ids start at 1.
    EXPECT_EQ(int_of("SELECT MIN(id) - 1 FROM symbols WHERE file_id = " + file),
              int_of("SELECT COALESCE(MAX(id), 0) FROM symbols WHERE file_id <> " + file));
  }
  // The rollup must count the stored rows after merging, which over the six files is 1 + 3 + 17 +
  // 130 + 300 + 601 = 1052, not the 2104 references handed in.
  EXPECT_EQ(int_of("SELECT SUM(refs) FROM refs_rollup"), int_of("SELECT COUNT(*) FROM refs"));
}

// With the largest symbol id taken, SQLite picks the ids itself, and the
// parent links still point at the parents' rows.
TEST_F(CommitTest, SymbolIdsAtTheTopOfTheRangeStillLinkParents) {
  commit_ok(one(facts("a.py", "python", {{sym("top", "function")}, {}, {}})));
  // This is the largest 64-bit signed value, so no id can follow it and the writer cannot number
  // its rows as one run after the existing ones.
  ASSERT_TRUE(conn().execute_batch("UPDATE symbols SET id = 9223372036854775807").ok());
  commit_ok(one(facts("b.py", "python", {{sym("A", "module"), sym("B", "class", 0), sym("C", "method", 1)}, {}, {}})));
  EXPECT_EQ(texts_of("SELECT s.qualified_name || '<' || COALESCE(p.name, '-') FROM symbols s LEFT JOIN symbols p "
                     "ON p.id = s.parent_id WHERE s.file_id = (SELECT id FROM files WHERE path = 'b.py') "
                     "ORDER BY s.start_line, s.qualified_name"),
            (std::vector<std::string>{"A<-", "A.B<A", "A.B.C<B"}));
}

// Facts with a bit of everything the writer derives: parents and qualified
// names, an annotation line, merged duplicates, a member access, a test
// module's mark, a qualifier, aliased and plain imports, a diagnostic.
ExtractOutput rich_output() {
  ExtractOutput out;
  RawSymbol point = sym("Point", "struct", std::nullopt, 1, 3);
  point.signature = "pub struct Point";
  point.doc = "A point.";
  // A doc line without an attribute line is stored as a negative number, here -1.
  point.doc_start_line = 1;
  out.symbols = {point, sym("norm", "method", 0, 2, 2), sym("tests", "module", std::nullopt, 5, 9)};
  ExtractedRef member = ref("len", "member_access", 6);
  member.qualifier = "self";
  member.qualified = true;
  out.refs = {ref("norm", "call", 2, 4), ref("norm", "call", 2, 8), member, ref("Point", "type", 7),
              ref("x", "write", 8, 4)};
  ExtractedImport a;
  a.module = "crate::point";
  a.alias = "P";
  a.line = 1;
  ExtractedImport b;
  b.module = "std::fmt";
  b.line = 1;
  out.imports = {a, b};
  return out;
}

FileFacts rich_facts(std::string path, std::string content) {
  // The language is Rust whatever the path says, so a caller that uses a Python path has to set
  // `lang` itself.
  FileFacts f = facts(std::move(path), "rust", rich_output(), std::move(content));
  f.diagnostic_codes = {"E1"};
  return f;
}

// Every column the writer stores for a file, without ids: symbols (with
// their parents by name), references, imports, the contribution and the
// file row.
class CommitRewriteTest : public CommitTest {
 protected:
  // Returns the stored rows as text, one line for each and in id order, so two writes can be
  // compared even though their ids differ. Bindings are left out as well, but a reference's kind
  // is included, so a kind changed after the write shows up here.
  std::string written_rows(const std::string& path) {
    const std::string file = "(SELECT id FROM files WHERE path = '" + path + "')";
    auto all = [&](const std::string& sql) {
      std::string out;
      for (const auto& row : texts_of(sql)) out += row + "\n";
      return out;
    };
  // In SQL, joining NULL to a string gives NULL, which would blank out the entire row. Columns
  // that may be NULL therefore go through COALESCE.
  return all("SELECT s.name || ',' || s.kind || ',' || s.lang || ',' || COALESCE(p.name, '-') || ',' || "
             "COALESCE(s.signature, '-') || ',' || COALESCE(s.doc, '-') || ',' || s.start_line || ',' || s.start_col || "
             "',' || s.end_line || ',' || s.end_col || ',' || COALESCE(s.qualified_name, '-') || ',' || s.visibility || "
             "',' || s.is_extension || ',' || COALESCE(s.attr_start_line, '-') FROM symbols s LEFT JOIN symbols p ON "
             "p.id = s.parent_id WHERE s.file_id = " + file + " ORDER BY s.id") +
         all("SELECT name || ',' || kind || ',' || start_line || ',' || start_col || ',' || end_line || ',' || end_col "
             "|| ',' || roles || ',' || qualified || ',' || COALESCE(qualifier, '-') || ',' || lang FROM refs WHERE "
             "file_id = " + file + " ORDER BY id") +
         all("SELECT module || ',' || COALESCE(alias, '-') || ',' || start_line || ',' || bound_name || ',' || lang "
             "FROM imports WHERE file_id = " + file + " ORDER BY id") +
         all("SELECT COALESCE(diagnostics, '-') || ',' || region_start || ',' || region_end || ',' || "
             "COALESCE(refusal, '-') FROM file_contributions WHERE file_id = " + file) +
         all("SELECT size || ',' || mtime_ns || ',' || ctime_ns || ',' || hex(hash) || ',' || lang || ',' || kind || "
             "',' || COALESCE(parse_error, '-') || ',' || COALESCE(hex(outline_hash), '-') FROM files WHERE id = " + file) +
         all("SELECT content FROM files_fts WHERE rowid = " + file);
  }
};

// A code file written again with the facts it has stored keeps its rows:
// their ids, and what the resolver made of them, stay; the file row, the
// contribution's extent and the full-text row take the new content, and
// nothing is queued for the next pass but a Python module (whose text the
// resolver's import walks read). What is stored equals what the same facts
// written afresh store.
TEST_F(CommitRewriteTest, ARewriteWithTheStoredFactsKeepsItsRows) {
  struct Case {
    std::string what, path;
    // A commit takes ownership of its facts, so each write needs a new set; only the content
    // varies between calls.
    std::function<FileFacts(std::string)> make;
    std::string resolved;  // statements standing for a pass over the first rows
  };
  const std::vector<Case> cases = {
      {"every kind of row", "src/lib.rs", [](std::string c) { return rich_facts("src/lib.rs", std::move(c)); }, ""},
      {"a test file's references", "tests/test_a.py",
       [](std::string c) {
         return facts("tests/test_a.py", "python", {{sym("t", "function")}, {ref("f", "call", 2), ref("g", "read", 3, 4)}, {}},
                      std::move(c));
       },
       ""},
      {"references a pass bound and re-kinded", "src/kinds.rs",
       [](std::string c) { return rich_facts("src/kinds.rs", std::move(c)); },
       "UPDATE refs SET target_id = (SELECT MIN(id) FROM symbols), resolved_by = 3 WHERE name = 'norm';"
       "UPDATE refs SET kind = 'member_access', target_id = (SELECT MAX(id) FROM symbols) WHERE name = 'Point';"
       "UPDATE refs SET kind = 'type' WHERE name = 'x';"
       "UPDATE symbols SET ref_count = 2 WHERE id = (SELECT MIN(id) FROM symbols);"},
      {"no rows at all", "empty.py", [](std::string c) { return facts("empty.py", "python", {}, std::move(c)); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    commit_ok(one(c.make("first content")));
    ASSERT_TRUE(conn().execute_batch(c.resolved + "DELETE FROM resolve_scope_files; DELETE FROM stale_outline_names;"
                                     "DELETE FROM stale_path_evidence;").ok());
    const std::string file = "(SELECT id FROM files WHERE path = '" + c.path + "')";
    // Joins the ids of the file's references, symbols, imports and contribution with the decisions
    // stored on them into one string. If a row were replaced, rebound or re-kinded, the string
    // would change.
    const std::string ids_and_decisions =
        "SELECT group_concat(x, ';') FROM (SELECT id || ':' || COALESCE(target_id, '-') || ':' || "
        "COALESCE(resolved_by, '-') || ':' || kind AS x FROM refs WHERE file_id = " + file +
        " UNION ALL SELECT 's' || id || ':' || ref_count FROM symbols WHERE file_id = " + file +
        " UNION ALL SELECT 'i' || id FROM imports WHERE file_id = " + file +
        " UNION ALL SELECT 'c' || id FROM file_contributions WHERE file_id = " + file + ")";
    const std::int64_t id = int_of("SELECT id FROM files WHERE path = '" + c.path + "'");
    const std::vector<std::string> before = texts_of(ids_and_decisions);
    const std::int64_t revision = int_of("SELECT revision FROM index_content_revision");

    // The facts are the same but the content and the stat differ, so the file row and the
    // full-text row must change while the extracted rows stay as they are.
    FileFacts again = c.make("first content, and a comment");
    again.mtime_ns = 10;
    again.ctime_ns = 11;
    BatchStats s = commit_ok(one(std::move(again)));
    EXPECT_EQ(s.written, 1u);
    EXPECT_EQ(int_of("SELECT id FROM files WHERE path = '" + c.path + "'"), id);
    EXPECT_EQ(texts_of(ids_and_decisions), before);
    // No declaration and no path changed, so nothing that other files' references depend on may be
    // queued.
    EXPECT_EQ(int_of("SELECT (SELECT COUNT(*) FROM stale_outline_names) + (SELECT COUNT(*) FROM stale_path_evidence)"), 0);
    EXPECT_EQ(texts_of("SELECT f.path FROM resolve_scope_files q JOIN files f ON f.id = q.file_id"),
              c.path.ends_with(".py") ? std::vector<std::string>{c.path} : std::vector<std::string>{});
    // The revision must still move, since the searchable text did change.
    EXPECT_GT(int_of("SELECT revision FROM index_content_revision"), revision);
    // The word `comment` occurs only in the new content. Finding it under the old file id shows
    // that the text was replaced in place.
    EXPECT_EQ(int_of("SELECT COUNT(*) FROM files_fts WHERE files_fts MATCH 'comment' AND rowid = " +
                     std::to_string(id)),
              1);
    ASSERT_TRUE(conn().execute_batch("INSERT INTO files_fts(files_fts) VALUES('integrity-check')").ok());

    // The same facts written as a new file store the same columns, but for
    // the resolver's re-kinding.
    const std::string kept = written_rows(c.path);
    // The full-text row is keyed by the file's id and is removed with its own statement, so the
    // write that follows starts without it.
    ASSERT_TRUE(conn().execute_batch("DELETE FROM files WHERE path = '" + c.path + "'; DELETE FROM files_fts WHERE "
                                     "rowid = " + std::to_string(id)).ok());
    FileFacts fresh = c.make("first content, and a comment");
    fresh.mtime_ns = 10;
    fresh.ctime_ns = 11;
    commit_ok(one(std::move(fresh)));
    std::string written = written_rows(c.path);
    if (!c.resolved.empty()) {
      for (auto [from, to] : {std::pair<std::string, std::string>{"Point,type,", "Point,member_access,"},
                              {"x,write,", "x,type,"}}) {
        const auto at = written.find(from);
        ASSERT_NE(at, std::string::npos) << written;
        written.replace(at, from.size(), to);
      }
    }
    EXPECT_EQ(kept, written);
  }
}

// A code file written again with the very text its row holds (a save that
// reached the writer twice) keeps its rows and queues nothing for the next
// pass, a Python module included; only its stat and index time follow the
// update. The same file written with another text that leaves its rows as
// they are still queues a Python module, whose text the import walks read.
TEST_F(CommitRewriteTest, TheStoredTextWrittenAgainQueuesNothing) {
  struct Case {
    std::string what, path, text_again;
    bool queued;
  };
  const std::vector<Case> cases = {
      {"a Python module", "pkg/mod.py", "first content", false},
      {"a Rust file", "src/lib.rs", "first content", false},
      {"a Python module with another text", "pkg/mod.py", "first contenT", true},
  };
  const auto make = [](const std::string& path, std::string content) {
    if (path.ends_with(".rs")) return rich_facts(path, std::move(content));
    return facts(path, "python", {{sym("f", "function")}, {ref("g", "call", 2), ref("h", "read", 3, 4)}, {}},
                 std::move(content));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The first and third cases use the same path, so each round starts from an empty index and
    // its first commit is a first write.
    ASSERT_TRUE(conn().execute_batch("DELETE FROM files; DELETE FROM files_fts;").ok());
    commit_ok(one(make(c.path, "first content")));
    ASSERT_TRUE(conn().execute_batch("UPDATE refs SET target_id = (SELECT MIN(id) FROM symbols), resolved_by = 3;"
                                     "DELETE FROM resolve_scope_files; DELETE FROM stale_outline_names;"
                                     "DELETE FROM stale_path_evidence;").ok());
    const std::string file = "(SELECT id FROM files WHERE path = '" + c.path + "')";
    const std::string decisions = "SELECT group_concat(id || ':' || COALESCE(target_id, '-') || ':' || "
                                  "COALESCE(resolved_by, '-'), ';') FROM refs WHERE file_id = " + file;
    const std::vector<std::string> before = texts_of(decisions);
    // Taken before the second write, and later edited to serve as the expected result.
    std::string rows = written_rows(c.path);

    FileFacts again = make(c.path, c.text_again);
    again.mtime_ns = 10;
    again.ctime_ns = 11;
    EXPECT_EQ(commit_ok(one(std::move(again))).written, 1u);
    EXPECT_EQ(texts_of(decisions), before);
    EXPECT_EQ(texts_of("SELECT f.path FROM resolve_scope_files q JOIN files f ON f.id = q.file_id"),
              c.queued ? std::vector<std::string>{c.path} : std::vector<std::string>{});
    EXPECT_EQ(int_of("SELECT (SELECT COUNT(*) FROM stale_outline_names) + (SELECT COUNT(*) FROM stale_path_evidence)"), 0);
    // Both stat columns must follow the update even though the text is the same: 10 * 100 + 11 =
    // 1011.
    EXPECT_EQ(int_of("SELECT mtime_ns * 100 + ctime_ns FROM files WHERE path = '" + c.path + "'"), 1011);
    ASSERT_TRUE(conn().execute_batch("INSERT INTO files_fts(files_fts) VALUES('integrity-check')").ok());
    // With another text the stored hash and content differ too, so the comparison below, which
    // allows only a new stat, applies just to the other cases.
    if (c.queued) continue;
    // The file row: size, mtime, ctime, ...
    const std::string stat_before = "\n13,1,2,";
    const auto at = rows.find(stat_before);
    ASSERT_NE(at, std::string::npos) << rows;
    rows.replace(at, stat_before.size(), "\n13,10,11,");
    EXPECT_EQ(written_rows(c.path), rows);
  }
}

// Every line of a file's facts through `to` (a symbol's annotation and doc
// lines too).
void move_lines(ExtractOutput& out, const std::function<std::uint32_t(std::uint32_t)>& to) {
  for (auto& s : out.symbols) {
    s.start_line = to(s.start_line);
    s.end_line = to(s.end_line);
    // The annotation and doc lines are optional and move only where they are set. Columns are left
    // alone.
    if (s.attr_start_line) s.attr_start_line = to(*s.attr_start_line);
    if (s.doc_start_line) s.doc_start_line = to(*s.doc_start_line);
  }
  for (auto& r : out.refs) {
    r.start_line = to(r.start_line);
    r.end_line = to(r.end_line);
  }
  for (auto& i : out.imports) i.line = to(i.line);
}

// A rewrite whose rows moved as a whole (lines added above or between
// them, as a branch switch moves thousands of files) keeps its rows and
// what the resolver made of them, at their new lines: what is stored equals
// what the moved facts written afresh store, and nothing is queued for the
// next pass but a Python module. Rows whose order changes are replaced.
TEST_F(CommitRewriteTest, ARewriteWhoseLinesMovedKeepsItsRowsAtTheirNewLines) {
  struct Case {
    std::string what, path;
    // `to` maps an old line to its new one, and `kept` says whether the stored rows should survive
    // the move.
    std::function<std::uint32_t(std::uint32_t)> to;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"a line added at the top", "src/lib.rs", [](std::uint32_t l) { return l + 1; }, true},
      {"lines added inside the test module", "src/lib.rs", [](std::uint32_t l) { return l >= 7 ? l + 3 : l; }, true},
      {"lines added between every row", "src/lib.rs", [](std::uint32_t l) { return 2 * l; }, true},
      {"a Python module's lines moved", "pkg/mod.py", [](std::uint32_t l) { return l + 4; }, true},
      {"two lines that swapped places", "src/lib.rs",
       [](std::uint32_t l) { return l == 2 ? 3u : l == 3 ? 2u : l; }, false},
      {"two lines that became one", "src/lib.rs", [](std::uint32_t l) { return l == 3 ? 2u : l; }, false},
  };
  auto make = [](const Case& c, std::string content, bool moved) {
    FileFacts f = rich_facts(c.path, std::move(content));
    if (c.path.ends_with(".py")) f.lang = "python";
    // Edits the extraction in place. The outline hash stays the one `facts` computed, so it is the
    // same for the moved and the unmoved version.
    auto& out = std::get<ExtractOutput>(f.extraction);
    out.symbols[0].doc_start_line = 1;  // stored as a doc line (negative)
    // Together with the doc line above, this gives one stored annotation line of each sign. Adding
    // a line at the top must turn -1 into -2 and 2 into 3, so the move has to respect the sign.
    out.symbols[1].attr_start_line = 2;
    if (moved) move_lines(out, c.to);
    return f;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(conn().execute_batch("DELETE FROM files; DELETE FROM files_fts;").ok());
    commit_ok(one(make(c, "first", false)));
    ASSERT_TRUE(conn().execute_batch(
        "UPDATE refs SET target_id = (SELECT MIN(id) FROM symbols), resolved_by = 3 WHERE name = 'norm';"
        // What only a pass writes: kept rows keep it.
        "UPDATE refs SET influence = 7;"
        "DELETE FROM resolve_scope_files; DELETE FROM stale_outline_names; DELETE FROM stale_path_evidence;").ok());
    const std::string file = "(SELECT id FROM files WHERE path = '" + c.path + "')";
    const std::string decisions =
        "SELECT group_concat(x, ';') FROM (SELECT id || ':' || COALESCE(target_id, '-') || ':' || "
        "COALESCE(resolved_by, '-') AS x FROM refs WHERE file_id = " + file +
        " UNION ALL SELECT 's' || id FROM symbols WHERE file_id = " + file + ")";
    const std::vector<std::string> before = texts_of(decisions);

    FileFacts moved = make(c, "first, moved", true);
    moved.mtime_ns = 10;
    moved.ctime_ns = 11;
    EXPECT_EQ(commit_ok(one(std::move(moved))).written, 1u);
    // The writer does not set this value, so rows that were written anew have lost it. Some must
    // still carry it when the rows are kept, and none when they are replaced.
    EXPECT_EQ(int_of("SELECT COUNT(*) FROM refs WHERE influence = 7") > 0, c.kept);
    if (c.kept) {
      EXPECT_EQ(texts_of(decisions), before);
      EXPECT_EQ(int_of("SELECT (SELECT COUNT(*) FROM stale_outline_names) + (SELECT COUNT(*) FROM stale_path_evidence)"), 0);
      EXPECT_EQ(texts_of("SELECT f.path FROM resolve_scope_files q JOIN files f ON f.id = q.file_id"),
                c.path.ends_with(".py") ? std::vector<std::string>{c.path} : std::vector<std::string>{});
    }
    // Read before the index is emptied. The comparison at the end applies to every case: kept and
    // moved rows, and replaced rows, must both equal a first write of the moved facts.
    const std::string stored = written_rows(c.path);

    ASSERT_TRUE(conn().execute_batch("DELETE FROM files; DELETE FROM files_fts;").ok());
    FileFacts fresh = make(c, "first, moved", true);
    fresh.mtime_ns = 10;
    fresh.ctime_ns = 11;
    commit_ok(one(std::move(fresh)));
    EXPECT_EQ(stored, written_rows(c.path));
  }
}

// A rewrite with other facts stores what those facts written afresh store.
// Where its symbols stay (but for their columns) its reference rows that
// stay keep what only a pass writes, and only the others are written anew;
// anything else about its symbols, or its contribution, replaces every row.
TEST_F(CommitRewriteTest, ARewriteWithOtherFactsReplacesItsRows) {
  struct Case {
    std::string what;
    std::function<void(FileFacts&)> change;
    // True when the symbol rows survive the change. Then only the references that differ are
    // written anew; otherwise all of the file's references are.
    bool symbols_stay;
  };
  // The explicit reference return type matters: without it the lambda would return a copy, and the
  // changes below would be lost.
  auto out_of = [](FileFacts& f) -> ExtractOutput& { return std::get<ExtractOutput>(f.extraction); };
  const std::vector<Case> cases = {
      {"a symbol's end column", [&](FileFacts& f) { out_of(f).symbols[1].end_col += 1; }, true},
      {"a symbol's start line", [&](FileFacts& f) { out_of(f).symbols[1].start_line += 1; }, false},
      {"a signature", [&](FileFacts& f) { out_of(f).symbols[0].signature = "pub struct Point<T>"; }, false},
      {"a doc", [&](FileFacts& f) { out_of(f).symbols[0].doc.reset(); }, false},
      {"an annotation line", [&](FileFacts& f) { out_of(f).symbols[0].attr_start_line = 1; }, false},
      {"a visibility", [&](FileFacts& f) { out_of(f).symbols[1].visibility = plugins::Visibility::File; }, false},
      {"an extension mark", [&](FileFacts& f) { out_of(f).symbols[1].is_extension = true; }, false},
      {"a parent", [&](FileFacts& f) { out_of(f).symbols[1].parent.reset(); }, false},
      {"a reference's column", [&](FileFacts& f) { out_of(f).refs[0].start_col += 1; }, true},
      {"a reference's end line", [&](FileFacts& f) { out_of(f).refs[3].end_line += 1; }, true},
      {"a duplicate's roles", [&](FileFacts& f) { out_of(f).refs[1].roles |= 2; }, true},
      {"a reference's kind", [&](FileFacts& f) { out_of(f).refs[0].kind = "read"; }, true},
      {"a qualifier", [&](FileFacts& f) { out_of(f).refs[2].qualifier = "other"; }, true},
      {"a qualified mark", [&](FileFacts& f) { out_of(f).refs[3].qualified = true; }, true},
      {"a reference moved into the test module", [&](FileFacts& f) {
         out_of(f).refs[0].start_line = 6;
         out_of(f).refs[0].end_line = 6;
       }, true},
      {"one reference more", [&](FileFacts& f) { out_of(f).refs.push_back(ref("more", "call", 4)); }, true},
      {"one reference less", [&](FileFacts& f) { out_of(f).refs.pop_back(); }, true},
      {"an import's alias", [&](FileFacts& f) { out_of(f).imports[0].alias.reset(); }, true},
      {"an import's line", [&](FileFacts& f) { out_of(f).imports[1].line = 2; }, true},
      {"one import less", [&](FileFacts& f) { out_of(f).imports.pop_back(); }, true},
      {"a diagnostic", [&](FileFacts& f) { f.diagnostic_codes = {"E2"}; }, false},
      {"no diagnostic", [&](FileFacts& f) { f.diagnostic_codes.clear(); }, false},
  };
  // The same expression is used for selecting and for sorting, so the lists come back in the order
  // of their own text, as the intersection below requires.
  const std::string ref_row = "name || ',' || kind || ',' || start_line || ',' || start_col || ',' || end_line || ','"
                              " || end_col || ',' || roles || ',' || qualified || ',' || COALESCE(qualifier, '-')";
  const auto sorted_lines = [](const std::string& text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    // Splits at newlines. Text after the last newline would be dropped, but `written_rows` ends
    // each row with one.
    for (std::size_t nl = text.find('\n'); nl != std::string::npos; at = nl + 1, nl = text.find('\n', at))
      lines.push_back(text.substr(at, nl - at));
    std::sort(lines.begin(), lines.end());
    return lines;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(conn().execute_batch("DELETE FROM files; DELETE FROM files_fts;").ok());
    commit_ok(one(rich_facts("src/lib.rs", "first")));
    const std::vector<std::string> first = texts_of("SELECT " + ref_row + " FROM refs ORDER BY " + ref_row);
    const std::int64_t file_id = int_of("SELECT id FROM files");
    // What only a pass writes: kept rows keep it.
    ASSERT_TRUE(conn().execute_batch("UPDATE refs SET influence = 7").ok());
    FileFacts changed = rich_facts("src/lib.rs", "second");
    c.change(changed);
    // The change was made after `facts` had hashed the outline, so the hash is computed again to
    // match the edited symbols.
    changed.outline_hash = outline_hash(out_of(changed));
    commit_ok(one(std::move(changed)));
    // Selects the references that were not rewritten: a row inserted by the second commit does not
    // have the 7.
    const std::vector<std::string> kept = texts_of("SELECT " + ref_row + " FROM refs WHERE influence = 7 ORDER BY " + ref_row);
    const std::string replaced = written_rows("src/lib.rs");
    // The file row itself is updated in place, even in the cases where all the rows below it are
    // replaced.
    EXPECT_EQ(int_of("SELECT id FROM files"), file_id);

    ASSERT_TRUE(conn().execute_batch("DELETE FROM files; DELETE FROM files_fts;").ok());
    FileFacts fresh = rich_facts("src/lib.rs", "second");
    c.change(fresh);
    fresh.outline_hash = outline_hash(out_of(fresh));
    commit_ok(one(std::move(fresh)));
    const std::vector<std::string> now = texts_of("SELECT " + ref_row + " FROM refs ORDER BY " + ref_row);
    if (!c.symbols_stay) {
      // With every row written anew, even the order of ids must equal that of a first write, so
      // the texts are compared without sorting.
      EXPECT_EQ(replaced, written_rows("src/lib.rs"));
      EXPECT_TRUE(kept.empty());
      continue;
    }
    // The new rows take the ids of those that went, then the free ones
    // after the file's: the rows are those of the facts, in another order,
    // and still one run of ids.
    EXPECT_EQ(sorted_lines(replaced), sorted_lines(written_rows("src/lib.rs")));
    std::vector<std::string> both;
    // Both lists must be sorted in the same order for this to work. SQLite compares text byte by
    // byte by default, as `std::string` does.
    std::set_intersection(first.begin(), first.end(), now.begin(), now.end(), std::back_inserter(both));
    // Holds in both directions: a reference found before and after must not have been rewritten,
    // and one that changed must not have survived. When only an import changes, all four
    // references have to be kept.
    EXPECT_EQ(kept, both);
    // The ids may not spread further than the larger of the two row counts. Going from four
    // references to five allows a span of 5, and going from four to three allows at most 4.
    EXPECT_LE(int_of("SELECT MAX(id) - MIN(id) + 1 FROM refs"),
              static_cast<std::int64_t>(std::max(first.size(), now.size())));
  }
}

}  // namespace
}  // namespace vossik::indexer::pipeline
