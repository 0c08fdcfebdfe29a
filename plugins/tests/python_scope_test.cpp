// Scope analysis of Python files: which uses of a name are bound by an
// enclosing local scope, and which are pytest fixture parameters.
#include <string>

#include <gtest/gtest.h>

#include "python/scope_internal.hpp"
#include "plugins_test_support.hpp"

namespace vossik::plugins::python {
namespace {

using testing::offset_of;
using testing::parse_python;

// Builds the scope table of a small Python source and asks, for one occurrence of a name, whether
// a local scope binds it there. Most tests are lists of cases run by one helper, which parses,
// builds the table, finds the occurrence and compares the returned role bits. The last two tests
// use the table directly: when it must be absent, and how offsets map to scopes. The table has to
// exist before a lookup, so its presence is asserted first.
constexpr std::uint32_t LB = roles::LOCALLY_BOUND;
// A fixture parameter is also a local name, so both bits are expected. Results are compared for
// equality, which means a plain local result fails where a fixture is expected, and the other way
// round.
constexpr std::uint32_t FIX = roles::LOCALLY_BOUND | roles::PYTEST_FIXTURE;

struct Case {
  const char* what;
  const char* source;
  const char* name;
  // Counted from zero and including the declaration: in "def f(x): return x" the parameter is 0
  // and the use is 1. Adding a mention of the name to a source shifts the later numbers.
  int nth;  // whole-word occurrence of `name` in the source
  // Zero means no local scope binds the name at that place, as for module names and names bound
  // only by an import.
  std::uint32_t expected;
};

void run_scope_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto parsed = parse_python(c.source);
    const std::optional<PythonScopeTable> table = build_python_scopes(parsed.root(), parsed.source());
    // Fatal, because the table is dereferenced below. It returns from this helper, so the cases
    // after a source without a table are not run.
    ASSERT_TRUE(table.has_value());
    const std::uint64_t at = offset_of(parsed.source(), c.name, c.nth);
    EXPECT_EQ(python_is_locally_bound(&*table, c.name, at), c.expected);
  }
}

// A binding anywhere in a function counts for its whole body, so y is local in a print that comes
// before "y = 1". Declarations can redirect it: global sends x to the module, which gives 0, while
// nonlocal gives the local bit only if an outer function binds the name. An import alone does not
// count, but an assignment to the same name beside it does.
TEST(PythonScope, FunctionsBindParametersAndEveryAssignedName) {
  run_scope_cases({
      {"parameter", "def f(x):\n    return x\n", "x", 1, LB},
      {"assigned after the use", "def f():\n    print(y)\n    y = 1\n", "y", 0, LB},
      {"module name is never reported", "y = 1\ndef f():\n    return y\n", "y", 1, 0},
      {"annotation alone binds in a function", "def f():\n    x: int\n    return x\n", "x", 1, LB},
      {"global redirects", "def f():\n    global x\n    x = 1\n    return x\n", "x", 2, 0},
      {"nonlocal reaches the outer binding",
       "def outer():\n    x = 1\n    def inner():\n        nonlocal x\n        x = 2\n        return x\n",
       "x", 3, LB},
      {"nonlocal without outer binding",
       "def outer():\n    def inner():\n        nonlocal x\n        return x\n", "x", 1, 0},
      {"import only", "def f():\n    import os\n    return os\n", "os", 1, 0},
      {"import and assignment", "def f():\n    import os\n    os = 1\n    return os\n", "os", 2, LB},
      {"del binds in a function", "def f():\n    print(x)\n    del x\n", "x", 0, LB},
      {"star parameters", "def f(*args, **kw):\n    return args, kw\n", "kw", 1, LB},
      {"tuple unpacking in for", "def f(z):\n    for i, (j, k) in z:\n        k\n", "k", 1, LB},
      {"with target", "def f():\n    with g() as fh:\n        fh\n", "fh", 1, LB},
      {"except target", "def f():\n    try:\n        pass\n    except E as e:\n        e\n", "e", 1, LB},
      {"the exception class is not bound", "def f():\n    try:\n        pass\n    except E as e:\n        E\n",
       "E", 1, 0},
  });
}

TEST(PythonScope, ClassBodiesAreSeenOnlyFromTheBodyAndGenericDefinitions) {
  // Occurrences of x: 0 is the module assignment, 1 the value of y, 2 the class assignment, 3 the
  // value of z, 4 the return in m and 5 the return in g.
  const char* cls =
      "x = 0\n"
      "class C:\n"
      "    y = x\n"
      "    x = 1\n"
      "    z = x\n"
      "    def m(self):\n"
      "        return x\n"
      "    def g[T](self):\n"
      "        return x\n";
  // Unlike in a function, order matters in a class body. The value of y is read before "x = 1" and
  // resolves to the module, giving 0, while the value of z comes after it and is local. A bare
  // annotation or a del binds in a function but not here.
  run_scope_cases({
      {"use before the class binding looks past the class", cls, "x", 1, 0},
      {"use after the class binding", cls, "x", 3, LB},
      {"methods do not see class names", cls, "x", 4, 0},
      {"generic methods do", cls, "x", 5, LB},
      {"bare annotation in a class body does not bind", "class C:\n    x: int\n    y = x\n", "x", 1, 0},
      {"annotated assignment in a class body binds", "class C:\n    x: int = 1\n    y = x\n", "x", 1, LB},
      {"del in a class body does not bind", "class C:\n    del x\n    y = x\n", "x", 1, 0},
      {"for in a class body binds from the loop body",
       "class C:\n    y = i\n    for i in range(3):\n        z = i\n", "i", 2, LB},
      {"before the loop", "class C:\n    y = i\n    for i in range(3):\n        z = i\n", "i", 0, 0},
  });
}

