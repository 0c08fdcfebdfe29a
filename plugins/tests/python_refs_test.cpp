// References of the Python extractor: calls, attribute reads and writes,
// type positions and supertypes, local bindings, pytest fixtures and class
// pattern keywords, with their role bits.
#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "plugins_test_support.hpp"

namespace vossik::plugins {
namespace {

using testing::extract_python;
using testing::refs_of;

using testing::ref_line;

// Turns each extracted reference into one line of text and compares the whole list with the
// expected lines, so a missing, extra or reordered reference fails a case. Sources go through
// extract_python, then ref_line, and the case runner does the comparing; one test goes through the
// extractor registry instead. A line gives kind and name, then the qualifier after "q=", "Q" for a
// qualified reference and the role bits in hex. Tests about positions look at spans directly,
// because the text form leaves them out.
std::vector<std::string> shown(const ExtractOutput& out, bool bindings_only = false) {
  std::vector<std::string> v;
  for (const ExtractedRef& r : out.refs) {
    if (bindings_only && r.kind != "binding") continue;
    v.push_back(ref_line(r));
  }
  return v;
}

struct RefCase {
  const char* what;
  // Only a pointer is held, so a source built at run time must stay alive in a named string until
  // run_cases returns.
  const char* source;
  std::vector<std::string> refs;  // every reference, in order
};

void run_cases(const std::vector<RefCase>& cases, bool bindings_only = false) {
  for (const RefCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A non-fatal check, so the remaining cases still run after a mismatch. With bindings_only
    // set, references of other kinds are dropped before the comparison and cannot fail the case.
    EXPECT_EQ(shown(extract_python(c.source), bindings_only), c.refs);
  }
}

// A method call comes before the references of its receiver, and a plain-name head such as obj
// adds a "type" reference, while self, super and str add none. Reads carry 0x8 and writes 0x4. In
// "x.y.z = 1" just the last member is written: y is a read qualified by x, z a write qualified by
// x.y. A call keeps its qualifier only if the receiver is a plain name or super, so "a.b.c()" has
// none.
TEST(PythonRefs, CallsAndAttributeAccess) {
  run_cases({
      {"method call on a name", "obj.run(1)\n", {"method_call run q=obj", "type obj"}},
      {"method call on self", "self.run()\n", {"method_call run q=self"}},
      {"plain calls have no skip list", "print(x)\nlen(x)\n", {"call print", "call len"}},
      // Each name of a chain is given once, by the outermost access.
      {"chained receiver", "a.b.c()\n", {"method_call c", "type a", "read b q=a Q r=0x8"}},
      {"attribute write", "x.y = 1\n", {"type x", "write y q=x Q r=0x4"}},
      {"augmented write", "self.count += 1\n", {"write count q=self Q r=0x4"}},
      {"write through a longer chain",
       "x.y.z = 1\n",
       {"type x", "read y q=x Q r=0x8", "write z q=x.y Q r=0x4"}},
      {"tuple target", "a.x, b = 1, 2\n", {"type a", "write x q=a Q r=0x4"}},
      {"subscripted container is read", "a.items[0] = 1\n", {"type a", "read items q=a Q r=0x8"}},
      {"del reads", "del obj.attr\n", {"type obj", "read attr q=obj Q r=0x8"}},
      {"object not a dotted name", "f(x).y\n", {"read y Q r=0x8", "call f"}},
      {"call result callee gives nothing", "f()()\n", {"call f"}},
      {"builtins heading a chain are skipped", "str.join(s)\n", {"method_call join q=str"}},
      // Through super the receiver is the object at hand seen from the
      // enclosing class's ancestors; `super(Other, self)` starts elsewhere.
      {"super calls and reads", "super().run()\nsuper().size\n",
       {"method_call run q=super", "call super", "read size q=super Q r=0x8", "call super"}},
      {"super naming its own class", "class K(B):\n    def f(self):\n        super(K, self).run()\n        super(B, self).run()\n",
       {"type B r=0x110000", "method_call run q=super", "call super", "method_call run", "call super"}},
  });
}

TEST(PythonRefs, LongAttributeChainGivesEachNameOnce) {
  // A chain of k names must give k references, not k*k: the head once and
  // one read per member, each qualified by the text before it.
  std::string src = "a";
  for (int i = 0; i < 400; ++i) src += ".m" + std::to_string(i);
  src += "\n";
  const ExtractOutput out = extract_python(src);
  // One head plus 400 members. Fatal, since fixed positions up to 400 are read next; member m0
  // sits at index 1 and m399 at index 400.
  ASSERT_EQ(out.refs.size(), 401u);
  EXPECT_EQ(ref_line(out.refs[0]), "type a");
  EXPECT_EQ(ref_line(out.refs[1]), "read m0 q=a Q r=0x8");
  // Cutting at the last dot drops ".m399" and the newline, which leaves the text from "a" to
  // ".m398" as the expected qualifier.
  EXPECT_EQ(ref_line(out.refs[400]), "read m399 q=" + src.substr(0, src.rfind('.')) + " Q r=0x8");
}

// With 513 members the last one is m512 and its object has 512 attributes, which is still allowed.
// One more member gives the object 513, and the qualifier is dropped while the reference itself
// stays.
TEST(PythonRefs, QualifierOfAChainDeeperThanTheLimitIsAbsent) {
  // A dotted name is at most 512 attributes deep: the last member's object
  // has `members - 1` of them.
  for (const auto& [members, has_qualifier] : {std::pair{513, true}, std::pair{514, false}}) {
    SCOPED_TRACE(members);
    std::string src = "a";
    for (int i = 0; i < members; ++i) src += ".m" + std::to_string(i);
    const ExtractOutput out = extract_python(src + "\n");
    ASSERT_FALSE(out.refs.empty());
    // Relies on the order of a chain, head first and outermost member last.
    const ExtractedRef& last = out.refs.back();
    EXPECT_EQ(last.name, "m" + std::to_string(members - 1));
    EXPECT_EQ(last.qualifier.has_value(), has_qualifier);
    if (has_qualifier) {
      EXPECT_EQ(*last.qualifier, src.substr(0, src.rfind('.')));
    }
  }
}

// Names in type positions carry 0x10000. A typed parameter also gives a binding whose qualifier is
// the last name of the annotation, Foo for mod.Foo. A union, a string or a starred parameter gives
// no binding. For the type parameter T the bits add up: 0x10000 and 0x200000 make 0x210000.
TEST(PythonRefs, TypePositions) {
  run_cases({
      {"parameter annotation with a default",
       "def f(x: mod.Foo = None) -> None:\n    pass\n",
       {"type mod", "type Foo q=mod Q r=0x10000", "binding x q=Foo", "type mod"}},
      {"subscripted annotation",
       "x: typing.Optional[Foo]\n",
       {"type typing", "type Optional q=typing Q r=0x10000", "type Foo r=0x10000", "type typing"}},
      {"union with None has no head", "def f(x: Foo | None): pass\n", {"type Foo r=0x10000"}},
      {"return type", "def f() -> list[Foo]: pass\n", {"type list r=0x10000", "type Foo r=0x10000"}},
      {"type statement", "type Pair = tuple[int, Foo]\n",
       {"type tuple r=0x10000", "type int r=0x10000", "type Foo r=0x10000"}},
      {"star parameter annotation", "def f(*args: int): pass\n", {"type int r=0x10000"}},
      {"string annotation gives nothing", "def f(x: 'Foo'): pass\n", {}},
      {"generic parameter is locally bound", "def f[T](x: T): pass\n",
       {"type T r=0x210000", "binding x q=T"}},
  });
}

// Bases carry 0x110000, and so do the type arguments inside a generic base, as T in Generic[T].
// The metaclass keyword gets 0x10000 alone, like an ordinary type position.
TEST(PythonRefs, Supertypes) {
  run_cases({
      {"base and metaclass", "class A(Base, metaclass=Meta):\n    pass\n",
       {"type Base r=0x110000", "type Meta r=0x10000"}},
      {"dotted base",
       "class A(mod.Base):\n    pass\n",
       {"type mod", "type Base q=mod Q r=0x110000", "type mod"}},
      {"generic base", "class A(Generic[T]):\n    pass\n", {"type Generic r=0x110000", "type T r=0x110000"}},
      {"no bases", "class A:\n    pass\n", {}},
  });
}

TEST(PythonRefs, LocalBindingsOnlyInsideFunctions) {
  // The same statements run twice, inside a function and at module level, where none may give a
  // binding. The last three bind no name even in the function: an attribute, a subscript and an
  // augmented assignment. A binding takes its qualifier from Connection() or an annotation, but
  // not from fetch().
  const char* body =
      "    conn = Connection()\n"
      "    rows = fetch()\n"
      "    n: int = 0\n"
      "    a, b = pair\n"
      "    for i, x in enumerate(xs):\n"
      "        pass\n"
      "    with open(p) as fh:\n"
      "        pass\n"
      "    obj.attr = 1\n"
      "    items[0] = 1\n"
      "    total += 1\n";
  const std::string in_function = std::string("def f():\n") + body;
  std::string at_module;
  // Removes the four-blank indent from each line. For the first line, at is 0 and nl is 23, so 19
  // characters from offset 4 are copied and at moves to 24. Each line needs that indent, and the
  // last must end in a newline: otherwise find returns npos, nl + 1 wraps to 0 and the loop starts
  // over.
  for (std::size_t at = 0; at < std::strlen(body);) {
    std::size_t nl = std::string_view(body).find('\n', at);
    at_module += std::string_view(body).substr(at + 4, nl - at - 4);
    at_module += '\n';
    at = nl + 1;
  }
  run_cases(
      {
          {"inside a function",
           in_function.c_str(),
           {"binding conn q=Connection", "binding rows", "binding n q=int", "binding a", "binding b",
            "binding i", "binding x", "binding fh"}},
          {"at module level", at_module.c_str(), {}},
          {"lambda parameters anywhere", "g = lambda a, b=1, *c, **d: 0\n",
           {"binding a", "binding b", "binding c", "binding d"}},
          {"typed parameters anywhere", "class C:\n    def m(self, x: Foo, y: mod.Bar = None): pass\n",
           {"binding x q=Foo", "binding y q=Bar"}},
          {"untyped parameters make none", "def f(a, b=1, *c, **d): pass\n", {}},
          {"except and case captures",
           "def f(p):\n    try:\n        pass\n    except E as e:\n        pass\n"
           "    match p:\n        case [a, b] as pair:\n            pass\n",
           {"binding e", "binding pair"}},
          {"bare annotation binds its type", "def f():\n    x: int\n", {"binding x q=int"}},
      },
      true);
}

// Names bound by an enclosing function carry 0x200000, and a fixture parameter adds 0x400000,
// giving 0x600000 on the name itself. The method call or attribute read through it gets just the
// local bit. A parametrized argument such as n is no fixture. The row for a fixture definition has
// 0x400000 alone, with the name= argument, if given, as its qualifier.
TEST(PythonRefs, LocallyBoundNamesAndPytestFixtures) {
  run_cases({
      {"parameter called", "def f(cb):\n    cb()\n", {"call cb r=0x200000"}},
      {"module name called", "def cb(): pass\ndef f():\n    cb()\n", {"call cb"}},
      {"fixture parameter of a test",
       "def test_a(db):\n    db.query()\n",
       {"method_call query q=db r=0x200000", "type db r=0x600000"}},
      {"attribute head", "def f(a):\n    a.b.c = 1\n",
       {"type a r=0x200000", "read b q=a Q r=0x200008", "write c q=a.b Q r=0x200004"}},
      {"fixture definition row",
       "@pytest.fixture(name=\"db\")\ndef database_fixture():\n    pass\n",
       {"method_call fixture q=pytest", "type pytest", "binding database_fixture q=db r=0x400000"}},
      {"plain fixture", "@fixture\ndef db():\n    pass\n", {"binding db r=0x400000"}},
      {"parametrized test",
       "@mark.parametrize('n', [1])\ndef test_a(tmp_path, n):\n    tmp_path.touch()\n    n.real\n",
       {"method_call parametrize q=mark", "type mark", "method_call touch q=tmp_path r=0x200000",
        "type tmp_path r=0x600000", "type n r=0x200000", "read real q=n Q r=0x200008"}},
  });
}

TEST(PythonRefs, TheRegistryRunsThisExtractor) {
  const char* src = "import os\ndef f(cb):\n    cb()\n    os.getcwd()\n";
  auto parsed = testing::parse_python(src);
  for (const ExtractorHandle& e : builtin_extractors()) {
    if (e->name() != "python") continue;
    EXPECT_TRUE(e->handles("pkg/mod.py", ""));
    EXPECT_TRUE(e->handles("stubs/mod.pyi", ""));
    const ExtractOutput out = e->extract(parsed.tree(), parsed.source());
    EXPECT_EQ(shown(out), (std::vector<std::string>{"call cb r=0x200000", "call getcwd q=os Q", "type os"}));
    // Leaves at the first extractor named "python", so the failure after the loop is reached only
    // when there is none.
    return;
  }
  FAIL() << "no python extractor in the registry";
}

TEST(PythonRefs, FixtureRowSpansTheName) {
  const ExtractOutput out = extract_python("import pytest\n@pytest.fixture\ndef db():\n    pass\n");
  const auto rows = refs_of(out, "binding", "db");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].span(), (Span{3, 5, 3, 7}));
  EXPECT_EQ(rows[0].roles, roles::PYTEST_FIXTURE);
}

