// The groups, buckets, pools and statistics the first stage counts in C++,
// checked against the grouping statements that define them, on a project
// whose rows of one file are not together in id order; and the one-producer
// check that fails a pass naming the file.
#include <gtest/gtest.h>

#include <functional>

#include "resolve/resolve_test_support.hpp"
#include "vossik/indexer/bench_hooks.hpp"

namespace vossik::indexer::resolve {
namespace {

using testing::ResolveTest;

// Sorts a reference into the class of symbols it may bind to, using the numbers buckets_sql lists:
// 1 takes methods only, 0 takes a symbol of whatever kind, 2 takes everything but fields. A type
// reference with bit 65536 set in its roles goes to 2, as a plain call does.
constexpr std::string_view kPoolClass =
    "(CASE WHEN refs.kind = 'method_call' THEN 1 WHEN refs.kind IN ('read','write') THEN 0"
    " WHEN refs.kind = 'type' AND (refs.roles & 65536) = 0 THEN 0 ELSE 2 END)";
// 0 for whatever is not a method call, 1 for a method call without a qualifier, 2 for a qualified
// one in C# or PHP unless the qualifier is the object itself. The GLOB arms also match a language
// stored with a prefix ending in a slash. Other languages' qualified method calls give 0.
constexpr std::string_view kRecvProof =
    "(CASE WHEN refs.kind <> 'method_call' THEN 0 WHEN refs.qualifier IS NULL THEN 1 WHEN"
    " (refs.lang = 'csharp' OR refs.lang GLOB '*/csharp' OR refs.lang = 'php' OR refs.lang GLOB '*/php')"
    " AND refs.qualifier NOT IN ('self','this','$this') THEN 2 ELSE 0 END)";

// The statements the tables are defined by, for a pass with the given
// reference filter ("" in a full pass).
std::string groups_sql(std::string_view scope) {
  // The scope text is spliced into the WHERE clause, so it must be empty or begin with AND. A
  // qualified reference counts only if it has no qualifier. The columns are compared with
  // temp.group_sizes by position, so their order must stay the table's.
  return "SELECT refs.file_id, refs.name, " + std::string(kPoolClass) + ", refs.qualified, " + std::string(kRecvProof) +
         ", refs.lang, COUNT(*)\n  FROM refs CROSS JOIN temp.pool_admit pa ON pa.contribution_id = refs.contribution_id"
         " AND pa.capability = 'same_file_candidate'\n WHERE refs.target_id IS NULL " + std::string(scope) +
         " AND refs.kind != 'binding' AND (refs.qualified = 0 OR refs.qualifier IS NULL)\n GROUP BY 1, 2, 3, 4, 5, 6";
}

// Only the names of the groups, in their languages, have buckets: every
// reader joins a bucket to a group.
std::string buckets_sql() {
  // One grouped scan serves all three classes: per_class adds six aggregates per class to a single
  // row for each file, name, language and contribution, and unpivot then turns that row into up to
  // three bucket rows.
  std::string per_class;
  std::string unpivot;
  // Each condition is pasted into SQL as a 0 or 1 value that SUM can add up. The class numbers
  // must agree with kPoolClass, or groups would join the wrong buckets.
  for (const auto& [cls, admits] : {std::pair<int, std::string_view>{0, "1"}, {1, "s.kind = 'method'"},
                                    {2, "s.kind <> 'field'"}}) {
    const std::string c = std::to_string(cls);
    const std::string in(admits);
    // e counts symbols visible outside the file, p those that are file or local, a both; the i
    // columns hold the smallest id, or NULL when nothing qualifies. An exported method with id 5
    // and a file one with id 9 give e1 = 1, ei1 = 5, p1 = 1, pi1 = 9, a1 = 2, ai1 = 5.
    per_class += ", SUM(" + in + " AND s.visibility NOT IN ('file','local')) AS e" + c +
                 ", MIN(CASE WHEN " + in + " AND s.visibility NOT IN ('file','local') THEN s.id END) AS ei" + c +
                 ", SUM(" + in + " AND s.visibility IN ('file','local')) AS p" + c +
                 ", MIN(CASE WHEN " + in + " AND s.visibility IN ('file','local') THEN s.id END) AS pi" + c +
                 ", SUM(" + in + ") AS a" + c + ", MIN(CASE WHEN " + in + " THEN s.id END) AS ai" + c;
    // A class that admits none of the name's symbols gets no row: a name held only by fields has a
    // bucket in class 0 and none in 1 or 2.
    unpivot += std::string(unpivot.empty() ? "" : " UNION ALL ") + "SELECT file_id, name, lang, " + c +
               ", contribution_id, e" + c + ", ei" + c + ", p" + c + ", pi" + c + ", a" + c + ", ai" + c +
               " FROM bc WHERE a" + c + " > 0";
  }
  // This reads temp.group_sizes, so the groups must be in place first. Impl blocks are not
  // candidates, nor are aliases and constants whose parent is an impl.
  return "WITH bc AS (SELECT s.file_id AS file_id, s.name AS name, s.lang AS lang, s.contribution_id AS contribution_id" +
         per_class +
         " FROM symbols s CROSS JOIN temp.pool_admit pa ON pa.contribution_id = s.contribution_id"
         " AND pa.capability = 'same_file_candidate'\n WHERE s.kind <> 'impl'" +
         " AND (s.name, s.lang) IN (SELECT name, lang FROM temp.group_sizes)" +
         " AND NOT (s.kind IN ('type_alias','const','constant') AND s.parent_id IS NOT NULL"
         " AND EXISTS (SELECT 1 FROM symbols p WHERE p.id = s.parent_id AND p.kind = 'impl'))"
         " GROUP BY s.file_id, s.name, s.lang, s.contribution_id)\n" +
         unpivot;
}

// Adds up the buckets of all files for a name, language and class. Two files with one exported
// symbol each give a pool of 2 with the smaller id. Names with only private symbols are dropped,
// and the contribution needs a second capability beyond the one that let it into the buckets.
constexpr std::string_view kPoolsSql =
    "SELECT b.name, b.lang, b.pool_class, SUM(b.exported_n), MIN(CASE WHEN b.exported_n > 0 THEN b.exported_id END)"
    " FROM temp.symbol_buckets b CROSS JOIN temp.pool_admit pa ON pa.contribution_id = b.contribution_id"
    " AND pa.capability = 'exported_candidate' GROUP BY b.name, b.lang, b.pool_class HAVING SUM(b.exported_n) > 0";

// Candidates are the exported pool plus the private symbols of the group's own file; its exported
// ones are not added from the bucket, which would count them twice. The id is given only for a
// sole candidate: 1 exported and 0 private gives that id, 1 and 1 gives a count of 2 and NULL. A
// group without candidates has no row.
constexpr std::string_view kStatsSql =
    "SELECT g.file_id, g.name, g.pool_class, g.qualified, g.recv_unproven,\n"
    "       COALESCE(ep.candidate_n, 0) + COALESCE(lb.private_n, 0),\n"
    "       CASE WHEN COALESCE(ep.candidate_n, 0) = 1 AND COALESCE(lb.private_n, 0) = 0 THEN ep.candidate_id\n"
    "            WHEN COALESCE(ep.candidate_n, 0) = 0 AND COALESCE(lb.private_n, 0) = 1 THEN lb.private_id END,\n"
    // copy_id: set by tier 1, after this stage.
    "       COALESCE(lb.all_n, 0), lb.any_id, g.lang, NULL\n"
    "  FROM temp.group_sizes g\n"
    "  LEFT JOIN temp.exported_pools ep ON ep.name = g.name AND ep.lang = g.lang AND ep.pool_class = g.pool_class\n"
    "  LEFT JOIN temp.symbol_buckets lb ON lb.file_id = g.file_id AND lb.name = g.name AND lb.lang = g.lang\n"
    "                                  AND lb.pool_class = g.pool_class\n"
    " WHERE COALESCE(ep.candidate_n, 0) + COALESCE(lb.private_n, 0) > 0";

class GroupsTest : public ResolveTest {
 protected:
  void TearDown() override {
    // The observer captures this fixture, so it is emptied before the fixture is destroyed;
    // otherwise a later pass could call into a dead object.
    bench_hooks::set_resolve_stage_observer({});
    ResolveTest::TearDown();
  }

