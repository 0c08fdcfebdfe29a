// Imports of the TypeScript/JavaScript extractor: ES imports, re-exports,
// `require(...)` and dynamic `import(...)`, their import references, and the
// names a file exports through CommonJS assignments.
#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "typescript/ts_internal.hpp"
#include "plugins_test_support.hpp"

namespace vossik::plugins {
namespace {

using namespace testing;

// The name is the one the module exports, before any `as` renaming, and the position is where that
// name starts, counted from 1.
struct ImportRefWant {
  const char* name;
  const char* module;
  std::uint32_t line;
  std::uint32_t col;
};

// One source with its dialect, since the same text may parse differently in each. References are
// listed in output order and cover only the "import" kind.
struct TsImportCase {
  const char* source;
  Dialect dialect;
  std::vector<ExtractedImport> imports;
  std::vector<ImportRefWant> refs;
};

// Default, namespace and whole-module bindings import a local name but give no reference, while
// each named import refers to its original name: in the first row `b` starts at column 13 although
// `c` is bound. A `require` or dynamic `import` counts when it initialises a declarator or stands
// alone as a statement, not as an argument or in a later assignment. Its path must be fixed text,
// so a template works only without `${}`.
TEST(TypescriptImports, EveryForm) {
  const auto none = std::nullopt;
  const TsImportCase cases[] = {
      {"import a, { b as c, d } from \"./m\";", Dialect::TypeScript,
       {{"./m", "a", 1}, {"./m", "c", 1}, {"./m", "d", 1}},
       {{"b", "./m", 1, 13}, {"d", "./m", 1, 21}}},
      {"import * as ns from 'm'", Dialect::TypeScript, {{"m", "ns", 1}}, {}},
      {"import def, * as all from 'm'", Dialect::JavaScript, {{"m", "def", 1}, {"m", "all", 1}}, {}},
      {"import \"./side.css\";", Dialect::JavaScript, {{"./side.css", none, 1}}, {}},
      {"import x = require(\"y\");", Dialect::TypeScript, {}, {}},
      {"import type { T } from \"m\";", Dialect::TypeScript, {{"m", "T", 1}}, {{"T", "m", 1, 15}}},
      {"import { type U as V } from \"m\";", Dialect::TypeScript, {{"m", "V", 1}}, {{"U", "m", 1, 15}}},
      {"import {\n  a,\n  b as c\n} from \"m\";", Dialect::TypeScript,
       {{"m", "a", 1}, {"m", "c", 1}},
       {{"a", "m", 2, 3}, {"b", "m", 3, 3}}},
      // A specifier without anything left after quote stripping yields nothing.
      {"import a from \"\";\nimport b from \"''\";", Dialect::JavaScript, {}, {}},
      {"export { a as b } from \"./x\";", Dialect::TypeScript, {{"./x", "b", 1}}, {{"a", "./x", 1, 10}}},
      {"export * from \"./x\";", Dialect::TypeScript, {{"./x", none, 1}}, {}},
      {"export * as ns from \"./x\";", Dialect::JavaScript, {{"./x", "ns", 1}}, {}},
      {"export { a };\nexport const k = 1;", Dialect::TypeScript, {}, {}},
      {"export type { T } from './types';", Dialect::TypeScript, {{"./types", "T", 1}}, {{"T", "./types", 1, 15}}},
      {"const fs = require(\"fs\");", Dialect::JavaScript, {{"fs", "fs", 1}}, {}},
      {"const { readFile, join: j } = require(\"path\");", Dialect::JavaScript,
       {{"path", "readFile", 1}, {"path", "j", 1}},
       {{"readFile", "path", 1, 9}, {"join", "path", 1, 19}}},
      {"const { t = fallback } = require(\"cfg\");", Dialect::JavaScript, {{"cfg", "t", 1}},
       {{"t", "cfg", 1, 9}}},
      {"const [first, ...rest] = require(\"arr\");", Dialect::JavaScript,
       {{"arr", "first", 1}, {"arr", "rest", 1}}, {}},
      {"const {} = require(\"e\");", Dialect::JavaScript, {{"e", none, 1}}, {}},
      {"const x = require(name);", Dialect::JavaScript, {}, {}},
      {"const y = require(`./${n}`);", Dialect::JavaScript, {}, {}},
      {"const z = require(`./fixed`);", Dialect::JavaScript, {{"./fixed", "z", 1}}, {}},
      {"require(\"./polyfill\");", Dialect::JavaScript, {{"./polyfill", none, 1}}, {}},
      {"await import(\"./boot\");", Dialect::TypeScript, {{"./boot", none, 1}}, {}},
      {"(require(\"./paren\"));", Dialect::JavaScript, {{"./paren", none, 1}}, {}},
      {"foo(require(\"x\"));", Dialect::JavaScript, {}, {}},
      {"const m = await import(\"./m\");", Dialect::TypeScript, {{"./m", "m", 1}}, {}},
      {"const v = require(\"p\").default;", Dialect::JavaScript, {{"p", "v", 1}}, {}},
      {"const q = (require(\"q\"))!;", Dialect::TypeScript, {{"q", "q", 1}}, {}},
      {"const a = require(\"x\"), b = 2;", Dialect::JavaScript, {{"x", "a", 1}}, {}},
      {"function f() {\n  const lazy = require(\"./lazy\");\n}", Dialect::JavaScript, {{"./lazy", "lazy", 2}}, {}},
      {"let w;\nw = require(\"./w\");", Dialect::JavaScript, {}, {}},
  };
  for (const TsImportCase& c : cases) {
    // Many rows differ by only a few characters, so a failure shows both the dialect and the full
    // source.
    SCOPED_TRACE(std::string(dialect_name(c.dialect)) + ": " + c.source);
    const ExtractOutput out = extract(c.source, c.dialect);
    EXPECT_EQ(out.imports, c.imports);
    const auto refs = refs_of_kind(out, "import");
    // Must be fatal, because the loop reads both lists by the same index. The streamed text shows
    // which references were found.
    ASSERT_EQ(refs.size(), c.refs.size()) << describe_refs(out);
    for (std::size_t i = 0; i < refs.size(); ++i) {
      EXPECT_EQ(refs[i].name, c.refs[i].name);
      EXPECT_EQ(refs[i].qualifier, c.refs[i].module);
      EXPECT_EQ(refs[i].start_line, c.refs[i].line);
      EXPECT_EQ(refs[i].start_col, c.refs[i].col);
      // An import reference always knows its module, so it is qualified, and it has no role bits
      // because an import neither reads nor writes the name.
      EXPECT_TRUE(refs[i].qualified);
      EXPECT_EQ(refs[i].roles, 0u);
    }
  }
}

TEST(TypescriptImports, ImportStatementChildrenAreNotWalked) {
  // The `require` inside `import x = require("y")` is no call.
  const ExtractOutput out = extract("import x = require(\"y\");", Dialect::TypeScript);
  // Only the children of the import statement could produce references here, so an empty list
  // shows that they are not visited.
  EXPECT_TRUE(out.refs.empty()) << describe_refs(out);
  EXPECT_TRUE(out.symbols.empty());
}

TEST(TypescriptImports, DeclaratorLineIsTheDeclarators) {
  const ExtractOutput out = extract("const a = 1,\n  b = require(\"b\");", Dialect::JavaScript);
  const std::vector<ExtractedImport> want = {{"b", "b", 2}};
  EXPECT_EQ(out.imports, want);
}

// Runs only the collection of export names over a JavaScript parse, so the cases do not depend on
// the rest of the extractor.
typescript::ExportNames commonjs_names(std::string_view source) {
  Parsed p = parse(source, Dialect::JavaScript);
  return typescript::collect_commonjs_exports(ts_tree_root_node(p.tree()), p.source());
}

// Names come from the keys of an assigned object literal, quoted keys and methods included, from a
// named function or class expression, or from a property set directly on `exports` or
// `module.exports`. Spreads, arrow functions, plain identifiers, deeper paths such as
// `exports.a.b` and computed keys give none. Assignments nested inside functions count, and a name
// assigned twice appears once.
TEST(TypescriptImports, CommonJsExportNames) {
  struct Case {
    const char* source;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"module.exports = { a, b: 1, \"c\": 2, d() {} };", {"a", "b", "c", "d"}},
      {"module.exports = { 'q': 1, ...rest };", {"q"}},
      {"exports.e = 1;\nmodule.exports.f = 2;", {"e", "f"}},
      {"module.exports = foo;", {}},
      {"module.exports = () => {};", {}},
      {"exports = function g() {};", {"g"}},
      {"module.exports = class Api {};", {"Api"}},
      {"module.exports = function* gen() {};", {"gen"}},
      {"exports.a.b = 1;", {}},
      {"exports. = 1;", {}},
      {"module.exports['x'] = 1;", {}},
      {"function setup() { if (ok) { exports.deep = 1; } }", {"deep"}},
      {"exports.a = 1; exports.a = 2;", {"a"}},
      {"other.exports = { z };", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    const typescript::ExportNames got = commonjs_names(c.source);
    // Copied in the collection's own order and left unsorted. Only the expected list is sorted
    // below, so the comparison holds only if the collection itself iterates in sorted order.
    const std::vector<std::string> names(got.begin(), got.end());
    std::vector<std::string> want = c.names;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names, want);
  }
}

}  // namespace
}  // namespace vossik::plugins
