// Symbols of the TypeScript/JavaScript extractor: which declarations become
// symbols, their kinds, parents, spans, signatures, visibility, decoration
// and documentation lines, and the walk's depth bound.
#include <string>

#include <gtest/gtest.h>

#include "plugins_test_support.hpp"
#include "vossik/plugins/parse_guard.hpp"

namespace vossik::plugins {
namespace {

using namespace testing;

// A source looped over this list must be plain JavaScript, since the JavaScript grammar reads it
// too. Cases with type syntax name the two TypeScript dialects themselves instead.
constexpr Dialect kAll[] = {Dialect::TypeScript, Dialect::Tsx, Dialect::JavaScript};

TEST(TypescriptSymbols, EmptyFileGivesNothing) {
  for (Dialect d : kAll) {
    const ExtractOutput out = extract("", d);
    EXPECT_TRUE(out.symbols.empty()) << dialect_name(d);
    EXPECT_TRUE(out.refs.empty()) << dialect_name(d);
    EXPECT_TRUE(out.imports.empty()) << dialect_name(d);
  }
}

// One declaration looked up by name in a small source. When `expected` is empty the test wants the
// whole symbol list empty and ignores `name`, so such a source must declare nothing else that
// gives a symbol.
struct TsVisibilityCase {
  const char* source;
  Dialect dialect;
  const char* name;
  std::optional<Visibility> expected;  // none: no symbol at all
};

// An unexported declaration depends on the rest of its file: `function g() {}` alone is Unknown,
// but File once an `export function f() {}` stands beside it. CommonJS exports act alike:
// `module.exports = { g }` makes g Exported and its neighbour h File.
TEST(TypescriptSymbols, TopLevelVisibility) {
  const auto E = Visibility::Exported;
  const auto F = Visibility::File;
  const auto U = Visibility::Unknown;
  const TsVisibilityCase cases[] = {
      {"export function f() {}", Dialect::TypeScript, "f", E},
      {"export class C {}", Dialect::TypeScript, "C", E},
      {"export function f() {}\nfunction g() {}", Dialect::TypeScript, "g", F},
      {"function g() {}", Dialect::TypeScript, "g", U},
      {"function g() {}", Dialect::JavaScript, "g", U},
      {"module.exports = { g };\nfunction g() {}\nfunction h() {}", Dialect::JavaScript, "g", E},
      {"module.exports = { g };\nfunction g() {}\nfunction h() {}", Dialect::JavaScript, "h", F},
      {"exports.run = run;\nfunction run() {}", Dialect::JavaScript, "run", E},
      {"module.exports = class Api {};\nclass Api {}\nclass Other {}", Dialect::JavaScript, "Other", F},
      // The ambient wrapper stands between the export and the class.
      {"export declare class D {}", Dialect::TypeScript, "D", F},
      {"export default function foo() {}", Dialect::TypeScript, "foo", E},
      {"export default function () {}", Dialect::TypeScript, "", std::nullopt},
      {"export const a = 1, b = 2;", Dialect::TypeScript, "b", E},
      {"let x = 1;", Dialect::TypeScript, "x", U},
      // ES exports decide before CommonJS names are looked at.
      {"export const k = 1;\nmodule.exports = { g };\nfunction g() {}", Dialect::JavaScript, "g", F},
  };
  for (const TsVisibilityCase& c : cases) {
    SCOPED_TRACE(c.source);
    const ExtractOutput out = extract(c.source, c.dialect);
    // An anonymous default export has no name to look up, so this branch must end the case before
    // the lookup and before `*c.expected` is read from an empty optional.
    if (!c.expected) {
      EXPECT_TRUE(out.symbols.empty());
      continue;
    }
    const RawSymbol* s = symbol_named(out, c.name);
    // The lookup gives a null pointer for a name without a symbol. ASSERT leaves the whole test
    // here, so a missing symbol also keeps the later rows from running.
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(visibility_word(s->visibility), visibility_word(*c.expected));
  }
}

// A declaration exported by a list of the file's own (`export { A }` at the
// end of an ES module, as whole libraries are written) is exported as much
// as one written `export class A`; a list that names another module, or an
// expression that only uses the name, exports nothing of this file.
TEST(TypescriptSymbols, ExportListsExportTheirLocalNames) {
  const auto E = Visibility::Exported;
  const auto F = Visibility::File;
  // Here `expected` is no optional: each row's symbol must exist whether or not the list exports
  // it, and only its visibility is in question.
  struct Case {
    const char* source;
    const char* name;
    Visibility expected;
  };
  // `export { Vector3 }` stands before its class, so an export must reach declarations on either
  // side of it. With `A as Other` the local name A is the one that counts. A list with `from
  // './a'` leaves the local A at File, not Unknown: it exports nothing local, yet the file still
  // counts as one with exports.
  const Case cases[] = {
      {"class Curve {\n  getPoint() {}\n}\nexport { Curve };", "Curve", E},
      {"class Curve {\n  getPoint() {}\n}\nexport { Curve };", "getPoint", E},
      {"export { Vector3 };\nclass Vector3 {}", "Vector3", E},
      {"class A {}\nclass B {}\nexport { A as Other };", "A", E},
      {"class A {}\nclass B {}\nexport { A as Other };", "B", F},
      {"function make() {}\nexport { make as default };", "make", E},
      {"function f() {}\nexport default f;", "f", E},
      {"const k = 1, j = 2;\nexport { k };", "k", E},
      {"const k = 1, j = 2;\nexport { k };", "j", F},
      {"class A {}\nexport { A } from './a';", "A", F},
      {"class A {}\nexport { A as B } from './a';", "A", F},
      {"function inner() {}\nexport default inner();", "inner", F},
      {"function f() {}\nexport const g = f;", "f", F},
  };
  for (Dialect d : kAll) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(dialect_name(d)) + ": " + c.source + " / " + c.name);
      const ExtractOutput out = extract(c.source, d);
      const RawSymbol* s = symbol_named(out, c.name);
      ASSERT_NE(s, nullptr);
      EXPECT_EQ(visibility_word(s->visibility), visibility_word(c.expected));
    }
  }
  // Types listed by a TypeScript export list, `export type { T }` included.
  for (Dialect d : {Dialect::TypeScript, Dialect::Tsx}) {
    SCOPED_TRACE(dialect_name(d));
    const ExtractOutput out =
        extract("interface Shape {}\ntype Id = number;\nenum Kind { A }\ntype Hidden = 1;\n"
                "export { Shape, Kind };\nexport type { Id };",
                d);
    // Shape and Kind come from the plain list and Id from the `export type` list, so both forms
    // have to be collected, for an interface, an alias and an enum alike.
    for (const char* name : {"Shape", "Id", "Kind"}) {
      const RawSymbol* s = symbol_named(out, name);
      ASSERT_NE(s, nullptr) << name;
      EXPECT_EQ(s->visibility, E) << name;
    }
    ASSERT_NE(symbol_named(out, "Hidden"), nullptr);
    // Hidden is in neither list. The lists alone make the file one with exports, which turns
    // Hidden from Unknown into File.
    EXPECT_EQ(symbol_named(out, "Hidden")->visibility, F);
  }
}

