// Symbols of the Python extractor: classes, functions, methods, class fields,
// module constants, type aliases and lambdas, with visibility, signature,
// span and decorator line.
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "plugins_test_support.hpp"

namespace vossik::plugins {
namespace {

using testing::expect_parents_before_children;
using testing::extract_python;
using testing::symbol_named;

// Checks the symbols extracted from Python sources: their order, kind, parent, visibility,
// signature and span. One test compares a fixture file on disk with a full table, reading it once
// for the extractor and splitting the same text into lines to compute the expected spans. The
// other tests use short inline sources, each for one group of rules. Parents are indices into the
// same symbol list, so a test that follows one depends on that list staying unchanged.
std::string read_fixture(const char* name) {
  std::ifstream in(std::string(VOSSIK_TEST_DATA_DIR) + "/python/" + name, std::ios::binary);
  std::stringstream ss;
  // If the file cannot be opened nothing is copied and the result is empty, which the calling test
  // rejects before it compares anything.
  ss << in.rdbuf();
  return ss.str();
}

// Line n of the file is element n - 1. The newline is not stored, so the size of an element is the
// length of the line's text.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream ss(text);
  std::string line;
  while (std::getline(ss, line)) lines.push_back(line);
  return lines;
}

struct Expected {
  const char* name;
  const char* kind;
  const char* parent;  // "" at top level
  Visibility visibility;
  const char* signature;  // nullptr: none
  std::uint32_t first_line;
  std::uint32_t last_line;
  std::optional<std::uint32_t> attr_line;
};

TEST(PythonSymbols, FixtureFileGivesEveryDeclarationInOrder) {
  const std::string source = read_fixture("shapes.py");
  ASSERT_FALSE(source.empty());
  const std::vector<std::string> lines = lines_of(source);
  const ExtractOutput out = extract_python(source);
  expect_parents_before_children(out);

  const auto E = Visibility::Exported;
  const auto F = Visibility::File;
  const auto L = Visibility::Local;
  // Rows follow source order, with members after their owner. A leading underscore gives File,
  // except for dunder names such as __init__, and anything declared inside a function is Local.
  // Members of _Inner are File as well, through their class. For an annotated name the signature
  // is the annotation, "int" for x, and a field known only from an assignment to self, like z, has
  // none.
  const std::vector<Expected> expected = {
      {"MAX_SIZE", "const", "", E, "MAX_SIZE = 10", 5, 5, {}},
      {"_DEBUG", "const", "", F, "_DEBUG = True", 6, 6, {}},
      {"A", "const", "", E, "A, B = 1, 2", 9, 9, {}},
      {"B", "const", "", E, "A, B = 1, 2", 9, 9, {}},
      {"UserId", "type_alias", "", E, "UserId = NewType(\"UserId\", int)", 11, 11, {}},
      {"Mode", "type_alias", "", E, "Mode = enum.Enum", 12, 12, {}},
      {"Handler", "type_alias", "", E, "Handler = Callable[[int], None]", 13, 13, {}},
      {"handler", "function", "", E, "handler = lambda e: e", 14, 14, {}},
      {"X", "const", "", E, "Final", 15, 15, {}},
      {"Point", "class", "", E, "class Point", 19, 36, 18},
      {"x", "field", "Point", E, "int", 21, 21, {}},
      {"_y", "field", "Point", F, "float", 22, 22, {}},
      {"__init__", "method", "Point", E, "def __init__(self, x)", 24, 28, {}},
      {"z", "field", "Point", E, nullptr, 26, 26, {}},
      {"inner", "function", "__init__", L, "def inner()", 27, 28, {}},
      {"_hide", "method", "Point", F, "def _hide(self)", 30, 32, {}},
      {"Local", "class", "_hide", L, "class Local", 31, 32, {}},
      {"_Inner", "class", "Point", F, "class _Inner", 34, 36, {}},
      {"m", "method", "_Inner", F, "def m(self)", 35, 36, {}},
      {"_helper", "function", "", F, "def _helper()", 39, 40, {}},
      {"__getattr__", "function", "", E, "def __getattr__(name)", 43, 44, {}},
      {"Vec", "type_alias", "", E, "type Vec[T] = list[T]", 47, 47, {}},
  };

  // Fatal, because the loop indexes both lists with the same i.
  ASSERT_EQ(out.symbols.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const Expected& e = expected[i];
    const RawSymbol& s = out.symbols[i];
    SCOPED_TRACE(e.name);
    EXPECT_EQ(s.name, e.name);
    EXPECT_EQ(s.kind, e.kind);
    if (e.parent[0] == '\0') {
      EXPECT_FALSE(s.parent.has_value());
    } else {
      // Fatal, since the parent index is used on the next line to look up the owner's name.
      ASSERT_TRUE(s.parent.has_value());
      EXPECT_EQ(out.symbols[*s.parent].name, e.parent);
    }
    EXPECT_EQ(s.visibility, e.visibility);
    if (e.signature == nullptr) {
      EXPECT_FALSE(s.signature.has_value());
    } else {
      EXPECT_EQ(s.signature.value_or("<none>"), e.signature);
    }
    // Every declaration here covers whole lines: from its first non-blank
    // character to the end of its last line.
    const std::string& first = lines[e.first_line - 1];
    // size() counts bytes, so it equals the column count only for ASCII text. The last line of a
    // declaration in the fixture must also have no trailing blanks or comment.
    const std::string& last = lines[e.last_line - 1];
    // The start column is the indent plus one and the end is exclusive: "MAX_SIZE = 10" has 13
    // characters, which gives {5, 1, 5, 14}.
    EXPECT_EQ(s.span(), (Span{e.first_line, static_cast<std::uint32_t>(first.find_first_not_of(' ') + 1),
                              e.last_line, static_cast<std::uint32_t>(last.size() + 1)}));
    EXPECT_EQ(s.attr_start_line, e.attr_line);
    EXPECT_FALSE(s.doc.has_value());
    EXPECT_FALSE(s.doc_start_line.has_value());
    EXPECT_FALSE(s.is_extension);
  }
}

struct ModuleCase {
  const char* what;
  const char* source;
  // "name:kind" of every symbol, in order.
  std::vector<std::string> symbols;
};

TEST(PythonSymbols, ModuleAssignmentRules) {
  // Name and value decide together. "LIMIT = 5" is a constant, "limit = 10" is nothing, and
  // "limit: Final" is a constant through its annotation. A capitalised name with a class-like
  // value is an alias, so "T = int" is a type_alias, but the all-capitals MODEL stays a constant.
  // A name gives one symbol at most, which is why LIMIT in both branches of an if is listed once.
  const std::vector<ModuleCase> cases = {
      {"empty file", "", {}},
      {"lower-case names are not constants", "value = 3\nlimit = 10\n", {}},
      {"dunder names never", "__all__ = ['f']\n__version__ = '1.0'\n", {}},
      {"type variables never", "T = TypeVar('T')\nP = ParamSpec('P')\nTs = TypeVarTuple('Ts')\n", {}},
      {"a def wins over a later constant", "def X():\n    pass\nX = 1\n", {"X:function"}},
      {"the first assignment wins", "MAX = 1\nMAX = 2\n", {"MAX:const"}},
      {"namedtuple, TypedDict and TypeAlias annotation",
       "Point = namedtuple('Point', 'x y')\nMovie = typing.TypedDict('Movie', {})\nAlias: TypeAlias = 'Foo'\n",
       {"Point:type_alias", "Movie:type_alias", "Alias:type_alias"}},
      {"Final annotation", "limit: Final = compute()\n", {"limit:const"}},
      {"class alias needs a known module", "Mode = enum.Enum\n", {}},
      {"class alias with the module imported", "import enum\nMode = enum.Enum\n", {"Mode:type_alias"}},
      {"class alias to a plain class", "Base = Model\nItems = list[int] | None\n",
       {"Base:type_alias", "Items:type_alias"}},
      {"single capital names alias classes", "T = int\n_U = Foo\n", {"T:type_alias", "_U:type_alias"}},
      {"class-like value but lower-case name", "base = Model\n", {}},
      {"constant holding a class-like value", "MODEL = Model\n", {"MODEL:const"}},
      {"assignments inside module-level blocks",
       "if DEBUG:\n    LIMIT = 5\nelse:\n    LIMIT = 6\ntry:\n    TIMEOUT = 1\nexcept E:\n    pass\n",
       {"LIMIT:const", "TIMEOUT:const"}},
      {"assignments inside functions are not module symbols", "def f():\n    LIMIT = 5\n", {"f:function"}},
      {"lambda at module level", "on_error = lambda e: e\n", {"on_error:function"}},
      {"star targets are not constants", "A, *REST = items\n", {"A:const"}},
      {"type statement inside a class gives nothing", "class C:\n    type V = int\n", {"C:class"}},
  };
  for (const ModuleCase& c : cases) {
    SCOPED_TRACE(c.what);
    const ExtractOutput out = extract_python(c.source);
    std::vector<std::string> got;
    for (const RawSymbol& s : out.symbols) got.push_back(s.name + ":" + s.kind);
    EXPECT_EQ(got, c.symbols);
    // Run for each case, including the empty file, so nesting order is checked beyond the names
    // and kinds listed.
    expect_parents_before_children(out);
  }
}

TEST(PythonSymbols, ChainedAssignmentGivesOneSymbolPerTarget) {
  const ExtractOutput out = extract_python("A = B = 1\n");
  ASSERT_EQ(out.symbols.size(), 2u);
  EXPECT_EQ(out.symbols[0].name, "A");
  EXPECT_EQ(out.symbols[0].signature, "A = B = 1");
  EXPECT_EQ(out.symbols[0].span(), (Span{1, 1, 1, 10}));
  EXPECT_EQ(out.symbols[1].name, "B");
  EXPECT_EQ(out.symbols[1].signature, "B = 1");
  // The inner assignment "B = 1" starts at column 5 and shares the end of the whole statement. A
  // later target thus gets the rest of the chain as its text, not the full line.
  EXPECT_EQ(out.symbols[1].span(), (Span{1, 5, 1, 10}));
}

// The header ends at its ":"; the comments tree-sitter places between it and
// the body are not part of it.
TEST(PythonSymbols, SignatureEndsBeforeTheHeadersColon) {
  const struct {
    const char* source;
    const char* name;
    const char* signature;
  } cases[] = {
      {"class Node:\n    # Set this to True\n    x = 1\n", "Node", "class Node"},
      {"class A(B, metaclass=M):  # trailing\n    pass\n", "A", "class A(B, metaclass=M)"},
      {"def f(x: int = 1) -> dict[str, int]:\n    # first\n    # second\n    return {}\n", "f",
       "def f(x: int = 1) -> dict[str, int]"},
      {"async def g(\n    a,\n    b,\n):\n    \"\"\"doc\"\"\"\n", "g", "async def g(\n    a,\n    b,\n)"},
      {"class C:\n    def m(self, d={'k': 1}):  # c\n        pass\n", "m", "def m(self, d={'k': 1})"},
  };
  // Colons in annotations, return types and dict defaults must not end the signature: "def m(self,
  // d={'k': 1})" is kept up to its closing parenthesis. A header over several lines keeps its
  // newlines.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    const ExtractOutput out = extract_python(c.source);
    const RawSymbol* s = symbol_named(out, c.name);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->signature.value_or("<none>"), c.signature);
  }
}

