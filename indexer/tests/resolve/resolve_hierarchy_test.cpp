// Calls through the class hierarchy on small projects indexed for real: the
// receiver's class known from the class around the call (its own object,
// super), from a property's declared type, from the reference on a local's
// binding line or from the receiver's own reference, and the member found
// in that class or its nearest ancestor declaring one (rule 60).
#include <gtest/gtest.h>

#include "resolve/resolve_test_support.hpp"

namespace vossik::indexer::resolve {
namespace {

using testing::ResolveTest;

class HierarchyTest : public ResolveTest {
 protected:
  std::string calls(std::string_view path, std::string_view name) { return member_calls(path, name); }
};

// Each member is defined once more elsewhere, so that no name tier decides.
TEST_F(HierarchyTest, PythonCallsFollowTheBasesNearestFirst) {
  write("lib/__init__.py", "");
  write("lib/base.py",
        "class Root:\n    size = 1\n\n    def save(self):\n        return 1\n\n    def ping(self):\n        return 2\n\n"
        "class Mid(Root):\n    def save(self):\n        return 3\n\n"
        "class Side:\n    def ping(self):\n        return 6\n");
  write("other/x.py", "class X:\n    size = 2\n\n    def save(self):\n        return 4\n\n    def ping(self):\n        return 5\n");
  write("app/leaf.py",
        "from lib.base import Mid\nfrom lib import base\n\n"
        "class Leaf(Mid):\n"
        "    def save(self):\n"
        "        super().save()\n"              // Mid.save, the nearest override
        "        super(Leaf, self).ping()\n"    // Root.ping
        "        self.ping()\n"                 // Root.ping
        "        Mid.ping(self)\n"              // Root.ping, through the class's name
        "        return super().size\n\n"       // Root.size, read
        "class Named(base.Mid):\n"              // a base named through its module
        "    def go(self):\n        return self.ping()\n\n"
        "class Alone:\n"                        // no base: super never means the class itself
        "    def save(self):\n        return super().save()\n\n"
        "class Failing(Exception, Mid):\n"      // a base outside the project comes first
        "    def go(self):\n        return self.ping()\n");
  run_ok();
  EXPECT_EQ(calls("app/leaf.py", "save"), "60:Mid,-");
  EXPECT_EQ(calls("app/leaf.py", "ping"), "60:Root,60:Root,60:Root,60:Root,-");
  EXPECT_EQ(calls("app/leaf.py", "size"), "60:Root");
}

// A name tier binds a call on the object at hand by its name alone (here to
// the one declaration in the calling file, an interface's or another
// class's); where the class's hierarchy declares the member, the call is
// bound again to it.
TEST_F(HierarchyTest, ACallOnTheObjectAtHandThatANameTierBoundYieldsToTheHierarchy) {
  write("web/base.ts", "export class Scheduler {\n  now() { return 1; }\n}\n");
  write("web/loggable.ts", "export class Loggable {\n  logFrame() { return 1; }\n}\n");
  write("web/test.ts",
        "import { Scheduler } from './base';\nimport { Loggable } from './loggable';\n"
        "export interface Clock {\n  now(): number;\n}\n"
        "export class TestScheduler extends Scheduler {\n  logFrame: () => number;\n"
        "  flush() { this.logFrame(); return this.now(); }\n}\n");
  write("py/base.py", "class Base:\n    def ping(self):\n        return 1\n");
  write("py/leaf.py",
        "from py.base import Base\n\nclass Other:\n    def ping(self):\n        return 2\n\n"
        "class Leaf(Base):\n    def go(self):\n        return self.ping()\n\n"
        "class Lone:\n    def go(self):\n        return self.ping()\n");
  run_ok();
  EXPECT_EQ(calls("web/test.ts", "now"), "60:Scheduler");
  // A field holding a function is the member a call of its name reaches.
  EXPECT_EQ(calls("web/test.ts", "logFrame"), "60:TestScheduler");
  // A class without bases keeps none of another class's members.
  EXPECT_EQ(calls("py/leaf.py", "ping"), "60:Base,-");
}

// A Python property of a base is what the subclass's `self.ptr` reads and
// assigns, though the assignment made `ptr` an attribute of the subclass
// (the property's setter stores it).
TEST_F(HierarchyTest, PythonAPropertyOfABaseOutweighsTheSubclasssAttribute) {
  write("lib/__init__.py", "");
  write("lib/ptr.py",
        "class CPointerBase:\n    _ptr = None\n\n    @property\n    def ptr(self):\n        return self._ptr\n\n"
        "    @ptr.setter\n    def ptr(self, p):\n        self._ptr = p\n");
  write("geo/geom.py",
        "from lib.ptr import CPointerBase\n\nclass Geometry(CPointerBase):\n    def __init__(self, p):\n        self.ptr = p\n\n"
        "    def area(self):\n        return self.ptr\n\nclass Plain:\n    def __init__(self, p):\n        self.ptr = p\n\n"
        "    def area(self):\n        return self.ptr\n");
  run_ok();
  EXPECT_EQ(calls("geo/geom.py", "ptr"), "60:CPointerBase,60:CPointerBase,60:Plain,60:Plain");
}

// In the body of a Python class made inside a method, outside the class's
// own methods, `self` is still the method's object.
TEST_F(HierarchyTest, PythonSelfInTheBodyOfAClassMadeInAMethodIsTheMethods) {
  write("gis/admin.py",
        "class Admin:\n    wms = {}\n\n    def ping(self):\n        return 1\n\n"
        "    def get_map(self):\n        class OLMap:\n            wms = ''\n            if self.wms:\n"
        "                self.ping()\n\n            def ping(self):\n                return self.wms\n\n        return OLMap\n");
  run_ok();
  EXPECT_EQ(calls("gis/admin.py", "wms"), "60:Admin,60:OLMap");
  EXPECT_EQ(calls("gis/admin.py", "ping"), "60:Admin");
}

// The order of Python's classes: class D(B, C) with B(A) and C(A) asks B,
// then C, then A.
TEST_F(HierarchyTest, PythonMultipleBasesAreAskedInTheirLinearOrder) {
  write("m/diamond.py",
        "class A:\n    def m(self):\n        return 1\n\nclass B(A):\n    pass\n\nclass C(A):\n    def m(self):\n        return 2\n\n"
        "class D(B, C):\n    def go(self):\n        return self.m()\n");
  write("m/other.py", "class O:\n    def m(self):\n        return 3\n");
  run_ok();
  EXPECT_EQ(calls("m/diamond.py", "m"), "60:C");
}

// A member read or written through `this` is the calling class's or its
// nearest ancestor's, a field, accessor or method, wherever the ancestor is
// declared; never another class's that bears the name, and nothing once
// the walk leaves the project. In JavaScript the constructor's assignments
// declare the fields.
TEST_F(HierarchyTest, ScriptMembersThroughThisReachTheClassOrItsNearestAncestor) {
  write("js/base.js",
        "export class Base {\n  constructor() { this.clip = 1; this.uuid = 0; }\n  get size() { return 1; }\n"
        "  run() {}\n}\n");
  write("js/unrelated.js",
        "export class Unrelated {\n  constructor() { this.name = 'u'; this.depth = 1; this.clip = 2; }\n}\n");
  write("js/mat.js",
        "import { Base } from './base.js';\nimport { Unrelated } from './unrelated.js';\n"
        "export class Material extends Base {\n"
        "  constructor() { super(); this.color = 2; }\n"
        "  go() { this.uuid = 3; return this.color + this.clip + this.size + this.run + this.name; }\n}\n"
        "export class Plain {\n  go() { return this.depth + this.clip; }\n}\n"
        "class Ext extends Outside {\n  go() { return this.uuid; }\n}\n"
        "export const u = new Unrelated();\n");
  // A base named through a value of the file that holds the class.
  write("js/parser.js",
        "class SyntaxParser {\n  constructor() { this.inModule = 1; }\n}\nconst BaseParser = SyntaxParser;\n"
        "class Token {\n  constructor() { this.pos = 1; }\n}\n"
        "export class WebpackParser extends BaseParser {\n  go() { return this.inModule + this.pos; }\n}\n");
  write("ts/base.ts", "export class Shape {\n  protected width = 1;\n  area() { return 0; }\n}\n");
  write("ts/other.ts", "export class Other {\n  width = 2;\n  height = 3;\n}\n");
  write("ts/box.ts",
        "import { Shape } from './base';\nimport { Other } from './other';\n"
        "export class Box extends Shape {\n  private depth: number;\n"
        "  grow() { this.width += 1; this.depth = this.height; return this.area; }\n}\n"
        "export const o = new Other();\n");
  run_ok();
  const struct {
    const char* path;
    const char* name;
    const char* want;
  } cases[] = {
      // The own class's member is the file's one declaration of the name.
      {"js/mat.js", "color", "41:Material,41:Material"},
      // Plain declares no `clip`; Ext's `uuid` may come from its base
      // outside the project.
      {"js/mat.js", "clip", "60:Base,-"},
      {"js/mat.js", "uuid", "60:Base,-"},
      {"js/mat.js", "size", "60:Base"},
      {"js/mat.js", "run", "60:Base"},
      {"js/mat.js", "name", "-"},
      {"js/mat.js", "depth", "-"},
      {"js/parser.js", "inModule", "41:SyntaxParser,41:SyntaxParser"},
      {"js/parser.js", "pos", "41:Token,-"},
      {"ts/box.ts", "width", "60:Shape"},
      {"ts/box.ts", "depth", "41:Box"},
      {"ts/box.ts", "height", "-"},
      {"ts/box.ts", "area", "60:Shape"},
  };
  for (const auto& c : cases) EXPECT_EQ(calls(c.path, c.name), c.want) << c.path << " " << c.name;
  // The base's member moved to another class: a scoped pass leaves what a
  // full pass does.
  write("js/base.js", "export class Base {\n  get size() { return 1; }\n  run() {}\n}\n"
                      "export class Side {\n  constructor() { this.clip = 1; this.uuid = 0; }\n}\n");
  EXPECT_EQ(run_ok().resolve_scope, ResolveScope::Scoped);
  EXPECT_EQ(calls("js/mat.js", "clip"), "-,-");
  EXPECT_EQ(calls("js/mat.js", "uuid"), "-,-");
  expect_as_a_reset_on_another_connection_leaves("moved to Side");
}

TEST_F(HierarchyTest, TypeScriptSuperAndInheritedCallsReachTheBaseClass) {
  write("web/base.ts",
        "export interface Clock {\n  now(): number;\n}\n"
        "export class Scheduler implements Clock {\n  now() { return 1; }\n  schedule() {}\n  _next() {}\n}\n");
  write("web/store.ts", "export class Store {\n  save() {}\n}\n");
  write("web/virtual.ts",
        "import { Scheduler } from './base';\nimport { Store } from './store';\n"
        "export class Virtual extends Scheduler {\n  private store: Store;\n"
        "  _next() { return super._next; }\n"
        "  flush() { super.schedule(); this.store.save(); return this.now(); }\n}\n");
  write("web/other.ts", "export class Other {\n  now() { return 2; }\n  schedule() {}\n  _next() {}\n  save() {}\n}\n");
  run_ok();
  // A super access never reaches the calling class's own `_next`.
  EXPECT_EQ(calls("web/virtual.ts", "_next"), "60:Scheduler");
  EXPECT_EQ(calls("web/virtual.ts", "schedule"), "60:Scheduler");
  EXPECT_EQ(calls("web/virtual.ts", "save"), "60:Store");
  EXPECT_EQ(calls("web/virtual.ts", "now"), "60:Scheduler");
}

// A type argument of a supertype is no base of the class (`Base<Other>`
// lends none of Other's members), but the built-in types that keep their
// argument's members make it one (`Omit<Options, "x">`).
TEST_F(HierarchyTest, TypeScriptTypeArgumentsOfASupertypeAreBasesOnlyThroughMemberKeepingTypes) {
  write("web/base.ts", "export class Base<T> {\n  keep?: T;\n}\n");
  write("web/box.ts", "export class Other {\n  ping() { return 1; }\n}\n"
        "export interface Options {\n  issuer?: string;\n  x?: number;\n}\n");
  write("web/far.ts", "export class Far {\n  ping() { return 2; }\n  issuer = '';\n}\n");
  write("web/sub.ts",
        "import { Base } from './base';\nimport { Other, Options } from './box';\n"
        "export class Sub extends Base<Other> {\n  go() { return this.ping(); }\n}\n"
        "interface Policy extends Omit<Options, 'x'> {}\n"
        "export function issuer(p: Policy) { return p.issuer; }\n");
  run_ok();
  EXPECT_EQ(calls("web/sub.ts", "ping"), "-");
  EXPECT_EQ(calls("web/sub.ts", "issuer"), "60:Options");
}

TEST_F(HierarchyTest, PhpPropertiesTypeTheirCallsAndInheritedCallsReachTheParent) {
  write("php/Base.php", "<?php\nnamespace App;\nclass Base {\n  public function hello() {}\n}\n");
  write("php/Repo.php", "<?php\nnamespace App;\nclass Repo {\n  public function put() {}\n}\n");
  write("php/Other.php", "<?php\nnamespace App;\nclass Other {\n  public function hello() {}\n  public function put() {}\n}\n");
  write("php/Order.php",
        "<?php\nnamespace App;\nclass Order extends Base {\n  private Repo $repo;\n  private $loose;\n"
        "  public function __construct(private ?Repo $other) {}\n"
        "  public function go() {\n    $this->hello();\n    $this->repo->put();\n    $this->other->put();\n"
        "    $this->loose->put();\n  }\n}\n");
  run_ok();
  EXPECT_EQ(calls("php/Order.php", "hello"), "60:Base");
  // A property without a declared type types nothing.
  EXPECT_EQ(calls("php/Order.php", "put"), "60:Repo,60:Repo,-");
}

TEST_F(HierarchyTest, CSharpBaseCallsAndFieldReceivers) {
  write("cs/Base.cs",
        "namespace App {\n  public class Base {\n    public Base() {}\n    public virtual void Save() {}\n"
        "    public void Log() {}\n  }\n}\n");
  write("cs/Repo.cs", "namespace App {\n  public class Repo {\n    public Repo() {}\n    public void Put() {}\n  }\n}\n");
  write("cs/Other.cs",
        "namespace App {\n  public class Other {\n    public void Save() {}\n    public void Log() {}\n    public void Put() {}\n"
        "  }\n}\n");
  write("cs/Order.cs",
        "namespace App {\n  public class Order : Base {\n    private Repo _repo;\n"
        "    public override void Save() {\n      base.Save();\n      this.Log();\n      _repo.Put();\n      this._repo.Put();\n"
        "    }\n  }\n}\n");
  run_ok();
  EXPECT_EQ(calls("cs/Order.cs", "Save"), "60:Base");
  EXPECT_EQ(calls("cs/Order.cs", "Log"), "60:Base");
  EXPECT_EQ(calls("cs/Order.cs", "Put"), "60:Repo,60:Repo");
}

// Of the overloads the nearest declaring class holds, the call binds to the
// one whose parameters admit its number of arguments (optional parameters
// and a `params` array widen the range), and to none where two or none do.
// Each target is shown by its line in Base.cs.
TEST_F(HierarchyTest, CSharpOverloadsChosenByTheirArgumentCount) {
  write("cs/Base.cs",
        "namespace App {\n  public class Base : ILoader {\n"
        "    public void Put(int a) {}\n"                                       // 3
        "    public void Put(int a, System.Collections.Generic.Dictionary<string, int> b) {}\n"  // 4
        "    public void Add(int a) {}\n"                                       // 5
        "    public void Add(string a) {}\n"                                    // 6
        "    public void Log() {}\n"                                            // 7
        "    public void Log(string format, params object[] args) {}\n"         // 8
        "    public int Find(int id, bool deep = false, string s = \"(,)\") { return 0; }\n"  // 9
        "    public int Find(string a, string b, string c, string d) { return 1; }\n"        // 10
        "    public T Make<T>([System.Runtime.InteropServices.Optional] T seed) { return seed; }\n"  // 11
        "    public T Make<T>(T a, T b, T c) { return a; }\n"                    // 12
        "    public void Load(int a) {}\n"                                      // 13
        "    void ILoader.Load(int a) {}\n"                                     // 14: no call reaches it
        "    public void Emit(params object[] args) {}\n"                       // 15
        "    public void Emit(int a = 0, int b = 0) {}\n"                       // 16
        "  }\n}\n");
  write("cs/Other.cs",
        "namespace App {\n  public class Other {\n    public void Put() {}\n    public void Add() {}\n"
        "    public void Log() {}\n    public void Find() {}\n    public void Make() {}\n    public void Load() {}\n"
        "    public void Emit() {}\n  }\n"
        "  public interface ILoader {\n    void Load(int a);\n  }\n}\n");
  write("cs/Order.cs",
        "namespace App {\n  public class Order : Base {\n    public void Go(int x, int y) {\n"
        "      this.Put(1);\n"
        "      base.Put(G<int, string>(1), new Dictionary<string, int> { {\"a,b\", 1} });\n"
        "      this.Put(x < y, y > x);\n"
        "      this.Put($\"{x,5}\" /* , */);\n"
        "      this.Put();\n"
        "      this.Add(1);\n"
        "      this.Log();\n"
        "      this.Log(\"a\");\n"
        "      this.Log(\"a\", x,\n               y);\n"
        "      this.Find(1);\n"
        "      this.Find(1, true, \")\");\n"
        "      this.Find(\"a\", \"b\", \"c\", \"d\");\n"
        "      this.Make<int>();\n"
        "      this.Make<int>(1, 2, 3);\n"
        "      this.Make(1, 2);\n"
        "      base.Load(x);\n"
        "      this.Emit(1, 2, 3);\n"
        "      this.Emit(1);\n"
        "    }\n    static int G<A, B>(int v) { return v; }\n  }\n}\n");
  run_ok();
  const auto targets = [&](std::string_view name) {
    std::string out;
    for (const auto& r : texts_of("SELECT COALESCE(r.resolved_by || '@' || t.start_line, '-') FROM refs r"
                                  " JOIN files f ON f.id = r.file_id LEFT JOIN symbols t ON t.id = r.target_id"
                                  " WHERE f.path = 'cs/Order.cs' AND r.kind = 'method_call' AND r.name = '" +
                                  std::string(name) + "' ORDER BY r.start_line, r.start_col")) {
      out += (out.empty() ? "" : ",") + r;
    }
    return out;
  };
  EXPECT_EQ(targets("Put"), "60@3,60@4,60@4,60@3,-");
  EXPECT_EQ(targets("Add"), "-");
  EXPECT_EQ(targets("Log"), "60@7,60@8,60@8");
  EXPECT_EQ(targets("Find"), "60@9,60@9,60@10");
  EXPECT_EQ(targets("Make"), "60@11,60@12,-");
  EXPECT_EQ(targets("Load"), "60@13");
  // Only past the optional parameters' last does one overload admit the count.
  EXPECT_EQ(targets("Emit"), "60@15,-");
}

// A C# base the resolver leaves unbound (two classes bear its name) is the
// class of its name and arity in the nearest namespace around the class
// declaring it, as C# looks it up.
TEST_F(HierarchyTest, CSharpBaseFoundInTheEnclosingNamespaces) {
  write("cs/Core/Sink.cs",
        "namespace Rx {\n  internal abstract class Sink<T> {\n    public virtual void Dispose() {}\n  }\n"
        "  internal class Sink {\n    public virtual void Run() {}\n  }\n}\n");
  write("cs/Other/Sink.cs",
        "namespace Other {\n  public class Sink<T> {\n    public virtual void Dispose() {}\n  }\n"
        "  public class Sink {\n    public virtual void Run() {}\n  }\n}\n");
  write("cs/Linq/Take.cs",
        "namespace Rx.Linq.Impl {\n  class Take<T> {\n    class _ : Sink<T> {\n"
        "      public override void Dispose() {\n        base.Dispose();\n      }\n    }\n"
        "    class Plain : Sink {\n      public override void Run() {\n        base.Run();\n      }\n    }\n  }\n}\n"
        "namespace Elsewhere {\n  class Lone : Sink<int> {\n    public override void Dispose() {\n      base.Dispose();\n"
        "    }\n  }\n}\n");
  // Then the namespaces the file imports, of which one must declare it.
  write("cs/App/Use.cs",
        "using Rx;\nusing System;\nnamespace App {\n  class User : Sink<int> {\n    public override void Dispose() {\n"
        "      base.Dispose();\n    }\n  }\n}\n");
  write("cs/App/Both.cs",
        "using Rx;\nusing Other;\nnamespace App {\n  class Both : Sink<int> {\n    public override void Dispose() {\n"
        "      base.Dispose();\n    }\n  }\n}\n");
  run_ok();
  std::string out;
  for (const auto& r : texts_of("SELECT r.name || ':' || COALESCE(r.resolved_by || '@' || tf.path, '-') FROM refs r"
                                " JOIN files f ON f.id = r.file_id LEFT JOIN symbols t ON t.id = r.target_id"
                                " LEFT JOIN files tf ON tf.id = t.file_id"
                                " WHERE f.path = 'cs/Linq/Take.cs' AND r.kind = 'method_call' ORDER BY r.start_line")) {
    out += (out.empty() ? "" : ",") + r;
  }
  // `Elsewhere` holds no namespace declaring a Sink: its base stays unknown.
  EXPECT_EQ(out, "Dispose:60@cs/Core/Sink.cs,Run:60@cs/Core/Sink.cs,Dispose:-");
  const auto dispose = [&](std::string_view path) {
    const auto rows = texts_of("SELECT COALESCE(tf.path, '-') FROM refs r JOIN files f ON f.id = r.file_id"
                               " LEFT JOIN symbols t ON t.id = r.target_id LEFT JOIN files tf ON tf.id = t.file_id"
                               " WHERE f.path = '" + std::string(path) + "' AND r.name = 'Dispose' AND r.kind = 'method_call'");
    return rows.size() == 1 ? rows.front() : "<" + std::to_string(rows.size()) + " rows>";
  };
  EXPECT_EQ(dispose("cs/App/Use.cs"), "cs/Core/Sink.cs");
  EXPECT_EQ(dispose("cs/App/Both.cs"), "-");
}

// Scoped passes after the facts these choices read change elsewhere (a
// second overload admitting the count, a second base of the name in the
// enclosing namespace, and both going again) leave what a full pass does.
TEST_F(HierarchyTest, CSharpOverloadsAndEnclosingBasesFollowScopedPassesLikeAFullPass) {
  const std::string base = "namespace Rx {\n  public class Base {\n    public void Put(int a) {}\n"
                           "    public void Put(int a, int b) {}\n  }\n}\n";
  write("cs/Core/Base.cs", base);
  write("cs/Other/Base.cs", "namespace Other {\n  public class Base {\n    public void Put() {}\n  }\n}\n");
  write("cs/Linq/Use.cs",
        "namespace Rx.Linq {\n  class Use : Base {\n    void Go() {\n      base.Put(1);\n      this.Put(1, 2);\n"
        "    }\n  }\n}\n");
  run_ok();
  EXPECT_EQ(calls("cs/Linq/Use.cs", "Put"), "60:Base,60:Base");
  write("cs/Core/Base.cs", "namespace Rx {\n  public class Base {\n    public void Put(int a) {}\n"
                           "    public void Put(string a) {}\n    public void Put(int a, int b) {}\n  }\n}\n");
  EXPECT_EQ(run_ok().resolve_scope, ResolveScope::Scoped);
  EXPECT_EQ(calls("cs/Linq/Use.cs", "Put"), "-,60:Base");
  expect_as_a_reset_on_another_connection_leaves("an overload came");
  write("cs/Core/Base.cs", base);
  write("cs/Core/Twin.cs", "namespace Rx {\n  public class Base {\n    public void Put(int a) {}\n  }\n}\n");
  EXPECT_EQ(run_ok().resolve_scope, ResolveScope::Scoped);
  EXPECT_EQ(calls("cs/Linq/Use.cs", "Put"), "-,-");
  expect_as_a_reset_on_another_connection_leaves("a second base came");
  remove("cs/Core/Twin.cs");
  EXPECT_EQ(run_ok().resolve_scope, ResolveScope::Scoped);
  EXPECT_EQ(calls("cs/Linq/Use.cs", "Put"), "60:Base,60:Base");
  expect_as_a_reset_on_another_connection_leaves("the second base went");
}

// Ruby asks a class's mixins (the last included first) before its
// superclass; an attribute answers its reader and its writer; a call on an
// instance never reaches a singleton method (`def self.make`).
TEST_F(HierarchyTest, RubyMixinsAttributesAndSingletonMethods) {
  write("rb/base.rb",
        "class Base\n  def hello\n    1\n  end\n\n  def tag\n    2\n  end\nend\n\n"
        "module Greeting\n  def hello\n    3\n  end\nend\n\n"
        "class Finder\n  def find\n    4\n  end\n\n  def self.make\n    5\n  end\nend\n");
  write("rb/other.rb",
        "class Other\n  attr_accessor :size\n\n  def hello\n  end\n\n  def tag\n  end\n\n  def find\n  end\n\n"
        "  def make\n  end\nend\n");
  write("rb/leaf.rb",
        "class Leaf < Base\n  include Greeting\n  attr_accessor :size\nend\n\n"
        "class Sub < Leaf\n  def go\n    self.hello\n    self.tag\n    self.size = 2\n  end\nend\n\n"
        "class Seeker < Finder\n  def go\n    self.find\n    self.make\n  end\nend\n");
  run_ok();
  EXPECT_EQ(calls("rb/leaf.rb", "hello"), "60:Greeting");
  EXPECT_EQ(calls("rb/leaf.rb", "tag"), "60:Base");
  EXPECT_EQ(calls("rb/leaf.rb", "size="), "60:Leaf");
  EXPECT_EQ(calls("rb/leaf.rb", "find"), "60:Finder");
  EXPECT_EQ(calls("rb/leaf.rb", "make"), "-");
}

// A change of a class's list of ancestors (a base or mixin added before the
// one that answered, one that is not the project's among them, a base bound
// elsewhere) moves the inherited calls of the class's subclasses in files
// the change never wrote: a scoped pass decides them as a full pass does.
// An ancestor outside the project could declare the member, so the lookup
// stops there and the calls go unbound. A Ruby class's declarations are read
// in the order of their paths, so a reopening's `include` in `more.rb` comes
// after those of `leaf.rb` and is asked first. Each case's member is
// declared once more elsewhere, so that no name tier decides.
TEST_F(HierarchyTest, AChangedListOfAncestorsMovesTheSubclassesCallsInOtherFiles) {
  struct Step {
    std::vector<std::pair<std::string_view, std::string_view>> writes;  // an empty text removes the file
    std::string_view want;  // the calls in `user` after the step
  };
  struct Case {
    std::string_view what;
    std::vector<std::pair<std::string_view, std::string_view>> files;
    std::string_view user, member, first;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"ruby: an outside module included in the same file",
       {{"rb1/greet.rb", "module Greet1\n  def shout1\n  end\nend\n"},
        {"rb1/other.rb", "class Other1\n  def shout1\n  end\nend\n"},
        {"rb1/leaf.rb", "class Leaf1\n  include Greet1\nend\n"},
        {"rb1/sub.rb", "class Sub1 < Leaf1\nend\n"},
        {"rb1/grand.rb", "class Grand1 < Sub1\n  def go\n    self.shout1\n  end\nend\n"}},
       "rb1/grand.rb", "shout1", "60:Greet1",
       {{{{"rb1/leaf.rb", "class Leaf1\n  include Greet1\n  include Comparable\nend\n"}}, "-"},
        {{{"rb1/leaf.rb", "class Leaf1\n  include Greet1\nend\n"}}, "60:Greet1"}}},
      {"ruby: an outside module included by a reopening in a new file",
       {{"rb2/greet.rb", "module Greet2\n  def shout2\n  end\nend\n"},
        {"rb2/other.rb", "class Other2\n  def shout2\n  end\nend\n"},
        {"rb2/leaf.rb", "class Leaf2\n  include Greet2\nend\n"},
        {"rb2/sub.rb", "class Sub2 < Leaf2\nend\n"},
        {"rb2/grand.rb", "class Grand2 < Sub2\n  def go\n    self.shout2\n  end\nend\n"}},
       "rb2/grand.rb", "shout2", "60:Greet2",
       {{{{"rb2/more.rb", "class Leaf2\n  include Comparable\nend\n"}}, "-"},
        {{{"rb2/more.rb", ""}}, "60:Greet2"}}},
      {"ruby: an outside module included by a reopening rewritten",
       {{"rb3/greet.rb", "module Greet3\n  def shout3\n  end\nend\n"},
        {"rb3/other.rb", "class Other3\n  def shout3\n  end\nend\n"},
        {"rb3/leaf.rb", "class Leaf3\n  include Greet3\nend\n"},
        {"rb3/more.rb", "class Leaf3\n  def more3\n  end\nend\n"},
        {"rb3/sub.rb", "class Sub3 < Leaf3\nend\n"},
        {"rb3/grand.rb", "class Grand3 < Sub3\n  def go\n    self.shout3\n  end\nend\n"}},
       "rb3/grand.rb", "shout3", "60:Greet3",
       {{{{"rb3/more.rb", "class Leaf3\n  include Comparable\n\n  def more3\n  end\nend\n"}}, "-"},
        {{{"rb3/more.rb", "class Leaf3\n  def more3\n  end\nend\n"}}, "60:Greet3"}}},
      {"ruby: two mixins reordered",
       {{"rb4/mixins.rb", "module Greet4\n  def shout4\n  end\nend\n\nmodule Loud4\n  def shout4\n  end\nend\n"},
        {"rb4/leaf.rb", "class Leaf4\n  include Loud4\n  include Greet4\nend\n"},
        {"rb4/sub.rb", "class Sub4 < Leaf4\nend\n"},
        {"rb4/grand.rb", "class Grand4 < Sub4\n  def go\n    self.shout4\n  end\nend\n"}},
       "rb4/grand.rb", "shout4", "60:Greet4",
       {{{{"rb4/leaf.rb", "class Leaf4\n  include Greet4\n  include Loud4\nend\n"}}, "60:Loud4"}}},
      {"python: an outside base before the project's, and a base bound elsewhere",
       {{"py/__init__.py", ""},
        {"py/base.py", "class Base:\n    def ping(self):\n        return 1\n\nclass Side:\n    def pong(self):\n        return 2\n"},
        {"py/other.py", "class Other:\n    def ping(self):\n        return 3\n"},
        {"py/leaf.py", "from py.base import Base, Side\n\nclass Leaf(Base):\n    pass\n"},
        {"py/sub.py", "from py.leaf import Leaf\n\nclass Sub(Leaf):\n    pass\n"},
        {"py/grand.py", "from py.sub import Sub\n\nclass Grand(Sub):\n    def go(self):\n        return self.ping()\n"}},
       "py/grand.py", "ping", "60:Base",
       {{{{"py/leaf.py", "from py.base import Base, Side\n\nclass Leaf(Exception, Base):\n    pass\n"}}, "-"},
        {{{"py/leaf.py", "from py.base import Base, Side\n\nclass Leaf(Base):\n    pass\n"}}, "60:Base"},
        {{{"py/leaf.py", "from py.base import Base, Side\n\nclass Leaf(Side):\n    pass\n"}}, "-"}}},
      // The header's `Mid` is bound through the package's re-export, which
      // the step moves to another module: no file holding or naming a class
      // of the line is written, and the name's one changed file defines
      // nothing.
      {"python: a base re-exported from another module",
       {{"pyre/__init__.py", ""},
        {"pyre/pkg/__init__.py", "from pyre.pkg.one import Mid\n"},
        {"pyre/pkg/one.py", "class Mid:\n    def ping(self):\n        return 1\n"},
        {"pyre/pkg/two.py", "class Mid:\n    def pong(self):\n        return 2\n"},
        {"pyre/other.py", "class Other:\n    def ping(self):\n        return 3\n"},
        {"pyre/leaf.py", "from pyre.pkg import Mid\n\nclass Leaf(Mid):\n    pass\n"},
        {"pyre/grand.py", "from pyre.leaf import Leaf\n\nclass Grand(Leaf):\n    def go(self):\n        return self.ping()\n"}},
       "pyre/grand.py", "ping", "60:Mid",
       {{{{"pyre/pkg/__init__.py", "from pyre.pkg.two import Mid\n"}}, "-"},
        {{{"pyre/pkg/__init__.py", "from pyre.pkg.one import Mid\n"}}, "60:Mid"}}},
      {"typescript: extends a class the project does not declare",
       {{"ts/base.ts", "export class Base {\n  ping() { return 1; }\n}\n"},
        {"ts/other.ts", "export class Other {\n  ping() { return 2; }\n}\n"},
        {"ts/leaf.ts", "import { Base } from './base';\nimport { Outside } from 'outside-lib';\n"
                       "export class Leaf extends Base {}\n"},
        {"ts/sub.ts", "import { Leaf } from './leaf';\nexport class Sub extends Leaf {}\n"},
        {"ts/grand.ts", "import { Sub } from './sub';\nexport class Grand extends Sub {\n  go() { return this.ping(); }\n}\n"}},
       "ts/grand.ts", "ping", "60:Base",
       {{{{"ts/leaf.ts", "import { Base } from './base';\nimport { Outside } from 'outside-lib';\n"
                         "export class Leaf extends Outside {}\n"}}, "-"}}},
      {"php: extends a class the project does not declare",
       {{"php/Base.php", "<?php\nnamespace Shop;\nclass Base {\n  public function ping() {}\n}\n"},
        {"php/Other.php", "<?php\nnamespace Shop;\nclass Other {\n  public function ping() {}\n}\n"},
        {"php/Leaf.php", "<?php\nnamespace Shop;\nclass Leaf extends Base {}\n"},
        {"php/Sub.php", "<?php\nnamespace Shop;\nclass Sub extends Leaf {}\n"},
        {"php/Grand.php", "<?php\nnamespace Shop;\nclass Grand extends Sub {\n  public function go() { $this->ping(); }\n}\n"}},
       "php/Grand.php", "ping", "60:Base",
       {{{{"php/Leaf.php", "<?php\nnamespace Shop;\nclass Leaf extends \\Vendor\\Outside {}\n"}}, "-"}}},
  };
  for (const Case& c : cases) {
    for (const auto& [path, text] : c.files) write(path, text);
  }
  run_ok();
  for (const Case& c : cases) EXPECT_EQ(calls(c.user, c.member), c.first) << c.what;
  for (const Case& c : cases) {
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const std::string what = std::string(c.what) + ", step " + std::to_string(i + 1);
      for (const auto& [path, text] : c.steps[i].writes) {
        if (text.empty()) {
          remove(path);
        } else {
          write(path, text);
        }
      }
      EXPECT_EQ(run_ok().resolve_scope, ResolveScope::Scoped) << what;
      EXPECT_EQ(calls(c.user, c.member), c.steps[i].want) << what;
      expect_as_a_reset_on_another_connection_leaves(what);
    }
  }
}