// `const` gives kind "const", while `let` and `var` both give "static". The destructured d gives
// no symbol, nor does a constant inside a named function, but a constant inside an arrow function
// does. Nine names are declared or bound with a value or body here, counting `v`, and seven
// symbols remain.
TEST(TypescriptSymbols, VariableKindsAndScopes) {
  const std::string src =
      "export const a = 1, b = 2;\n"
      "let x = 1;\n"
      "var v;\n"
      "const { d } = obj;\n"
      "const top = () => { const inArrow = 1; };\n"
      "function fn() { const inFunction = 1; }\n";
  for (Dialect d : kAll) {
    SCOPED_TRACE(dialect_name(d));
    const ExtractOutput out = extract(src, d);
    struct Want {
      const char* name;
      const char* kind;
    };
    const Want wants[] = {{"a", "const"},   {"b", "const"},        {"x", "static"},
                          {"v", "static"},  {"top", "const"},      {"inArrow", "const"},
                          {"fn", "function"}};
    // The rows are matched by position, in source order. The size check has to stop the test
    // first, because the loop would otherwise index past the end of a shorter symbol list.
    ASSERT_EQ(out.symbols.size(), std::size(wants));
    for (std::size_t i = 0; i < std::size(wants); ++i) {
      EXPECT_EQ(out.symbols[i].name, wants[i].name);
      EXPECT_EQ(out.symbols[i].kind, wants[i].kind);
      // This holds for inArrow too: the arrow function gives no symbol of its own, and the
      // constant `top` that holds it does not become a parent.
      EXPECT_FALSE(out.symbols[i].parent.has_value());
    }
    // Spans and signatures of variables are their declarator's.
    EXPECT_EQ(out.symbols[1].span(), (Span{1, 21, 1, 26}));
    // The declarator leaves out `export const` and the first variable. In `export const a = 1, b =
    // 2;` the b is the 21st character and `b = 2` is five long, which gives columns 21 to 26:
    // columns count from 1 and the end is exclusive.
    EXPECT_EQ(out.symbols[1].signature, "b = 2");
    EXPECT_EQ(out.symbols[0].visibility, Visibility::Exported);
    EXPECT_EQ(out.symbols[2].visibility, Visibility::File);
  }
}

