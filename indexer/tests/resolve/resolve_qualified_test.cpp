// The local-scope facts, the Python import origins and the qualified tiers on
// small projects indexed for real: what each binds, with which rule, and
// what a local scope, an alias or an unknown module leaves unbound.
#include <gtest/gtest.h>

#include "resolve/resolve_test_support.hpp"

namespace vossik::indexer::resolve {
namespace {

using testing::MapEnv;
using testing::ResolveTest;

class QualifiedTest : public ResolveTest {
 protected:
  // Every reference named `name` in `path` with its qualifier, kind, rule and target file.
  std::string refs_of(std::string_view path, std::string_view name) {
    auto rows = texts_of(
        "SELECT COALESCE(r.qualifier, '') || '|' || r.kind || '|' || COALESCE(r.resolved_by, '-') ||"
        " COALESCE(':' || tf.path, '') FROM refs r JOIN files f ON f.id = r.file_id"
        " LEFT JOIN symbols t ON t.id = r.target_id LEFT JOIN files tf ON tf.id = t.file_id"
        " WHERE f.path = '" + std::string(path) + "' AND r.name = '" + std::string(name) + "' AND r.kind <> 'binding'"
        " ORDER BY r.start_line, r.start_col");
    std::string out;
    for (const auto& r : rows) out += (out.empty() ? "" : ",") + r;
    return out.empty() ? "<no ref>" : out;
  }
  // Adds a reference like an extractor of that shape would write it, in the
  // file `path`, and decides it again.
  void add_ref(std::string_view path, std::string_view name, std::string_view kind,
               std::string_view qualifier) {
    ASSERT_TRUE(conn()
                    .execute("INSERT INTO refs (file_id, name, kind, start_line, start_col, end_line, end_col, qualified,"
                             " qualifier, lang, contribution_id, generation_id)"
                             " SELECT r.file_id, ?1, ?2, 90, 0, 90, 3, 1, ?3, r.lang, r.contribution_id, r.generation_id"
                             " FROM refs r JOIN files f ON f.id = r.file_id WHERE f.path = ?4 LIMIT 1",
                             name, kind, qualifier, path)
                    .ok());
    ASSERT_TRUE(conn().execute("INSERT INTO stale_outline_names (name) VALUES (?1)", name).ok());
  }
};

TEST_F(QualifiedTest, PythonImportsAndReexportsBindByTheirOrigin) {
  write("app/__init__.py", "");
  write("app/models.py", "class User:\n    pass\n");
  write("app/views.py", "from .models import User\n\ndef show():\n    return User()\n");
  write("pkg/__init__.py", "from .impl import f\n");
  write("pkg/impl.py", "def f():\n    return 1\n");
  write("use.py", "from pkg import f\nimport numpy as np\n\ndef go(x):\n    return f() + np.array(x)\n");
  run_ok();
  // A use of a name a top-level import binds is bound through that import.
  EXPECT_EQ(refs_of("app/views.py", "User"), ".models|import|40:app/models.py,|call|40:app/models.py");
  EXPECT_EQ(refs_of("use.py", "f"), "pkg|import|40:pkg/impl.py,|call|40:pkg/impl.py");
  // Claimed by the import pass, left unbound, and untouched by the qualified tier.
  EXPECT_EQ(refs_of("use.py", "array"), "numpy|call|-");
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM temp.python_import_refs p JOIN refs r ON r.id = p.ref_id"
                   " WHERE r.name = 'array' AND p.target_id IS NULL"),
            1);
  EXPECT_EQ(texts_of("SELECT o.binding || '>' || COALESCE(t.path, o.target_file) || ':' || o.shadowed"
                     " FROM temp.python_import_origin o JOIN files f ON f.id = o.file_id"
                     " LEFT JOIN files t ON t.id = o.target_file WHERE f.path IN ('app/views.py', 'use.py')"
                     " ORDER BY f.path, o.binding"),
            (std::vector<std::string>{"User>app/models.py:0", "app.models.User>app/models.py:0", "f>pkg/impl.py:0",
                                      "np>-1:0", "numpy>-1:0", "pkg.f>pkg/impl.py:0"}));
}

