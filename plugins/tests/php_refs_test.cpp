// PHP references: calls, property reads and writes, bindings, type names
// with their roles, and `use` imports.
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plugins_test_support.hpp"
#include "core/walkers_internal.hpp"
#include "core/grammars_internal.hpp"

namespace vossik::plugins {
namespace {

using testing::Parsed;

ExtractOutput run_php_refs(const std::string& source) {
  Parsed parsed(tree_sitter_php(), source);
  return php_extract(parsed.tree(), parsed.source());
}

// "kind name [q=qualifier] [r=0xroles] [Q]" per reference, in order.
std::string describe_php_ref(const ExtractedRef& r) {
  std::string s = r.kind + " " + r.name;
  if (r.qualifier) s += " q=" + *r.qualifier;
  if (r.roles != 0) {
    // Large enough for any 32-bit value: five characters of prefix, at most eight hex digits and
    // the final zero make 14.
    char buf[16];
    std::snprintf(buf, sizeof buf, " r=0x%x", r.roles);
    s += buf;
  }
  // Q is written after the roles here, while ref_line in the support header writes it before them,
  // so expected lines cannot be copied from one form to the other.
  if (r.qualified) s += " Q";
  return s;
}

// Without the opening tag the PHP grammar would read the body as plain text and find no code in
// it.
std::vector<std::string> refs_in(const std::string& body) {
  const ExtractOutput out = run_php_refs("<?php\n" + body + "\n");
  std::vector<std::string> lines;
  for (const ExtractedRef& r : out.refs) lines.push_back(describe_php_ref(r));
  return lines;
}

using Lines = std::vector<std::string>;

struct PhpRefCase {
  const char* code;
  Lines refs;
};

void check_cases(const std::vector<PhpRefCase>& cases) {
  for (const PhpRefCase& c : cases) EXPECT_EQ(refs_in(c.code), c.refs) << c.code;
}

// A name is split at its last backslash: `\App\Util\foo` gives foo with qualifier `\App\Util`. A
// lone leading backslash leaves no qualifier but still marks the name as qualified. Calls through
// a variable such as `$f()` or `new $class()` give nothing, as there is no name to record. A
// static call on a class name adds a type reference after the call, but `self::` does not.
TEST(PhpRefs, Calls) {
  check_cases({
      {"foo($x);", {"call foo"}},
      {"\\App\\Util\\foo();", {"call foo q=\\App\\Util Q"}},
      {"\\strlen($s);", {"call strlen Q"}},
      {"$f();", {}},
      {"$this->save();", {"method_call save q=$this"}},
      // The outer call comes before the inner access; a property of the
      // object at hand is the call's receiver.
      {"$this->repo->find(1);", {"method_call find q=$this->repo", "read repo q=$this r=0x20008 Q"}},
      {"$this->repo->items->find(1);", {"method_call find", "read items r=0x20008 Q", "read repo q=$this r=0x20008 Q"}},
      {"$a->b()->c();", {"method_call c", "method_call b q=$a"}},
      {"$o->$m();", {"method_call $m q=$o"}},
      {"$a?->b();", {}},
      {"self::create();", {"call create q=self Q"}},
      {"Foo::bar();", {"call bar q=Foo Q", "type Foo"}},
      {"\\App\\Foo::bar();", {"call bar q=\\App\\Foo Q", "type Foo q=\\App Q"}},
      {"$cls::make();", {"call make Q"}},
      {"new \\App\\User($x);", {"call User q=\\App Q", "type User q=\\App r=0x10000 Q"}},
      {"new User;", {"call User", "type User r=0x10000"}},
      {"new \\User();", {"call User Q", "type User r=0x10000 Q"}},
      {"new $class();", {}},
      {"new class {};", {}},
  });
}

// Each access is either a write or a read: `+=` and `.=` count as a write alone. A destructuring
// assignment writes every property it lists. For static properties the `$` is dropped from the
// name, and unlike a static call they add no type reference for the class.
TEST(PhpRefs, PropertyReadsAndWrites) {
  check_cases({
      {"$this->count = 1;", {"write count q=$this r=0x20004 Q"}},
      {"$this->count += 1;", {"write count q=$this r=0x20004 Q"}},
      {"$this->s .= 'x';", {"write s q=$this r=0x20004 Q"}},
      {"echo $this->count;", {"read count q=$this r=0x20008 Q"}},
      {"[$this->a, $this->b] = $pair;", {"write a q=$this r=0x20004 Q", "write b q=$this r=0x20004 Q"}},
      {"$a?->b;", {"read b q=$a r=0x20008 Q"}},
      {"$obj->$prop;", {}},
      {"f()->x;", {"read x r=0x20008 Q", "call f"}},
      {"Foo::$instance = null;", {"write instance q=Foo r=0x20004 Q"}},
      {"echo static::$cache;", {"read cache q=static r=0x20008 Q"}},
  });
}

// A plain `=` binds its variable, while `.=` and `= &` do not. The qualifier is the last segment
// of the class name, taken from `new` or from the parameter's type, so `\App\User` gives User. In
// a named function, parameters with no type, a builtin type or a union are not bound; in closures
// and arrow functions the untyped ones are. The binding comes before the references on the right
// of the assignment.
TEST(PhpRefs, Bindings) {
  check_cases({
      {"$u = new User();", {"binding $u q=User", "call User", "type User r=0x10000"}},
      {"$u = new \\App\\User();", {"binding $u q=User", "call User q=\\App Q", "type User q=\\App r=0x10000 Q"}},
      {"$n = 5;", {"binding $n"}},
      {"$a .= 'x';", {}},
      {"$a = &$b;", {}},
      {"function f(User $u, int $n, $m, ?\\App\\Repo $r, A|B $ab) {}",
       {"type User r=0x10000", "binding $u q=User", "type Repo q=\\App r=0x10000 Q", "binding $r q=Repo", "type A r=0x10000",
        "type B r=0x10000"}},
      {"$g = fn($m) => $m;", {"binding $g", "binding $m"}},
      {"foreach ($rows as $key => [$id, &$name]) {}", {"binding $key", "binding $id", "binding $name"}},
      {"foreach ($rows as $row) {}", {"binding $row"}},
      {"$f = function ($p) use ($a, &$b) {};", {"binding $f", "binding $p", "binding $a", "binding $b"}},
      {"[$a, [$b, $c]] = $x;", {"binding $a", "binding $b", "binding $c"}},
      {"list('k' => $v) = $x;", {"binding $v"}},
  });
}

// Builtin types and the relative words self, static and parent give no reference. Supertypes from
// extends, implements and trait use carry 0x110000, which is the 0x10000 of other type names with
// 0x100000 added. Return types are listed before parameter types, although they stand later in the
// source.
TEST(PhpRefs, TypeNamesAndRoles) {
  check_cases({
      {"function f(?Foo $a): Bar|Baz {}",
       {"type Bar r=0x10000", "type Baz r=0x10000", "type Foo r=0x10000", "binding $a q=Foo"}},
      {"function f(int $i): void {}", {}},
      {"class A extends \\Base\\Model implements Countable, \\Ns\\Other {}",
       {"type Model q=\\Base r=0x110000 Q", "type Countable r=0x110000", "type Other q=\\Ns r=0x110000 Q"}},
      // A leading backslash alone is no qualifier, but the name is written in full.
      {"class E extends \\Exception {}", {"type Exception r=0x110000 Q"}},
      {"function f(App\\Repo $r) {}", {"type Repo q=App r=0x10000 Q", "binding $r q=Repo"}},
      // A class body's `use` takes traits in: they are its supertypes.
      {"class C { use T, \\Lib\\U; use V { a as b; } }", {"type T r=0x110000", "type U q=\\Lib r=0x110000 Q", "type V r=0x110000"}},
      {"interface I extends J, K {}", {"type J r=0x110000", "type K r=0x110000"}},
      {"enum E: string implements HasLabel {}", {"type HasLabel r=0x110000"}},
      {"trait T {}", {}},
      {"try {} catch (NotFound | Forbidden $e) {}", {"type NotFound r=0x10000", "type Forbidden r=0x10000"}},
      {"$x instanceof Foo;", {"type Foo r=0x10000"}},
      {"$x instanceof $y;", {}},
      {"class P { private ?Repo $repo; public self $me; }", {"type Repo r=0x10000"}},
      // Relative class words are not type names, in any case.
      {"class M { function m(): static {} function n(): PARENT {} }", {}},
      {"$x instanceof self;", {}},
      {"function f(A&B $x) {}", {"type A r=0x10000", "type B r=0x10000"}},
  });
}

TEST(PhpRefs, ReferenceSpans) {
  const ExtractOutput out = run_php_refs("<?php\n\\App\\Util\\foo();\n$this->repo = new \\App\\User();\n");
  // Keeps the indexing up to 3 below within the list.
  ASSERT_GE(out.refs.size(), 4u);
  EXPECT_EQ(out.refs[0].span(), (Span{2, 1, 2, 14}));  // the whole qualified name
  EXPECT_EQ(out.refs[1].kind, "write");
  EXPECT_EQ(out.refs[1].span(), (Span{3, 8, 3, 12}));  // `repo`
  EXPECT_EQ(out.refs[2].kind, "call");
  // The `new` expression gives two references with different spans: the call covers all of
  // `\App\User`, columns 19 to 28, and the type only its last segment, from 24.
  EXPECT_EQ(out.refs[2].span(), (Span{3, 19, 3, 28}));  // `\App\User`
  EXPECT_EQ(out.refs[3].kind, "type");
  EXPECT_EQ(out.refs[3].span(), (Span{3, 24, 3, 28}));  // `User`
}

TEST(PhpRefs, ColumnsCountCharacters) {
  // `é` takes two bytes in UTF-8 but counts as one column. So `$é` ends at 3 and foo starts at 9;
  // counted in bytes these would be 4 and 10.
  const ExtractOutput out = run_php_refs("<?php\n$é = 1; foo();\n");
  ASSERT_EQ(out.refs.size(), 2u);
  EXPECT_EQ(out.refs[0].span(), (Span{2, 1, 2, 3}));
  EXPECT_EQ(out.refs[1].span(), (Span{2, 9, 2, 12}));
}

TEST(PhpImports, UseDeclarations) {
  struct ImportCase {
    const char* code;
    std::vector<ExtractedImport> imports;
    Lines refs;
  };
  const std::vector<ImportCase> cases = {
      {"use App\\Models\\User;", {{"App\\Models\\User", std::nullopt, 2}}, {"import User q=App\\Models Q"}},
      {"use App\\Models\\User as Person;", {{"App\\Models\\User", "Person", 2}}, {"import User q=App\\Models Q"}},
      {"use Foo;", {{"Foo", std::nullopt, 2}}, {}},
      {"use \\Foo;", {{"\\Foo", std::nullopt, 2}}, {}},
      {"use \\App\\Foo;", {{"\\App\\Foo", std::nullopt, 2}}, {"import Foo q=\\App Q"}},
      {"use function App\\Support\\format_date;",
       {{"App\\Support\\format_date", std::nullopt, 2}},
       {"import format_date q=App\\Support Q"}},
      {"use const App\\LIMIT;", {{"App\\LIMIT", std::nullopt, 2}}, {"import LIMIT q=App Q"}},
      {"use A\\B, C\\D;", {{"A\\B", std::nullopt, 2}, {"C\\D", std::nullopt, 2}}, {"import B q=A Q", "import D q=C Q"}},
      {"\n\nuse App\\{\n  Models\\User,\n  Kernel as K,\n};",
       {{"App\\Models\\User", std::nullopt, 4}, {"App\\Kernel", "K", 4}},
       {"import User q=App\\Models Q", "import Kernel q=App Q"}},
      {"use function App\\Fn\\{a, b};",
       {{"App\\Fn\\a", std::nullopt, 2}, {"App\\Fn\\b", std::nullopt, 2}},
       {"import a q=App\\Fn Q", "import b q=App\\Fn Q"}},
      // A trait taken in by a class body is no import; it is a supertype of the class.
      {"class C { use SomeTrait; }", {}, {"type SomeTrait r=0x110000"}},
  };
  for (const ImportCase& c : cases) {
    const ExtractOutput out = run_php_refs(std::string("<?php\n") + c.code + "\n");
    // Compares module, alias and line in order, so a missing alias differs from any given one.
    EXPECT_EQ(out.imports, c.imports) << c.code;
    Lines refs;
    for (const ExtractedRef& r : out.refs) refs.push_back(describe_php_ref(r));
    EXPECT_EQ(refs, c.refs) << c.code;
  }
}

TEST(PhpImports, ReferenceSpansTheLastSegmentAndPrecedesItsImport) {
  const ExtractOutput out = run_php_refs("<?php\nuse App\\Models\\User as Person;\n");
  ASSERT_EQ(out.refs.size(), 1u);
  // `use App\Models\` fills columns 1 to 15, so User runs from 16 to 20. The alias Person appears
  // in neither the span nor the name.
  EXPECT_EQ(out.refs[0].span(), (Span{2, 16, 2, 20}));
  EXPECT_EQ(out.refs[0].roles, 0u);
}

}  // namespace
}  // namespace vossik::plugins
