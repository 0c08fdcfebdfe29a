// The unqualified tiers on small projects indexed for real: each rule binding
// where its fact holds and refusing where it does not, and the counts and
// edges a pass leaves equal to their whole-index recomputation.
#include <gtest/gtest.h>

#include "resolve/resolve_test_support.hpp"

namespace vossik::indexer::resolve {
namespace {

using testing::ResolveTest;

class TiersTest : public ResolveTest {
 protected:
  // Adds a copy of reference `like` (same file, provenance and language) with
  // another kind and qualifier, as an extractor of that shape would write it.
  void add_ref_like(std::string_view like_path, std::string_view like_name, std::string_view name, std::string_view kind) {
    ASSERT_TRUE(conn()
                    .execute("INSERT INTO refs (file_id, name, kind, start_line, start_col, end_line, end_col, qualified,"
                             " qualifier, lang, contribution_id, generation_id)"
                             " SELECT r.file_id, ?1, ?2, r.start_line + 100, 0, r.start_line + 100, 3, 0, NULL, r.lang,"
                             " r.contribution_id, r.generation_id FROM refs r JOIN files f ON f.id = r.file_id"
                             " WHERE f.path = ?3 AND r.name = ?4 LIMIT 1",
                             name, kind, like_path, like_name)
                    .ok());
    ASSERT_TRUE(conn().execute("INSERT INTO stale_outline_names (name) VALUES (?1)", name).ok());
    ASSERT_TRUE(run_resolve(conn(), *pipeline::default_resolve_control(), {}).ok());
  }
};

TEST_F(TiersTest, OwnFileAndSameDirectory) {
  write("py/a.py", "def _helper():\n    return 1\n\ndef run():\n    return _helper() + shared()\n");
  write("py/b.py", "def shared():\n    return 2\n");
  write("rb/a.rb", "class A < B\n  def run\n    other_thing\n  end\nend\n");
  write("rb/b.rb", "class B\n  def other_thing\n    2\n  end\nend\n");
  write("cs/A.cs", "namespace App {\n  class A {\n    int Run() { var b = new B(); return 1; }\n  }\n}\n");
  write("cs/B.cs", "namespace App {\n  class B { }\n}\n");
  run_ok();
  EXPECT_EQ(binding("py/a.py", "_helper"), "10:py/a.py");
  EXPECT_EQ(binding("py/a.py", "shared"), "12:py/b.py");
  // A method call without a receiver, of the caller's base: same directory
  // is evidence only in the languages without path imports.
  EXPECT_EQ(binding("rb/a.rb", "other_thing"), "12:rb/b.rb");
  EXPECT_EQ(binding("cs/A.cs", "B"), "12:cs/B.cs");
}

TEST_F(TiersTest, AMethodCallWithoutReceiverIsRefusedByOwnFileAndPythonDirectory) {
  write("py/a.py", "class K:\n    def own(self):\n        return 1\n\ndef run():\n    return len([])\n");
  write("py/b.py", "class L:\n    def elsewhere(self):\n        return 2\n");
  run_ok();
  add_ref_like("py/a.py", "len", "own", "method_call");
  add_ref_like("py/a.py", "len", "elsewhere", "method_call");
  EXPECT_EQ(binding("py/a.py", "own"), "-");
  EXPECT_EQ(binding("py/a.py", "elsewhere"), "-");
}

TEST_F(TiersTest, ImportEvidenceAcrossDirectories) {
  // 14: a relative specifier resolved by path, whatever its stem.
  write("web/app.ts", "import { util } from '../lib/helpers';\nexport function main() { return util(); }\n");
  write("lib/helpers.ts", "export function util() { return 2; }\n");
  // 15: the import names the candidate and carries its package tail. (The
  // imports stand inside the functions: a module-level Python import is
  // followed to its file instead, rule 40.)
  write("main/run.py", "def go():\n    from tools import save\n    return save()\n");
  write("tools/store.py", "def save():\n    return 1\n");
  // 16: the import names the candidate's container.
  write("cli/entry.py", "def go():\n    from app.Store import thing\n    return persist()\n");
  write("app/core.py", "class Store:\n    class persist:\n        pass\n");
  run_ok();
  EXPECT_EQ(binding("web/app.ts", "util"), "14:lib/helpers.ts");
  EXPECT_EQ(binding("main/run.py", "save"), "15:tools/store.py");
  EXPECT_EQ(binding("cli/entry.py", "persist"), "16:app/core.py");
  // A scoped pass reads the segments of its referring files' imports alone,
  // and of those only where a group may reach them.
  write("main/run.py", "def go():\n    from tools import save\n    return save() + 1\n");
  write("cli/entry.py", "def go():\n    from app.Store import thing\n    return persist() or thing\n");
  EXPECT_EQ(run_ok().resolve_scope, ResolveScope::Scoped);
  EXPECT_EQ(binding("main/run.py", "save"), "15:tools/store.py");
  EXPECT_EQ(binding("cli/entry.py", "persist"), "16:app/core.py");
}

TEST_F(TiersTest, AFileKeyImportAcrossPackagesNeedsThePackageTail) {
  write("pkga/package.json", "{}\n");
  write("pkgb/package.json", "{}\n");
  write("pkgc/package.json", "{}\n");
  write("pkga/server.ts", "export function start() { return 1; }\n");
  write("pkgb/server.ts", "export function stop() { return 2; }\n");
  write("pkgb/main.ts", "import * as s from 'server';\nexport function go() { return start(); }\n");
  write("pkgc/main.ts", "import * as s from 'pkga/server';\nexport function go() { return start(); }\n");
  run_ok();
  EXPECT_EQ(binding("pkgb/main.ts", "start"), "-");
  EXPECT_EQ(binding("pkgc/main.ts", "start"), "13:pkga/server.ts");
}

TEST_F(TiersTest, SeveralCandidatesBindOnlyTheOneOwnFileDefinition) {
  write("a/one.py", "def f():\n    return 1\n\ndef g():\n    return f()\n");
  write("b/two.py", "def f():\n    return 2\n");
  write("c/three.py", "def f():\n    return 3\n");
  write("d/four.py", "class K:\n    def f(self):\n        return 4\n\ndef f():\n    return 5\n\ndef h():\n    return f()\n");
  run_ok();
  EXPECT_EQ(binding("a/one.py", "f"), "20:a/one.py");
  EXPECT_EQ(binding("d/four.py", "f"), "-");
}

TEST_F(TiersTest, CountsAndEdgesEqualTheirRecomputation) {
  write("p/a.py", "def helper():\n    return 1\n\ndef run():\n    x = helper() + helper()\n    return run()\n");
  write("p/b.py", "def other():\n    return helper()\n");
  run_ok();
  auto state = [&] {
    return texts_of("SELECT group_concat(name || '=' || ref_count, ',') FROM (SELECT * FROM symbols ORDER BY id)").at(0) +
           "|" + texts_of("SELECT group_concat(from_id || '>' || to_id || ':' || weight, ',') FROM"
                          " (SELECT * FROM symbol_edges ORDER BY from_id, to_id)")
                     .at(0);
  };
  auto recomputed = [&] {
    // What the counts and edges must be: straight from the references.
    return texts_of("SELECT group_concat(s.name || '=' || (SELECT COUNT(*) FROM refs r WHERE r.target_id = s.id), ',')"
                    " FROM (SELECT * FROM symbols ORDER BY id) s")
               .at(0);
  };
  const std::string first = state();
  EXPECT_EQ(first.substr(0, first.find('|')), recomputed());
  // Two references on one line make one edge of weight 2; the recursive call makes none.
  EXPECT_NE(first.find(":2"), std::string::npos);
  // A scoped pass after an edit, then a full one: each equals a fresh recomputation.
  write("p/b.py", "def other():\n    return 7\n");
  EXPECT_EQ(run_ok().resolve_scope, ResolveScope::Scoped);
  const std::string scoped = state();
  EXPECT_EQ(scoped.substr(0, scoped.find('|')), recomputed());
  ASSERT_TRUE(conn().execute_batch("DELETE FROM symbol_edges; UPDATE symbols SET ref_count = 0;").ok());
  ASSERT_TRUE(conn().execute_batch("BEGIN IMMEDIATE").ok());
  ASSERT_TRUE(recount_symbol_refs(conn()).ok());
  ASSERT_TRUE(rebuild_symbol_edges(conn()).ok());
  ASSERT_TRUE(conn().execute_batch("COMMIT").ok());
  EXPECT_EQ(state(), scoped);
  ASSERT_TRUE(reset_and_resolve_all(conn(), *pipeline::default_resolve_control(), {}).ok());
  EXPECT_EQ(state(), scoped);
}

}  // namespace
}  // namespace vossik::indexer::resolve
