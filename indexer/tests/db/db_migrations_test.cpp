// Data migrations on indexes that hold rows: what each version does to an
// existing index, and how the checked rebuilds refuse.
#include "db/db_test_support.hpp"
#include "db/migrations_internal.hpp"
#include "vossik/indexer/db/open.hpp"
#include "vossik/indexer/resolve/resolve.hpp"
#include "db/schema_helpers_internal.hpp"
#include "db/content_revision_internal.hpp"

using namespace vossik::indexer::db;
using namespace vossik::indexer::db::testing;
namespace fs = std::filesystem;

namespace {

// Versions count from 1 and the table from 0, so version 51 is element 50. Version 0 wraps to a
// huge index, and `at()` throws for it as for a version past the end. The lookup is right only
// while the table is dense and in order, which the first test checks.
const MigrationEntry& entry(std::uint32_t version) { return migrations().at(version - 1); }

}  // namespace

TEST(DbMigrations, TheTableHoldsEveryVersionInOrderWithItsKind) {
  const auto& all = migrations();
  // A new migration changes this number, and if it is plain SQL or a rebuild it also changes the
  // version lists in the loop below.
  ASSERT_EQ(all.size(), 77u);
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].version, i + 1);
  for (const auto& m : all) {
    // Versions 1 to 14, 42 and 66 carry SQL text, and 51 is the one rebuild. Both comparisons are
    // equalities, so a version of the wrong kind fails whether it is missing from the list or
    // wrongly in it.
    const bool sql = m.version <= 14 || m.version == 42 || m.version == 66;
    EXPECT_EQ(m.kind == MigrationKind::Sql, sql) << m.version;
    EXPECT_EQ(m.kind == MigrationKind::Rebuild, m.version == 51) << m.version;
    // An SQL version must have text and the others a function. The tests below rely on this when
    // they call `entry(51).body` and `entry(49).body` directly.
    EXPECT_EQ(sql ? !m.sql.empty() : m.body != nullptr, true) << m.version;
  }
  EXPECT_EQ(entry(1).name, "initial");
  EXPECT_EQ(entry(42).name, "javascript_qualified_name");
  EXPECT_EQ(entry(71).name, "reextract_code_for_v0321_scope");
  EXPECT_EQ(entry(72).name, "unresolved_refs_by_name");
  EXPECT_EQ(entry(73).name, "ref_qualifiers_rollup");
  EXPECT_EQ(entry(74).name, "overview_indexes");
  EXPECT_EQ(entry(75).name, "file_refs_changes");
  EXPECT_EQ(entry(76).name, "census_rollups");
  EXPECT_EQ(entry(77).name, "symbols_name_lang_index");
}

TEST(DbMigrations, GenerationStatesAreNormalisedAndLoggedOnce) {
  ScratchDir dir;
  const fs::path path = dir.path() / "index.db";
  {
    Connection conn = index_at(path, 48);
    // Two rows are active, one state is unknown, and generation 1 is already there. The newest
    // active row, 5, keeps its state and 3 becomes superseded; the pending row 7 and the unknown
    // state of row 9 both end as deleting, while 8 stays ready.
    exec(conn, "INSERT INTO plugin_generations (id, created_at, state) VALUES "
               "(3, 77, 'active'), (5, 0, 'active'), (7, 0, 'pending'), (8, 0, 'ready'), (9, 0, 'no_such_state');");
  }
  auto opened = open_index_db(path);
  ASSERT_TRUE(opened.ok()) << opened.error().display();
  Connection& conn = *opened;
  EXPECT_EQ(texts_of(conn, "SELECT id || ':' || state FROM plugin_generations ORDER BY id"),
            (std::vector<std::string>{"1:superseded", "3:superseded", "5:active", "7:deleting", "8:ready",
                                      "9:deleting"}));
  // `COALESCE` prints a missing earlier state as `-`, so `5:->active` means generation 5 entered
  // the log as active with nothing before it. Six generations give six rows, one each; a second
  // row for one of them would mean that its state was logged twice.
  EXPECT_EQ(texts_of(conn, "SELECT generation_id || ':' || COALESCE(from_state, '-') || '>' || to_state "
                           "FROM generation_transitions ORDER BY seq"),
            (std::vector<std::string>{"1:->superseded", "3:->superseded", "5:->active", "7:->deleting",
                                      "8:->ready", "9:->deleting"}));
  // Grants are stamped with the active generation.
  EXPECT_EQ(texts_of(conn, "SELECT DISTINCT generation_id FROM component_capabilities"),
            std::vector<std::string>{"5"});
  // No wall-clock time survives; every generation gets the built-ins-only identity.
  EXPECT_EQ(int_of(conn, "SELECT COUNT(*) FROM plugin_generations WHERE created_at = 0 AND activation_digest = '" +
                             builtin_activation_identity() + "'"),
            6);
}