// `private`, `protected` and a `#` name give a method File visibility; other members take over
// that of their class. A function inside a method is Local with the method as parent. The constant
// c and the abstract signature am have no row, so the size check also pins that they give no
// symbol.
TEST(TypescriptSymbols, ClassMembersAndVisibility) {
  const std::string src =
      "export class A {\n"
      "  m() {}\n"
      "  private p() {}\n"
      "  protected q() {}\n"
      "  public r() {}\n"
      "  #s() {}\n"
      "  other() { const c = 1; function f() {} }\n"
      "  static { function g() {} }\n"
      "}\n"
      "abstract class B { abstract am(): void; x = 1; }\n";
  const ExtractOutput out = extract(src);
  expect_parents_before_children(out);
  struct Want {
    const char* name;
    const char* kind;
    const char* parent;
    Visibility visibility;
  };
  const auto E = Visibility::Exported;
  const auto F = Visibility::File;
  const Want wants[] = {
      {"A", "class", "", E},       {"m", "method", "A", E},       {"p", "method", "A", F},
      {"q", "method", "A", F},     {"r", "method", "A", E},       {"#s", "method", "A", F},
      {"other", "method", "A", E}, {"f", "function", "other", Visibility::Local},
      // A function declared straight in a class (static block) is a method.
      {"g", "method", "A", E},     {"B", "class", "", F},         {"x", "field", "B", F},
  };
  // Stops before the loop can read past the end, and fails on an extra symbol that the row-by-row
  // comparison would never reach.
  ASSERT_EQ(out.symbols.size(), std::size(wants));
  for (std::size_t i = 0; i < std::size(wants); ++i) {
    const RawSymbol& s = out.symbols[i];
    SCOPED_TRACE(wants[i].name);
    EXPECT_EQ(s.name, wants[i].name);
    EXPECT_EQ(s.kind, wants[i].kind);
    // A parent is an index into the same symbol list, not a pointer or a name. A top-level symbol
    // has none, which the table writes as an empty string.
    EXPECT_EQ(s.parent ? out.symbols[*s.parent].name : "", wants[i].parent);
    EXPECT_EQ(visibility_word(s.visibility), visibility_word(wants[i].visibility));
  }
  // The two spaces of indentation put m at column 3, and `m() {}` is six characters long, so the
  // exclusive end is column 9. The span covers the body, while the signature stops before it.
  EXPECT_EQ(out.symbols[1].span(), (Span{2, 3, 2, 9}));
  EXPECT_EQ(out.symbols[1].signature, "m()");
  // The export keyword is outside the class node.
  EXPECT_EQ(out.symbols[0].signature, "class A");
}

// With no export in the file the class is Unknown, and m takes that over unchanged. The `private`
// modifier still decides for n, whatever the class has.
TEST(TypescriptSymbols, UnexportedClassLendsItsVisibility) {
  const ExtractOutput out = extract("class A { m() {} private n() {} }");
  ASSERT_EQ(out.symbols.size(), 3u);
  EXPECT_EQ(out.symbols[1].visibility, Visibility::Unknown);
  EXPECT_EQ(out.symbols[2].visibility, Visibility::File);
}

