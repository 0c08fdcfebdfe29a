// PHP declarations: namespaces, types, functions, methods, properties,
// promoted parameters, visibilities, signatures and doc lines.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plugins_test_support.hpp"
#include "core/walkers_internal.hpp"
#include "core/grammars_internal.hpp"

namespace vossik::plugins {
namespace {

using testing::Parsed;

// The tree and the source text are destroyed on return, so the output must not hold anything that
// points into either of them.
ExtractOutput run_php(const std::string& source) {
  Parsed parsed(tree_sitter_php(), source);
  return php_extract(parsed.tree(), parsed.source());
}

// "kind name ^parent-name vis" per symbol, parent "-" when none.
std::vector<std::string> php_outline(const ExtractOutput& out) {
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < out.symbols.size(); ++i) {
    const RawSymbol& s = out.symbols[i];
    std::string parent = "-";
    if (s.parent) {
      // A parent is an index into the same list, and a declaration has to be appended before its
      // children, so the index must be smaller than the child's own.
      EXPECT_LT(*s.parent, i) << s.name;
      parent = out.symbols[*s.parent].name;
    }
    lines.push_back(s.kind + " " + s.name + " ^" + parent + " " + std::string(visibility_word(s.visibility)));
  }
  return lines;
}

// Finds the nth symbol of that name, counting from 0. The `&&` lets nth go down only on a name
// match, so other symbols do not use it up. The pointer leads into `out` and is valid only as long
// as `out` is; nullptr means too few matches.
const RawSymbol* php_named(const ExtractOutput& out, std::string_view name, std::size_t nth = 0) {
  for (const RawSymbol& s : out.symbols) {
    if (s.name == name && nth-- == 0) return &s;
  }
  return nullptr;
}

// The expected list follows source order, each declaration ahead of what it contains. The constant
// MAX, the case Hearts and the trait use leave no line. A closure is no parent either: in_closure
// hangs on helper, the nearest named declaration. The second unbraced namespace ends the first, so
// Other has no parent and Second belongs to it.
TEST(PhpDeclarations, EveryDeclarationKindWithParents) {
  const ExtractOutput out = run_php(
      "<?php\n"
      "namespace App\\Models;\n"
      "interface Repo { public function all(); }\n"
      "trait Stamps { protected function touch() {} }\n"
      "enum Suit: string { case Hearts = 'h'; public function label() { function inner() {} } }\n"
      "class User { const MAX = 3; use Stamps; private $x; public function save() {} }\n"
      "function helper() { function nested() {} $f = function () { function in_closure() {} }; }\n"
      "namespace Other;\n"
      "class Second {}\n");
  const std::vector<std::string> expected = {
      "module App\\Models ^- exported",
      "interface Repo ^App\\Models exported",
      "method all ^Repo exported",
      "trait Stamps ^App\\Models exported",
      "method touch ^Stamps exported",
      "enum Suit ^App\\Models exported",
      // Under an enum a nested function stays a "function"; so does the enum's method.
      "method label ^Suit exported",
      "function inner ^label exported",
      "class User ^App\\Models exported",
      "field x ^User file",
      "method save ^User exported",
      "function helper ^App\\Models exported",
      "function nested ^helper exported",
      "function in_closure ^helper exported",
      "module Other ^- exported",
      "class Second ^Other exported",
  };
  EXPECT_EQ(php_outline(out), expected);
}

// A braced namespace owns only what is inside its braces. The nameless one yields no symbol, so B
// is left without a parent instead of falling to App.
TEST(PhpDeclarations, BlockNamespacesNestAndAnonymousOnesAddNothing) {
  const ExtractOutput out = run_php("<?php\nnamespace App { class A {} }\nnamespace { class B {} }\n");
  const std::vector<std::string> expected = {"module App ^- exported", "class A ^App exported",
                                             "class B ^- exported"};
  EXPECT_EQ(php_outline(out), expected);
}

// The modifier is compared by exact spelling: `private` gives file visibility, while `PRIVATE`,
// `protected` and a missing modifier all come out as exported. Method f shows that a `static`
// after it changes nothing.
TEST(PhpDeclarations, MethodVisibilityIsPrivateOnlyForExactPrivate) {
  const ExtractOutput out = run_php(
      "<?php class K {\n"
      "  private function a() {}\n"
      "  protected function b() {}\n"
      "  public function c() {}\n"
      "  function d() {}\n"
      "  PRIVATE function e() {}\n"
      "  private static function f() {}\n"
      "}\n");
  const std::vector<std::string> expected = {
      "class K ^- exported",    "method a ^K file",     "method b ^K exported", "method c ^K exported",
      "method d ^K exported",   "method e ^K exported", "method f ^K file",
  };
  EXPECT_EQ(php_outline(out), expected);
}

// One declaration can hold several properties. They share its type and visibility, but only the
// first takes the doc comment. A field's signature is its type alone, without modifiers, and its
// name drops the `$`.
TEST(PhpDeclarations, PropertyDeclarationGivesOneFieldPerElement) {
  const ExtractOutput out = run_php(
      "<?php class P {\n"
      "  /** The pair. */\n"
      "  private int $a = 1, $b;\n"
      "  public ?Foo $c;\n"
      "  var $d;\n"
      "}\n");
  // The class itself plus a, b, c and d. It has to be an ASSERT, because the lines below index up
  // to 4.
  ASSERT_EQ(out.symbols.size(), 5u);
  const RawSymbol& a = out.symbols[1];
  const RawSymbol& b = out.symbols[2];
  EXPECT_EQ(a.name, "a");
  EXPECT_EQ(a.kind, "field");
  EXPECT_EQ(a.signature, "int");
  EXPECT_EQ(a.visibility, Visibility::File);
  EXPECT_EQ(a.doc_start_line, 2u);
  // Columns start at 1 and the end is exclusive. Two blanks, `private ` and `int ` fill columns 1
  // to 14, so `$a = 1` runs from 15 to 21, initial value included. After the comma and a blank,
  // `$b` covers 23 to 25.
  EXPECT_EQ(a.span(), (Span{3, 15, 3, 21}));  // `$a = 1`
  EXPECT_EQ(b.name, "b");
  EXPECT_EQ(b.signature, "int");
  EXPECT_EQ(b.visibility, Visibility::File);
  EXPECT_EQ(b.doc_start_line, std::nullopt);
  EXPECT_EQ(b.span(), (Span{3, 23, 3, 25}));
  EXPECT_EQ(out.symbols[3].signature, "?Foo");
  EXPECT_EQ(out.symbols[3].visibility, Visibility::Exported);
  EXPECT_EQ(out.symbols[4].name, "d");
  // `var` is a modifier and not a type, so an untyped property has no signature at all rather than
  // an empty one.
  EXPECT_EQ(out.symbols[4].signature, std::nullopt);
  for (std::size_t i = 1; i < 5; ++i) EXPECT_EQ(out.symbols[i].parent, 0u);
}

// A parameter turns into a field when it carries a visibility modifier and sits in a method; the
// method need not be the constructor, as `late` shows. `plain` has no modifier and `orphan`
// belongs to a free function, so neither appears. The field's parent is the class, although it is
// listed after its method.
TEST(PhpDeclarations, PromotedParametersBecomeFieldsOfTheClass) {
  const ExtractOutput out = run_php(
      "<?php class S {\n"
      "  public function __construct(private readonly Repo $repo, public int $n = 0, $plain) {}\n"
      "  public function other(protected $late) {}\n"
      "}\n"
      "function free(private $orphan) {}\n");
  const std::vector<std::string> expected = {
      "class S ^- exported",          "method __construct ^S exported", "field repo ^S file",
      "field n ^S exported",          "method other ^S exported",       "field late ^S exported",
      "function free ^- exported",
  };
  EXPECT_EQ(php_outline(out), expected);
  const RawSymbol* repo = php_named(out, "repo");
  ASSERT_NE(repo, nullptr);
  EXPECT_EQ(repo->signature, "Repo");
  // The span covers the whole parameter with its modifiers: 30 characters come before it, and
  // `private readonly Repo $repo` is 27 long, so it ends at 58.
  EXPECT_EQ(repo->span(), (Span{2, 31, 2, 58}));
  EXPECT_EQ(php_named(out, "late")->signature, std::nullopt);
  // Promoted parameters give neither type references nor bindings.
  for (const ExtractedRef& r : out.refs) EXPECT_NE(r.name, "Repo");
  // This holds for the unpromoted `plain` too, as it has no type that could be bound.
  for (const ExtractedRef& r : out.refs) EXPECT_NE(r.kind, "binding");
}

// A signature is the source text from the first attribute or modifier up to the body or the
// closing semicolon, both left out. Line breaks inside it are kept, as the one after `#[Attr]`
// shows.
TEST(PhpDeclarations, SignaturesRunFromModifiersToTheBody) {
  const ExtractOutput out = run_php(
      "<?php\n"
      "#[Attr]\n"
      "final class Q extends Base implements I {\n"
      "  public function find(int $id): ?User { return null; }\n"
      "  abstract protected function run(): void;\n"
      "}\n"
      "function f(array $a = []) {}\n");
  EXPECT_EQ(php_named(out, "Q")->signature, "#[Attr]\nfinal class Q extends Base implements I");
  EXPECT_EQ(php_named(out, "Q")->start_line, 2u);
  EXPECT_EQ(php_named(out, "find")->signature, "public function find(int $id): ?User");
  EXPECT_EQ(php_named(out, "run")->signature, "abstract protected function run(): void");
  EXPECT_EQ(php_named(out, "f")->signature, "function f(array $a = [])");
}

// A doc comment counts only when it opens with exactly two stars, stands directly before the
// declaration and has no code ahead of it on its line. The line reported is the one where the
// comment opens.
TEST(PhpDeclarations, DocCommentLines) {
  struct Case {
    const char* name;
    std::string source;
    std::optional<std::uint32_t> doc_line;
  };
  const std::vector<Case> cases = {
      {"doc block", "<?php\n/**\n * A.\n */\nclass A {}\n", 2},
      {"empty stars", "<?php\n/***/\nclass A {}\n", std::nullopt},
      {"three stars", "<?php\n/*** x */\nclass A {}\n", std::nullopt},
      {"line comment between", "<?php\n/** A. */\n// note\nclass A {}\n", std::nullopt},
      {"after code on its line", "<?php\n$x = 1; /** A. */\nclass A {}\n", std::nullopt},
      {"on a function", "<?php\n/** f */\nfunction A() {}\n", 2},
  };
  for (const Case& c : cases) {
    const ExtractOutput out = run_php(c.source);
    // Holds for the case with `$x = 1;` as well, since a plain variable adds no symbol. It also
    // guards the index 0 below.
    ASSERT_EQ(out.symbols.size(), 1u) << c.name;
    EXPECT_EQ(out.symbols[0].doc_start_line, c.doc_line) << c.name;
  }
}

TEST(PhpDeclarations, ConstantsCasesTraitUsesAndClosuresAddNoSymbols) {
  const ExtractOutput out = run_php(
      "<?php class C { const A = 1; use T; }\n"
      "enum E { case X; }\n"
      "$f = function () {}; $g = fn() => 1;\n");
  const std::vector<std::string> expected = {"class C ^- exported", "enum E ^- exported"};
  EXPECT_EQ(php_outline(out), expected);
}

// The anonymous class has no name to record, so its method moves up to g. It still keeps the kind
// "method", which comes from the syntax and not from the parent's kind.
TEST(PhpDeclarations, AnonymousClassMethodsBelongToTheEnclosingFunction) {
  const ExtractOutput out = run_php("<?php function g() { return new class { function f() {} }; }\n");
  const std::vector<std::string> expected = {"function g ^- exported", "method f ^g exported"};
  EXPECT_EQ(php_outline(out), expected);
}

TEST(PhpDeclarations, NamelessDeclarationsStillWalkTheirBodies) {
  // A class keyword with no name: nothing is appended, its members are still seen.
  const ExtractOutput out = run_php("<?php class { function f() { g(); } }\n");
  for (const RawSymbol& s : out.symbols) EXPECT_FALSE(s.name.empty());
  bool call_g = false;
  for (const ExtractedRef& r : out.refs) call_g = call_g || (r.kind == "call" && r.name == "g");
  EXPECT_TRUE(call_g);
}

TEST(PhpDeclarations, InvalidUtf8NamesAppendNothing) {
  // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is no continuation byte, so the name cannot be
  // valid text. The class on the next line must still be found.
  const ExtractOutput out = run_php("<?php class \xC3\x28 {}\nclass Ok {}\n");
  for (const RawSymbol& s : out.symbols) EXPECT_TRUE(is_valid_utf8(s.name));
  EXPECT_NE(php_named(out, "Ok"), nullptr);
}

// With n = 2, open "(", inner "x" and close ")" this gives "((x))"; with n = 0 only the inner text
// is left.
std::string nest_php(const std::string& open, const std::string& inner, const std::string& close, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += open;
  s += inner;
  for (int i = 0; i < n; ++i) s += close;
  return s;
}

// Reaching the depth limit must cost only what lies below it: Top before the deep part and f
// around it are still reported, and nothing throws or crashes.
TEST(PhpDeclarations, DeepNestingStopsQuietly) {
  // Each `if (1) { ... }` adds several tree levels; the innermost class is far past the limit.
  const ExtractOutput out =
      run_php("<?php\nclass Top {}\nfunction f() {" + nest_php("if (1) {", "class Deep {}", "}", 400) + "}\n");
  EXPECT_NE(php_named(out, "Top"), nullptr);
  EXPECT_NE(php_named(out, "f"), nullptr);
  EXPECT_EQ(php_named(out, "Deep"), nullptr);
}

}  // namespace
}  // namespace vossik::plugins