  // After the first stage of every pass: each table holds exactly the rows
  // of its statement, and the fixture's rows make the counts non-trivial.
  void check_tables_after_setup() {
    // The comparison runs inside the pass, on the connection that holds its temp tables. The
    // lambda returns a status, so it can use EXPECT but not ASSERT, which needs a void function.
    bench_hooks::set_resolve_stage_observer([this](db::Connection& c, std::string_view stage) -> db::IndexStatus {
      // No other stage will do: kStatsSql expects copy_id to be NULL still.
      if (stage != "setup_groups_buckets_stats") return {};
      // The presence of temp.scope_refs tells a scoped pass from a full one, and the expected
      // groups then take the same filter.
      VOSSIK_TRY_ASSIGN(bool scoped,
                        c.exists("SELECT 1 FROM sqlite_temp_master WHERE type = 'table' AND name = 'scope_refs'"));
      const std::string scope = scoped ? "AND refs.id IN (SELECT ref_id FROM temp.scope_refs)" : "";
      // The order matters for reading a failure: each later statement reads tables listed before
      // it, so a wrong group_sizes can show up in the others too.
      for (const auto& [table, sql] : {std::pair<std::string, std::string>{"group_sizes", groups_sql(scope)},
                                       {"symbol_buckets", buckets_sql()},
                                       {"exported_pools", std::string(kPoolsSql)},
                                       {"resolve_stats", std::string(kStatsSql)}}) {
        // EXCEPT treats two NULLs as equal, so rows with NULL ids still match. It is run in both
        // directions because one alone would miss rows found only on the other side.
        VOSSIK_TRY_ASSIGN(std::int64_t extra,
                          c.query_int64("SELECT COUNT(*) FROM (SELECT * FROM temp." + table + " EXCEPT SELECT * FROM (" + sql +
                                        "))"));
        VOSSIK_TRY_ASSIGN(std::int64_t missing,
                          c.query_int64("SELECT COUNT(*) FROM (SELECT * FROM (" + sql + ") EXCEPT SELECT * FROM temp." +
                                        table + ")"));
        EXPECT_EQ(extra, 0) << table << (scoped ? " (scoped)" : "");
        EXPECT_EQ(missing, 0) << table << (scoped ? " (scoped)" : "");
      }
      // An empty table and an empty result also agree, so these demand rows with repeated
      // references, several candidates, and exported and private symbols in one bucket.
      for (std::string_view nontrivial :
           {"SELECT COUNT(*) FROM temp.group_sizes WHERE n > 1", "SELECT COUNT(*) FROM temp.symbol_buckets WHERE all_n > 1",
            "SELECT COUNT(*) FROM temp.symbol_buckets WHERE exported_n > 0 AND private_n > 0",
            "SELECT COUNT(*) FROM temp.exported_pools WHERE candidate_n > 1",
            "SELECT COUNT(*) FROM temp.resolve_stats WHERE candidate_n > 1"}) {
        VOSSIK_TRY_ASSIGN(std::int64_t n, c.query_int64(nontrivial));
        EXPECT_GT(n, 0) << nontrivial << (scoped ? " (scoped)" : "");
      }
      ++checked_;
      return {};
    });
  }