// A Ruby class is all its declarations: reopened in another file, declared
// by its full name (`class Doc::CodeObject`), its superclass named in one
// file and its members in another. Of two copies of a library, the copy
// nearer the call answers; a module mixed in by a method's body is not
// asked.
TEST_F(HierarchyTest, RubyClassesReopenedInOtherFilesAreOneClass) {
  write("rb/other.rb",
        "class Other\n  attr_accessor :comment, :layout\n\n  def note\n  end\n\n  def session=(s)\n  end\n\n  def ping\n  end\n\n  def util\n  end\n\n"
        "  def hostname\n  end\n\n  def markup\n  end\n\n  def add\n  end\n\n  def speed\n  end\nend\n");
  write("rb/web/request.rb", "module Web\n  class Request\n    def session=(s)\n    end\n\n    def ping\n    end\n  end\nend\n");
  write("rb/web/utils.rb", "module Web\n  class Request\n    def util\n    end\n  end\nend\n");
  write("rb/app/test_request.rb",
        "module Web\n  class TestRequest < Request\n    def go\n      self.session = 1\n      self.ping\n      self.util\n"
        "    end\n  end\nend\n");
  // The superclass stands in one file, the reopened class calls in another.
  write("rb/web/generic.rb", "module Web\n  class Generic\n    def hostname\n    end\n  end\nend\n");
  write("rb/web/ftp.rb", "module Web\n  class Ftp < Generic\n  end\nend\n");
  write("rb/ext/open_ftp.rb", "module Web\n  class Ftp\n    def go\n      self.hostname\n    end\n  end\nend\n");
  // Declared by full name, reopened, and an attribute's writer inherited.
  // An `attr_reader` answers no writer call; the other macros declare
  // members as `def` does.
  write("rb/doc/code_object.rb",
        "class Doc::CodeObject\n  attr_accessor :comment\n  attr_reader :secret\n  class_attribute :layout\n"
        "  alias_method :note, :comment\n  delegate :size, to: :items\nend\n");
  write("rb/doc/markup.rb", "class Doc::CodeObject\n  def markup\n  end\nend\n");
  write("rb/doc/constant.rb",
        "class Doc::Constant < Doc::CodeObject\n  def initialize(c)\n    self.comment = c\n    self.markup\n"
        "    self.secret = 1\n    self.layout = 2\n    self.note\n    self.size\n  end\nend\n");
  // Two copies of one library.
  for (std::string_view copy : {"rb/v1", "rb/v2"}) {
    write(std::string(copy) + "/lib/iset.rb", "class ISet\n  def add\n  end\nend\n");
    write(std::string(copy) + "/lib/iset_more.rb", "class ISet\n  def more\n  end\nend\n");
  }
  write("rb/v1/lib/sorted.rb", "class Sorted < ISet\n  def go\n    self.add\n  end\nend\n");
  // Mixed in when a method runs.
  write("rb/run/base.rb", "class Base\n  def speed\n  end\nend\n\nmodule Fast\n  def speed\n  end\nend\n");
  write("rb/run/runner.rb",
        "class Runner < Base\n  def self.fast!\n    include Fast\n  end\n\n  def go\n    self.speed\n  end\nend\n");
  run_ok();
  EXPECT_EQ(calls("rb/app/test_request.rb", "session="), "60:Request");
  EXPECT_EQ(calls("rb/app/test_request.rb", "ping"), "60:Request");
  EXPECT_EQ(calls("rb/app/test_request.rb", "util"), "60:Request");
  EXPECT_EQ(calls("rb/ext/open_ftp.rb", "hostname"), "60:Generic");
  EXPECT_EQ(calls("rb/doc/constant.rb", "comment="), "60:CodeObject");
  EXPECT_EQ(calls("rb/doc/constant.rb", "secret="), "-");
  EXPECT_EQ(calls("rb/doc/constant.rb", "layout="), "60:CodeObject");
  const auto target_file = [&](std::string_view path, std::string_view name) {
    return texts_of("SELECT f.path FROM refs r JOIN files c ON c.id = r.file_id JOIN symbols t ON t.id = r.target_id"
                    " JOIN files f ON f.id = t.file_id WHERE c.path = '" + std::string(path) + "' AND r.name = '" +
                    std::string(name) + "'");
  };
  EXPECT_EQ(target_file("rb/doc/constant.rb", "markup"), std::vector<std::string>{"rb/doc/markup.rb"});
  EXPECT_EQ(target_file("rb/doc/constant.rb", "note"), std::vector<std::string>{"rb/doc/code_object.rb"});
  EXPECT_EQ(target_file("rb/doc/constant.rb", "size"), std::vector<std::string>{"rb/doc/code_object.rb"});
  EXPECT_EQ(target_file("rb/v1/lib/sorted.rb", "add"), std::vector<std::string>{"rb/v1/lib/iset.rb"});
  EXPECT_EQ(calls("rb/run/runner.rb", "speed"), "60:Base");
}