TEST_F(QualifiedTest, CachedModuleFactsGiveTheTablesOfAColdComputation) {
  write("pkg/__init__.py", "from .impl import *\n");
  write("pkg/impl.py", "__all__ = ['f']\n\ndef f():\n    return 1\n\ndef g():\n    return 2\n");
  write("use.py", "from pkg import f, g\n\ndef go():\n    return f() + g()\n");
  run_ok();
  auto origins = [&] {
    return texts_of("SELECT group_concat(file_id || ':' || binding || ':' || target_file || ':' || shadowed, ' ') FROM"
                    " (SELECT * FROM temp.python_import_origin ORDER BY 1, 2, 3, 4)")
        .at(0);
  };
  auto origin_of_g = [&] {
    return texts_of("SELECT COALESCE(t.path, o.target_file) FROM temp.python_import_origin o JOIN files f ON f.id = o.file_id"
                    " LEFT JOIN files t ON t.id = o.target_file WHERE f.path = 'use.py' AND o.binding = 'g'");
  };
  EXPECT_EQ(origin_of_g(), std::vector<std::string>{"-1"});
  // The list grows to name g: the rewritten file is read again, the others come from the cache.
  write("pkg/impl.py", "__all__ = ['f', 'g']\n\ndef f():\n    return 1\n\ndef g():\n    return 2\n");
  run_ok();
  EXPECT_EQ(origin_of_g(), std::vector<std::string>{"pkg/impl.py"});
  const std::string warm = origins();
  ASSERT_TRUE(conn().execute_batch("DROP TABLE temp.python_facts_cache").ok());
  ASSERT_TRUE(reset_and_resolve_all(conn(), *pipeline::default_resolve_control(), {}).ok());
  EXPECT_EQ(origins(), warm);
}

TEST_F(QualifiedTest, OnlyFilesAWalkCanReachAreRead) {
  write("pkg/__init__.py", "from .impl import f\n");
  write("pkg/impl.py", "import os\n\ndef f():\n    return os.sep\n");
  write("pkg/star.py", "__all__ = ['h']\n\ndef h():\n    return 1\n");
  write("scripts/run.py", "import sys\nfrom pkg import f\nfrom pkg.star import *\n\nf()\nh()\n");
  write("tests/test_impl.py", "from pkg.impl import f\n\ndef test_f():\n    assert f()\n");
  run_ok();
  EXPECT_EQ(refs_of("scripts/run.py", "f"), "pkg|import|40:pkg/impl.py,|call|40:pkg/impl.py");
  EXPECT_EQ(refs_of("tests/test_impl.py", "f"), "pkg.impl|import|40:pkg/impl.py,|call|40:pkg/impl.py");
  // The package is asked for f, which one of its imports binds: its text is
  // parsed. impl.py is asked for f too, but its only import binds os; nothing
  // imports the script or the test, so the star-imported module is never
  // asked for a name either. None of those texts is parsed.
  EXPECT_EQ(texts_of("SELECT f.path FROM temp.python_facts_cache c JOIN files f ON f.id = c.file_id ORDER BY f.path"),
            std::vector<std::string>{"pkg/__init__.py"});
}

