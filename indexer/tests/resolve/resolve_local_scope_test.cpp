// The local-scope facts of a full pass, read in one scan of the references,
// against those of a scoped pass over every file, which reads each file by
// itself; also when a file's rows are not together in id order.
#include <gtest/gtest.h>

#include <map>

#include "resolve/resolve_test_support.hpp"
#include "vossik/indexer/bench_hooks.hpp"

namespace vossik::indexer::resolve {
namespace {

using testing::ResolveTest;

class LocalScopeFactsTest : public ResolveTest {
 protected:
  void TearDown() override {
    bench_hooks::set_resolve_stage_observer({});
    ResolveTest::TearDown();
  }

  // The fact tables as the stage left them, by the position and name of each reference.
  using Facts = std::map<std::string, std::string>;
  void capture_facts(Facts& into) {
    bench_hooks::set_resolve_stage_observer([&into](db::Connection& c, std::string_view stage) -> db::IndexStatus {
      if (stage != "local_scope") return {};
      for (std::string_view table : {"shadow_local", "shadow_alias", "local_head", "fixture_param", "fixture_bind"}) {
        const std::string value = table == "shadow_alias" ? "t.file_level" : table == "fixture_bind" ? "t.target_id" : "''";
        VOSSIK_TRY(c.for_each_row(
            "SELECT COALESCE(group_concat(x, ' '), '') FROM (SELECT f.path || ':' || r.start_line || ':' || r.start_col"
            " || ':' || r.name || '=' || " + value + " AS x FROM temp." + std::string(table) +
                " t JOIN refs r ON r.id = t.ref_id JOIN files f ON f.id = r.file_id ORDER BY 1)",
            [&](const db::Statement& row) { into[std::string(table)] = row.column_text(0); }));
      }
      return {};
    });
  }
};

TEST_F(LocalScopeFactsTest, AFullPassFindsTheFactsOfAScopedPassOverEveryFile) {
  write("ts/a.ts",
        "function y() { return 1; }\n"
        "export function main(x: number) {\n"
        "  const z = x;\n"
        "  return y() + z + x;\n"
        "}\n"
        "function tail(o: any) {\n"
        "  const w = 1;\n"
        "  return y() + w + o.size;\n"
        "}\n");
  write("js/b.js", "function y() { return 2; }\nfunction run(y) {\n  return y();\n}\nmodule.exports = { run };\n");
  write("py/c.py", "from tools import save as keep\n\ndef save():\n    return 1\n\ndef go():\n    return keep()\n");
  write("py/tools.py", "def save():\n    return 2\n");
  write("rs/d.rs", "use crate::util::helper as h;\n\nfn helper() -> i32 { 1 }\n\nfn run() -> i32 { h() }\n");
  run_ok();
  // A binding of `y` inside tail(), with an id above every other: ts/a.ts's
  // rows are no longer together, and its call of y() in tail() is shadowed
  // only by a binding that comes after the rest of the file.
  ASSERT_TRUE(conn()
                  .execute_batch(
                      "INSERT INTO refs (id, file_id, name, kind, start_line, start_col, end_line, end_col, roles, qualified,"
                      " lang, contribution_id, generation_id)"
                      " SELECT (SELECT MAX(id) + 1000 FROM refs), r.file_id, 'y', 'binding', 7, 2, 7, 3, r.roles, 0, r.lang,"
                      " r.contribution_id, r.generation_id FROM refs r JOIN files f ON f.id = r.file_id"
                      " WHERE f.path = 'ts/a.ts' AND r.name = 'w' AND r.kind = 'binding'")
                  .ok());
  Facts full;
  capture_facts(full);
  auto first = reset_and_resolve_all(conn(), *pipeline::default_resolve_control(), {});
  ASSERT_TRUE(first.ok()) << first.error().display();
  ASSERT_EQ(full.size(), 5u);
  EXPECT_NE(full["shadow_local"].find("ts/a.ts:8:"), std::string::npos) << full["shadow_local"];
  EXPECT_NE(full["shadow_local"].find("js/b.js:3:"), std::string::npos) << full["shadow_local"];
  EXPECT_NE(full["shadow_alias"].find("py/c.py:"), std::string::npos) << full["shadow_alias"];
  EXPECT_NE(full["shadow_alias"].find("rs/d.rs:"), std::string::npos) << full["shadow_alias"];
  EXPECT_NE(full["local_head"].find("ts/a.ts:8:"), std::string::npos) << full["local_head"];

  // Every file written since: a scoped pass whose scope is every reference,
  // from the same unbound state.
  ASSERT_NO_FATAL_FAILURE(seal_the_notes());
  ASSERT_TRUE(conn()
                  .execute_batch("UPDATE refs SET target_id = NULL WHERE target_id IS NOT NULL;"
                                 "INSERT OR IGNORE INTO resolve_scope_files (file_id) SELECT id FROM files;")
                  .ok());
  Facts scoped;
  capture_facts(scoped);
  auto second = run_resolve(conn(), *pipeline::default_resolve_control(), {});
  ASSERT_TRUE(second.ok()) << second.error().display();
  EXPECT_EQ(second->scope, ResolveScope::Scoped);
  EXPECT_EQ(scoped, full);
}

}  // namespace
}  // namespace vossik::indexer::resolve