  // A copy of the first reference (or symbol) `name` of `path` with an id
  // above every other, moved `lines` down: the file's rows are no longer
  // together in id order.
  void copy_ref_to_the_end(std::string_view path, std::string_view name, int lines) {
    // The id puts the copy after every existing reference. A path or name that matches nothing
    // inserts no row and still succeeds, so callers must name a reference that exists.
    ASSERT_TRUE(conn()
                    .execute("INSERT INTO refs (id, file_id, name, kind, start_line, start_col, end_line, end_col, roles,"
                             " qualified, qualifier, lang, contribution_id, generation_id)"
                             " SELECT (SELECT MAX(id) + 1000 FROM refs), r.file_id, r.name, r.kind, r.start_line + ?3,"
                             " r.start_col, r.end_line + ?3, r.end_col, r.roles, r.qualified, r.qualifier, r.lang,"
                             " r.contribution_id, r.generation_id FROM refs r JOIN files f ON f.id = r.file_id"
                             " WHERE f.path = ?1 AND r.name = ?2 ORDER BY r.id LIMIT 1",
                             path, name, lines)
                    .ok());
  }
  void copy_symbol_to_the_end(std::string_view path, std::string_view name, std::string_view visibility, int lines) {
    // The caller's visibility replaces the original's, which decides whether the copy counts as
    // exported or private; the parent is kept, so a copied method stays in its class.
    ASSERT_TRUE(conn()
                    .execute("INSERT INTO symbols (id, file_id, name, kind, lang, parent_id, signature, start_line,"
                             " start_col, end_line, end_col, visibility, contribution_id, generation_id)"
                             " SELECT (SELECT MAX(id) + 1000 FROM symbols), s.file_id, s.name, s.kind, s.lang, s.parent_id,"
                             " s.signature, s.start_line + ?4, s.start_col, s.end_line + ?4, s.end_col, ?3,"
                             " s.contribution_id, s.generation_id FROM symbols s JOIN files f ON f.id = s.file_id"
                             " WHERE f.path = ?1 AND s.name = ?2 ORDER BY s.id LIMIT 1",
                             path, name, visibility, lines)
                    .ok());
  }