TEST(PythonSymbols, ClassFieldsComeFromTheBodyAndSelfInMethods) {
  const char* src =
      "class C:\n"
      "    x: int = 0\n"
      "    def m(self, other):\n"
      "        self.x = 1\n"
      "        self.y = 2\n"
      "        self.y = 3\n"
      "        self.n += 1\n"
      "        other.w = 1\n"
      "        self.a, self.b = 1, 2\n"
      "        self.d.e = 1\n"
      "        def inner():\n"
      "            self.q = 1\n"
      "    @classmethod\n"
      "    def make(cls):\n"
      "        cls.k = 1\n"
      "    def __init__(self):\n"
      "        self._p = 1\n";
  const ExtractOutput out = extract_python(src);
  std::vector<std::string> fields;
  for (const RawSymbol& s : out.symbols) {
    if (s.kind != "field") continue;
    fields.push_back(s.name);
    EXPECT_EQ(out.symbols[*s.parent].name, "C");
  }
  // Declared in the body, x is not added again by self.x, and y appears once for two assignments.
  // The others give nothing: an augmented assignment, an object other than self, a deeper chain
  // such as self.d.e, a nested function, and cls in a class method.
  EXPECT_EQ(fields, (std::vector<std::string>{"x", "y", "a", "b", "_p"}));
  const RawSymbol* y = symbol_named(out, "y");
  ASSERT_NE(y, nullptr);
  EXPECT_EQ(y->span(), (Span{5, 9, 5, 19}));
  EXPECT_FALSE(y->signature.has_value());
  EXPECT_EQ(symbol_named(out, "_p")->visibility, Visibility::File);
  EXPECT_EQ(symbol_named(out, "make")->attr_start_line, 13u);
  EXPECT_EQ(symbol_named(out, "make")->span().start_line, 14u);
}

