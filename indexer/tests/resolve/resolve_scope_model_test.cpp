// The pure parts of the local-scope model, the Python module keys and facts,
// and the qualifier analysis, as tables of cases.
#include <gtest/gtest.h>

#include <algorithm>

#include "resolve/local_scope/local_scope_internal.hpp"
#include "resolve/python/python_imports_internal.hpp"
#include "resolve/qualified/qualified_internal.hpp"

namespace vossik::indexer::resolve {
namespace {

// Sorting makes the result independent of the order the set iterates in, so the tables below must
// list their expected names in byte order: "é" comes after "x" because its UTF-8 bytes are above
// the ASCII range.
std::vector<std::string> sorted_names(const NameSet& s) {
  std::vector<std::string> v(s.begin(), s.end());
  std::sort(v.begin(), v.end());
  return v;
}

using Names = std::vector<std::string>;

TEST(ScopeModel, ParameterNames) {
  // A comma splits parameters only at the outermost level: those inside type arguments, quotes or
  // backticks do not count. A destructuring pattern gives no name at all, and neither does a piece
  // that does not begin with an identifier, such as `9lives`.
  const std::vector<std::pair<std::string, Names>> cases = {
      {"def f(self, a=1, *args, **kw)", {"a", "args", "kw", "self"}},
      {"function f<T extends Map<K, V>>(x: Map<string, number>, y = 'a,b')", {"x", "y"}},
      {"function f({ a, b }, [c])", {}},
      {"(a, ...rest) =>", {"a", "rest"}},
      {"function f(a, b", {"a"}},  // cut off: only pieces a comma ended
      {"function f(`x,y` = 1, z)", {"z"}},
      {"fn f(x: Vec<(u8, u8)>, 9lives, é: i32)", {"x", "é"}},
      {"<T>(a: T) => T", {"a"}},
      {"no list at all", {}},
  };
  for (const auto& [sig, want] : cases) EXPECT_EQ(sorted_names(parse_parameter_names(sig)), want) << sig;
}

TEST(ScopeModel, NestedParameterNames) {
  // Only names declared by functions inside the signature come back, whether they stand in a
  // default value or in a type. The outer parameters stay out, so a plain `f(a, b)` gives an empty
  // set.
  const std::vector<std::pair<std::string, Names>> cases = {
      {"function f(cb = (item) => item)", {"item"}},
      {"function f(cb = item => item.x)", {"item"}},
      {"function f(g = function (p, q) {})", {"p", "q"}},
      {"function f<T extends (k: string) => void>(a: T)", {"k"}},
      {"function f(a, b)", {}},
  };
  for (const auto& [sig, want] : cases) EXPECT_EQ(sorted_names(nested_parameter_names(sig)), want) << sig;
}

TEST(ScopeModel, ShadowingBySignatureNestedAndBodyBindings) {
  FileScopes js(true);
  // function f(a, b) { ... } on lines 1-4, starting at column 1.
  const std::string sig = "function f(a, b, cb = (item) => item)";
  // The arguments are symbol id, first line, last line, signature text and starting column.
  js.add_scope(1, 1, 4, sig, 1);
  js.add_scope(2, 6, 8, std::string("function g()"), 1);
  js.offer_binding("item", 1, 24);  // a nested parameter's binding is not a parameter
  js.offer_binding("x", 2, 5);
  // The signature is 37 characters long and starts at column 1, so the body begins at column 38
  // and `body + 2` is column 40.
  const std::int64_t body = 1 + static_cast<std::int64_t>(sig.size());
  struct Case {
    std::int64_t line, col;
    std::string name;
    bool want;
  };
  const std::vector<Case> cases = {
      {1, body + 2, "a", true},  {3, 1, "a", true},   {1, 5, "a", false},  {1, 5, "item", true},
      {1, body + 2, "item", false}, {2, 9, "x", true}, {2, 5, "x", false}, {1, 40, "x", false},
      {3, 1, "x", true},         {7, 1, "x", false},  {7, 1, "a", false},  {9, 1, "a", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_shadowed_at_line(false, c.line, c.col, 0, js, c.name), c.want) << c.name << " at " << c.line << ":" << c.col;

  // Other languages: only a binding in the signature region counts.
  FileScopes cs(false);
  cs.add_scope(1, 3, 9, std::string("void Run(int v)"), 5);
  cs.offer_binding("v", 3, 14);
  cs.offer_binding("w", 5, 7);
  EXPECT_TRUE(is_shadowed_at_line(false, 6, 1, 0, cs, "v"));
  EXPECT_FALSE(is_shadowed_at_line(false, 6, 1, 0, cs, "w"));
  // Python answers from the role bit alone.
  EXPECT_TRUE(is_shadowed_at_line(true, 1, 1, kRoleLocallyBound, cs, "anything"));
  // The same position and scopes gave true for `v` above; with the Python flag set and no role bit
  // they are not consulted.
  EXPECT_FALSE(is_shadowed_at_line(true, 6, 1, 0, cs, "v"));
}

TEST(ScopeModel, InnermostScopeAndSpans) {
  std::vector<LocalScope> scopes(3);
  scopes[0].symbol_id = 1, scopes[0].start_line = 1, scopes[0].end_line = 20;
  scopes[1].symbol_id = 2, scopes[1].start_line = 5, scopes[1].end_line = 10;
  scopes[2].symbol_id = 3, scopes[2].start_line = 5, scopes[2].end_line = 10;
  // Scopes 2 and 3 cover the same lines, so this fixes the tie: the later entry, which also has
  // the larger id, wins.
  EXPECT_EQ(innermost_scope_at_line(scopes, 7)->symbol_id, 3);
  EXPECT_EQ(innermost_scope_at_line(scopes, 15)->symbol_id, 1);
  EXPECT_EQ(innermost_scope_at_line(scopes, 30), nullptr);
  const std::vector<LineSpan> spans = {{1, 20}, {5, 10}};
  EXPECT_EQ(innermost_enclosing_span(spans, 5)->start, 1);  // an import on a symbol's first line lies outside it
  EXPECT_EQ(innermost_enclosing_span(spans, 6)->start, 5);
  EXPECT_FALSE(innermost_enclosing_span(spans, 1));
  EXPECT_EQ(module_last_segment("numpy.linalg"), "linalg");
  EXPECT_EQ(module_last_segment("std::collections::"), "collections");
  EXPECT_EQ(module_last_segment("App\\Models"), "Models");
  // `$this` and `self` name the receiver itself, so they give no head to look up.
  EXPECT_EQ(qualifier_head("$this->x"), std::nullopt);
  EXPECT_EQ(qualifier_head("conn.cursor"), "conn");
  EXPECT_EQ(qualifier_head("self"), std::nullopt);
}

TEST(PythonModules, KeysAndRelativeModules) {
  // Only a directory directly under `src/` with its own `__init__.py` counts. `src/x.py` is a
  // plain module, and `src/a/` has no marker although `src/a/b/` has one.
  const std::set<std::string> src = src_layout_packages({"src/pkg/__init__.py", "src/pkg/util.pyi", "src/x.py",
                                                         "src/a/b/__init__.py"});
  EXPECT_EQ(src, (std::set<std::string>{"src/pkg/"}));
  // The `src/` prefix is dropped only for packages in the set, so `src/other/util.py` keeps it. A
  // package file takes its directory's key, but at the root there is no directory to name and the
  // stem stays.
  const std::vector<std::pair<std::string, std::optional<std::string>>> keys = {
      {"pkg/mod.py", "pkg.mod"},         {"pkg/__init__.py", "pkg"},   {"src/pkg/util.pyi", "pkg.util"},
      {"src/other/util.py", "src.other.util"}, {"__init__.py", "__init__"}, {"README.md", std::nullopt},
      {"py", std::nullopt},
  };
  for (const auto& [path, want] : keys) EXPECT_EQ(python_module_key(path, src), want) << path;
  // From `pkg/sub/mod.py` one dot means `pkg.sub` and two mean `pkg`; a third climbs past the top
  // package and gives no module.
  const std::vector<std::pair<std::string, std::optional<std::string>>> rel = {
      {".x", "pkg.sub.x"}, {"..x", "pkg.x"}, {"...x", std::nullopt}, {"os.path", "os.path"}, {".", "pkg.sub"},
  };
  for (const auto& [module, want] : rel)
    EXPECT_EQ(absolute_python_module(module, std::string_view("pkg/sub/mod.py"), src), want) << module;
  EXPECT_EQ(absolute_python_module(".x", std::string_view("top.py"), src), std::nullopt);
  EXPECT_EQ(absolute_python_module(".util", std::string_view("src/pkg/mod.py"), src), "pkg.util");
}

TEST(PythonModules, FactsFromTheText) {
  ModuleFacts f = read_python_module_facts("import os\nfrom a import (\n  b,\n)\nif x:\n    import y\n__all__ = ['b', \"c\"]\n");
  EXPECT_TRUE(f.exports_known);
  EXPECT_EQ(f.exports, (std::set<std::string>{"b", "c"}));
  EXPECT_EQ(f.import_lines, (std::set<std::int64_t>{1, 2, 3, 4}));
  // Extended or computed lists make the module opaque; its import lines stay.
  f = read_python_module_facts("import os\n__all__ = ['a']\n__all__ += ['b']\n");
  EXPECT_FALSE(f.exports_known);
  EXPECT_EQ(f.import_lines, (std::set<std::int64_t>{1}));
  f = read_python_module_facts("__all__ = [name for name in x]\n");
  EXPECT_FALSE(f.exports_known);
  f = read_python_module_facts("def f():\n    return 1\n");
  EXPECT_TRUE(f.exports_known);
  // Known but absent exports mean the module has no `__all__`, which differs from an opaque
  // module, where `exports_known` is false.
  EXPECT_FALSE(f.exports);
  // A syntax error: opaque, no import lines.
  f = read_python_module_facts("import os\ndef (:\n");
  EXPECT_FALSE(f.exports_known);
  EXPECT_TRUE(f.import_lines.empty());
  // Deep nesting is walked without recursion.
  std::string deep = "x = " + std::string(20000, '(') + "1" + std::string(20000, ')') + "\n";
  f = read_python_module_facts(deep);
  EXPECT_TRUE(f.import_lines.empty());
}

TEST(QualifierAnalysis, Examples) {
  struct Case {
    std::string qualifier;
    std::optional<QualifierInfo> want;
  };
  // In order, the expected fields are the last segment, the first segment left once receiver words
  // and leading dots are dropped, whether the qualifier starts with such a word or dot, and
  // whether it is the bare receiver. So `crate::a::B` gives `B`, `a`, true, false. A leading
  // backslash keeps the third field false even before `self`, and type arguments are dropped from
  // `Vec<T>::Item`. Text that is no plain path, such as `a*b` or `m[0]`, gives nothing.
  const std::vector<Case> cases = {
      {"crate::a::B", QualifierInfo{"B", "a", true, false}},
      {"self", QualifierInfo{"", "", true, true}},
      {"super::super", QualifierInfo{"", "", true, false}},
      {"\\App\\Models\\User", QualifierInfo{"User", "App", false, false}},
      {"Vec<T>::Item", QualifierInfo{"Item", "Vec", false, false}},
      {"..models", QualifierInfo{"models", "models", true, false}},
      {"Self::Item", QualifierInfo{"Item", "Item", true, false}},
      {"a.self.b", QualifierInfo{"b", "a", false, false}},
      {"Self<T>", std::nullopt},
      {"\\self::foo", QualifierInfo{"foo", "foo", false, false}},
      {"\\self", std::nullopt},
      {"$this", QualifierInfo{"", "", true, true}},
      {".", QualifierInfo{"", "", true, false}},
      {"Foo<Bar>.baz", QualifierInfo{"baz", "Foo", false, false}},
      {"a*b", std::nullopt},
      {"m[0]", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(analyse_qualifier(c.qualifier), c.want) << c.qualifier;
}

}  // namespace
}  // namespace vossik::indexer::resolve
