/*
 * Runs the Python syntax helpers on short snippets parsed with the tree-sitter Python grammar. In
 * most tests a table row becomes its own `Py`, `find` or `chain_to` locates a node by kind, and
 * the helper's answer is compared with the expected value. Nodes are handles into the tree, so a
 * `Py` has to stay alive as long as its nodes or paths are in use. Helpers that look at ancestry
 * get the leaf of a `PathTo` instead of a bare node, in some tests with the sibling list and in
 * others without it.
 */
#include "core/python_syntax_internal.hpp"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core_parse_util.hpp"
#include "core/grammars_internal.hpp"

namespace vossik::plugins {
namespace {

using testing::chain_to;
using testing::find;
using testing::PathTo;

struct Py : testing::Parsed {
  explicit Py(std::string source) : Parsed(tree_sitter_python(), std::move(source)) {}
};

// Turns nodes into their source text in the same order, so the comparisons check order as well as
// content. A node without valid text shows up as "<invalid>".
std::vector<std::string> texts(const std::vector<TSNode>& nodes, const std::string& source) {
  std::vector<std::string> out;
  for (TSNode n : nodes) out.push_back(testing::text(n, source));
  return out;
}

// Copies the names into an ordered set, so a comparison does not depend on the iteration order of
// `NameSet`.
std::set<std::string> sorted(const NameSet& names) { return {names.begin(), names.end()}; }

using Strings = std::vector<std::string>;

// Nested tuples and lists are flattened in source order, while `self.x` and `x[0]` stay whole as
// one target. The flag decides about starred names: `a, (b, *c)` gives a, b, c with it and a, b
// without it, and the star itself is not part of the text.
TEST(PythonTargets, CollectTargets) {
  struct Case {
    const char* source;
    bool splats;
    Strings expected;
  };
  const Case cases[] = {
      {"a, (b, *c) = t\n", true, {"a", "b", "c"}},
      {"a, (b, *c) = t\n", false, {"a", "b"}},
      {"self.x = 1\n", true, {"self.x"}},
      {"[a, [b, c]] = t\n", true, {"a", "b", "c"}},
      {"x[0], y = t\n", true, {"x[0]", "y"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    Py py(c.source);
    const auto left = child_by_field(find(py.root(), "assignment"), "left");
    ASSERT_TRUE(left.has_value());
    std::vector<TSNode> out;
    python_collect_targets(*left, c.splats, 0, out);
    EXPECT_EQ(texts(out, py.source()), c.expected);
  }
}

TEST(PythonTargets, PatternsNestedSevenDeepAreDropped) {
  // Depth 0 is the outer pattern_list; `b` sits at depth 7 inside six tuples.
  Py py("a, ((((((b,),),),),),) = t\n");
  const auto left = child_by_field(find(py.root(), "assignment"), "left");
  std::vector<TSNode> out;
  python_collect_targets(*left, true, 0, out);
  EXPECT_EQ(texts(out, py.source()), Strings{"a"});
  Py shallow("a, (((((b,),),),),) = t\n");
  // The helper writes into the caller's vector, so the result of the first snippet is cleared
  // before the second run. With five tuples `b` sits at depth 6 and is kept, which puts the limit
  // exactly between 6 and 7.
  out.clear();
  python_collect_targets(*child_by_field(find(shallow.root(), "assignment"), "left"), true, 0, out);
  EXPECT_EQ(texts(out, shallow.source()), (Strings{"a", "b"}));
}

// Expects the names an import binds in the importing module, in source order. `import a.b.c` binds
// just `a`, an alias replaces the imported name, and `import *` yields an empty list because the
// names cannot be read from the statement.
TEST(PythonImports, NamesBound) {
  struct Case {
    const char* source;
    const char* kind;
    Strings names;
  };
  const Case cases[] = {
      {"import a.b.c\n", "import_statement", {"a"}},
      {"import a.b as c, d\n", "import_statement", {"c", "d"}},
      {"from m import (x, y as z)\n", "import_from_statement", {"x", "z"}},
      {"from . import x\n", "import_from_statement", {"x"}},
      {"from .pkg import a as b\n", "import_from_statement", {"b"}},
      {"from m import *\n", "import_from_statement", {}},
      {"from __future__ import annotations\n", "future_import_statement", {"annotations"}},
      {"import os, sys\n", "import_statement", {"os", "sys"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    Py py(c.source);
    const TSNode stmt = find(py.root(), c.kind);
    ASSERT_FALSE(ts_node_is_null(stmt)) << testing::sexp(py.root());
    EXPECT_EQ(python_import_names(stmt, py.source()), c.names);
  }
  // A node that is not an import gives an empty list instead of an error.
  Py not_import("x = 1\n");
  EXPECT_TRUE(python_import_names(find(not_import.root(), "assignment"), not_import.source()).empty());
}

// Imports inside `if` and `try` blocks count as module names, and so does a decorated function.
// `inner` and `m` are missing because they belong to a function and a class, and `x` because plain
// assignments are not collected; `j` is there through its import.
TEST(PythonModuleNames, TopLevelDefinitionsAndImports) {
  Py py(
      "import os\n"
      "if TYPE_CHECKING:\n"
      "    from t import T\n"
      "@decorator\n"
      "def f():\n"
      "    def inner(): pass\n"
      "class C:\n"
      "    def m(self): pass\n"
      "x = 1\n"
      "try:\n"
      "    import json as j\n"
      "except ImportError:\n"
      "    j = None\n");
  NameSet names;
  python_module_names(py.root(), py.source(), 0, names);
  EXPECT_EQ(sorted(names), (std::set<std::string>{"os", "T", "f", "C", "j"}));
}

TEST(PythonModuleNames, DepthLimitStopsCollecting) {
  // One set is shared by all three calls, so the two that must add nothing come before the one
  // that adds `A`.
  NameSet names;
  Py py("class A: pass\n");
  python_module_names(py.root(), py.source(), kMaxWalkDepth + 1, names);
  EXPECT_TRUE(names.empty());
  python_module_names(py.root(), py.source(), kMaxWalkDepth, names);
  EXPECT_TRUE(names.empty());  // the class sits one level below the root
  // Starting one below the limit puts the class exactly at `kMaxWalkDepth`, which is still
  // collected.
  python_module_names(py.root(), py.source(), kMaxWalkDepth - 1, names);
  EXPECT_EQ(sorted(names), std::set<std::string>{"A"});
}

TEST(PythonDecorators, OfDecoratedAndPlainDefinitions) {
  Py py("@a\n@b.c(1)\ndef f(): pass\ndef g(): pass\n");
  // The path ends at the inner function definition, whose decorators are its siblings under the
  // decorated definition. This path carries the sibling list, the one for `g` below does not.
  PathTo f(py.root(), chain_to(py.root(), "function_definition", 0), true);
  EXPECT_EQ(texts(python_decorators(f.leaf()), py.source()), (Strings{"@a", "@b.c(1)"}));
  PathTo g(py.root(), chain_to(py.root(), "function_definition", 1), false);
  EXPECT_TRUE(python_decorators(g.leaf()).empty());
}

TEST(PythonStrings, PlainValuesOnly) {
  struct Case {
    const char* source;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {"'abc'\n", "abc"},
      {"''\n", ""},
      {"'a\\nb'\n", "a\\nb"},  // escapes as written
      {"f'a{x}'\n", std::nullopt},
      {"x\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    Py py(c.source);
    // Each row is a single expression statement, so its first named child exists and can be
    // dereferenced unchecked.
    const TSNode expr = *first_named_child(find(py.root(), "expression_statement"));
    EXPECT_EQ(python_string_value(expr, py.source()), c.value);
  }
}

// Separates "no names" from "names unknown": `[]` gives an empty set, but `('a', x)` gives nullopt
// because one element that is not a string makes the whole list unknown. In `'a,,b'` the empty
// piece between the commas is dropped, and in `'a, b'` the space is trimmed.
TEST(PythonParametrize, ArgNames) {
  struct Case {
    const char* source;
    std::optional<std::set<std::string>> names;
  };
  const Case cases[] = {
      {"'a, b'\n", std::set<std::string>{"a", "b"}},
      {"'a,,b'\n", std::set<std::string>{"a", "b"}},
      {"['a', 'b']\n", std::set<std::string>{"a", "b"}},
      {"('a', 'b')\n", std::set<std::string>{"a", "b"}},
      {"('a', x)\n", std::nullopt},
      {"f'a,{b}'\n", std::nullopt},
      {"''\n", std::set<std::string>{}},
      {"[]\n", std::set<std::string>{}},
      {"names\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    Py py(c.source);
    const TSNode expr = *first_named_child(find(py.root(), "expression_statement"));
    const auto names = python_parametrize_names(expr, py.source());
    // Both optionals must agree before the contents are compared, since the expected one is
    // dereferenced below whenever a result is present.
    ASSERT_EQ(names.has_value(), c.names.has_value()) << testing::sexp(py.root());
    if (names) {
      EXPECT_EQ(sorted(*names), *c.names);
    }
  }
}

// `fixture` and `pytest.fixture` are accepted bare or called, but a different or longer prefix is
// not. An explicit name needs a string literal, so `name=NAME` is still a fixture, just without a
// name. With a repeated keyword the last one wins ("b"), whereas among several fixture decorators
// the first one wins ("first").
TEST(PythonFixtures, DecoratorsThatMakeAFixture) {
  struct Case {
    const char* source;
    bool fixture;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {"@pytest.fixture\ndef f(): pass\n", true, std::nullopt},
      {"@pytest.fixture()\ndef f(): pass\n", true, std::nullopt},
      {"@fixture\ndef f(): pass\n", true, std::nullopt},
      {"@fixture(scope='module')\ndef f(): pass\n", true, std::nullopt},
      {"@pytest.fixture(name='db')\ndef f(): pass\n", true, "db"},
      {"@pytest.fixture(name=NAME)\ndef f(): pass\n", true, std::nullopt},
      {"@pytest.fixture(name='a', name='b')\ndef f(): pass\n", true, "b"},
      {"@other.fixture\ndef f(): pass\n", false, std::nullopt},
      {"@x.pytest.fixture\ndef f(): pass\n", false, std::nullopt},
      {"def f(): pass\n", false, std::nullopt},
      {"@wraps\n@pytest.fixture(name='first')\n@fixture(name='second')\ndef f(): pass\n", true, "first"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    Py py(c.source);
    PathTo fn(py.root(), chain_to(py.root(), "function_definition"), false);
    const auto fixture = python_pytest_fixture(fn.leaf(), py.source());
    ASSERT_EQ(fixture.has_value(), c.fixture);
    if (fixture) {
      EXPECT_EQ(fixture->explicit_name, c.name);
    }
  }
}

TEST(PythonTestClasses, ModuleLevelTestPrefix) {
  struct Case {
    const char* source;
    // Pre-order position of the class to ask about; 1 selects `TestInner`, which comes after its
    // enclosing `TestOuter`.
    int nth;
    bool test_class;
  };
  const Case cases[] = {
      {"class TestX: pass\n", 0, true},
      {"class Test: pass\n", 0, true},
      {"class Tes: pass\n", 0, false},
      {"class Util: pass\n", 0, false},
      {"@mark\nclass TestD: pass\n", 0, true},
      {"class TestOuter:\n    class TestInner: pass\n", 1, false},
      {"def f():\n    class TestLocal: pass\n", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    Py py(c.source);
    PathTo cls(py.root(), chain_to(py.root(), "class_definition", c.nth), true);
    EXPECT_EQ(python_is_test_class(cls.leaf(), py.source()), c.test_class);
  }
}

// The whole chain has to consist of plain names: a call, subscript or string at its start gives
// nullopt for both the dotted text and the base. For `a.b.C` the base is `a`, and a bare name is
// its own base.
TEST(PythonDotted, NamesTextsAndBases) {
  struct Case {
    const char* source;
    std::optional<std::string> dotted;
    std::optional<std::string> base;
  };
  const Case cases[] = {
      {"a\n", "a", "a"},
      {"a.b.C\n", "a.b.C", "a"},
      {"f().b\n", std::nullopt, std::nullopt},
      {"a[0].b\n", std::nullopt, std::nullopt},
      {"'s'.join\n", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    Py py(c.source);
    const TSNode expr = *first_named_child(find(py.root(), "expression_statement"));
    EXPECT_EQ(python_dotted_text(expr, py.source()), c.dotted);
    EXPECT_EQ(python_attribute_base(expr, py.source()), c.base);
  }
}

TEST(PythonClassNames, ClassLike) {
  // These names start with an upper-case letter after any leading underscores and contain a
  // lower-case letter. The rejected ones miss one of the two: `HTTP_SERVER` has no lower-case
  // letter, and `_1Foo` has a digit after the underscore.
  for (const char* yes : {"Foo", "_Foo", "HTTPServer", "X_y", "__Abc"}) EXPECT_TRUE(python_is_class_like_name(yes)) << yes;
  for (const char* no : {"FOO", "F", "foo", "__", "", "_1Foo", "HTTP_SERVER"}) {
    EXPECT_FALSE(python_is_class_like_name(no)) << no;
  }
}

// The caller asks about the value of a module-level assignment.
TEST(PythonClassAnnotations, WithKnownModuleNames) {
  struct Case {
    const char* expr;
    bool lenient;
    bool expected;
  };
  const Case cases[] = {
      {"Foo", false, true},
      {"int", false, true},
      {"bytearray", false, true},
      {"Optional[Foo]", false, true},
      {"typing.Dict[str, int]", false, true},
      {"list[int] | None", false, true},
      {"None | Foo", false, true},
      {"(Foo)", false, true},
      {"models.User", false, true},
      {"models.sub.User", false, true},
      {"foo", false, false},
      {"x.Bar", false, false},
      {"x.Bar", true, true},
      {"FOO", false, false},
      {"Foo | bar", false, false},
      {"Foo + Bar", false, false},
      {"None | None", false, true},
      {"f()", false, false},
      {"((((((((((Foo))))))))))", false, false},  // past the depth limit
      {"((((((Foo))))))", false, true},
  };
  // Only `models` is known here, so `models.User` passes the strict check while `x.Bar` needs
  // `lenient`. Both sides of a union must qualify, which is why `Foo | bar` fails and `None | Foo`
  // passes.
  const NameSet names{"models"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expr);
    Py py(std::string("X = ") + c.expr + "\n");
    const auto value = child_by_field(find(py.root(), "assignment"), "right");
    ASSERT_TRUE(value.has_value()) << testing::sexp(py.root());
    const TSNode expr = *value;
    EXPECT_EQ(python_is_class_annotation(expr, py.source(), names, c.lenient, 0), c.expected)
        << testing::sexp(py.root());
  }
}

TEST(PythonFirstLine, OfNodes) {
  Py py("def f(a,\n      b):\n    pass\nx = 1   \r\n");
  EXPECT_EQ(python_first_line(find(py.root(), "function_definition"), py.source()), "def f(a,");
  EXPECT_EQ(python_first_line(find(py.root(), "expression_statement"), py.source()), "x = 1");
  Py blank("x = (\n  1)\n");
  EXPECT_EQ(python_first_line(find(blank.root(), "parenthesized_expression"), blank.source()), "(");
  // The carriage return lies inside the string node, so this row shows that it is cut from the
  // first line.
  Py crlf("s = '''\r\nz'''\n");
  EXPECT_EQ(python_first_line(find(crlf.root(), "string"), crlf.source()), "'''");
  Py empty_first("x = [\n  1]\n");
  const TSNode list = find(empty_first.root(), "list");
  EXPECT_EQ(python_first_line(list, empty_first.source()), "[");
}

TEST(PythonFirstLine, BlankFirstLineGivesNone) {
  // A string whose first line holds only white space.
  Py py("s = '''   \nbody'''\n");
  const TSNode content = find(py.root(), "string_content");
  ASSERT_FALSE(ts_node_is_null(content));
  // The helper does not move on to `body` on the second line; a blank first line means no result.
  EXPECT_EQ(python_first_line(content, py.source()), std::nullopt);
}

// A dot is added between module and name, except after an empty module or one that already ends in
// a dot, so the relative prefix `..` gives `..x` and not `...x`.
TEST(PythonJoin, QualifiedNames) {
  EXPECT_EQ(python_join_qualified("", "x"), "x");
  EXPECT_EQ(python_join_qualified(".", "x"), ".x");
  EXPECT_EQ(python_join_qualified("..", "x"), "..x");
  EXPECT_EQ(python_join_qualified("pkg.mod", "x"), "pkg.mod.x");
}

}  // namespace
}  // namespace vossik::plugins