TEST(DbMigrations, ContributionKeyRebuildRefusesWhatItDoesNotRecognise) {
  ScratchDir dir;
  auto opened = open_index_db(dir.path() / "index.db");
  ASSERT_TRUE(opened.ok());
  Connection& conn = *opened;
  // Foreign keys on: refused before anything is touched.
  auto refused = entry(51).body(conn);
  // An index opened through `open_index_db` has foreign keys on, so the direct call stops at the
  // first check. The rebuild drops a table that other tables refer to, and with the keys on that
  // drop would cascade into them.
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(),
            "integrity check failed: m0051 contribution key rebuild: foreign keys are ON — the rebuild would cascade "
            "`DROP TABLE file_contributions` through every symbol, ref and import in the database. This version "
            "must run under `Up::Rebuild`.");
  // Already on the new key: nothing to do.
  exec(conn, "PRAGMA foreign_keys = 0;");
  // With the keys off the body gets past that check, finds the key it would install already there
  // and returns ok. A repeated run is therefore harmless.
  EXPECT_TRUE(entry(51).body(conn).ok());

  auto scratch = Connection::open_in_memory();
  ASSERT_TRUE(scratch.ok());
  // A table keyed on `file_id` alone matches neither the old key nor the new one. The body has to
  // read the real key from the schema to name it in the error, rather than infer it from a version
  // number.
  exec(*scratch, "CREATE TABLE file_contributions (id INTEGER PRIMARY KEY, file_id INTEGER, UNIQUE (file_id));");
  auto odd = entry(51).body(*scratch);
  ASSERT_FALSE(odd.ok());
  // `detail()` is the message without the "integrity check failed: " prefix that `display()` puts
  // before it in the first refusal.
  EXPECT_EQ(odd.error().detail(),
            "m0051 contribution key rebuild: `file_contributions` is keyed on [\"file_id\"], which is neither the key "
            "m0043 shipped ([\"file_id\", \"component_id\", \"region_start\"]) nor the one this version installs "
            "([\"file_id\", \"component_id\", \"generation_id\", \"region_start\"]) — refusing to rebuild a table "
            "this version does not recognise");
}

