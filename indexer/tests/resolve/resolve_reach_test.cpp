// Tier 3 (reachability) and the reclassification steps on small projects
// indexed for real.
#include <gtest/gtest.h>

#include "resolve/resolve_test_support.hpp"
#include "vossik/indexer/bench_hooks.hpp"
#include "vossik/platform/gcc12_string_warnings.hpp"

namespace vossik::indexer::resolve {
namespace {

using testing::MapEnv;
using testing::ResolveTest;

class ReachTest : public ResolveTest {
 protected:
  // As `expect_as_a_reset_on_another_connection_leaves`, with tier 3's
  // budget `budget` for the reset.
  void expect_as_a_reset_on_another_connection_leaves_under(const std::string& budget, std::string_view what) {
    const std::string scoped = derived_state();
    auto other = db::open_index_db(path(".vossik/index.db"));
    ASSERT_TRUE(other.ok()) << other.error().display();
    MapEnv env(std::map<std::string, std::string>{{"VOSSIK_TIER3_WORK_BUDGET", budget}});
    ResolveOptions options;
    options.env = &env;
    ASSERT_TRUE(reset_and_resolve_all(*other, *pipeline::default_resolve_control(), options).ok());
    EXPECT_EQ(derived_state(*other), scoped) << what;
  }
  void add_ref(std::string_view path, std::string_view name, std::string_view kind, std::int64_t roles) {
    ASSERT_TRUE(conn()
                    .execute("INSERT INTO refs (file_id, name, kind, roles, start_line, start_col, end_line, end_col,"
                             " qualified, qualifier, lang, contribution_id, generation_id)"
                             " SELECT r.file_id, ?1, ?2, ?3, 90, 0, 90, 3, 0, NULL, r.lang, r.contribution_id,"
                             " r.generation_id FROM refs r JOIN files f ON f.id = r.file_id WHERE f.path = ?4 LIMIT 1",
                             name, kind, roles, path)
                    .ok());
    ASSERT_TRUE(conn().execute("INSERT INTO stale_outline_names (name) VALUES (?1)", name).ok());
  }
  std::string kind_and_binding(std::string_view path, std::string_view name) {
    auto rows = texts_of("SELECT r.kind || ':' || r.reclassified || ':' || COALESCE(t.kind, '-') FROM refs r"
                         " JOIN files f ON f.id = r.file_id LEFT JOIN symbols t ON t.id = r.target_id"
                         " WHERE f.path = '" + std::string(path) + "' AND r.name = '" + std::string(name) +
                         "' AND r.start_line = 90");
    return rows.empty() ? "<no ref>" : rows.at(0);
  }
};

TEST_F(ReachTest, OneReachableCandidateBindsByRule30AndABudgetOfZeroSkips) {
  write("a/models.py", "class User:\n    pass\n");
  write("b/models.py", "class User:\n    pass\n");
  write("a/views.py", "def show():\n    return User()\n");
  write("app/other.py", "def show():\n    return User()\n");
  run_ok();
  // The same directory reaches one of the two.
  EXPECT_EQ(binding("a/views.py", "User"), "30:a/models.py");
  // Nothing reaches either definition from here: still ambiguous.
  EXPECT_EQ(binding("app/other.py", "User"), "-");
  EXPECT_EQ(texts_of("SELECT value FROM resolver_health WHERE key = 'tier3_degraded'"), std::vector<std::string>{"0"});

  MapEnv env(std::map<std::string, std::string>{{"VOSSIK_TIER3_WORK_BUDGET", "0"}});
  ResolveOptions options;
  options.env = &env;
  ASSERT_TRUE(reset_and_resolve_all(conn(), *pipeline::default_resolve_control(), options).ok());
  EXPECT_EQ(binding("a/views.py", "User"), "-");
  EXPECT_EQ(texts_of("SELECT value FROM resolver_health WHERE key = 'tier3_degraded'"), std::vector<std::string>{"1"});
}

// A budget that skips a stage in a scoped pass skips it in a cold index of
// the same tree too: the pass decides every reference again, so tier 3's
// decisions elsewhere go with it, and the index is owed the stage. A scoped
// pass then skips the stage whatever its own estimate, and the first pass
// whose budget affords the cold index's estimate, even one with nothing
// else to do, decides every reference again, on any connection.
TEST_F(ReachTest, ABudgetThatSkipsAStageLeavesWhatAColdIndexUnderItLeaves) {
  write("a/models.py", "class User:\n    pass\n");
  write("b/models.py", "class User:\n    pass\n");
  write("a/views.py", "def show():\n    return User()\n");
  write("a/more.py", "def more():\n    return User()\n");
  write("c/other.py", "def unrelated():\n    return 1\n");
  run_ok();
  ASSERT_EQ(binding("a/views.py", "User"), "30:a/models.py");
  auto health = [&](std::string_view key) {
    auto v = texts_of("SELECT value FROM resolver_health WHERE key = '" + std::string(key) + "'");
    return v.empty() ? std::string("<none>") : v.at(0);
  };
  const std::string cold_estimate = health("stage_budget.tier3.cold_estimate");
  ASSERT_NE(cold_estimate, "<none>");
  ASSERT_NE(cold_estimate, "0");
  // A batch rewrote the file (its references are to be decided again), with
  // the writer's notes of this connection current.
  auto pend = [&](std::string_view path) {
    seal_the_notes();
    ASSERT_TRUE(conn().execute("UPDATE refs SET target_id = NULL WHERE file_id = (SELECT id FROM files WHERE path = ?1)",
                               path).ok());
    ASSERT_TRUE(conn().execute("INSERT INTO resolve_scope_files (file_id) SELECT id FROM files WHERE path = ?1", path).ok());
  };
  auto resolve = [&](db::Connection& c, const std::string& budget) {
    MapEnv env(budget.empty() ? std::map<std::string, std::string>{}
                              : std::map<std::string, std::string>{{"VOSSIK_TIER3_WORK_BUDGET", budget}});
    ResolveOptions options;
    options.env = &env;
    auto out = run_resolve(c, *pipeline::default_resolve_control(), options);
    EXPECT_TRUE(out.ok()) << out.error().display();
    return out.ok() ? out->scope : ResolveScope::Skipped;
  };
  // A budget of the views' own estimate, below the cold index's: the
  // scoped pass would run tier 3 for a/views.py alone.
  pend("a/views.py");
  EXPECT_EQ(resolve(conn(), "1"), ResolveScope::Full);
  EXPECT_EQ(binding("a/views.py", "User"), "-");
  EXPECT_EQ(binding("a/more.py", "User"), "-") << "tier 3's decision elsewhere goes with the skip";
  EXPECT_EQ(health("tier3_degraded"), "1");
  EXPECT_EQ(health("stage_budget.owed"), "tier3");
  expect_as_a_reset_on_another_connection_leaves_under("1", "the stage skipped");

  // Owed: a scoped pass skips it with its own estimate within the budget.
  pend("a/more.py");
  EXPECT_EQ(resolve(conn(), "1"), ResolveScope::Scoped);
  EXPECT_EQ(binding("a/more.py", "User"), "-");
  EXPECT_EQ(health("stage_budget.owed"), "tier3");

  // The budget back: a pass with nothing else to do decides every
  // reference again, here on a connection of its own.
  auto other = db::open_index_db(root_ / ".vossik" / "index.db");
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(resolve(*other, ""), ResolveScope::Full);
  EXPECT_EQ(binding("a/views.py", "User"), "30:a/models.py");
  EXPECT_EQ(binding("a/more.py", "User"), "30:a/models.py");
  EXPECT_EQ(health("tier3_degraded"), "0");
  EXPECT_EQ(health("stage_budget.owed"), "<none>");
  EXPECT_EQ(resolve(*other, ""), ResolveScope::Skipped);

  // A budget below the cold estimate with nothing else pending: the tree
  // is decided again as a cold index under it decides it.
  EXPECT_EQ(resolve(conn(), "1"), ResolveScope::Full);
  EXPECT_EQ(binding("a/views.py", "User"), "-");
  EXPECT_EQ(health("stage_budget.owed"), "tier3");
  EXPECT_EQ(resolve(conn(), "1"), ResolveScope::Skipped);
}

TEST_F(ReachTest, AnOwnImportDecidesWhereItReaches) {
  write("a/models.py", "class User:\n    pass\n");
  write("b/models.py", "class User:\n    pass\n");
  write("app/views.py", "from a.models import User\n\ndef show():\n    return User()\n");
  write("app/local.py", "def f():\n    from b.models import User\n    return User()\n\ndef g():\n    return User()\n");
  run_ok();
  // The top-level import binds the name through the import itself.
  EXPECT_EQ(binding("app/views.py", "User"), "40:a/models.py");
  // The import inside f binds f's use through the import, and does not
  // reach g's use.
  EXPECT_EQ(binding("app/local.py", "User"), "40:b/models.py,-");
}

TEST_F(ReachTest, ARustOwnImportThroughACratePathDecides) {
  write("Cargo.toml", "[package]\nname = \"demo\"\n");
  write("src/lib.rs", "pub mod sync;\npub mod other;\n");
  write("src/sync/mod.rs", "pub mod mpsc;\n");
  write("src/sync/mpsc/mod.rs", "pub mod block;\npub mod list;\npub mod spare;\n");
  write("src/sync/mpsc/block.rs", "pub struct Block {}\n");
  // The same directory reaches two: only the import decides.
  write("src/sync/mpsc/spare.rs", "pub struct Block {}\n");
  write("src/other.rs", "pub struct Block {}\n");
  // A module path longer than a short string: the root is read from it.
  write("src/sync/mpsc/list.rs", "use crate::sync::mpsc::block::Block;\n\npub fn head(b: Block) -> Block {\n    b\n}\n");
  run_ok();
  EXPECT_EQ(binding("src/sync/mpsc/list.rs", "Block"), "30:src/sync/mpsc/block.rs,30:src/sync/mpsc/block.rs");
}

// The import-key edge is walked from a name's buckets or from the files a
// file imports, whichever are fewer; either way it reaches the pairs the one
// join over both would.
TEST_F(ReachTest, TheImportKeyEdgeReachesTheSamePairsFromEitherSide) {
  // Ruby: a Python file reaches the files its import origins lead to instead.
  for (int i = 1; i <= 6; ++i) {
    const std::string m = "m" + std::to_string(i);
    write("lib/" + m + ".rb", "def shared\n  0\nend\n\ndef only_" + m + "\n  1\nend\n" +
                                  std::string(i <= 2 ? "\ndef pair\n  2\nend\n" : ""));
  }
  write("other/shared_home.rb", "def shared\n  3\nend\n\ndef pair\n  4\nend\n");
  // Imports two files, calls a name of six buckets between them: walked
  // from its imports.
  write("app/few.rb", "require 'lib/m1'\nrequire 'lib/m6'\n\ndef run\n  shared()\nend\n");
  // Imports six files, calls a name of two buckets between them (three in
  // all): walked from the buckets.
  write("app/many.rb", "require 'lib/m1'\nrequire 'lib/m2'\nrequire 'lib/m3'\nrequire 'lib/m4'\nrequire 'lib/m5'\n"
                       "require 'lib/m6'\n\ndef run\n  pair()\nend\n");
  write("app/one.rb", "require 'lib/m4'\n\ndef run\n  shared()\nend\n");
  // Nothing but the import-key edge reaches from app/ (no definitions there,
  // no relative imports).
  const std::string reached =
      "SELECT file_id, name, pool_class, qualified, recv_unproven, cand_file_id FROM temp.t3_reach"
      " WHERE file_id IN (SELECT id FROM files WHERE path GLOB 'app/*')";
  const std::string joined =
      "SELECT g.file_id, g.name, g.pool_class, g.qualified, g.recv_unproven, b.file_id FROM temp.t3_groups g"
      "  JOIN temp.import_key_rel ikr ON ikr.file_id = g.file_id"
      "  JOIN temp.symbol_buckets b ON b.file_id = ikr.target_file_id AND b.name = g.name AND b.lang = g.lang"
      "   AND b.pool_class = g.pool_class"
      " WHERE g.recv_unproven = 0 AND (b.file_id = g.file_id OR b.exported_n > 0)";
  std::vector<std::int64_t> walked_from_imports;
  bench_hooks::set_resolve_stage_observer([&](db::Connection& c, std::string_view stage) -> db::IndexStatus {
    if (stage != "tier3_reachability") return {};
    VOSSIK_TRY_ASSIGN(std::int64_t extra, c.query_int64("SELECT COUNT(*) FROM (" + reached + " EXCEPT " + joined + ")"));
    VOSSIK_TRY_ASSIGN(std::int64_t missing, c.query_int64("SELECT COUNT(*) FROM (" + joined + " EXCEPT " + reached + ")"));
    VOSSIK_TRY_ASSIGN(std::int64_t pairs, c.query_int64("SELECT COUNT(*) FROM (" + reached + ")"));
    EXPECT_EQ(extra, 0);
    EXPECT_EQ(missing, 0);
    EXPECT_GE(pairs, 5);
    VOSSIK_TRY(c.for_each_row("SELECT g.by_import FROM temp.t3_groups g JOIN files f ON f.id = g.file_id"
                              " WHERE f.path IN ('app/few.rb', 'app/many.rb') ORDER BY f.path",
                              [&](const db::Statement& row) { walked_from_imports.push_back(row.column_int64(0)); }));
    return {};
  });
  run_ok();
  bench_hooks::set_resolve_stage_observer({});
  EXPECT_EQ(walked_from_imports, (std::vector<std::int64_t>{1, 0}));
  EXPECT_EQ(binding("app/few.rb", "shared"), "-");
  EXPECT_EQ(binding("app/many.rb", "pair"), "-");
  EXPECT_EQ(binding("app/one.rb", "shared"), "30:lib/m4.rb");
}

// Only references of other languages read a file's import-key rows; a
// Python file's are not written, and tier 3 still counts how many files it
// imports by key, and which, for its estimate and its choice of side: for a
// file with a group tier 3 may decide (`other`, two candidates), not for one
// whose references the import walks decided before it.
TEST_F(ReachTest, APythonFileCountsTheFilesItImportsByKeyWithoutTheirRows) {
  write("lib/alpha.py", "def shared():\n    return 0\n\n\ndef other():\n    return 0\n");
  write("lib/beta.py", "def shared():\n    return 1\n\n\ndef other():\n    return 1\n");
  write("app/few.py", "import lib.alpha\nimport lib.beta\nfrom lib.alpha import shared\n\n\ndef run():\n"
                      "    return shared() + other()\n");
  write("app/none.py", "import lib.alpha\nimport lib.beta\nfrom lib.alpha import shared\n\n\ndef run():\n"
                       "    return shared()\n");
  write("lib/gamma.rb", "def gamma\n  0\nend\n");
  write("app/one.rb", "require 'lib/gamma'\n\ndef run\n  gamma()\nend\n");
  std::vector<std::string> seen;
  bench_hooks::set_resolve_stage_observer([&](db::Connection& c, std::string_view stage) -> db::IndexStatus {
    if (stage != "tier3_reachability") return {};
    return c.for_each_row(
        "SELECT f.path || ':' || COALESCE((SELECT fk.n || ',' || (fk.lo = (SELECT MIN(id) FROM files WHERE path GLOB 'lib/*.py'))"
        " || ',' || (fk.hi = (SELECT MAX(id) FROM files WHERE path GLOB 'lib/*.py')) FROM temp.t3_file_keys fk"
        " WHERE fk.file_id = f.id), '-') || ':' || (SELECT COUNT(*) FROM temp.import_key_rel r WHERE r.file_id = f.id)"
        " FROM files f WHERE f.path GLOB 'app/*' ORDER BY f.path",
        [&](const db::Statement& row) { seen.push_back(row.column_text(0)); });
  });
  run_ok();
  bench_hooks::set_resolve_stage_observer({});
  // app/few.py: two files by key, the lowest and the highest of lib's, no row;
  // app/none.py: neither; app/one.rb: its row, counted from it.
  EXPECT_EQ(seen, (std::vector<std::string>{"app/few.py:2,1,1:0", "app/none.py:-:0", "app/one.rb:1,0,0:1"}));
  EXPECT_EQ(binding("app/few.py", "shared"), "40:lib/alpha.py");
  EXPECT_EQ(binding("app/none.py", "shared"), "40:lib/alpha.py");
}

TEST_F(ReachTest, ReclassificationLeavesKindsThatFitTheirTargets) {
  write("cs/A.cs", "namespace App.Core {\n  class A {\n    int size;\n    void Run() { Run(); }\n    void Stop() { }\n"
                  "    void Go() { }\n  }\n}\n");
  write("lib/Runner.cs", "namespace Lib {\n  class Runner {\n    void Execute() { }\n  }\n}\n");
  write("cs/B.cs", "namespace App.Core {\n  class Widget { }\n}\n");
  write("rb/a.rb", "module Tools\n  def self.go\n    go\n  end\nend\n");
  run_ok();
  add_ref("cs/A.cs", "Execute", "type", 0);         // only a method: reclassified
  add_ref("cs/A.cs", "Core", "type", 0);            // a namespace segment
  add_ref("cs/A.cs", "Widget", "read", 8);          // bound to a class: becomes a type
  add_ref("cs/A.cs", "size", "read", 8);            // bound to a field: stays
  add_ref("cs/A.cs", "A", "read", 8 | 131072);      // a member access bound to a class: unbound
  add_ref("rb/a.rb", "Tools", "type", 65536);       // a Ruby module in type position: stays a type
  add_ref("cs/A.cs", "Stop", "read", 8);            // bound to a method: a member access
  add_ref("cs/A.cs", "Go", "type", 0);              // a type bound to a method: a member access
  pipeline::testing::LogCapture log;
  ASSERT_TRUE(run_resolve(conn(), *pipeline::default_resolve_control(), {}).ok());
  EXPECT_EQ(kind_and_binding("cs/A.cs", "Execute"), "type:1:-");
  EXPECT_EQ(kind_and_binding("cs/A.cs", "Core"), "type:1:-");
  EXPECT_EQ(kind_and_binding("cs/A.cs", "Widget"), "type:0:class");
  EXPECT_EQ(kind_and_binding("cs/A.cs", "size"), "read:0:field");
  EXPECT_EQ(kind_and_binding("cs/A.cs", "A"), "read:0:-");
  EXPECT_EQ(kind_and_binding("rb/a.rb", "Tools"), "type:0:module");
  EXPECT_EQ(kind_and_binding("cs/A.cs", "Stop"), "member_access:0:method");
  EXPECT_EQ(kind_and_binding("cs/A.cs", "Go"), "member_access:0:method");
  // The invariant over the whole index.
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM refs r JOIN symbols t ON t.id = r.target_id"
                   " WHERE r.kind IN ('read', 'write') AND t.kind <> 'field'"),
            0);
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM refs r JOIN symbols t ON t.id = r.target_id WHERE r.kind = 'type'"
                   " AND t.kind NOT IN ('class','struct','interface','enum','type_alias','trait')"
                   " AND NOT (t.lang = 'ruby' AND t.kind = 'module' AND (r.roles & 65536) != 0)"),
            0);
  // A second pass decides the same again.
  const std::string before = ref_state();
  pipeline::testing::LogCapture full;
  ASSERT_TRUE(reset_and_resolve_all(conn(), *pipeline::default_resolve_control(), {}).ok());
  EXPECT_EQ(ref_state(), before);
  // Each step reports what it changed, in a scoped and in a full pass.
  for (const auto* pass : {&log, &full})
    EXPECT_EQ(pass->count("type_ref_reclassified=2 type_ref_member_access=1 access_ref_unbound=1 access_ref_to_type=1"
                          " access_ref_to_member_access=1"),
              1u)
        << pass->text();
}

}  // namespace
}  // namespace vossik::indexer::resolve