// Each keyword of a class pattern is a read of that attribute, qualified by the class as written.
// When the head mod is a parameter, the local bit joins the read bit: 0x200008. The class name and
// the capture py give no references of their own here.
TEST(PythonRefs, ClassPatternKeywords) {
  run_cases({
      {"plain class", "match p:\n    case Point(x=0):\n        pass\n", {"read x q=Point Q r=0x8"}},
      {"dotted class with a local head",
       "def f(mod, p):\n    match p:\n        case mod.Point(x=0, y=py):\n            pass\n",
       {"read x q=mod.Point Q r=0x200008", "read y q=mod.Point Q r=0x200008"}},
  });
}

TEST(PythonRefs, SpansAreThoseOfTheNames) {
  const ExtractOutput out = extract_python("résumé = obj.run(x.y)\n");
  const auto run = refs_of(out, "method_call", "run");
  ASSERT_EQ(run.size(), 1u);
  // "résumé = obj." is 13 characters.
  EXPECT_EQ(run[0].span(), (Span{1, 14, 1, 17}));
  const auto y = refs_of(out, "read", "y");
  ASSERT_EQ(y.size(), 1u);
  // Columns count characters, not bytes: in UTF-8 each "é" takes two bytes, so byte columns would
  // be two higher. After "run(" at columns 14 to 17, x is at 18, the dot at 19 and y at 20.
  EXPECT_EQ(y[0].span(), (Span{1, 20, 1, 21}));
}

}  // namespace
}  // namespace vossik::plugins