// An assignment to `this.name` in a constructor declares a field of the class. If the class body
// declares the same name, the two merge into one symbol and the declaration supplies the span and
// signature, whichever comes first in the source.
TEST(TypescriptSymbols, ConstructorAssignedFields) {
  {
    const std::string src = "class A { x: number; constructor() { this.x = 1; this.y = 2; } }";
    const ExtractOutput out = extract(src);
    // Counting comes before the lookup: a lookup by name would not reveal a second x made from
    // `this.x = 1`, and the count also ensures that the pointer used below is not null.
    ASSERT_EQ(count_named(out, "x"), 1u);
    ASSERT_EQ(count_named(out, "y"), 1u);
    const RawSymbol* x = symbol_named(out, "x");
    EXPECT_EQ(x->kind, "field");
    EXPECT_EQ(x->signature, "number");
    // The span is the declaration `x: number`, from column 11 and nine characters long, without
    // its semicolon. The signature is the declared type alone.
    EXPECT_EQ(x->span(), (Span{1, 11, 1, 20}));
    const RawSymbol* y = symbol_named(out, "y");
    EXPECT_EQ(y->kind, "field");
    EXPECT_FALSE(y->signature.has_value());
    const auto [line, col] = position_of(src, "this.y = 2");
    // A field known only from its assignment takes the span of that assignment, here the ten
    // characters of `this.y = 2`, and has no signature because no type is declared.
    EXPECT_EQ(y->span(), (Span{line, col, line, col + 10}));
    EXPECT_EQ(out.symbols[*y->parent].name, "A");
  }
  {
    // Declared after the assignment: one field, the declaration's span, no
    // signature.
    const std::string src = "class A { constructor() { this.x = 1; } x = 0; }";
    const ExtractOutput out = extract(src);
    ASSERT_EQ(count_named(out, "x"), 1u);
    const RawSymbol* x = symbol_named(out, "x");
    const auto [line, col] = position_of(src, "x = 0");
    EXPECT_EQ(x->span(), (Span{line, col, line, col + 5}));
    EXPECT_FALSE(x->signature.has_value());
    // The three symbols are the class, its constructor and the one x, so the earlier assignment
    // leaves no extra entry behind.
    EXPECT_EQ(out.symbols.size(), 3u);
  }
  {
    // Arrow functions inside the constructor count; nested functions and
    // other methods do not; private names are file-visible.
    const std::string src =
        "export class A {\n"
        "  constructor() {\n"
        "    const f = () => { this.z = 1; };\n"
        "    function g() { this.w = 1; }\n"
        "    this.#p = 1;\n"
        "  }\n"
        "  m() { this.v = 1; }\n"
        "}\n";
    const ExtractOutput out = extract(src, Dialect::JavaScript);
    // An arrow function keeps the constructor's `this`, so z belongs to the class. The nested
    // function g has a `this` of its own, so w does not, and m is no constructor, so v does not
    // either.
    EXPECT_NE(symbol_named(out, "z"), nullptr);
    EXPECT_EQ(symbol_named(out, "w"), nullptr);
    EXPECT_EQ(symbol_named(out, "v"), nullptr);
    ASSERT_NE(symbol_named(out, "#p"), nullptr);
    EXPECT_EQ(symbol_named(out, "#p")->visibility, Visibility::File);
    EXPECT_EQ(symbol_named(out, "z")->visibility, Visibility::Exported);
  }
  {
    // A field declared twice stays one symbol with the later facts.
    const ExtractOutput out = extract("class A { x: string; x: number; }");
    ASSERT_EQ(count_named(out, "x"), 1u);
    EXPECT_EQ(symbol_named(out, "x")->signature, "number");
    // The second x starts after `class A { x: string; `, which is 21 characters, hence column 22.
    // Position and type must both come from the later declaration.
    EXPECT_EQ(symbol_named(out, "x")->start_col, 22u);
  }
}

TEST(TypescriptSymbols, JavaScriptFieldsNamedByProperty) {
  const ExtractOutput out = extract("export class A { #x = 1; y; static z = 2; }", Dialect::JavaScript);
  // The class is at index 0 and its fields follow in source order. A field needs no initializer,
  // as y shows, and `static` does not keep z out.
  ASSERT_EQ(out.symbols.size(), 4u);
  EXPECT_EQ(out.symbols[1].name, "#x");
  EXPECT_EQ(out.symbols[1].kind, "field");
  // Only the `name` child is tested for a private name.
  EXPECT_EQ(out.symbols[1].visibility, Visibility::Exported);
  EXPECT_EQ(out.symbols[2].name, "y");
  EXPECT_EQ(out.symbols[3].name, "z");
}