TEST(PythonSymbols, SelfAssignmentOfANameTheClassDefinesAsAFunctionMakesNoField) {
  // A property's setter, or a method replaced on the instance: `self.x = v`
  // assigns through the class's own `x`, which is no field. The function may
  // be defined after the method that assigns it.
  const ExtractOutput out = extract_python(
      "class C:\n"
      "    def reset(self):\n"
      "        self.value = 0\n"
      "        self.handler = None\n"
      "        self.count = 0\n"
      "    @property\n"
      "    def value(self):\n"
      "        return self._v\n"
      "    def handler(self):\n"
      "        pass\n");
  std::vector<std::string> fields;
  for (const RawSymbol& s : out.symbols)
    if (s.kind == "field") fields.push_back(s.name);
  // Both functions are defined below reset, so deciding on its fields needs the names of all
  // functions in the class, not just those already passed.
  EXPECT_EQ(fields, (std::vector<std::string>{"count"}));
}

TEST(PythonSymbols, VisibilityFollowsTheEnclosingClass) {
  const ExtractOutput out = extract_python(
      "class _Hidden:\n"
      "    def run(self):\n"
      "        pass\n"
      "    def __eq__(self, o):\n"
      "        pass\n"
      "    limit = 3\n"
      "def outer():\n"
      "    class Local:\n"
      "        def m(self):\n"
      "            pass\n"
      "def ____():\n"
      "    pass\n");
  // A member is no more visible than its class. run would be Exported in a public class, and even
  // the dunder __eq__ drops to File inside _Hidden. In the same way m is Local because its class
  // is declared in a function.
  EXPECT_EQ(symbol_named(out, "run")->visibility, Visibility::File);
  EXPECT_EQ(symbol_named(out, "__eq__")->visibility, Visibility::File);
  EXPECT_EQ(symbol_named(out, "limit")->visibility, Visibility::File);
  EXPECT_EQ(symbol_named(out, "Local")->visibility, Visibility::Local);
  EXPECT_EQ(symbol_named(out, "m")->visibility, Visibility::Local);
  // Four underscores are not a dunder name.
  EXPECT_EQ(symbol_named(out, "____")->visibility, Visibility::File);
}

