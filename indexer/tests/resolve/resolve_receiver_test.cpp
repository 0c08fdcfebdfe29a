// The receiver tier on small projects indexed for real: a receiver's type
// proven by the object at hand or by the nearest earlier typed binding in
// the same function (or one a closure reads), and the member of that type
// bound by rule 60.
#include <gtest/gtest.h>

#include "resolve/resolve_test_support.hpp"

namespace vossik::indexer::resolve {
namespace {

using testing::MapEnv;
using testing::ResolveTest;

class ReceiverTest : public ResolveTest {
 protected:
  std::string calls(std::string_view path, std::string_view name) { return member_calls(path, name); }
};

TEST_F(ReceiverTest, PythonBindingsGovernTheCallsAfterThem) {
  write("app/models.py", "class Foo:\n    def run(self):\n        return 1\n\nclass Bar:\n    def run(self):\n        return 2\n");
  write("app/use.py",
        "from app.models import Foo, Bar\n\n"
        "def a():\n    x = Foo()\n    return x.run()\n\n"
        "def b():\n    x = Foo()\n    x.run(); x = Bar()\n\n"
        "def c(v):\n    x = Foo()\n    x = v\n    return x.run()\n\n"
        "def d():\n    return x.run()\n");
  run_ok();
  // a: typed; b: the later binding on the line does not govern; c: the
  // untyped rebinding hides the typed one; d: no binding in the function.
  EXPECT_EQ(calls("app/use.py", "run"), "60:Foo,60:Foo,-,-");
}

// Each file defines the member twice, so that no name tier decides it.
TEST_F(ReceiverTest, SelfCallsBindInTheInnermostContainer) {
  write("p/k.py", "class Outer:\n    def reset(self):\n        return 1\n\n    class Inner:\n        def reset(self):\n"
                  "            return self.reset()\n\n    def go(self):\n        return self.reset()\n");
  write("php/User.php", "<?php\nclass User {\n  function save() { return 1; }\n  function go() { return $this->save(); }\n}\n"
                        "class Admin {\n  function save() { return 2; }\n}\n");
  write("rb/user.rb", "class User\n  def save\n    1\n  end\n\n  def go\n    self.save\n  end\nend\n\n"
                      "class Admin\n  def save\n    2\n  end\nend\n");
  run_ok();
  EXPECT_EQ(calls("p/k.py", "reset"), "60:Inner,60:Outer");
  EXPECT_EQ(calls("php/User.php", "save"), "60:User");
  EXPECT_EQ(calls("rb/user.rb", "save"), "60:User");
}

TEST_F(ReceiverTest, RustConstructorsTypeTheirBindings) {
  write("Cargo.toml", "[package]\nname = \"demo\"\n");
  write("src/main.rs",
        "mod point;\nmod other;\nuse point::Point;\nuse other::Other;\n"
        "fn main() {\n    let p = Point::new();\n    p.norm();\n    let v = Point::all();\n    v.norm();\n}\n");
  write("src/point.rs",
        "pub struct Point {}\nimpl Point {\n    pub fn new() -> Self { Point {} }\n"
        "    pub fn all() -> Vec<Point> { vec![] }\n    pub fn norm(&self) -> f64 { 0.0 }\n}\n");
  write("src/other.rs", "pub struct Other {}\nimpl Other {\n    pub fn norm(&self) -> f64 { 1.0 }\n}\n");
  run_ok();
  // A Vec<Point> return types nothing.
  EXPECT_EQ(calls("src/main.rs", "norm"), "60:Point,-");
}

TEST_F(ReceiverTest, TypeScriptReceiversThroughAnImportedClass) {
  write("web/Store.ts", "export class Store {\n  save() { return 1; }\n}\n");
  write("web/Other.ts", "export class Other {\n  save() { return 2; }\n}\n");
  write("web/app.ts", "import { Store } from './Store';\nimport { Other } from './Other';\nexport function go() {\n  const s = new Store();\n  return s.save();\n}\n");
  run_ok();
  EXPECT_EQ(calls("web/app.ts", "save"), "60:Store");
}

// A function nested in the one that binds a typed local reads that local,
// as does a function or method reading a binding outside every function;
// a parameter of the name in a function between shadows it, a callback's
// or a catch clause's too. Each file declares the member twice, so that no
// name tier decides it.
TEST_F(ReceiverTest, ClosuresUseTheEnclosingFunctionsTypedLocal) {
  write("web/V.js", "export class Vector3 {\n  norm() { return 1; }\n}\nexport class Other {\n  norm() { return 2; }\n}\n");
  write("web/use.js",
        "import { Vector3, Other } from './V.js';\n"
        "const _v1 = new Vector3();\n"
        "export function outer(a) {\n"
        "  const n = new Vector3();\n"
        "  function handle(v) { return n.norm(); }\n"
        "  function shade(v, n) { return n.norm(); }\n"
        "  const m = new Vector3();\n"
        "  a.forEach((m) => m.norm());\n"
        "  a.forEach(function ({ m }) { return m.norm(); });\n"
        "  try { a(); } catch (m) { m.norm(); }\n"
        "  return _v1.norm();\n"
        "}\n"
        "class K {\n  m() { return _v1.norm(); }\n  o({ _v1 }) { return _v1.norm(); }\n}\n");
  write("web/V.ts", "export class Store {\n  save() { return 1; }\n}\nexport class Other {\n  save() { return 2; }\n}\n");
  write("web/use.ts",
        "import { Store, Other } from './V';\n"
        "export class Shop {\n  go(xs: number[]) {\n    const s = new Store();\n"
        "    function each(x: number) { return s.save(); }\n    return each;\n  }\n}\n");
  write("app/models.py", "class Foo:\n    def run(self):\n        return 1\n\nclass Bar:\n    def run(self):\n        return 2\n");
  write("app/use.py",
        "from app.models import Foo, Bar\n\n"
        "def outer():\n"
        "    x = Foo()\n"
        "    def inner():\n        def deeper():\n            return x.run()\n        return x.run()\n"
        "    def shadow(y, x=None):\n        return x.run()\n"
        "    return inner\n");
  write("cs/Order.cs", "class Order { public void Save() {} }\nclass Other { public void Save() {} }\n");
  write("cs/Use.cs", "class Use {\n  void M() {\n    var o = new Order();\n    void L() { o.Save(); }\n    L();\n  }\n}\n");
  run_ok();
  EXPECT_EQ(calls("web/use.js", "norm"), "60:Vector3,-,-,-,-,60:Vector3,60:Vector3,-");
  EXPECT_EQ(calls("web/use.ts", "save"), "60:Store");
  EXPECT_EQ(calls("app/use.py", "run"), "60:Foo,60:Foo,-");
  EXPECT_EQ(calls("cs/Use.cs", "Save"), "60:Order");
}

// A closure may run after any binding of its function, so a local bound
// more than once there (reassigned, in its function or in another function
// nested in it, or bound again later in the closure itself) types no call
// in a closure; nor does a binding in a class's static block type its
// methods' reads. The local bound once beside them still does.
TEST_F(ReceiverTest, AClosureIsNotTypedByALocalBoundAgainInItsFunction) {
  write("web/V.js", "export class Vector3 {\n  norm() { return 1; }\n}\nexport class Other {\n  norm() { return 2; }\n}\n");
  write("web/use.js",
        "import { Vector3, Other } from './V.js';\n"
        "export function outer(a) {\n"
        "  const once = new Vector3();\n"
        "  let r = new Vector3();\n"
        "  function f() { return r.norm() + once.norm(); }\n"
        "  r = a;\n"
        "  const h = new Vector3();\n"
        "  function late() { h.norm(); var h = a; }\n"
        "  const q = new Vector3();\n"
        "  function reset() { q = new Other(); }\n"
        "  function use() { return q.norm(); }\n"
        "}\n"
        "class B {\n  static { const u = new Vector3(); }\n  m() { return u.norm(); }\n}\n");
  write("app/models.py", "class Foo:\n    def run(self):\n        return 1\n\nclass Bar:\n    def run(self):\n        return 2\n");
  write("app/use.py",
        "from app.models import Foo, Bar\n\n"
        "def outer():\n"
        "    once = Foo()\n"
        "    z = Foo()\n"
        "    def late():\n        return z.run() + once.run()\n"
        "    z = Bar()\n"
        "    w = Foo()\n"
        "    def again():\n        w.run()\n        w = Bar()\n"
        "    return late\n");
  run_ok();
  EXPECT_EQ(calls("web/use.js", "norm"), "-,60:Vector3,-,-,-");
  EXPECT_EQ(calls("app/use.py", "run"), "-,60:Foo,-");
}

// A reassignment coming and going in scoped passes: the closure's call
// follows it as a full pass over the same rows does.
TEST_F(ReceiverTest, AReassignmentComingAndGoingMovesTheClosuresCallLikeAFullPass) {
  write("web/V.js", "export class Vector3 {\n  norm() { return 1; }\n}\nexport class Other {\n  norm() { return 2; }\n}\n");
  const std::string head = "import { Vector3, Other } from './V.js';\nconst _v1 = new Vector3();\n";
  const std::string body = "export function outer() {\n  const n = new Vector3();\n  function f() { return n.norm() + _v1.norm(); }\n";
  write("web/use.js", head + body + "}\n");
  run_ok();
  EXPECT_EQ(calls("web/use.js", "norm"), "60:Vector3,60:Vector3");
  write("web/use.js", head + body + "  function g() { n = new Other(); _v1 = n; }\n}\n");
  EXPECT_EQ(run_ok().resolve_scope, ResolveScope::Scoped);
  EXPECT_EQ(calls("web/use.js", "norm"), "-,-");
  expect_as_a_reset_on_another_connection_leaves("a reassignment came");
  write("web/use.js", head + body + "}\n");
  EXPECT_EQ(run_ok().resolve_scope, ResolveScope::Scoped);
  EXPECT_EQ(calls("web/use.js", "norm"), "60:Vector3,60:Vector3");
  expect_as_a_reset_on_another_connection_leaves("the reassignment went");
}

// A field read through a typed receiver prefers the containers in or below
// the reader's directory among those its imports reach; with none there,
// every reached one counts.
TEST_F(ReceiverTest, AFieldReadPrefersTheContainerBelowItsDirectory) {
  write("web/Store.ts", "export class Store {\n  size = 1;\n}\n");
  write("other/Store.ts", "export class Store {\n  size = 2;\n}\n");
  write("web/app.ts", "import { Store } from './Store';\nimport { Store as Far } from '../other/Store';\n"
                      "export function go() {\n  const s = new Store();\n  return s.size;\n}\n");
  write("edge/app.ts", "import { Store } from '../web/Store';\nimport { Store as Far } from '../other/Store';\n"
                       "export function go() {\n  const s = new Store();\n  return s.size;\n}\n");
  run_ok();
  EXPECT_EQ(binding("web/app.ts", "size"), "60:web/Store.ts");
  EXPECT_EQ(binding("edge/app.ts", "size"), "-");
}

// Without origins a receiver is still typed by what its binding's own line
// names (the constructor's reference, bound by an earlier tier): a Python
// class, a Rust struct whose `impl` holds the method.
TEST_F(ReceiverTest, AZeroOriginBudgetStillDecidesSelfCalls) {
  write("app/models.py", "class Foo:\n    def run(self):\n        return 1\n\n    def again(self):\n        return self.run()\n\n"
                        "class Bar:\n    def run(self):\n        return 2\n");
  write("app/use.py", "from app.models import Foo\n\ndef a():\n    x = Foo()\n    return x.run()\n");
  write("Cargo.toml", "[package]\nname = \"demo\"\n");
  write("src/main.rs", "mod point;\nmod other;\nuse point::Point;\nfn main() {\n    let p = Point::new();\n    p.norm();\n}\n");
  write("src/point.rs", "pub struct Point {}\nimpl Point {\n    pub fn new() -> Self { Point {} }\n    pub fn norm(&self) -> f64 { 0.0 }\n}\n");
  write("src/other.rs", "pub struct Other {}\nimpl Other {\n    pub fn norm(&self) -> f64 { 1.0 }\n}\n");
  run_ok();
  EXPECT_EQ(calls("src/main.rs", "norm"), "60:Point");
  MapEnv env(std::map<std::string, std::string>{{"VOSSIK_TIER1R_ORIGIN_WORK_BUDGET", "0"}});
  ResolveOptions options;
  options.env = &env;
  ASSERT_TRUE(reset_and_resolve_all(conn(), *pipeline::default_resolve_control(), options).ok());
  EXPECT_EQ(calls("src/main.rs", "norm"), "60:Point");
  EXPECT_EQ(calls("app/use.py", "run"), "60:Foo");
  EXPECT_EQ(calls("app/models.py", "run"), "60:Foo");
  EXPECT_EQ(texts_of("SELECT value FROM resolver_health WHERE key = 'stage_budget.tier1r_origin.degraded'"),
            std::vector<std::string>{"1"});
}

// The type's file coming and going in scoped passes on one connection: the
// receiver's origins follow the file keys and paths the connection keeps,
// brought up to date by each pass, and each pass leaves what a full pass
// over the same rows does.
TEST_F(ReceiverTest, ATypesFileComingAndGoingMovesItsReceiversLikeAFullPass) {
  // Another `save`, so that no name tier decides the call.
  write("lib/other.py", "class Other:\n    def save(self):\n        return 2\n");
  write("app/use.py", "from app.models import Store\n\ndef go():\n    s = Store()\n    return s.save()\n");
  run_ok();
  EXPECT_EQ(calls("app/use.py", "save"), "-");
  // A scoped pass first: the connection then keeps what the next one reads.
  write("lib/other.py", "class Other:\n    def save(self):\n        return 3\n");
  EXPECT_EQ(run_ok().resolve_scope, ResolveScope::Scoped);
  write("app/models.py", "class Store:\n    def save(self):\n        return 1\n");
  EXPECT_EQ(run_ok().resolve_scope, ResolveScope::Scoped);
  EXPECT_EQ(calls("app/use.py", "save"), "60:Store");
  expect_as_a_reset_on_another_connection_leaves("the type's file came");
  remove("app/models.py");
  EXPECT_EQ(run_ok().resolve_scope, ResolveScope::Scoped);
  EXPECT_EQ(calls("app/use.py", "save"), "-");
  expect_as_a_reset_on_another_connection_leaves("the type's file went");
}

}  // namespace
}  // namespace vossik::indexer::resolve