// Only the interface's named property and method become members. Its call, construct and index
// signatures give nothing, nor do q and r in plain object types, the enum's values, the namespace
// and ambient module themselves, or the bodiless function amb.
TEST(TypescriptSymbols, InterfacesAliasesEnumsNamespaces) {
  const std::string src =
      "export interface I { p: string; m(): void; (x: number): void; new (): I; [k: string]: any }\n"
      "let v: { q: string } = { q: '' };\n"
      "export type T = { r: number };\n"
      "enum E { A, B }\n"
      "namespace N { export function inner() {} }\n"
      "declare module 'm' { function amb(): void; }\n";
  const ExtractOutput out = extract(src);
  expect_parents_before_children(out);
  // Joining name and kind lets one comparison of the whole list catch a missing, extra, misplaced
  // or wrongly classified symbol.
  std::vector<std::string> names;
  for (const RawSymbol& s : out.symbols) names.push_back(s.name + ":" + s.kind);
  const std::vector<std::string> expected = {"I:interface", "p:field",  "m:method",     "v:static",
                                             "T:type_alias", "E:enum", "inner:function"};
  EXPECT_EQ(names, expected);
  const RawSymbol* p = symbol_named(out, "p");
  EXPECT_EQ(p->signature, "string");
  EXPECT_EQ(out.symbols[*p->parent].name, "I");
  EXPECT_EQ(p->visibility, Visibility::Exported);
  EXPECT_EQ(symbol_named(out, "m")->visibility, Visibility::Exported);
  // Inside a namespace, an exported function is exported; the enum is file.
  EXPECT_EQ(symbol_named(out, "inner")->visibility, Visibility::Exported);
  // The namespace gives no symbol, so there is nothing for inner to be a child of, although it is
  // nested in the source.
  EXPECT_FALSE(symbol_named(out, "inner")->parent.has_value());
  EXPECT_EQ(symbol_named(out, "E")->visibility, Visibility::File);
}

// The variable is the symbol, not the expression it holds: the inner names `named` and `Inner` do
// not appear. The walk still goes into a class expression, which is how m is found.
TEST(TypescriptSymbols, FunctionsAndArrowsCreateNoSymbolOfTheirOwn) {
  const ExtractOutput out = extract(
      "const f = function named() {};\n"
      "const g = () => {};\n"
      "const h = function* () {};\n"
      "const K = class Inner { m() {} };\n"
      "function* gen() {}\n",
      Dialect::JavaScript);
  std::vector<std::string> names;
  for (const RawSymbol& s : out.symbols) names.push_back(s.name + ":" + s.kind);
  // The class expression's method has the variable scope's enclosing symbol
  // (none), so it is a top-level "method" without parent.
  const std::vector<std::string> expected = {"f:const", "g:const", "h:const", "K:const", "m:method",
                                             "gen:function"};
  EXPECT_EQ(names, expected);
  EXPECT_FALSE(symbol_named(out, "m")->parent.has_value());
}

TEST(TypescriptSymbols, DecorationAndDocLines) {
  const std::string src =
      "class A {\n"           // 1
      "  @dec\n"              // 2
      "  m() {}\n"            // 3
      "}\n"                   // 4
      "/** doc */\n"          // 5
      "export class B {}\n"   // 6
      "/**/\n"                // 7
      "export class C {}\n"   // 8
      "/*** banner */\n"      // 9
      "class D {}\n"          // 10
      "/** d */\n"            // 11
      "@dec\n"                // 12
      "export class G {}\n"   // 13
      "/** s */\n"            // 14
      "@dec\n"                // 15
      "class S {}\n"          // 16
      "let z = 1; /** t */\n" // 17
      "class T {}\n";         // 18
  const ExtractOutput out = extract(src);
  // Returns a copy, and an empty symbol when the name is missing. The failure is recorded, but the
  // remaining checks run on without a null pointer being read.
  auto sym = [&](std::string_view n) {
    const RawSymbol* s = symbol_named(out, n);
    EXPECT_NE(s, nullptr) << n;
    return s != nullptr ? *s : RawSymbol{};
  };
  EXPECT_EQ(sym("m").attr_start_line, 2u);
  EXPECT_FALSE(sym("m").doc_start_line.has_value());
  // The comment stands before the export statement, not directly before the class inside it, so
  // the search has to look outside the wrapper.
  EXPECT_EQ(sym("B").doc_start_line, 5u);
  EXPECT_FALSE(sym("B").attr_start_line.has_value());
  EXPECT_FALSE(sym("C").doc_start_line.has_value());
  EXPECT_FALSE(sym("D").doc_start_line.has_value());
  EXPECT_EQ(sym("G").attr_start_line, 12u);
  EXPECT_EQ(sym("G").doc_start_line, 11u);
  EXPECT_EQ(sym("G").start_line, 13u);
  // A class decorator is part of the class node in these grammars: the
  // class starts at the decorator, carries no attr line, and its signature
  // begins with the decorator; the doc comment is still found.
  EXPECT_FALSE(sym("S").attr_start_line.has_value());
  EXPECT_EQ(sym("S").doc_start_line, 14u);
  EXPECT_EQ(sym("S").start_line, 15u);
  EXPECT_EQ(sym("S").signature, "@dec\nclass S");
  // A doc comment trailing a line of code documents nothing.
  EXPECT_FALSE(sym("T").doc_start_line.has_value());
  // The extractor reports where documentation starts and leaves the text field empty, even for the
  // symbols that have a documentation line.
  for (const RawSymbol& s : out.symbols) EXPECT_FALSE(s.doc.has_value()) << s.name;
}

