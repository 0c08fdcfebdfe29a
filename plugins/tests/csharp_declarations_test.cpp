// C# declarations: namespaces (both forms), types, delegates, members,
// local functions, visibilities, signatures, doc and attribute lines.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plugins_test_support.hpp"
#include "core/walkers_internal.hpp"
#include "core/grammars_internal.hpp"

namespace vossik::plugins {
namespace {

using testing::Parsed;

// Runs the C# extractor on a snippet and returns its output by value. The tests keep that output
// in a local whenever they look up symbols with named(), whose result points into it.
ExtractOutput run_cs_declarations(const std::string& source) {
  Parsed parsed(tree_sitter_c_sharp(), source);
  return csharp_extract(parsed.tree(), parsed.source());
}

// "kind name ^parent-name vis" per symbol, parent "-" when none.
std::vector<std::string> outline(const ExtractOutput& out) {
  std::vector<std::string> lines;
  // Goes by index because the position of a symbol is needed to check its parent link.
  for (std::size_t i = 0; i < out.symbols.size(); ++i) {
    const RawSymbol& s = out.symbols[i];
    std::string parent = "-";
    if (s.parent) {
      // A parent is an index into the same list and has to be smaller than the child's own, so a
      // reader can resolve parents in a single forward pass.
      EXPECT_LT(*s.parent, i) << s.name;
      parent = out.symbols[*s.parent].name;
    }
    // Produces lines such as "method Save ^IRepo exported". Only the parent's name is printed, so
    // two parents of the same name look alike here.
    lines.push_back(s.kind + " " + s.name + " ^" + parent + " " + std::string(visibility_word(s.visibility)));
  }
  return lines;
}

// Finds the nth symbol of that name, counting from zero, or gives null when there are too few. The
// pointer refers to an element of out.symbols and is valid only while that output exists
// unchanged.
const RawSymbol* named(const ExtractOutput& out, std::string_view name, std::size_t nth = 0) {
  for (const RawSymbol& s : out.symbols) {
    // The counter drops only on a name match, because && skips its right side otherwise. With nth
    // = 1 the first match compares 1 with 0 and leaves 0 behind, and the second match is returned.
    if (s.name == name && nth-- == 0) return &s;
  }
  return nullptr;
}

using Lines = std::vector<std::string>;

// Both namespace forms must give the same outline. A dotted name such as `A.B` stays one module,
// and a using directive adds no symbol.
TEST(CSharpDeclarations, BlockAndFileScopedNamespacesParentTheirTypes) {
  const Lines expected = {"module A.B ^- exported", "class C ^A.B module"};
  EXPECT_EQ(outline(run_cs_declarations("namespace A.B { class C {} }\n")), expected);
  EXPECT_EQ(outline(run_cs_declarations("using System;\nnamespace A.B;\nclass C {}\n")), expected);
  // Every top-level declaration after the file-scoped namespace belongs to it.
  const Lines several = {"module N ^- exported", "class C ^N module", "enum E ^N module",
                         "type_alias D ^N module"};
  EXPECT_EQ(outline(run_cs_declarations("namespace N;\nclass C {}\nenum E { A }\ndelegate void D();\n")), several);
  // Nested block namespaces chain.
  const Lines nested = {"module Outer ^- exported", "module Inner ^Outer exported", "struct S ^Inner module"};
  EXPECT_EQ(outline(run_cs_declarations("namespace Outer { namespace Inner { struct S {} } }\n")), nested);
}

TEST(CSharpDeclarations, EveryDeclarationKind) {
  // The source also holds declarations that are expected to give no symbol: the event with
  // accessor bodies (Custom), the destructor, the indexer, both operators, the enum members and
  // the record parameters.
  const ExtractOutput out = run_cs_declarations(
      "namespace App {\n"
      "  public interface IRepo { void Save(); string Name { get; } }\n"
      "  public partial class Shop : IRepo {\n"
      "    private int count, total;\n"
      "    public event System.EventHandler Changed;\n"
      "    public event System.EventHandler Custom { add {} remove {} }\n"
      "    public string Name { get; set; }\n"
      "    public Shop(int c) { count = c; }\n"
      "    ~Shop() {}\n"
      "    public int this[int i] => i;\n"
      "    public static Shop operator +(Shop a, Shop b) => a;\n"
      "    public static implicit operator int(Shop s) => 0;\n"
      "    public void Save() { int Twice(int v) => v * 2; }\n"
      "    class Nested {}\n"
      "  }\n"
      "  partial class Shop { void More() {} }\n"
      "  public struct Point { public int X; }\n"
      "  public record Person(string First);\n"
      "  public record struct Pair(int A, int B);\n"
      "  public enum Color { Red, Green }\n"
      "  public delegate void Handler(object sender);\n"
      "}\n");
  // The list follows source order, with members right after their owner, so Twice stands between
  // Save and Nested. Properties and events count as fields, constructors as methods, both record
  // forms as classes and delegates as type aliases. The two parts of the partial class Shop stay
  // separate symbols, each with its own visibility and members.
  const Lines expected = {
      "module App ^- exported",
      "interface IRepo ^App exported",
      "method Save ^IRepo exported",
      "field Name ^IRepo exported",
      "class Shop ^App exported",
      "field count ^Shop file",
      "field total ^Shop file",
      "field Changed ^Shop exported",
      "field Name ^Shop exported",
      "method Shop ^Shop exported",
      "method Save ^Shop exported",
      "function Twice ^Save local",
      "class Nested ^Shop file",
      "class Shop ^App module",
      "method More ^Shop file",
      "struct Point ^App exported",
      "field X ^Point exported",
      "class Person ^App exported",
      "class Pair ^App exported",
      "enum Color ^App exported",
      "type_alias Handler ^App exported",
  };
  EXPECT_EQ(outline(out), expected);
}

// `protected` and `protected internal` map to exported, `internal` and `private protected` to
// module, `private` and `file` to file. Without a modifier the place decides: module at the top
// level, file for members of classes and structs, exported for an interface method, but file for a
// class nested in an interface.
TEST(CSharpDeclarations, VisibilityModifiersAndDefaults) {
  const ExtractOutput out = run_cs_declarations(
      "class Top {\n"
      "  protected internal void A() {}\n"
      "  private protected void B() {}\n"
      "  protected void C() {}\n"
      "  internal void D() {}\n"
      "  private void E() {}\n"
      "  void F() {}\n"
      "  int P { get { int Inner() => 1; return Inner(); } }\n"
      "  Top() { void Local() {} }\n"
      "}\n"
      "file class X {}\n"
      "struct S { void M() {} }\n"
      "interface I { void M(); class K {} }\n"
      "delegate void D();\n");
  // A local function is local inside a method or constructor, but file inside a property accessor,
  // where its parent is the property P. For Local, "^Top" could mean the class or its constructor,
  // as both bear that name.
  const Lines expected = {
      "class Top ^- module",  "method A ^Top exported", "method B ^Top module",  "method C ^Top exported",
      "method D ^Top module", "method E ^Top file",     "method F ^Top file",    "field P ^Top file",
      "function Inner ^P file", "method Top ^Top file", "function Local ^Top local",
      "class X ^- file",      "struct S ^- module",     "method M ^S file",      "interface I ^- module",
      "method M ^I exported", "class K ^I file",        "type_alias D ^- module",
  };
  EXPECT_EQ(outline(out), expected);
}

TEST(CSharpDeclarations, SignatureAndSpanIncludeAttributesAndModifiers) {
  const ExtractOutput out = run_cs_declarations(
      "[Serializable] public class A : B { }\n"
      "interface J {\n"
      "  [Pure] int Get<T>(T x) where T : class;\n"
      "}\n");
  const RawSymbol* a = named(out, "A");
  ASSERT_NE(a, nullptr);
  // The signature stops before the body, without the space in front of the brace. For an interface
  // method it stops before the semicolon and keeps the constraint clause.
  EXPECT_EQ(a->signature, "[Serializable] public class A : B");
  // The span, unlike the signature, includes the body: the line has 37 characters, so the
  // exclusive end column is 38.
  EXPECT_EQ(a->span(), (Span{1, 1, 1, 38}));
  const RawSymbol* get = named(out, "Get");
  ASSERT_NE(get, nullptr);
  EXPECT_EQ(get->signature, "[Pure] int Get<T>(T x) where T : class");
  // Column 3 is the bracket of `[Pure]` after two spaces of indentation, which shows that the
  // method starts at its attribute and not at its return type.
  EXPECT_EQ(get->start_col, 3u);
}

// One declaration with two declarators gives two symbols. The doc comment and attribute lines
// above it are credited to the first one only, so they are not counted twice.
TEST(CSharpDeclarations, FieldDeclaratorsShareAttributeAndDocOnlyOnTheFirst) {
  const ExtractOutput out = run_cs_declarations(
      "class C {\n"
      "  /// The pair.\n"
      "  [Obsolete]\n"
      "  int a, b;\n"
      "  [NonSerialized] int c;\n"
      "}\n");
  const RawSymbol* a = named(out, "a");
  const RawSymbol* b = named(out, "b");
  const RawSymbol* c = named(out, "c");
  // The pointers are dereferenced below, so a missing field has to end the test here.
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->attr_start_line, 3u);
  EXPECT_EQ(a->doc_start_line, 2u);
  // A field's span is its declarator alone: in `  int a, b;` the name a sits at column 7 and b at
  // column 10. The type, the attribute and the doc comment lie outside it, whereas a method's span
  // starts at its attribute.
  EXPECT_EQ(a->span(), (Span{4, 7, 4, 8}));
  // Field symbols have no signature, which is told apart from an empty one by the optional.
  EXPECT_EQ(a->signature, std::nullopt);
  EXPECT_EQ(b->attr_start_line, std::nullopt);
  EXPECT_EQ(b->doc_start_line, std::nullopt);
  EXPECT_EQ(b->span(), (Span{4, 10, 4, 11}));
  // An attribute on the declarator's own line is no separate decoration line.
  EXPECT_EQ(c->attr_start_line, std::nullopt);
}

TEST(CSharpDeclarations, DocCommentLines) {
  struct Case {
    const char* name;
    const char* source;
    std::optional<std::uint32_t> doc_line;
  };
  const std::vector<Case> cases = {
      {"triple slash", "class C {\n  /// text\n  /// more\n  void M() {}\n}\n", 2},
      {"block doc", "class C {\n  /** text */\n  void M() {}\n}\n", 2},
      {"four slashes", "class C {\n  //// text\n  void M() {}\n}\n", std::nullopt},
      {"plain comment", "class C {\n  // text\n  void M() {}\n}\n", std::nullopt},
      {"empty block", "class C {\n  /**/\n  void M() {}\n}\n", std::nullopt},
  };
  for (const Case& c : cases) {
    const ExtractOutput out = run_cs_declarations(c.source);
    const RawSymbol* m = named(out, "M");
    // Ends the whole test, not just this row, because the next line dereferences m.
    ASSERT_NE(m, nullptr) << c.name;
    EXPECT_EQ(m->doc_start_line, c.doc_line) << c.name;
  }
}

// The mark needs `this` on the first parameter and a static setting. The other rows each break
// this: `this` on the second parameter, a class and method that are not static, and an empty
// parameter list, which must be handled without a first parameter to look at.
TEST(CSharpDeclarations, ExtensionMethodMark) {
  struct Case {
    const char* source;
    bool is_extension;
  };
  const std::vector<Case> cases = {
      {"static class X { public static string M(this string s) => s; }", true},
      {"static class X { static void M(int a, this int b) {} }", false},
      {"class X { public string M(this string s) => s; }", false},
      {"static class X { static void M() {} }", false},
  };
  for (const Case& c : cases) {
    const ExtractOutput out = run_cs_declarations(c.source);
    const RawSymbol* m = named(out, "M");
    ASSERT_NE(m, nullptr) << c.source;
    EXPECT_EQ(m->is_extension, c.is_extension) << c.source;
  }
}

TEST(CSharpDeclarations, NamelessClassStillGivesBaseRefsAndMembers) {
  // The parser recovers with a zero-width name: no class symbol, but the base
  // list and the members are still read, the members under the namespace.
  const ExtractOutput out = run_cs_declarations("namespace N { public class : IBase, Base { void M() {} } }\n");
  // M has no class symbol to hang on, so its parent is the nearest symbol outside, N. Its
  // visibility is still the default of a class member, file, and not that of a namespace member.
  const Lines expected = {"module N ^- exported", "method M ^N file"};
  EXPECT_EQ(outline(out), expected);
  std::vector<std::string> types;
  for (const ExtractedRef& r : out.refs) {
    // Compares for equality, not for a single bit, so a base name with a missing or an additional
    // role is left out and the list below fails.
    if (r.kind == "type" && r.roles == (roles::TYPE_POSITION | roles::SUPERTYPE)) types.push_back(r.name);
  }
  EXPECT_EQ(types, (std::vector<std::string>{"IBase", "Base"}));
}

// Wraps inner in n matching pairs: with "{", "x", "}" and n = 2 the result is "{{x}}". With n = 0
// it is inner alone.
std::string nest_cs(const std::string& open, const std::string& inner, const std::string& close, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += open;
  s += inner;
  for (int i = 0; i < n; ++i) s += close;
  return s;
}

TEST(CSharpDeclarations, DepthLimit) {
  // class_declaration(0) > declaration_list(1) > method_declaration(2) >
  // block(3) ... block(2 + blocks) > local function Deep(3 + blocks).
  auto deep_function_found = [](int blocks) {
    // The count includes the body of M itself, so blocks has to be at least 1 for M to have a
    // body.
    const ExtractOutput out = run_cs_declarations("class Top { void M() " + nest_cs("{", "void Deep() {}", "}", blocks) + " }\n");
    return named(out, "Deep") != nullptr;
  };
  // These two calls hold the limit from both sides: one more block is the only difference between
  // a symbol that is found and one that is not.
  EXPECT_TRUE(deep_function_found(509));   // Deep at depth 512
  EXPECT_FALSE(deep_function_found(510));  // Deep at depth 513
  // Each namespace adds two levels, the declaration and its declaration list, so 600 of them go
  // far beyond depth 512. Reaching the limit must cut off only the deep part: Top, declared before
  // it, is still reported.
  const ExtractOutput out = run_cs_declarations("class Top {}\n" + nest_cs("namespace N {", "", "}", 600));
  EXPECT_NE(named(out, "Top"), nullptr);
}

TEST(CSharpDeclarations, GenericMethodTypeParametersGiveNoTypeRefs) {
  const ExtractOutput out = run_cs_declarations("class C { T M<T>(T x) { return x; } }\n");
  // T stands here as return type and as parameter type, and both name the method's own type
  // parameter. Only references of kind "type" are ruled out; the binding of x may appear.
  for (const ExtractedRef& r : out.refs) EXPECT_NE(r.kind, "type") << r.name;
}

}  // namespace
}  // namespace vossik::plugins