  // Counts the passes whose tables were compared, so a test can tell a clean comparison from an
  // observer that was not reached.
  int checked_ = 0;
};

TEST_F(GroupsTest, TheTablesHoldTheRowsOfTheirGroupingStatements) {
  // Names recur on purpose: _helper is called twice here and defined again in py/b.py, and save is
  // called both on an object and bare.
  write("py/a.py",
        "class Store:\n    count = 0\n\n    def save(self):\n        return self.count\n\n"
        "def _helper():\n    return 1\n\n"
        "def run():\n    s = Store()\n    s.save()\n    return _helper() + _helper() + shared() + save() + Store.count\n");
  write("py/b.py", "def shared():\n    return 2\n\ndef save():\n    return 3\n\ndef _helper():\n    return 4\n");
  write("py/c.py", "def shared():\n    return 5\n\nclass Other:\n    def save(self):\n        return 6\n");
  write("rs/lib.rs",
        "pub struct Point { x: i32 }\n\nimpl Point {\n    const ORIGIN: i32 = 0;\n    pub fn norm(&self) -> i32 { self.x }\n}\n\n"
        "fn helper() -> i32 { Point::ORIGIN }\n\npub fn run(p: &Point) -> i32 { p.norm() + helper() }\n");
  write("ts/app.ts", "import { util } from './util';\nexport function main() { return util() + helper() + util(); }\n");
  write("ts/util.ts", "export function util() { return 1; }\nfunction helper() { return 2; }\n");
  run_ok();
  // Rows of py/a.py after those of every other file.
  copy_ref_to_the_end("py/a.py", "_helper", 20);
  copy_ref_to_the_end("py/a.py", "shared", 21);
  // Together with the original, each copy gives its name two symbols in py/a.py, so all_n exceeds
  // 1 whatever visibility the indexer chose. The file copy of save adds a private symbol.
  copy_symbol_to_the_end("py/a.py", "_helper", "exported", 30);
  copy_symbol_to_the_end("py/a.py", "save", "file", 40);
  // Installed after run_ok, so checked_ counts only the two passes started below.
  check_tables_after_setup();
  auto full = reset_and_resolve_all(conn(), *pipeline::default_resolve_control(), {});
  ASSERT_TRUE(full.ok()) << full.error().display();
  EXPECT_EQ(checked_, 1);
  // A scoped pass over the names of the moved rows.
  ASSERT_TRUE(conn().execute_batch("INSERT INTO stale_outline_names (name) VALUES ('_helper'), ('shared'), ('save');").ok());
  auto scoped = run_resolve(conn(), *pipeline::default_resolve_control(), {});
  ASSERT_TRUE(scoped.ok()) << scoped.error().display();
  EXPECT_EQ(scoped->scope, ResolveScope::Scoped);
  EXPECT_EQ(checked_, 2);
}

TEST_F(GroupsTest, AFileWithRowsOfTwoLanguagesFailsThePassNamingIt) {
  struct Case {
    std::string_view what;
    std::string_view change;
  };
  // The first case adds a second language among the references. The second adds a symbol whose
  // name nothing refers to, so the check has to cover symbols outside the groups as well.
  for (const Case& c : {
           Case{"a reference of a group in another language",
                "INSERT INTO refs (file_id, name, kind, start_line, start_col, end_line, end_col, lang, contribution_id,"
                " generation_id) SELECT r.file_id, r.name, r.kind, r.start_line + 50, 0, r.start_line + 50, 4,"
                " 'typescript', r.contribution_id, r.generation_id FROM refs r JOIN files f ON f.id = r.file_id"
                " WHERE f.path = 'b/two.py' AND r.name = 'one' AND r.kind = 'call'"},
           Case{"a symbol in another language",
                "INSERT INTO symbols (file_id, name, kind, lang, start_line, start_col, end_line, end_col, visibility,"
                " contribution_id, generation_id) SELECT s.file_id, 'other', s.kind, 'typescript', s.start_line + 50, 0,"
                " s.end_line + 50, 1, s.visibility, s.contribution_id, s.generation_id FROM symbols s"
                " JOIN files f ON f.id = s.file_id WHERE f.path = 'b/two.py' AND s.name = 'two'"},
       }) {
    SCOPED_TRACE(c.what);
    write("a/one.py", "def one():\n    return 1\n");
    write("b/two.py", "def two():\n    return one()\n");
    run_ok();
    // The foreign row goes in after indexing, so it is the resolve pass that meets it.
    ASSERT_TRUE(conn().execute_batch(std::string(c.change)).ok());
    auto r = reset_and_resolve_all(conn(), *pipeline::default_resolve_control(), {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), db::IndexErrorKind::Integrity);
    // a/one.py keeps to one language, so the message must pick out the mixed file of the two.
    EXPECT_NE(r.error().display().find("b/two.py"), std::string::npos) << r.error().display();
    // The next case starts from the files alone again.
    ASSERT_TRUE(conn().execute_batch("DELETE FROM refs WHERE lang = 'typescript'; DELETE FROM symbols WHERE lang = 'typescript';").ok());
  }
}

}  // namespace
}  // namespace vossik::indexer::resolve