// A local assigned from a constructor of a project class, in each language:
// the class the constructor's own reference is bound to types the receiver,
// whether or not the caller imports it, and its inherited members too.
TEST_F(HierarchyTest, ALocalMadeByAConstructorTypesItsReceiver) {
  struct Case {
    std::string_view lang;
    std::vector<std::pair<std::string_view, std::string_view>> files;
    std::string_view user, member, want;
  };
  const std::vector<Case> cases = {
      {"csharp",
       {{"cs/Order.cs", "namespace Shop {\n  public class Order : Entity {\n    public Order() {}\n    public void Save() {}\n  }\n}\n"},
        {"cs/Entity.cs", "namespace Shop {\n  public class Entity {\n    public void Touch() {}\n  }\n}\n"},
        {"cs/Other.cs", "namespace Shop {\n  public class Other {\n    public void Save() {}\n    public void Touch() {}\n  }\n}\n"},
        {"cs/Use.cs", "namespace Shop {\n  public class Use {\n    public void Go() {\n      var o = new Order();\n"
                      "      o.Save();\n      o.Touch();\n    }\n  }\n}\n"}},
       "cs/Use.cs", "Save|Touch", "60:Order|60:Entity"},
      {"typescript",
       {{"ts/order.ts", "import { Entity } from './entity';\nexport class Order extends Entity {\n  save() {}\n}\n"},
        {"ts/entity.ts", "export class Entity {\n  touch() {}\n}\n"},
        {"ts/other.ts", "export class Other {\n  save() {}\n  touch() {}\n}\n"},
        {"ts/use.ts", "import { Order } from './order';\nexport function go() {\n  const o = new Order();\n  o.save();\n"
                      "  o.touch();\n}\n"}},
       "ts/use.ts", "save|touch", "60:Order|60:Entity"},
      {"php",
       {{"php/Order.php", "<?php\nnamespace Shop;\nclass Order extends Entity {\n  public function save() {}\n}\n"},
        {"php/Entity.php", "<?php\nnamespace Shop;\nclass Entity {\n  public function touch() {}\n}\n"},
        {"php/Other.php", "<?php\nnamespace Shop;\nclass Other {\n  public function save() {}\n  public function touch() {}\n}\n"},
        {"php/use.php", "<?php\nnamespace Shop;\nfunction go() {\n  $o = new Order();\n  $o->save();\n  $o->touch();\n}\n"}},
       "php/use.php", "save|touch", "60:Order|60:Entity"},
      {"python",
       {{"py/__init__.py", ""},
        {"py/order.py", "class Entity:\n    def touch(self):\n        return 1\n\nclass _Order(Entity):\n    def save(self):\n"
                        "        return 2\n"},
        {"py/other.py", "class Other:\n    def save(self):\n        return 3\n\n    def touch(self):\n        return 4\n"},
        {"py/use.py", "from py import order\n\ndef go():\n    o = order._Order()\n    o.save()\n    o.touch()\n"}},
       "py/use.py", "save|touch", "60:_Order|60:Entity"},
      {"ruby",
       {{"rb/order.rb", "class Entity\n  def touch\n  end\nend\n\nclass Order < Entity\n  def save\n  end\nend\n"},
        {"rb/other.rb", "class Other\n  def save\n  end\n\n  def touch\n  end\nend\n"},
        {"rb/use.rb", "require_relative 'order'\n\ndef go\n  o = Order.new\n  o.save\n  o.touch\nend\n"}},
       "rb/use.rb", "save|touch", "60:Order|60:Entity"},
      {"rust",
       {{"rs/Cargo.toml", "[package]\nname = \"demo\"\n"},
        {"rs/src/main.rs", "mod order;\nuse order::Order;\nfn main() {\n    let o = Order::new();\n    o.save();\n}\n"},
        {"rs/src/order.rs", "pub struct Order {}\nimpl Order {\n    pub fn new() -> Self { Order {} }\n    pub fn save(&self) {}\n}\n"
                            "pub struct Other {}\nimpl Other {\n    pub fn save(&self) {}\n}\n"}},
       "rs/src/main.rs", "save", "60:Order"},
  };
  for (const Case& c : cases) {
    for (const auto& [path, text] : c.files) write(path, text);
  }
  run_ok();
  for (const Case& c : cases) {
    std::string_view members = c.member, wants = c.want;
    while (!members.empty()) {
      const auto m = members.find('|'), w = wants.find('|');
      EXPECT_EQ(calls(c.user, members.substr(0, m)), wants.substr(0, w)) << c.lang;
      members = m == std::string_view::npos ? std::string_view() : members.substr(m + 1);
      wants = w == std::string_view::npos ? std::string_view() : wants.substr(w + 1);
    }
  }
}