TEST(TypescriptSymbols, DocLinesThroughExportAndAmbientWrappers) {
  const ExtractOutput out = extract(
      "/** a */\n"
      "export default class A {}\n"
      "/** b */\n"
      "export declare class B {}\n"
      "/** c */\n"
      "export abstract class C {}\n"
      "/** d */\n"
      "export const d = 1;\n");
  ASSERT_EQ(out.symbols.size(), 4u);
  EXPECT_EQ(out.symbols[0].doc_start_line, 1u);
  // Two wrappers, `export` and `declare`, lie between the comment and class B, so looking just one
  // level outward would miss it.
  EXPECT_EQ(out.symbols[1].doc_start_line, 3u);
  EXPECT_EQ(out.symbols[2].doc_start_line, 5u);
  // Variables carry neither line.
  EXPECT_FALSE(out.symbols[3].doc_start_line.has_value());
  EXPECT_EQ(out.symbols[1].visibility, Visibility::File);
}

// Both p and q are written just like an interface property, so the extractor has to judge by what
// encloses them. The loop accepts whichever other symbols the source gives.
TEST(TypescriptSymbols, PropertySignatureOutsideInterfaceIsNoField) {
  const ExtractOutput out = extract("type T = { p: string };\nfunction f(o: { q: number }) {}");
  for (const RawSymbol& s : out.symbols) EXPECT_NE(s.kind, "field") << s.name;
}

// Blocks nested `levels` deep around a class: the class is at walk depth
// `levels` (the outermost block is a root child at depth 0).
std::string nested_class(int levels, const char* name) {
  // The parentheses matter: they select the constructor that repeats a character. With 2 levels
  // and the name X the result is `{{class X {}}}`, two blocks around a class with an empty body.
  std::string s(static_cast<std::size_t>(levels), '{');
  s += "class ";
  s += name;
  s += " {}";
  s += std::string(static_cast<std::size_t>(levels), '}');
  return s;
}

// 512 blocks occupy depths 0 to 511, so the class inside them sits at 512 and is still visited;
// one more block puts it at 513, out of reach.
TEST(TypescriptSymbols, WalkStopsBelowDepth512) {
  for (Dialect d : {Dialect::TypeScript, Dialect::JavaScript}) {
    SCOPED_TRACE(dialect_name(d));
    const ExtractOutput at_limit = extract(nested_class(512, "AtLimit") + "\n" + nested_class(3, "Shallow"), d);
    EXPECT_NE(symbol_named(at_limit, "AtLimit"), nullptr);
    const ExtractOutput past = extract(nested_class(513, "Past") + "\n" + nested_class(3, "Shallow"), d);
    EXPECT_EQ(symbol_named(past, "Past"), nullptr);
    // Shallow follows the deep nest in the same file. Finding it shows that the bound cuts off one
    // branch and does not end the walk.
    EXPECT_NE(symbol_named(past, "Shallow"), nullptr);
    // Far beyond the bound, extraction must still return normally, with an empty list because the
    // only declaration lies too deep.
    const ExtractOutput deep = extract(nested_class(3000, "Deep"), d);
    EXPECT_TRUE(deep.symbols.empty());
  }
}