TEST(PythonSymbols, SyntaxErrorsKeepSymbolsButNoLocalRoles) {
  const ExtractOutput out = extract_python(
      "def f(cb):\n"
      "    cb()\n"
      "class C:\n"
      "    def m(self):\n"
      "        x = = 1\n");
  EXPECT_NE(symbol_named(out, "f"), nullptr);
  EXPECT_NE(symbol_named(out, "C"), nullptr);
  const auto calls = testing::refs_of(out, "call", "cb");
  ASSERT_EQ(calls.size(), 1u);
  // The error is in another function, yet cb loses its local bit: a source with a syntax error has
  // no scope table at all. The call and the symbols are still reported, so a zero role here means
  // unknown rather than not local.
  EXPECT_EQ(calls[0].roles, 0u);

  // The same function without the broken class, to show that the missing bit comes from the error
  // and not from the way cb is called.
  const ExtractOutput clean = extract_python("def f(cb):\n    cb()\n");
  const auto clean_calls = testing::refs_of(clean, "call", "cb");
  ASSERT_EQ(clean_calls.size(), 1u);
  EXPECT_EQ(clean_calls[0].roles, roles::LOCALLY_BOUND);
}

TEST(PythonSymbols, DeepNestingIsSkippedSilently) {
  std::string src = "def f(a):\n    return " + std::string(700, '(') + "g(a)" + std::string(700, ')') + "\n";
  const ExtractOutput out = extract_python(src);
  ASSERT_EQ(out.symbols.size(), 1u);
  // The call sits below 700 parentheses, too deep to be visited, so it leaves no reference. The
  // function around it is near the top of the tree and keeps its symbol.
  EXPECT_TRUE(testing::refs_of(out, "call", "g").empty());
}

}  // namespace
}  // namespace vossik::plugins