// The references of a local's type name on its binding line type it only
// when they agree: here one `Order` is the imported class, the other a
// namesake reached through a module, so no call on `o` is typed by that
// line, whichever of the two is read first; `q`, on a line of its own, is.
TEST_F(HierarchyTest, ALocalWhoseLineNamesItsTypeTwiceDifferentlyIsNotTypedByIt) {
  write("ts/order.ts", "export class Order {\n  save() {}\n  touch() {}\n}\n");
  write("ts/legacy.ts", "export class Order {\n  save() {}\n  touch() {}\n}\n");
  write("ts/use.ts",
        "import { Order } from './order';\nimport * as legacy from './legacy';\nexport function go() {\n"
        "  const o = new Order(), p = new legacy.Order();\n  o.save();\n  o.touch();\n"
        "  const q = new Order();\n  q.save();\n}\n");
  run_ok();
  EXPECT_EQ(calls("ts/use.ts", "save"), "-,60:Order");
  EXPECT_EQ(calls("ts/use.ts", "touch"), "-");
}

// A local whose type's name binds to no one declaration on its line: a C#
// partial class in several files, a C# name the extractor leaves unrecorded
// (the standard library's `Stopwatch`, declared by the project), a Ruby
// class in two copies of one tree; and a Rust type reached through a path.
// The class is the one the name means where the local is, or none.
TEST_F(HierarchyTest, ALocalWhoseTypeNameBindsNoOneDeclarationIsTypedByTheClassItMeans) {
  write("cs/fw/WebTest.cs",
        "namespace Tests.Framework {\n  public partial class WebTest : Page {\n    public WebTest(string p) {}\n"
        "    public string Run() { return \"\"; }\n  }\n}\n");
  write("cs/fw/WebTestLocal.cs", "namespace Tests.Framework {\n  public partial class WebTest {\n    public void Local() {}\n  }\n}\n");
  write("cs/fw/Page.cs", "namespace Tests.Framework {\n  public class Page {\n    public void Render() {}\n  }\n}\n");
  write("cs/sys/Stopwatch.cs", "namespace System.Diagnostics {\n  public class Stopwatch {\n    public void Start() {}\n  }\n}\n");
  write("cs/other/Stopwatch.cs", "namespace Elsewhere {\n  public class Stopwatch {\n    public void Start() {}\n  }\n}\n");
  write("cs/other/Other.cs",
        "namespace Elsewhere {\n  public class Other {\n    public string Run() { return \"\"; }\n    public void Local() {}\n"
        "    public void Render() {}\n  }\n}\n");
  const std::string go = "    public void Go() {\n      WebTest t = new WebTest(\"a\");\n      t.Run();\n      t.Local();\n"
                         "      t.Render();\n      var w = new Stopwatch();\n      w.Start();\n    }\n";
  write("cs/test/Grid.cs", "using System.Diagnostics;\nusing Tests.Framework;\nnamespace Tests.Web {\n  public class Grid {\n" + go +
                               "  }\n}\n");
  // Neither namespace declaring the names is seen here; both Stopwatches are there.
  write("cs/test/Lone.cs", "namespace Lone {\n  public class Lone {\n" + go + "  }\n}\n");
  write("cs/test/Both.cs", "using System.Diagnostics;\nusing Elsewhere;\nnamespace Both {\n  public class Both {\n"
                           "    public void Go() {\n      var w = new Stopwatch();\n      w.Start();\n    }\n  }\n}\n");
  // Declared by its full path, as RubyGems declares its classes.
  const std::string set = "class Gem::RequestSet\n  def import\n  end\nend\n";
  write("rb/a/lib/request_set.rb", set);
  write("rb/b/lib/request_set.rb", set);
  // On the binding's own line `other` is still the parameter.
  write("rb/a/app/use.rb", "def go(other)\n  other = Gem::RequestSet.new other.import\n  other.import\nend\n");
  write("rb/b/app/use.rb", "def go\n  rs = Gem::RequestSet.new\n  rs.import\nend\n");
  write("rb/c/cart.rb", "module Shop\n  class Cart\n    def total\n    end\n  end\nend\n\n"
                        "def go(other)\n  other = Shop::Cart.new other.total\n  other.total\nend\n");
  write("rb/c/till.rb", "class Till\n  def total\n  end\nend\n");
  write("rs/Cargo.toml", "[package]\nname = \"sv\"\n");
  write("rs/src/lib.rs",
        "mod other;\nmod tests;\npub struct SmallVec<A> { a: A }\nimpl<A> SmallVec<A> {\n    pub fn new() -> SmallVec<A> { loop {} }\n"
        "    pub fn push(&mut self) {}\n    pub fn fmt(&self) {}\n}\n"
        "impl<A> std::fmt::Debug for SmallVec<A> {\n    fn fmt(&self, f: &mut std::fmt::Formatter) -> std::fmt::Result { Ok(()) }\n}\n");
  write("rs/src/other.rs", "pub struct Other {}\nimpl Other {\n    pub fn push(&mut self) {}\n    pub fn fmt(&self) {}\n}\n");
  // `fmt` is declared by two impl blocks of the type: no one answer.
  write("rs/src/tests.rs",
        "use crate::SmallVec;\nfn t() {\n    let mut v: SmallVec<u8> = SmallVec::new();\n    v.push();\n    v.fmt();\n}\n");
  run_ok();
  const auto targets = [&](std::string_view path, std::string_view name) {
    const auto rows = texts_of(
        "SELECT COALESCE(r.resolved_by || ':' || tf.path, '-') FROM refs r JOIN files f ON f.id = r.file_id"
        " LEFT JOIN symbols t ON t.id = r.target_id LEFT JOIN files tf ON tf.id = t.file_id WHERE f.path = '" +
        std::string(path) + "' AND r.name = '" + std::string(name) + "' AND r.kind = 'method_call' ORDER BY r.start_line, r.start_col");
    std::string out;
    for (const auto& r : rows) out += (out.empty() ? "" : ",") + r;
    return out;
  };
  struct Case {
    std::string_view path, name, want;
  };
  const std::vector<Case> cases = {
      {"cs/test/Grid.cs", "Run", "60:cs/fw/WebTest.cs"},
      {"cs/test/Grid.cs", "Local", "60:cs/fw/WebTestLocal.cs"},
      {"cs/test/Grid.cs", "Render", "60:cs/fw/Page.cs"},
      {"cs/test/Grid.cs", "Start", "60:cs/sys/Stopwatch.cs"},
      {"cs/test/Lone.cs", "Run", "-"},
      {"cs/test/Lone.cs", "Start", "-"},
      {"cs/test/Both.cs", "Start", "-"},
      {"rb/a/app/use.rb", "import", "-,60:rb/a/lib/request_set.rb"},
      {"rb/b/app/use.rb", "import", "60:rb/b/lib/request_set.rb"},
      {"rb/c/cart.rb", "total", "-,60:rb/c/cart.rb"},
      {"rs/src/tests.rs", "push", "60:rs/src/lib.rs"},
      {"rs/src/tests.rs", "fmt", "-"},
  };
  for (const Case& c : cases) EXPECT_EQ(targets(c.path, c.name), c.want) << c.path << " " << c.name;
}