TEST_F(QualifiedTest, AFileIsReadForEveryNameItsImportsCanBind) {
  // Each package is asked for one name, which only one kind of import
  // answers for: an alias, a star import, a submodule the import passes
  // through. An import that is not top-level answers for nothing.
  write("pkg/__init__.py", "from .impl import f as g\nif True:\n    from .cond import k\n");
  write("pkg/impl.py", "def f():\n    return 1\n");
  write("pkg/cond.py", "def k():\n    return 1\n");
  write("pkg/api.py", "from .impl import *\n");
  write("pkg/broken.py", "from .impl import f\ndef (:\n");
  write("lib/__init__.py", "from .sub import thing\n");
  write("lib/sub.py", "def thing():\n    return 1\n\ndef deep():\n    return 2\n");
  write("use.py", "import lib\nfrom pkg import g, k\nfrom pkg.api import f\n\nhandler = lib.sub.deep\n");
  run_ok();
  auto origin = [&](std::string_view binding) {
    return texts_of("SELECT COALESCE(t.path, o.target_file) FROM temp.python_import_origin o JOIN files f ON f.id = o.file_id"
                    " LEFT JOIN files t ON t.id = o.target_file WHERE f.path = 'use.py' AND o.binding = '" +
                    std::string(binding) + "' AND o.shadowed = 0");
  };
  EXPECT_EQ(origin("g"), std::vector<std::string>{"pkg/impl.py"});
  EXPECT_EQ(origin("k"), std::vector<std::string>{"-1"});
  EXPECT_EQ(origin("f"), std::vector<std::string>{"pkg/impl.py"});
  EXPECT_EQ(refs_of("use.py", "deep"), "lib.sub|member_access|40:lib/sub.py");
  // impl.py is read for its exports, as the module of a star import; nothing
  // asks the file with a syntax error for a name, so it is not parsed.
  EXPECT_EQ(texts_of("SELECT f.path FROM temp.python_facts_cache c JOIN files f ON f.id = c.file_id ORDER BY f.path"),
            (std::vector<std::string>{"lib/__init__.py", "pkg/__init__.py", "pkg/api.py", "pkg/impl.py"}));
}

TEST_F(QualifiedTest, StarImportsFromOutsideAndExtendedAllMakeLookupsIncomplete) {
  write("lib/__init__.py", "");
  write("lib/open.py", "from os.path import *\n\ndef g():\n    return 1\n");
  write("lib/grown.py", "__all__ = ['h']\n__all__ += ['k']\n\ndef h():\n    return 1\n");
  write("lib/plain.py", "__all__ = ['h']\n\ndef h():\n    return 1\n");
  write("lib/via_grown.py", "from lib.grown import *\n");
  write("lib/via_plain.py", "from lib.plain import *\n");
  write("a.py", "from lib.open import g\nfrom lib.via_grown import h\n");
  write("b.py", "from lib.via_plain import h\n");
  run_ok();
  auto import_ref = [&](std::string_view path, std::string_view name) {
    return texts_of("SELECT COALESCE(r.resolved_by, '-') || COALESCE(':' || tf.path, '') || '|' ||"
                    " (r.id IN (SELECT ref_id FROM temp.python_import_refs)) FROM refs r JOIN files f ON f.id = r.file_id"
                    " LEFT JOIN symbols t ON t.id = r.target_id LEFT JOIN files tf ON tf.id = t.file_id"
                    " WHERE r.kind = 'import' AND f.path = '" + std::string(path) + "' AND r.name = '" + std::string(name) + "'");
  };
  auto origin = [&](std::string_view path, std::string_view binding) {
    return texts_of("SELECT o.target_file FROM temp.python_import_origin o JOIN files f ON f.id = o.file_id"
                    " WHERE f.path = '" + std::string(path) + "' AND o.binding = '" + std::string(binding) + "'");
  };
  // g could come from the star import of a module outside the project, h
  // from a list that grows: neither import is claimed, both origins unknown.
  EXPECT_EQ(import_ref("a.py", "g"), std::vector<std::string>{"-|0"});
  EXPECT_EQ(origin("a.py", "g"), std::vector<std::string>{"-1"});
  EXPECT_EQ(import_ref("a.py", "h"), std::vector<std::string>{"-|0"});
  EXPECT_EQ(origin("a.py", "h"), std::vector<std::string>{"-1"});
  // A static list is followed through the star import.
  EXPECT_EQ(import_ref("b.py", "h"), std::vector<std::string>{"40:lib/plain.py|1"});
  EXPECT_EQ(texts_of("SELECT t.path FROM temp.python_import_origin o JOIN files f ON f.id = o.file_id"
                     " JOIN files t ON t.id = o.target_file WHERE f.path = 'b.py' AND o.binding = 'h'"),
            std::vector<std::string>{"lib/plain.py"});
}