TEST(DbMigrations, GrantRebuildRefusesRowsWithoutAnActiveGeneration) {
  ScratchDir dir;
  const fs::path path = dir.path() / "index.db";
  {
    Connection conn = index_at(path, 54);
    // Generation 1 was the active one. Once it is superseded, version 55 finds 64 grants and no
    // generation to stamp them with, so it must fail rather than choose one.
    exec(conn, "UPDATE plugin_generations SET state = 'superseded' WHERE id = 1;");
  }
  auto refused = open_index_db(path);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().migration_version(), 55);
  // `rfind(text, 0)` can match at position 0 only, so a result of 0 means that the message begins
  // with this text. What follows the last dash is left open here.
  EXPECT_EQ(refused.error().display().rfind(
                "schema migration failed at version 55: integrity check failed: m0055 capability grant rebuild: 64 "
                "grant row(s) and no active generation — this program produces grants only into the active "
                "generation, so there is no generation these rows can honestly be stamped with — ",
                0),
            0u)
      << refused.error().display();
  // Without rows there is nothing to stamp: the new shape is installed empty.
  {
    // A plain `Connection::open` runs no migrations, so the test can look at the index as the
    // refusal left it. It is still at 54: the failed version recorded nothing, and the next open
    // will try it again.
    auto conn = Connection::open(path, OpenMode::ReadWriteCreate);
    ASSERT_TRUE(conn.ok());
    EXPECT_EQ(int_of(*conn, "SELECT MAX(version) FROM schema_version"), 54);
    exec(*conn, "DELETE FROM component_capabilities;");
  }
  auto opened = open_index_db(path);
  ASSERT_TRUE(opened.ok()) << opened.error().display();
  // `pk` is a column's place in the primary key counted from 1, and 0 for a column outside it.
  // Sorting by it checks the order of the key columns as well as their names.
  EXPECT_EQ(texts_of(*opened, "SELECT name FROM pragma_table_info('component_capabilities') WHERE pk > 0 ORDER BY pk"),
            (std::vector<std::string>{"generation_id", "component_id", "capability"}));
  EXPECT_EQ(int_of(*opened, "SELECT COUNT(*) FROM component_capabilities"), 0);
}

TEST(DbMigrations, PlugInProducersStayUnmeasuredAndInfluenceStaysOpenWhenGranted) {
  ScratchDir dir;
  const fs::path path = dir.path() / "index.db";
  // Declared before the index is opened, so that the resolver is in place while the migrations run
  // over the references planted below.
  ScopedResolverHooks resolver;
  {
    Connection conn = index_at(path, 46);
    exec(conn, R"sql(
INSERT INTO files (id, path, lang, size, mtime_ns, hash, indexed_at, kind) VALUES
  (1, 'a.py', 'python', 10, 1, zeroblob(16), 1, 'code'),
  (2, 'b.foo', 'org.ex.foo/foo', 20, 1, zeroblob(16), 1, 'code');
)sql");
    auto plugin = ensure_extraction_component(conn, "org.ex.foo", "foo", "org.ex.foo/foo");
    ASSERT_TRUE(plugin.ok());
    // This single grant is what the test turns on: with a plug-in component holding a capability,
    // the migrations may not settle the influence of references.
    ASSERT_TRUE(vossik::indexer::generations::set_capabilities(conn, 1, *plugin, {"member_candidate"}).ok());
    // The references name contributions 1 and 2 by number, so these two inserts must be the first
    // into the table and keep their order: the Python file first, then the plug-in's file.
    exec(conn, "INSERT INTO file_contributions (file_id, component_id, generation_id, region_start, region_end) "
               "SELECT 1, id, 1, 0, 10 FROM extraction_components WHERE component = 'python';"
               "INSERT INTO file_contributions (file_id, component_id, generation_id, region_start, region_end) "
               "VALUES (2, " + std::to_string(*plugin) + ", 1, 0, 20);"
               "INSERT INTO refs (file_id, name, kind, start_line, start_col, end_line, end_col, lang, contribution_id) "
               "VALUES (1, 'x', 'call', 1, 1, 1, 2, 'python', 1), (2, 'y', 'call', 1, 1, 1, 2, 'org.ex.foo/foo', 2);");
    // A reference produced with no contribution at all.
    exec(conn, "INSERT INTO refs (file_id, name, kind, start_line, start_col, end_line, end_col, lang) "
               "VALUES (1, 'z', 'read', 2, 1, 2, 2, 'python');");
  }
  auto opened = open_index_db(path);
  ASSERT_TRUE(opened.ok()) << opened.error().display();
  Connection& conn = *opened;
  // All three stay NULL, the Python ones too, because one granted contribution leaves the question
  // open for the whole index. An index without such a grant gets 0 instead.
  EXPECT_EQ(int_of(conn, "SELECT COUNT(*) FROM refs WHERE influence IS NULL"), 3);
  // The built-in producer's row gets an empty text, which means measured with nothing to report.
  // The plug-in's row stays NULL, which means not measured, so the two must not be merged.
  EXPECT_EQ(texts_of(conn, "SELECT file_id || ':' || COALESCE(diagnostics, 'NULL') FROM file_contributions "
                           "ORDER BY file_id"),
            (std::vector<std::string>{"1:", "2:NULL"}));
  // References without a contribution are counted under generation -1, here the one named `z`. The
  // other two belong to generation 1 but lie in separate rollup rows, so `1:1` appears twice.
  EXPECT_EQ(texts_of(conn, "SELECT generation_id || ':' || refs FROM refs_rollup ORDER BY 1"),
            (std::vector<std::string>{"-1:1", "1:1", "1:1"}));
  EXPECT_EQ(text_of(conn, "SELECT group_concat(generation_id || ':' || file_id || ':' || refs, ' ') FROM "
                          "(SELECT * FROM file_refs_rollup ORDER BY 1, 2)"),
            "-1:1:1 1:1:1 1:2:1");
  // The plug-in component kept its own grant; built-ins hold all eight.
  EXPECT_EQ(int_of(conn, "SELECT COUNT(*) FROM component_capabilities WHERE component_id = (SELECT id FROM "
                         "extraction_components WHERE component = 'foo')"),
            1);
  EXPECT_TRUE(granted_contribution_exists(conn).ok() && *granted_contribution_exists(conn));
}