// ES modules that declare their classes and export them by a list at the
// end: the imports bind to the listed declarations, and through them the
// hierarchy serves `super.m()`, inherited `this.m()` and a local made by
// `new` (a default import too). A class only a re-export names keeps the
// file's visibility, so an import of it from the file that declares it
// binds nothing. Each member is declared once more elsewhere, so that no
// name tier decides.
TEST_F(HierarchyTest, JavaScriptExportListsBindImportsAndTheHierarchy) {
  write("lib/EventDispatcher.js",
        "class EventDispatcher {\n  dispatchEvent(e) { return e; }\n}\n\nexport { EventDispatcher };\n");
  write("lib/Vector3.js", "class Vector3 {\n  add(v) { return this; }\n}\n\nexport { Vector3 };\n");
  write("lib/Color.js", "class Color {\n  set(v) { return this; }\n}\n\nexport default Color;\n");
  write("lib/Curve.js",
        "import { EventDispatcher } from './EventDispatcher.js';\n\n"
        "class Curve extends EventDispatcher {\n  copy(source) { return this; }\n}\n\nexport { Curve as default, Curve };\n");
  write("lib/Hidden.js", "class Hidden {\n  copy() { return 1; }\n}\n\nexport { Hidden } from './Other.js';\n");
  write("other/Noise.js",
        "export class Noise {\n  copy() { return 2; }\n  dispatchEvent() { return 3; }\n  add() { return 4; }\n"
        "  set() { return 5; }\n}\n");
  write("lib/LineCurve.js",
        "import { Curve } from './Curve.js';\nimport { Vector3 } from './Vector3.js';\n"
        "import Color from './Color.js';\nimport { Hidden } from './Hidden.js';\n\n"
        "class LineCurve extends Curve {\n"
        "  copy(source) {\n"
        "    super.copy(source);\n"           // Curve.copy
        "    this.dispatchEvent(source);\n"   // EventDispatcher.dispatchEvent, inherited
        "    const v = new Vector3();\n"
        "    v.add(v);\n"                     // Vector3.add
        "    const c = new Color();\n"
        "    c.set(v);\n"                     // Color.set
        "    return this;\n"
        "  }\n"
        "}\n\nexport { LineCurve };\n");
  // The same in TypeScript and TSX, a type among the names listed.
  write("ts/shape.ts", "interface Shape {\n  area(): number;\n}\nclass Square {\n  area() { return 1; }\n}\n"
                       "export { Square };\nexport type { Shape };\n");
  write("ts/view.tsx", "import { Square } from './shape';\nimport type { Shape } from './shape';\n"
                       "export function View(s: Shape) {\n  const q = new Square();\n  return <div>{q.area()}</div>;\n}\n");
  run_ok();
  const auto import_target = [&](std::string_view name, std::string_view path = "lib/LineCurve.js") {
    const auto rows = texts_of(
        "SELECT COALESCE(r.resolved_by || ':' || tf.path, '-') FROM refs r JOIN files f ON f.id = r.file_id"
        " LEFT JOIN symbols t ON t.id = r.target_id LEFT JOIN files tf ON tf.id = t.file_id"
        " WHERE f.path = '" + std::string(path) + "' AND r.kind = 'import' AND r.name = '" + std::string(name) + "'");
    return rows.size() == 1 ? rows[0] : "<" + std::to_string(rows.size()) + " rows>";
  };
  EXPECT_EQ(import_target("Curve"), "40:lib/Curve.js");
  EXPECT_EQ(import_target("Vector3"), "40:lib/Vector3.js");
  EXPECT_EQ(import_target("Hidden"), "-");
  EXPECT_EQ(import_target("Square", "ts/view.tsx"), "40:ts/shape.ts");
  EXPECT_EQ(import_target("Shape", "ts/view.tsx"), "40:ts/shape.ts");
  // The class each call reaches; which tier bound it is not the point here.
  const auto reached = [&](std::string_view name) {
    const std::string c = calls("lib/LineCurve.js", name);
    const auto colon = c.find(':');
    return colon == std::string::npos || c.find(',') != std::string::npos ? c : c.substr(colon + 1);
  };
  EXPECT_EQ(reached("copy"), "Curve");
  EXPECT_EQ(reached("dispatchEvent"), "EventDispatcher");
  EXPECT_EQ(reached("add"), "Vector3");
  EXPECT_EQ(reached("set"), "Color");
}

}  // namespace
}  // namespace vossik::indexer::resolve