TEST_F(QualifiedTest, RustCratePathsBindByTheQualifiedTier) {
  write("Cargo.toml", "[package]\nname = \"demo\"\n");
  write("src/main.rs", "mod util;\nuse crate::util as u;\nfn main() { crate::util::parse(); u::check(); }\n");
  write("src/util.rs", "pub fn parse() {}\npub fn check() {}\n");
  write("src/other.rs", "pub fn check() {}\n");
  run_ok();
  EXPECT_EQ(refs_of("src/main.rs", "parse"), "crate::util|call|40:src/util.rs");
  // Decided only through the alias's module: rule 44.
  EXPECT_EQ(refs_of("src/main.rs", "check"), "u|call|44:src/util.rs");
}

TEST_F(QualifiedTest, TheLiteralReadingOfAnAliasedQualifierWinsOverItsModule) {
  write("Cargo.toml", "[package]\nname = \"demo\"\n");
  write("src/main.rs", "mod u;\nmod util;\nuse crate::util as u;\nfn main() { u::check(); u::only_util(); }\n");
  write("src/u.rs", "pub fn check() {}\n");
  write("src/util.rs", "pub fn check() {}\npub fn only_util() {}\n");
  run_ok();
  // Both readings decide `check`: the one spelled in the source is kept.
  EXPECT_EQ(refs_of("src/main.rs", "check"), "u|call|40:src/u.rs");
  EXPECT_EQ(refs_of("src/main.rs", "only_util"), "u|call|44:src/util.rs");
}

TEST_F(QualifiedTest, SelfMemberAccessBindsTheFieldOverAModuleValue) {
  write("py/k.py", "x = 1\n\nclass K:\n    def __init__(self):\n        self.x = 2\n\n    def get(self):\n"
                   "        return self.x\n");
  run_ok();
  EXPECT_EQ(refs_of("py/k.py", "x"), "self|write|41:py/k.py,self|read|41:py/k.py");
  EXPECT_EQ(texts_of("SELECT DISTINCT t.kind FROM refs r JOIN symbols t ON t.id = r.target_id WHERE r.qualifier = 'self'"),
            std::vector<std::string>{"field"});
}

TEST_F(QualifiedTest, QualifiedTypeNamesBindByTheirFullName) {
  write("cs/A.cs", "namespace App { class A { void Run() { Run(); } } }\n");
  write("cs/Sb.cs", "namespace System.Text { public class StringBuilder { } public class Maker { } }\n"
                    "namespace Other { public class StringBuilder { } }\n");
  write("php/a.php", "<?php\nnamespace Web;\nfunction f() { f(); }\n");
  write("php/User.php", "<?php\nnamespace App\\Models;\nclass User {}\nfunction make() {}\n");
  run_ok();
  add_ref("cs/A.cs", "StringBuilder", "type", "global::System.Text");
  add_ref("php/a.php", "User", "type", "\\App\\Models");
  add_ref("php/a.php", "make", "type", "\\App\\Models");
  ASSERT_TRUE(run_resolve(conn(), *pipeline::default_resolve_control(), {}).ok());
  EXPECT_EQ(refs_of("cs/A.cs", "StringBuilder"), "global::System.Text|type|50:cs/Sb.cs");
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM refs r JOIN symbols t ON t.id = r.target_id"
                   " WHERE r.name = 'StringBuilder' AND t.qualified_name = 'System.Text.StringBuilder'"),
            1);
  EXPECT_EQ(refs_of("php/a.php", "User"), "\\App\\Models|type|50:php/User.php");
  // A function of that qualified name is no type.
  EXPECT_EQ(refs_of("php/a.php", "make"), "\\App\\Models|type|-");
}