// The parser recovers from the incomplete first statement, so the tree still holds the function
// after it. Nothing is required of x itself, only that later declarations survive and parents stay
// ahead of their children.
TEST(TypescriptSymbols, SyntaxErrorsStillWalked) {
  const ExtractOutput out = extract("const x = ;\nexport function ok() {}\n");
  EXPECT_NE(symbol_named(out, "ok"), nullptr);
  expect_parents_before_children(out);
}

// The byte 0xff occurs in no valid UTF-8 text. In the literals a hex escape takes in every hex
// digit after it, so the byte must be followed by something else, as the escaped quote does here.
TEST(TypescriptSymbols, InvalidUtf8NameGivesNoSymbol) {
  // Identifiers never hold invalid bytes; string-named members can.
  const std::string src = "class A { \"b\xff\"() {} good() {} }\nimport x from \"m\xff\";\n";
  const ExtractOutput out = extract(src, Dialect::JavaScript);
  // What remains is the class and `good`. The bad name costs only its own method, and the bad
  // module path only its import; the rest of the file is still extracted.
  ASSERT_EQ(out.symbols.size(), 2u);
  EXPECT_EQ(out.symbols[1].name, "good");
  EXPECT_TRUE(out.imports.empty());
}

TEST(TypescriptSymbols, RegistryRoutesScriptFilesHere) {
  const auto all = builtin_extractors();
  // The index is this extractor's place in the registry, so a change in the registration order
  // breaks it. The name check below stops the test before another extractor is put through the
  // routes. `all` stays in scope as long as the reference is used.
  const LanguageExtractor& ts = *all.at(2);
  ASSERT_EQ(ts.name(), "typescript");
  // Grammar and language are separate answers: a JSX file is parsed with the TSX grammar but
  // reported as JavaScript.
  struct Route {
    const char* path;
    const TSLanguage* grammar;
    const char* language;
  };
  // The upper-case `.JSX` row requires extensions to match without regard to case, and
  // `types.d.ts` is routed like any other `.ts` file.
  const Route routes[] = {
      {"src/a.ts", tree_sitter_typescript(), "typescript"},
      {"types.d.ts", tree_sitter_typescript(), "typescript"},
      {"ui/App.tsx", tree_sitter_tsx(), "typescript"},
      {"component.JSX", tree_sitter_tsx(), "javascript"},
      {"lib.js", tree_sitter_javascript(), "javascript"},
      {"lib.mjs", tree_sitter_javascript(), "javascript"},
      {"lib.cjs", tree_sitter_javascript(), "javascript"},
  };
  for (const Route& r : routes) {
    SCOPED_TRACE(r.path);
    EXPECT_TRUE(ts.handles(r.path, ""));
    // This compares pointers, so it also relies on `bounded_state_grammar` giving the same pointer
    // every time it is called for the same grammar.
    EXPECT_EQ(ts.grammar(r.path), bounded_state_grammar(r.grammar));
    EXPECT_EQ(ts.language_id(r.path), r.language);
    // Every route extracts through the interface with its own grammar.
    const std::string src = "export class Widget {}\nconst el = <Widget />;\n";
    // Parser and tree are C objects that the caller must free. The deleters do so even when the
    // ASSERT below leaves the test early.
    std::unique_ptr<TSParser, decltype(&ts_parser_delete)> parser(ts_parser_new(), ts_parser_delete);
    ts_parser_set_language(parser.get(), ts.grammar(r.path));
    std::unique_ptr<TSTree, decltype(&ts_tree_delete)> tree(
        ts_parser_parse_string(parser.get(), nullptr, src.data(), static_cast<uint32_t>(src.size())),
        ts_tree_delete);
    // The tree stores positions rather than text, so the extractor needs the very source that was
    // parsed along with it.
    const ExtractOutput out = ts.extract(tree.get(), src);
    ASSERT_FALSE(out.symbols.empty());
    // The plain TypeScript grammar has no JSX, so for `.ts` paths the second line is a syntax
    // error. The check is therefore limited to the class before it, which all the grammars can
    // read.
    EXPECT_EQ(out.symbols[0].name, "Widget");
  }
  // The last extension decides: `.tsx` in the middle of a file name does not make it a script
  // file.
  EXPECT_FALSE(ts.handles("a.tsx.bak", ""));
}

}  // namespace
}  // namespace vossik::plugins