TEST(DbMigrations, ReresolvingMigrationsBumpTheRevisionAndReextractMarksCodeOnly) {
  ScratchDir dir;
  const fs::path path = dir.path() / "index.db";
  {
    Connection conn = index_at(path, 66);
    exec(conn, "INSERT INTO files (id, path, lang, size, mtime_ns, hash, indexed_at, kind) VALUES "
               "(1, 'a.rs', 'rust', 1, 5, x'01', 1, 'code'), (2, 'n.md', 'md', 1, 5, x'01', 1, 'text');");
    EXPECT_EQ(int_of(conn, "SELECT revision FROM index_content_revision"), 0);
  }
  auto opened = open_index_db(path);
  ASSERT_TRUE(opened.ok());
  // The revision was 0 at version 66, so the versions after it raise it by 3 in all. A new
  // migration that bumps it changes this number and the ones the open tests expect.
  EXPECT_EQ(int_of(*opened, "SELECT revision FROM index_content_revision"), 3);
  // The code file gets mtime -1 and a hash of 16 zero bytes, so that it no longer matches what was
  // recorded and is extracted again. The text file keeps its mtime 5 and hash 01.
  EXPECT_EQ(texts_of(*opened, "SELECT path || ':' || mtime_ns || ':' || hex(hash) FROM files ORDER BY id"),
            (std::vector<std::string>{"a.rs:-1:00000000000000000000000000000000", "n.md:5:01"}));
}