TEST_F(QualifiedTest, AZeroScanBudgetSkipsTheScansAndStemsStillDecide) {
  write("Cargo.toml", "[package]\nname = \"demo\"\n");
  write("src/main.rs", "mod util;\nfn main() { crate::util::parse(); }\n");
  write("src/util.rs", "pub fn parse() {}\n");
  run_ok();
  MapEnv env(std::map<std::string, std::string>{{"VOSSIK_TIER1Q_SCANDS_WORK_BUDGET", "0"}});
  ResolveOptions options;
  options.env = &env;
  ASSERT_TRUE(reset_and_resolve_all(conn(), *pipeline::default_resolve_control(), options).ok());
  EXPECT_EQ(texts_of("SELECT value FROM resolver_health WHERE key = 'stage_budget.tier1q_scands.degraded'"),
            std::vector<std::string>{"1"});
  EXPECT_EQ(refs_of("src/main.rs", "parse"), "crate::util|call|42:src/util.rs");
}

TEST_F(QualifiedTest, AliasImportsBarUnqualifiedUsesWhereTheyStand) {
  write("p/helpers.py", "def tool():\n    return 1\n\ndef other():\n    return 2\n");
  write("p/a.py", "import numpy as tool\n\ndef run():\n    return tool()\n");
  write("p/b.py", "def run():\n    import numpy as other\n    return other()\n\ndef later():\n    return other()\n");
  run_ok();
  EXPECT_EQ(refs_of("p/a.py", "tool"), "|call|-");
  EXPECT_EQ(refs_of("p/b.py", "other"), "|call|-,|call|12:p/helpers.py");
}

TEST_F(QualifiedTest, EachBareUseBindsByTheImportOfItsOwnBody) {
  // One name imported from three modules: at module level and in function
  // bodies, the uses of the bodies met in turn, one body twice.
  write("p/one.py", "def tool():\n    return 1\n");
  write("p/two.py", "def tool():\n    return 2\n");
  write("p/three.py", "def tool():\n    return 3\n");
  write("p/use.py",
        "from p.three import tool\n\ndef first():\n    from p.one import tool\n    return tool()\n\n"
        "def second():\n    from p.two import tool\n    return tool()\n\ndef plain():\n    return tool()\n\n"
        "def again():\n    from p.one import tool\n    def inner():\n        return tool()\n"
        "    return tool() + inner()\n");
  run_ok();
  EXPECT_EQ(refs_of("p/use.py", "tool"),
            "p.three|import|40:p/three.py,p.one|import|40:p/one.py,|call|40:p/one.py,p.two|import|40:p/two.py,"
            "|call|40:p/two.py,|call|40:p/three.py,p.one|import|40:p/one.py,|call|40:p/one.py,|call|40:p/one.py");
}

TEST_F(QualifiedTest, ParametersShadowCallsWhereTheyBind) {
  // A class is free (its only ancestor is a namespace): what a parameter hides.
  write("cs/A.cs", "namespace App {\n  class A {\n    void Run(System.Action Go) {\n      Go();\n    }\n"
                   "    void Other() {\n      var Go = 1;\n      Go();\n    }\n  }\n}\n");
  write("cs/B.cs", "namespace App {\n  class Go { }\n}\n");
  write("web/lib.ts", "export function helper() { return 1; }\n");
  write("web/app.ts", "import { helper } from './lib';\nexport function a(helper: () => number) {\n  return helper();\n}\n"
                      "export function b() {\n  return helper();\n}\n");
  run_ok();
  EXPECT_EQ(refs_of("cs/A.cs", "Go"), "|call|-,|call|12:cs/B.cs");
  // The import itself is a qualified reference: the qualified tier binds it.
  EXPECT_EQ(refs_of("web/app.ts", "helper"), "./lib|import|40:web/lib.ts,|call|-,|call|12:web/lib.ts");
}