TEST(PythonScope, ComprehensionsLambdasAndWalrus) {
  // In "[y for y in y]" occurrence 0 is the element, 1 the target and 2 the first iterable, which
  // is evaluated outside the comprehension. At module level it is therefore not local, but inside
  // f(y) the parameter makes it so. Lambda defaults follow the same idea. A walrus target belongs
  // to the scope around the comprehension, so at module level n gives 0.
  run_scope_cases({
      {"element bound by the comprehension", "[y for y in y]\n", "y", 0, LB},
      {"first iterable is in the enclosing scope", "[y for y in y]\n", "y", 2, 0},
      {"first iterable inside a function", "def f(y):\n    return [y for y in y]\n", "y", 3, LB},
      {"later iterables are inside", "[a for x in xs for a in x]\n", "x", 1, LB},
      {"lambda default is outside, body inside", "g = lambda a=b: a\n", "a", 1, LB},
      {"lambda default at module level", "g = lambda a=b: a\n", "b", 0, 0},
      {"lambda default in a function", "def f(b):\n    return lambda a=b: a\n", "b", 1, LB},
      {"walrus binds in the enclosing function",
       "def f(r):\n    [(n := 10) for i in r]\n    return n\n", "n", 1, LB},
      {"walrus at module level leaves the comprehension", "[n for i in r if (n := i)]\n", "n", 0, 0},
  });
}

TEST(PythonScope, MatchPatterns) {
  // For each name asked about, occurrence 0 is in the pattern and 1 in the return of the same
  // case. A dotted pattern compares with a value and the underscore is a wildcard, so Color and _
  // stay unbound.
  const char* src =
      "def f(p):\n"
      "    match p:\n"
      "        case [x, *rest]:\n"
      "            return x, rest\n"
      "        case Point(x=px) as q:\n"
      "            return px, q\n"
      "        case Color.RED:\n"
      "            return Color\n"
      "        case [*_]:\n"
      "            return _\n";
  run_scope_cases({
      {"list element", src, "x", 1, LB},
      {"star capture", src, "rest", 1, LB},
      {"keyword capture", src, "px", 1, LB},
      {"as capture", src, "q", 1, LB},
      {"dotted value pattern binds nothing", src, "Color", 1, 0},
      {"wildcard binds nothing", src, "_", 1, 0},
  });
}

TEST(PythonScope, TypeParameters) {
  // Type parameters are visible in annotations, the return type, the body and class bases, but not
  // in parameter defaults. In "def f[T](x=T)" the default is evaluated outside the scope that
  // holds T, hence 0.
  run_scope_cases({
      {"annotation", "def f[T](x: T) -> T:\n    return T\n", "T", 1, LB},
      {"return type", "def f[T](x: T) -> T:\n    return T\n", "T", 2, LB},
      {"body", "def f[T](x: T) -> T:\n    return T\n", "T", 3, LB},
      {"default is outside", "def f[T](x=T):\n    pass\n", "T", 1, 0},
      {"class superclasses", "class C[T](Base[T]):\n    pass\n", "T", 1, LB},
      {"type alias right side", "type Alias[T] = list[T]\n", "T", 1, LB},
      {"bounded parameter", "def f[T: int](x: T): pass\n", "T", 1, LB},
      {"star parameters", "def f[*Ts, **P](x: Ts, y: P): pass\n", "P", 1, LB},
  });
}