TEST(DbMigrations, SchemaHelpersFollowTheirRules) {
  EXPECT_EQ(in_flight_state_predicate(), "state IN ('requested', 'building', 'validating', 'ready')");
  struct Split {
    bool code;
    const char* lang;
    const char* package;
    const char* component;
    const char* stamped;
  };
  // A name splits when it has exactly one slash with text on both sides: `org.x/foo` gives `org.x`
  // and `foo`. `a/b/c`, `/foo` and `foo/` stay whole as unclassified, and so does `Python`, since
  // built-in names are matched with their case.
  const Split splits[] = {
      {false, "md", "builtin", "text", ""},          {true, "python", "builtin", "python", "python"},
      {true, "Python", "unclassified", "Python", "Python"}, {true, "org.x/foo", "org.x", "foo", "org.x/foo"},
      {true, "a/b/c", "unclassified", "a/b/c", "a/b/c"}, {true, "/foo", "unclassified", "/foo", "/foo"},
      {true, "foo/", "unclassified", "foo/", "foo/"},
  };
  for (const Split& s : splits) {
    // A file that is not code passes no language at all, so `md` never reaches the function and
    // the result is the built-in text component with an empty language.
    ComponentKey k = vossik::indexer::generations::split_component_key(
        s.code ? std::optional<std::string_view>(s.lang) : std::nullopt);
    EXPECT_EQ(k.package_key, s.package) << s.lang;
    EXPECT_EQ(k.component, s.component) << s.lang;
    EXPECT_EQ(k.lang, s.stamped) << s.lang;
  }
  // An alias wins after trimming, so ` z ` gives `z`, and a blank one counts as none. Without an
  // alias the last segment is bound, whether the parts are divided by dots, `::`, backslashes or
  // slashes.
  const std::pair<std::pair<const char*, const char*>, const char*> bound[] = {
      {{"numpy", "np"}, "np"},        {{"a.b.c", nullptr}, "c"},   {{"std::io::Read", nullptr}, "Read"},
      {{"App\\Models\\User", nullptr}, "User"}, {{"./lib/util", nullptr}, "util"}, {{"x.y", "  "}, "y"},
      {{"x", " z "}, "z"},
  };
  for (const auto& [in, out] : bound) {
    std::optional<std::string_view> alias;
    // A null pointer must become an empty optional, because building a `string_view` from null is
    // undefined.
    if (in.second) alias = in.second;
    EXPECT_EQ(import_bound_name(in.first, alias), out) << in.first;
  }
  // Whole directory names count, not parts of them: `contest/` and `latest/` are no tests. The
  // file-name patterns depend on the language, so `test_x.py` matches while `test_x.rs` does not.
  const std::pair<const char*, bool> tests[] = {
      {"src/__tests__/a.js", true}, {"pkg/Tests/x.cs", true}, {"spec.d/x.rb", true}, {"app.spec/x.rb", false}, {"conftest.py", true},
      {"a/test_x.py", true},        {"a/x.test.ts", true},     {"a/x_test.go", true},   {"a/FooTests.cs", true},
      {"a/Test.java", true},        {"spec/x_spec.rb", true},  {"lib/x_spec.rb", true}, {"lib/test_x.rs", false},
      {"src/main.py", false},       {"contest/x.py", false},   {"latest/x.py", false},
  };
  for (const auto& [path, expected] : tests) EXPECT_EQ(is_test_path(path), expected) << path;
}

TEST(DbMigrations, BumpIsANoOpBeforeTheRevisionTableExists) {
  auto conn = Connection::open_in_memory();
  ASSERT_TRUE(conn.ok());
  // The database is empty, so a bump that simply ran its update would fail with a missing table.
  EXPECT_TRUE(bump_content_revision(*conn).ok());
}

TEST(DbMigrations, ActivationIdentityFillsOnlyMissingDigests) {
  ScratchDir dir;
  Connection conn = index_at(dir.path() / "index.db", 49);
  // One row already has a digest and the other has lost its own. Both have a creation time other
  // than 0, so the second run of version 49 has something to correct in each.
  exec(conn, "INSERT INTO plugin_generations (id, created_at, state, activation_digest) "
             "VALUES (2, 5, 'pending', 'sha256:kept'); UPDATE plugin_generations SET activation_digest = NULL, "
             "created_at = 9 WHERE id = 1;");
  // The body is called without the migration runner, so the test supplies the transaction itself.
  exec(conn, "BEGIN IMMEDIATE;");
  ASSERT_TRUE(entry(49).body(conn).ok());
  exec(conn, "COMMIT;");
  // Both times become 0. The missing digest is filled with the built-in identity, while
  // `sha256:kept` survives.
  EXPECT_EQ(texts_of(conn, "SELECT id || ':' || created_at || ':' || activation_digest FROM plugin_generations "
                           "ORDER BY id"),
            (std::vector<std::string>{"1:0:" + builtin_activation_identity(), "2:0:sha256:kept"}));
}