TEST_F(QualifiedTest, FixtureParametersBindByThePytestRule) {
  write("tests/conftest.py", "import pytest\n\n@pytest.fixture\ndef db():\n    return 1\n");
  write("tests/sub/conftest.py", "import pytest\n\n@pytest.fixture\ndef db(db):\n    return db.ok\n");
  write("tests/sub/test_a.py",
        "import pytest\n\n@pytest.fixture\ndef user():\n    return 1\n\nclass TestA:\n    @pytest.fixture\n"
        "    def user(self):\n        return 2\n\n    def test_one(self, user):\n        assert user.ok\n\n"
        "def test_two(user, db):\n    assert user.ok and db.ok\n");
  run_ok();
  auto bound = [&](std::string_view path, std::string_view name, std::int64_t line) {
    return texts_of("SELECT COALESCE(r.resolved_by, '-') || COALESCE(':' || tf.path || ':' || t.start_line, '')"
                    " FROM refs r JOIN files f ON f.id = r.file_id LEFT JOIN symbols t ON t.id = r.target_id"
                    " LEFT JOIN files tf ON tf.id = t.file_id WHERE f.path = '" + std::string(path) +
                    "' AND r.name = '" + std::string(name) + "' AND r.start_line = " + std::to_string(line) +
                    " AND r.kind NOT IN ('binding', 'import')");
  };
  // The class's fixture before the module's; the module's for a module test.
  EXPECT_EQ(bound("tests/sub/test_a.py", "user", 13), std::vector<std::string>{"100:tests/sub/test_a.py:9"});
  EXPECT_EQ(bound("tests/sub/test_a.py", "user", 16), std::vector<std::string>{"100:tests/sub/test_a.py:4"});
  // The nearest conftest, which overrides the one above it.
  EXPECT_EQ(bound("tests/sub/test_a.py", "db", 16), std::vector<std::string>{"100:tests/sub/conftest.py:4"});
  // A fixture taking a parameter of its own name gets the conftest above.
  EXPECT_EQ(bound("tests/sub/conftest.py", "db", 5), std::vector<std::string>{"100:tests/conftest.py:4"});
}

// A backend package whose base module goes, the package at the root or below
// a plain directory (whose name its files' keys keep).
class GoneModuleTest : public QualifiedTest, public ::testing::WithParamInterface<std::string_view> {
 protected:
  std::string at(std::string_view rel) const { return std::string(GetParam()) + std::string(rel); }
};

TEST_P(GoneModuleTest, AnImportOfAGoneModuleNeverBindsItsOwnFilesDefinition) {
  for (std::string_view dir : {"pkg", "pkg/backends", "pkg/backends/base", "pkg/backends/mysql"})
    write(at(std::string(dir) + "/__init__.py"), "");
  write(at("pkg/backends/base/introspection.py"),
        "from collections import namedtuple\n\nFieldInfo = namedtuple('FieldInfo', 'name type')\n");
  write(at("pkg/backends/mysql/introspection.py"),
        "from collections import namedtuple\n\n"
        "from pkg.backends.base.introspection import FieldInfo as BaseFieldInfo\n\n"
        "FieldInfo = namedtuple('FieldInfo', BaseFieldInfo._fields + ('extra',))\n");
  // A module importing from itself keeps its own definition.
  write(at("pkg/backends/mysql/features.py"),
        "from pkg.backends.mysql.features import Flags\n\nclass Flags:\n    pass\n");
  run_ok();
  const std::string mysql = at("pkg/backends/mysql/introspection.py");
  const std::string features = at("pkg/backends/mysql/features.py");
  EXPECT_EQ(refs_of(features, "Flags"), "pkg.backends.mysql.features|import|40:" + features);
  remove(at("pkg/backends/base/introspection.py"));
  run_ok();
  EXPECT_EQ(refs_of(mysql, "FieldInfo"), "pkg.backends.base.introspection|import|-");
  EXPECT_EQ(refs_of(features, "Flags"), "pkg.backends.mysql.features|import|40:" + features);
}

INSTANTIATE_TEST_SUITE_P(Layouts, GoneModuleTest, ::testing::Values(std::string_view(""), std::string_view("py/")),
                         [](const auto& info) { return info.param.empty() ? std::string("AtTheRoot") : std::string("BelowADirectory"); });

}  // namespace
}  // namespace vossik::indexer::resolve