TEST(PythonScope, PytestFixtureParameters) {
  // Returns a string by value. The results are kept in named variables because the cases store
  // only c_str() pointers, which must be valid while the cases run.
  const auto marked = [](const char* mark) {
    return std::string("import pytest\n") + mark +
           "\ndef test_a(tmp_path, n):\n    tmp_path\n    n\n";
  };
  const std::string plain = marked("@pytest.mark.parametrize('n', [1, 2])");
  const std::string all_indirect = marked("@pytest.mark.parametrize('n', [1, 2], indirect=True)");
  // The indirect list mentions 'n' once more, so here the parameter is occurrence 2 and the use is
  // 3, one higher than in the other variants.
  const std::string some_indirect = marked("@pytest.mark.parametrize('n', [1, 2], indirect=['n'])");
  const std::string no_indirect = marked("@pytest.mark.parametrize('n', [1, 2], indirect=False)");
  const std::string keyword = marked("@mark.parametrize(argnames='x, n', argvalues=[(1, 2)])");
  // The argument names cannot be read from a variable or an f-string. Any parameter might then be
  // a parametrized one, so tmp_path is expected as a plain local without the fixture bit.
  const std::string variable = marked("@pytest.mark.parametrize(NAMES, [1, 2])");
  const std::string fstring = marked("@pytest.mark.parametrize(f'{N}', [1, 2])");
  // In each, "n" occurrence 0 is in the mark, 1 the parameter, 2 the use.
  const std::string& k = keyword;
  // A parameter counts as a fixture in a test_ function at module level, in a test_ method of a
  // top-level Test class, or in a function that is itself a fixture. Parametrized names are taken
  // out unless indirect puts them back, and a mark on the class applies to its methods.
  run_scope_cases({
      {"fixture parameter", plain.c_str(), "tmp_path", 1, FIX},
      {"parametrized parameter", plain.c_str(), "n", 2, LB},
      {"indirect=True", all_indirect.c_str(), "n", 2, FIX},
      {"indirect=True fixture", all_indirect.c_str(), "tmp_path", 1, FIX},
      {"indirect list", some_indirect.c_str(), "n", 3, FIX},
      {"indirect=False", no_indirect.c_str(), "n", 2, LB},
      {"argnames keyword", k.c_str(), "n", 2, LB},
      {"argnames keyword keeps fixtures", k.c_str(), "tmp_path", 1, FIX},
      {"argnames not literal", variable.c_str(), "tmp_path", 1, LB},
      {"argnames f-string", fstring.c_str(), "tmp_path", 1, LB},
      {"unmarked test", "def test_a(db):\n    db\n", "db", 1, FIX},
      {"not a test name", "def check_a(db):\n    db\n", "db", 1, LB},
      {"method of a Test class", "class TestX:\n    def test_a(self, db):\n        db\n", "db", 1, FIX},
      {"method of another class", "class Util:\n    def test_a(self, db):\n        db\n", "db", 1, LB},
      {"nested Test class",
       "class Outer:\n    class TestX:\n        def test_a(self, db):\n            db\n", "db", 1, LB},
      {"fixture anywhere",
       "import pytest\nclass Util:\n    @pytest.fixture\n    def make(self, db):\n        db\n", "db", 1, FIX},
      {"class-level mark",
       "import pytest\n@pytest.mark.parametrize('n', [1])\nclass TestX:\n"
       "    def test_a(self, n, db):\n        n\n        db\n",
       "n", 2, LB},
      {"class-level mark keeps other fixtures",
       "import pytest\n@pytest.mark.parametrize('n', [1])\nclass TestX:\n"
       "    def test_a(self, n, db):\n        n\n        db\n",
       "db", 1, FIX},
  });
}

TEST(PythonScope, SyntaxErrorsAndDeepNestingDropTheTable) {
  auto broken = parse_python("def f(x):\n    return x +\n");
  EXPECT_FALSE(build_python_scopes(broken.root(), broken.source()).has_value());

  // Each level is one pair of parentheses around the use of a. The two depths tried, 400 and 600,
  // lie on either side of the limit without fixing its exact value.
  const auto nested = [](int levels) {
    return "def f(a):\n    return " + std::string(levels, '(') + "a" + std::string(levels, ')') + "\n";
  };
  auto shallow = parse_python(nested(400));
  auto shallow_table = build_python_scopes(shallow.root(), shallow.source());
  ASSERT_TRUE(shallow_table.has_value());
  EXPECT_EQ(python_is_locally_bound(&*shallow_table, "a", offset_of(shallow.source(), "a", 1)), LB);

  auto deep = parse_python(nested(600));
  // The source is valid Python, so here it is the depth alone that leaves no table. Callers have
  // to handle the empty result for both reasons.
  EXPECT_FALSE(build_python_scopes(deep.root(), deep.source()).has_value());
}

TEST(PythonScope, ScopeStartsAreSortedAndStartAtTheModule) {
  auto p = parse_python(
      "def f(a=lambda: 1):\n    class C:\n        def m(self):\n            return [x for x in self]\n"
      "    return C\n");
  auto table = build_python_scopes(p.root(), p.source());
  ASSERT_TRUE(table.has_value());
  ASSERT_FALSE(table->scope_starts.empty());
  // Each entry pairs a start offset with a scope index. The module is scope 0 and starts at offset
  // 0, so every offset in the source has an entry at or before it.
  EXPECT_EQ(table->scope_starts.front(), (std::pair<std::uint64_t, std::uint32_t>{0, 0}));
  for (std::size_t i = 1; i < table->scope_starts.size(); ++i) {
    // Strictly less also rules out two entries at the same offset, which would make the scope
    // there ambiguous.
    EXPECT_LT(table->scope_starts[i - 1].first, table->scope_starts[i].first);
  }
  // After the def, the module again.
  EXPECT_EQ(table->scope_at(p.source().size()), 0u);
  EXPECT_EQ(table->scopes[table->scope_at(offset_of(p.source(), "x", 0))].kind,
            PythonScopeKind::Comprehension);
  // The first iterable belongs to the method.
  EXPECT_EQ(table->scopes[table->scope_at(offset_of(p.source(), "self", 1))].kind,
            PythonScopeKind::Function);
}

}  // namespace
}  // namespace vossik::plugins::python
