// References an agent may act on: the shapes where a name alone used to bind
// a reference to the wrong symbol, or lose it altogether. A module-qualified
// call reaches the module's definition, an aliased import its target, a
// namespace import's member the module's export; `parent::` the parent's
// member; bare calls, chain heads that are locals, and receivers named by
// nothing in the project bind no same-named member; an import is followed to
// the file it reaches, not guessed from a stem.
#include <gtest/gtest.h>

#include "resolve/resolve_test_support.hpp"

namespace vossik::indexer::resolve {
namespace {

using testing::ResolveTest;

class TrustTest : public ResolveTest {};

TEST_F(TrustTest, APythonModuleQualifiedCallReachesTheModulesDefinition) {
  write("pkg/__init__.py", "");
  write("pkg/timezone.py", "def now():\n    return 1\n");
  write("pkg/sub/__init__.py", "from .impl import make\n");
  write("pkg/sub/impl.py", "def make():\n    return 2\n");
  write("pkg/models.py", "class Failure:\n    @classmethod\n    def wrap(cls):\n        return cls()\n");
  // Same-named methods a name alone would bind.
  write("other/node.py",
        "class Node:\n    def now(self):\n        return 3\n    def make(self):\n        return 4\n"
        "    def later(self):\n        return 5\n    def wrap(self):\n        return 6\n");
  write("app/views.py",
        "from pkg import timezone\nfrom pkg import sub\nfrom pkg.models import Failure\nfrom other.node import Node\n\n"
        "def view():\n    timezone.now()\n    sub.make()\n    timezone.later()\n    Failure.wrap()\n\n"
        // A method of the import's name does not hide the module-level import.
        "class V:\n    def timezone(self):\n        return 0\n");
  run_ok();
  EXPECT_EQ(binding("app/views.py", "now"), "40:pkg/timezone.py");
  EXPECT_EQ(binding("app/views.py", "make"), "40:pkg/sub/impl.py");
  EXPECT_EQ(binding("app/views.py", "wrap"), "40:pkg/models.py");
  // The module defines no `later`: a method of some class is not it.
  EXPECT_EQ(binding("app/views.py", "later"), "-");
}

TEST_F(TrustTest, AModuleCallThroughALocalOfTheImportsNameIsNoModuleCall) {
  write("pkg/__init__.py", "");
  write("pkg/timezone.py", "def now():\n    return 1\n");
  write("app/clock.py",
        "from pkg import timezone\n\nclass Clock:\n    def now(self):\n        return 2\n\n"
        "def tick(timezone):\n    return timezone.now()\n");
  run_ok();
  EXPECT_NE(binding("app/clock.py", "now"), "40:pkg/timezone.py");
}

TEST_F(TrustTest, AnAliasedImportBindsItsUsesToTheImportedSymbol) {
  write("utils/__init__.py", "");
  write("utils/text.py", "def slugify(v):\n    return v\n");
  write("app/models.py", "from utils.text import slugify as _slugify\n\ndef save(name):\n    return _slugify(name)\n");
  run_ok();
  EXPECT_EQ(binding("app/models.py", "_slugify"), "40:utils/text.py");
}

TEST_F(TrustTest, ACallThroughATypescriptNamespaceImportReachesTheModulesExport) {
  write("ts/Deferred.ts", "export function make() { return 1; }\n");
  write("ts/Queue.ts", "export class Queue {\n  make() { return 2; }\n}\n");
  write("ts/main.ts", "import * as Deferred from './Deferred';\nexport function go() {\n  return Deferred.make();\n}\n");
  write("js/lib.js", "export function parse() { return 1; }\n");
  write("js/other.js", "export class P {\n  parse() { return 2; }\n}\n");
  write("js/main.js", "import * as lib from './lib';\nexport function go() {\n  return lib.parse();\n}\n");
  run_ok();
  EXPECT_EQ(binding("ts/main.ts", "make").substr(2), ":ts/Deferred.ts");
  EXPECT_EQ(binding("js/main.js", "parse").substr(2), ":js/lib.js");
}

TEST_F(TrustTest, PhpParentCallsBindInTheParentClass) {
  write("php/Base.php", "<?php\nclass Base {\n  function run() {}\n  function stop() {}\n}\n");
  write("php/Mid.php", "<?php\nclass Mid extends Base implements Runs {\n  function stop() { parent::stop(); }\n}\n");
  write("php/Leaf.php", "<?php\nclass Leaf extends Mid {\n  function run() { parent::run(); }\n  function stop() { parent::stop(); }\n}\n");
  write("php/Runs.php", "<?php\ninterface Runs {\n  function run();\n}\n");
  write("php/Alone.php", "<?php\nclass Alone extends \\Vendor\\Thing {\n  function run() { parent::run(); }\n}\n");
  run_ok();
  EXPECT_EQ(binding("php/Mid.php", "stop"), "60:php/Base.php");
  EXPECT_EQ(binding("php/Leaf.php", "run"), "60:php/Base.php");
  EXPECT_EQ(binding("php/Leaf.php", "stop"), "60:php/Mid.php");
  // The parent lies outside the project: nothing, never the override itself.
  EXPECT_EQ(binding("php/Alone.php", "run"), "-");
}

TEST_F(TrustTest, ABareCallNeverBindsAMethod) {
  write("php/StringUtil.php", "<?php\nclass StringUtil {\n  static function trim($s) { return trim($s); }\n}\n");
  write("py/a.py", "class A:\n    def tuple(self):\n        return 1\n\ndef f(x):\n    return tuple(x)\n");
  write("ts/a.ts", "export class A {\n  trim() { return 1; }\n}\nexport function f(s: string) {\n  return trim(s);\n}\n");
  write("rb/a.rb", "class K\n  def a\n    b\n  end\n  def b\n  end\nend\n");
  run_ok();
  EXPECT_EQ(binding("php/StringUtil.php", "trim"), "-");
  EXPECT_EQ(binding("py/a.py", "tuple"), "-");
  EXPECT_EQ(binding("ts/a.ts", "trim"), "-");
  // Ruby calls a method without a receiver.
  EXPECT_EQ(binding("rb/a.rb", "b").substr(2), ":rb/a.rb");
}

TEST_F(TrustTest, ALocalHeadingAChainBindsNoMemberElsewhere) {
  write("py/req.py", "class Handler:\n    request = None\n    def model(self):\n        return 1\n");
  write("py/views.py", "def view(request, model):\n    return request.POST, model._meta\n");
  // A local of a method named like a method of its own class.
  write("py/query.py",
        "class Query:\n    def join(self, j):\n        return j\n\n    def setup(self):\n"
        "        join = self.join(1)\n        return join.table\n");
  write("ts/a.ts", "export class A {\n  xhr: number = 1;\n}\n");
  write("ts/b.ts", "export function f() {\n  let xhr = make();\n  xhr.open();\n}\n");
  run_ok();
  EXPECT_EQ(binding("py/views.py", "request"), "-");
  EXPECT_EQ(binding("py/views.py", "model"), "-");
  EXPECT_EQ(binding("py/query.py", "join"), "10:py/query.py,-");
  EXPECT_EQ(binding("ts/b.ts", "xhr"), "-");
}

TEST_F(TrustTest, APythonImportReachesTheFileItNamesNotAStemTwin) {
  write("words/__init__.py", "");
  write("words/client.py", "def getPage():\n    return 1\n\nclass IQ:\n    def addCallback(self):\n        return 1\n");
  write("internet/__init__.py", "");
  write("internet/defer.py", "class Deferred:\n    def addCallback(self):\n        return 2\n");
  write("web/__init__.py", "");
  write("web/client.py", "def getPage():\n    return 3\n");
  write("web/test/test_cgi.py", "from web.client import *\nfrom internet import defer\n\ndef test(d):\n    getPage()\n    d.addCallback()\n");
  write("web/test/test_words.py", "from words.client import *\n\ndef test():\n    getPage()\n");
  run_ok();
  EXPECT_EQ(binding("web/test/test_cgi.py", "getPage"), "30:web/client.py");
  EXPECT_EQ(binding("web/test/test_words.py", "getPage"), "30:words/client.py");
  // `d` is a parameter of unknown type: the imports say nothing of it.
  EXPECT_EQ(binding("web/test/test_cgi.py", "addCallback"), "-");
}

TEST_F(TrustTest, ASelfFieldAccessBindsTheEnclosingClasssField) {
  write("py/shapes.py",
        "class A:\n    def __init__(self):\n        self.size = 1\n\n"
        "class B:\n    def __init__(self):\n        self.size = 2\n    def grow(self):\n        return self.size\n");
  write("cs/Shapes.cs",
        "namespace App {\n  class A {\n    int count;\n  }\n  class B {\n    int count;\n"
        "    int Get() { return this.count + count; }\n  }\n}\n");
  run_ok();
  const auto line_of = [&](std::string_view path, std::string_view name, std::string_view kind) {
    return texts_of("SELECT COALESCE(r.resolved_by, '-') || ':' || COALESCE(t.start_line, 0) FROM refs r"
                    " JOIN files f ON f.id = r.file_id LEFT JOIN symbols t ON t.id = r.target_id"
                    " WHERE f.path = '" + std::string(path) + "' AND r.name = '" + std::string(name) +
                    "' AND r.kind = '" + std::string(kind) + "' ORDER BY r.start_line");
  };
  // The read in B.grow: B's field, declared on line 7.
  EXPECT_EQ(line_of("py/shapes.py", "size", "read"), std::vector<std::string>{"60:7"});
  // A class that declares no such field reads an inherited one: another
  // class of the file only when it is a supertype.
  write("py/geo.py",
        "from base import GEOSBase\n\nclass Point:\n    def __init__(self):\n        self.ptr = 1\n\n"
        "class Geometry(GEOSBase):\n    def wkt(self):\n        return self.ptr\n\n"
        "class Line(Point):\n    def first(self):\n        return self.ptr\n");
  run_ok();
  EXPECT_EQ(line_of("py/geo.py", "ptr", "read"), (std::vector<std::string>{"-:0", "41:5"}));
  EXPECT_EQ(line_of("cs/Shapes.cs", "count", "read"), (std::vector<std::string>{"60:6", "60:6"}));
}

TEST_F(TrustTest, NamesRootedOutsideTheProjectBindNothing) {
  // C#: a test framework's class the project does not hold.
  write("cs/BCLDebug.cs", "namespace Sys {\n  internal static class BCLDebug {\n    internal static void Assert(bool c) { }\n  }\n}\n");
  write("cs/IntPtr.cs", "namespace Sys {\n  public struct IntPtr {\n    public bool IsNull() { return true; }\n  }\n}\n");
  write("cs/Tests.cs",
        "using Sys;\nnamespace Sys.Tests {\n  class T {\n    void Check(object x) {\n      Assert.IsNull(x);\n    }\n  }\n}\n");
  // PHP: a fully qualified name binds only the symbol of that full name.
  write("php/Other.php", "<?php\nnamespace Other;\nfunction helper() {}\n");
  write("php/App.php", "<?php\nnamespace App;\nfunction run() {\n  \\Vendor\\Lib\\helper();\n  \\Other\\helper();\n}\n");
  // Rust: the standard library is no crate of the project.
  write("rs/Cargo.toml", "[package]\nname = \"demo\"\n");
  write("rs/src/lib.rs", "mod map;\nuse std::collections::HashMap;\npub fn f() -> usize { 1 }\n");
  write("rs/src/map.rs", "pub struct HashMap {}\n");
  run_ok();
  EXPECT_EQ(binding("cs/Tests.cs", "Assert"), "-");
  EXPECT_EQ(binding("cs/Tests.cs", "IsNull"), "-");
  const std::string php = binding("php/App.php", "helper");
  EXPECT_EQ(php.substr(0, 2), "-,");
  EXPECT_EQ(php.substr(php.size() - 14), ":php/Other.php");
  EXPECT_EQ(texts_of("SELECT COALESCE(r.resolved_by, '-') FROM refs r WHERE r.kind = 'import' AND r.name = 'HashMap'"),
            std::vector<std::string>{"-"});
}

TEST_F(TrustTest, AnImportInsideAFunctionBindsTheModuleCallsOfItsBodyAlone) {
  write("pkg/__init__.py", "");
  write("pkg/translation.py", "def activate(code):\n    return code\n");
  write("app/node.py", "class Node:\n    def activate(self, code):\n        return code\n");
  write("app/base.py",
        "def run():\n    from pkg import translation\n    translation.activate(1)\n\n"
        "def later(translation):\n    return translation.activate(2)\n");
  run_ok();
  // The second call goes through a parameter: neither the module nor the
  // same-named method of the directory.
  EXPECT_EQ(binding("app/base.py", "activate"), "40:pkg/translation.py,-");
}

TEST_F(TrustTest, AValueAModuleMakesAsItRunsBindsNoSameNamedSymbol) {
  // `settings` and `router` are made by calls at module level: no symbol of
  // the project is either, whatever shares their names.
  write("pkg/__init__.py", "");
  write("pkg/conf/__init__.py", "settings = LazySettings()\n");
  write("pkg/db/__init__.py", "router = ConnectionRouter()\n");
  write("pkg/utils/connection.py",
        "class Handler:\n    def settings(self):\n        return 1\n    def db_for_read(self):\n        return 2\n");
  write("pkg/utils/cache.py",
        "from pkg.conf import settings\nfrom pkg.db import router\n\n"
        "def get():\n    router.db_for_read()\n    return settings.DEBUG\n");
  run_ok();
  EXPECT_EQ(binding("pkg/utils/cache.py", "settings"), "-");
  EXPECT_EQ(binding("pkg/utils/cache.py", "db_for_read"), "-");
}

TEST_F(TrustTest, AnImportOfAModuleOutsideTheProjectBindsNothingInsideIt) {
  // `import datetime` is the standard library's: the project's
  // `datetime_safe.datetime` beside the importer is another class.
  write("utils/__init__.py", "");
  write("utils/datetime_safe.py", "class date:\n    pass\n\nclass datetime:\n    def now(self):\n        return 1\n");
  write("utils/dateformat.py",
        "import datetime\n\ndef fmt(v: datetime):\n    return datetime.date(v), datetime.now()\n");
  run_ok();
  EXPECT_EQ(binding("utils/dateformat.py", "datetime"), "-,-,-");
  EXPECT_EQ(binding("utils/dateformat.py", "date"), "-");
  EXPECT_EQ(binding("utils/dateformat.py", "now"), "-");
  // Rewritten, with a use of its own, the file is fenced the same way by
  // its scoped pass, which fences only what its references use.
  write("utils/dateformat.py",
        "import datetime\n\ndef fmt(v: datetime):\n    return datetime.date(v), datetime.now()\n\n"
        "def later():\n    return datetime.now()\n");
  EXPECT_EQ(run_ok().resolve_scope, ResolveScope::Scoped);
  EXPECT_EQ(binding("utils/dateformat.py", "datetime"), "-,-,-,-");
  EXPECT_EQ(binding("utils/dateformat.py", "date"), "-");
  EXPECT_EQ(binding("utils/dateformat.py", "now"), "-,-");
}

TEST_F(TrustTest, APythonSelfCallBindsOnlyAMethodOfTheClassOrItsBases) {
  write("tests/__init__.py", "");
  write("tests/test_process.py", "class ProcessTest:\n    def fail(self):\n        return 1\n");
  write("tests/test_failure.py", "class FailureTest:\n    def go(self):\n        return self.fail()\n");
  write("tests/test_sub.py",
        "from tests.test_process import ProcessTest\n\nclass SubTest(ProcessTest):\n    def go(self):\n"
        "        return self.fail()\n");
  run_ok();
  EXPECT_EQ(binding("tests/test_failure.py", "fail"), "-");
  EXPECT_EQ(binding("tests/test_sub.py", "fail").substr(2), ":tests/test_process.py");
  // The callers rewritten: a scoped pass decides their self calls the same way.
  write("tests/test_failure.py", "class FailureTest:\n    def go(self):\n        return self.fail()\n# kept\n");
  write("tests/test_sub.py",
        "from tests.test_process import ProcessTest\n\nclass SubTest(ProcessTest):\n    def go(self):\n"
        "        return self.fail()\n# kept\n");
  EXPECT_EQ(run_ok().resolve_scope, ResolveScope::Scoped);
  EXPECT_EQ(binding("tests/test_failure.py", "fail"), "-");
  EXPECT_EQ(binding("tests/test_sub.py", "fail").substr(2), ":tests/test_process.py");
}

// The walk up the bases: eight steps at most, every class a base's name
// names (two `Base` classes, one holding the method), and a cycle of bases
// that must end. Past eight steps the name tiers' decision is withheld, and
// the receiver tier binds the call through the bases' own references
// (rule 60).
TEST_F(TrustTest, APythonSelfCallFindsItsMethodUpToEightBasesUp) {
  struct Case {
    int depth;
    std::string_view rule;
  };
  const Case cases[] = {{1, ""}, {8, ""}, {9, "60"}};
  for (const Case& c : cases) {
    const std::string d = std::to_string(c.depth);
    std::string text = "class Deep" + d + "_0:\n    def ping" + d + "(self):\n        return 1\n\n";
    for (int i = 1; i < c.depth; ++i)
      text += "class Deep" + d + "_" + std::to_string(i) + "(Deep" + d + "_" + std::to_string(i - 1) + "):\n    x = " +
              std::to_string(i) + "\n\n";
    write("deep" + d + "/chain.py", text);
    const std::string top = "Deep" + d + "_" + std::to_string(c.depth - 1);
    write("deep" + d + "/use.py", "from deep" + d + ".chain import " + top + "\n\nclass Leaf" + d + "(" + top +
                                      "):\n    def go(self):\n        return self.ping" + d + "()\n");
  }
  write("named/one.py", "class Base:\n    def greet(self):\n        return 1\n");
  write("named/two.py", "class Base:\n    x = 2\n");
  write("named/use.py", "from named.two import Base\n\nclass Hello(Base):\n    def go(self):\n        return self.greet()\n");
  write("loop/a.py", "class LoopA(LoopB):\n    x = 1\n\nclass LoopB(LoopA):\n    def go(self):\n        return self.spin()\n");
  write("loop/other.py", "class Spinner:\n    def spin(self):\n        return 1\n");
  run_ok();
  for (const Case& c : cases) {
    const std::string d = std::to_string(c.depth);
    const std::string got = binding("deep" + d + "/use.py", "ping" + d);
    EXPECT_EQ(got.substr(got.find(':') + 1), "deep" + d + "/chain.py") << "depth " << d << ": " << got;
    if (!c.rule.empty()) EXPECT_EQ(got.substr(0, got.find(':')), c.rule) << "depth " << d << ": " << got;
  }
  const std::string greet = binding("named/use.py", "greet");
  EXPECT_EQ(greet.substr(greet.find(':') + 1), "named/one.py") << greet;
  EXPECT_EQ(binding("loop/a.py", "spin"), "-");
}

TEST_F(TrustTest, ABarePythonNameBindsNoMemberAndNoFunctionNestedElsewhere) {
  write("py/a.py",
        "class A:\n    limit = 3\n    def helper(self):\n        return 1\n    size = helper(None)\n\n"
        "def outer():\n    def inner():\n        return 2\n    return inner()\n\n"
        "def other(x: limit):\n    helper()\n    return inner()\n");
  run_ok();
  // In the class body, outside its methods, a bare name is the class's own.
  EXPECT_EQ(binding("py/a.py", "helper"), "10:py/a.py,-");
  // Only inside the function that defines it.
  EXPECT_EQ(binding("py/a.py", "inner"), "10:py/a.py,-");
  EXPECT_EQ(binding("py/a.py", "limit"), "-");
}

TEST_F(TrustTest, APythonParameterHeadingAQualifiedNameIsNoModule) {
  write("ssh/__init__.py", "");
  write("ssh/factory.py", "PROTOCOL = 2\n");
  write("run/__init__.py", "");
  write("run/tap.py", "from ssh import factory\n\ndef build(f):\n    f.x = factory.PROTOCOL\n\ndef make(factory):\n    return factory.PROTOCOL\n");
  run_ok();
  EXPECT_EQ(binding("run/tap.py", "PROTOCOL"), "40:ssh/factory.py,-");
}

}  // namespace
}  // namespace vossik::indexer::resolve
