// Rust items: symbol kinds, names, signatures, visibilities, docs and
// leading lines, impl naming and struct fields.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plugins_test_support.hpp"
#include "vossik/plugins/parse_guard.hpp"

namespace vossik::plugins {
namespace {

using testing::rust;
using testing::symbol_lines;
using Lines = std::vector<std::string>;

// Binary mode keeps the bytes as they are on disk, so newline translation cannot shift the lengths
// and positions the tests rely on. A file that cannot be opened gives an empty string and no
// error, which is why callers assert that the result is not empty before they use it.
std::string read_rust_fixture(const std::string& name) {
  std::ifstream in(std::string(VOSSIK_TEST_DATA_DIR) + "/rust/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs the extractor over a whole fixture and compares the flattened symbol list first, then the
// facts that list leaves out: docs, leading lines, spans and imports.
TEST(RustSymbols, FixtureItemsSignaturesAndVisibilities) {
  const std::string source = read_rust_fixture("shapes.rs");
  ASSERT_FALSE(source.empty());
  const auto out = rust(source);
  // A line reads kind, name, "<parent" if there is one, visibility word and signature. Order
  // counts too, so a symbol that moves fails the test. The two `draw(&self)` methods show how
  // visibility is inherited: one takes it from its public trait, the other from sitting in a trait
  // impl, while `private_helper` in the inherent impl stays "file".
  EXPECT_EQ(symbol_lines(out),
            (Lines{
                "struct Point exported sig=pub struct Point<T>",
                "field x <Point exported sig=T",
                "field y <Point module sig=HashMap<String, u32>",
                "field z <Point file sig=Vec<T>",
                "struct Bits exported sig=pub union Bits",
                "field a <Bits file sig=u32",
                "enum Shape module sig=pub(crate) enum Shape",
                "trait Draw exported sig=pub trait Draw: Clone + Send",
                "method draw <Draw exported sig=fn draw(&self)",
                "method area <Draw exported sig=fn area(&self) -> f64",
                "trait Hidden file sig=trait Hidden",
                "method secret <Hidden file sig=fn secret()",
                "impl Point file sig=impl Point<T>",
                "method new <Point exported sig=pub fn new(x: T, y: u32) -> Self",
                "method private_helper <Point file sig=fn private_helper(&self)",
                "impl Point file sig=impl Draw for Point<u8>",
                "method draw <Point exported sig=fn draw(&self)",
                "module shapes exported sig=pub mod shapes",
                "const MAX <shapes exported sig=pub const MAX: usize = 10",
                "static COUNT <shapes file sig=static COUNT: [u8",
                "type_alias Map <shapes exported sig=pub type Map = HashMap<String, u32>",
                "macro square exported sig=macro_rules! square",
                "macro local file sig=macro_rules! local",
                "function abs file sig=fn abs(x: i32) -> i32",
                "static errno file sig=static errno: i32",
                "function run module sig=pub(super) fn run<T: Clone>(t: T) -> Vec<T> where T: Copy",
            }));
  testing::expect_parents_before_children(out);

  // Three symbols are called Point, the struct and two impls. The doc and span expected below
  // belong to the struct, which comes first in the output, so the lookup has to yield that one.
  const RawSymbol* point = testing::symbol_named(out, "Point");
  ASSERT_NE(point, nullptr);
  EXPECT_EQ(point->doc, "A point.\nSecond line.");
  EXPECT_EQ(point->attr_start_line, 5u);
  EXPECT_EQ(point->doc_start_line, 4u);
  EXPECT_EQ(point->span(), (Span{7, 1, 13, 2}));
  const RawSymbol* x = testing::symbol_named(out, "x");
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x->doc, "X coordinate.");
  EXPECT_EQ(x->doc_start_line, 8u);
  EXPECT_EQ(x->attr_start_line, std::nullopt);
  // Spans are start line, start column, end line, end column, counted from 1 with the end column
  // exclusive. A field `pub x: T` is eight characters long, so from column 5 it ends at 13.
  EXPECT_EQ(x->span(), (Span{9, 5, 9, 13}));
  const RawSymbol* square = testing::symbol_named(out, "square");
  ASSERT_NE(square, nullptr);
  EXPECT_EQ(square->attr_start_line, 52u);
  EXPECT_EQ(square->doc, std::nullopt);
  // Impl blocks are included here: none of the symbols from this fixture may be flagged as an
  // extension, even though an impl adds members to a type declared elsewhere.
  for (const RawSymbol& s : out.symbols) EXPECT_FALSE(s.is_extension) << s.name;

  EXPECT_EQ(testing::import_lines(out), (Lines{"std::collections::HashMap L2"}));
}

// One table row. The name is printed on failure, and the expected lines stand in the order the
// extractor must emit them.
struct SymbolCase {
  const char* name;
  const char* source;
  Lines symbols;
};

// A bare `pub` gives "exported", the restricted forms `pub(crate)`, `pub(super)` and `pub(in
// path)` give "module", and no modifier gives "file". A member without a modifier takes its
// trait's visibility, or "exported" in a trait impl, but a modifier of its own wins. A macro is
// exported by a `macro_export` attribute ahead of it: comments and other attributes may stand
// between them, another item may not, and the word must match in full.
TEST(RustSymbols, VisibilityRules) {
  const SymbolCase cases[] = {
      {"modifiers", "pub(crate) fn f() {}\npub fn g() {}\nfn h() {}\npub(super) fn i() {}\npub(in crate::a) fn j() {}",
       {"function f module sig=pub(crate) fn f()", "function g exported sig=pub fn g()", "function h file sig=fn h()",
        "function i module sig=pub(super) fn i()", "function j module sig=pub(in crate::a) fn j()"}},
      {"trait impl members are exported", "impl Display for Foo { fn fmt(&self) {} }",
       {"impl Foo file sig=impl Display for Foo", "method fmt <Foo exported sig=fn fmt(&self)"}},
      {"inherent impl members are file", "impl Foo { fn a() {} pub fn b() {} }",
       {"impl Foo file sig=impl Foo", "method a <Foo file sig=fn a()", "method b <Foo exported sig=pub fn b()"}},
      {"explicit modifier wins in a trait impl", "impl T for Foo { pub(crate) fn m() {} }",
       {"impl Foo file sig=impl T for Foo", "method m <Foo module sig=pub(crate) fn m()"}},
      {"public trait members", "pub trait T { fn m(); }",
       {"trait T exported sig=pub trait T", "method m <T exported sig=fn m()"}},
      {"private trait members", "trait T { fn m(); }", {"trait T file sig=trait T", "method m <T file sig=fn m()"}},
      {"crate trait members", "pub(crate) trait T { fn m(); }",
       {"trait T module sig=pub(crate) trait T", "method m <T module sig=fn m()"}},
      {"macro_export", "#[macro_export]\nmacro_rules! m { () => {} }", {"macro m exported sig=macro_rules! m"}},
      {"macro_export with arguments", "#[macro_export(local_inner_macros)]\nmacro_rules! m { () => {} }",
       {"macro m exported sig=macro_rules! m"}},
      {"macro_export behind other attributes and comments",
       "#[macro_export]\n// note\n#[doc(hidden)]\nmacro_rules! m { () => {} }", {"macro m exported sig=macro_rules! m"}},
      {"a longer word is not macro_export", "#[macro_exports]\nmacro_rules! m { () => {} }",
       {"macro m file sig=macro_rules! m"}},
      {"other attributes leave macros file", "#[cfg(test)]\nmacro_rules! m { () => {} }",
       {"macro m file sig=macro_rules! m"}},
      {"macro without attribute", "macro_rules! m { () => {} }", {"macro m file sig=macro_rules! m"}},
      {"code between attribute and macro", "#[macro_export]\nfn f() {}\nmacro_rules! m { () => {} }",
       {"function f file sig=fn f()", "macro m file sig=macro_rules! m"}},
  };
  // Whole vectors are compared, so an extra, missing or reordered symbol fails the row.
  for (const SymbolCase& c : cases) EXPECT_EQ(symbol_lines(rust(c.source)), c.symbols) << c.name;
}

// An impl is named after its self type, not its trait. References and pointers are stripped,
// generic arguments dropped and a path reduced to its last segment: `*const Vec<u8>` becomes
// `Vec<u8>`, then `Vec`. Tuples, arrays and `dyn` types keep their full text. The signature omits
// the impl's own `<T>` list but keeps the self type whole, even past the `;` in `[T; 3]`.
TEST(RustSymbols, ImplNames) {
  const SymbolCase cases[] = {
      {"generic trait impl", "impl<T> fmt::Display for Wrapper<T> {}",
       {"impl Wrapper file sig=impl fmt::Display for Wrapper<T>"}},
      {"reference self type", "impl<T: Trait> Trait for &T {}", {"impl T file sig=impl Trait for &T"}},
      {"tuple self type", "impl Trait for (A, B) {}", {"impl (A, B) file sig=impl Trait for (A, B)"}},
      {"primitive", "impl Trait for u32 {}", {"impl u32 file sig=impl Trait for u32"}},
      {"array", "impl<T> Trait for [T; 3] {}", {"impl [T; 3] file sig=impl Trait for [T; 3]"}},
      {"scoped self type", "impl a::b::C {}", {"impl C file sig=impl a::b::C"}},
      {"pointer to generic", "impl X for *const Vec<u8> {}", {"impl Vec file sig=impl X for *const Vec<u8>"}},
      {"dyn type", "impl dyn Any {}", {"impl dyn Any file sig=impl dyn Any"}},
  };
  for (const SymbolCase& c : cases) EXPECT_EQ(symbol_lines(rust(c.source)), c.symbols) << c.name;
}

// A plain signature stops at the first `{` or `;`, wherever it stands. In `const N: [u8; 4] = [0;
// 4];` the first `;` is inside the array type, so `const N: [u8` is left. The other rows fix which
// items become symbols: enum variants, associated types, `extern crate` and closures do not, and a
// fn nested in a method is a "function" whose parent is that method.
TEST(RustSymbols, KindsAndPlainSignatureCut) {
  const SymbolCase cases[] = {
      {"signature keeps generics and where clause",
       "pub fn get<T: Into<u32>>(x: T) -> u32 where T: Copy { x.into() }",
       {"function get exported sig=pub fn get<T: Into<u32>>(x: T) -> u32 where T: Copy"}},
      {"cut at the first bracket of a type", "const N: [u8; 4] = [0; 4];\nfn f() -> [u8; 2] { [0; 2] }",
       {"const N file sig=const N: [u8", "function f file sig=fn f() -> [u8"}},
      {"union gives struct and field", "union U { a: u32 }",
       {"struct U file sig=union U", "field a <U file sig=u32"}},
      {"enum variants and their fields give nothing", "enum E { A, B { x: i32 } }", {"enum E file sig=enum E"}},
      {"associated types give nothing", "trait T { type Item; }", {"trait T file sig=trait T"}},
      {"tuple struct", "pub struct W(pub u8);", {"struct W exported sig=pub struct W(pub u8)"}},
      {"nested fn in a method is a function", "impl A { fn m() { fn inner() {} } }",
       {"impl A file sig=impl A", "method m <A file sig=fn m()", "function inner <m file sig=fn inner()"}},
      {"extern crate and closures give nothing", "extern crate core;\nfn f() { let c = |x| x; }",
       {"function f file sig=fn f()"}},
      {"mod declaration", "mod inner;", {"module inner file sig=mod inner"}},
  };
  for (const SymbolCase& c : cases) EXPECT_EQ(symbol_lines(rust(c.source)), c.symbols) << c.name;
}

// Attributes may interrupt a run of doc comments, but a plain comment ends it and drops what came
// before: of `/// a`, `// b`, `/// c` only "c" is left. A bare `///` inside the run stays as an
// empty line, so paragraphs survive.
TEST(RustSymbols, DocComments) {
  struct DocCase {
    const char* name;
    const char* source;
    // An empty optional means the item has no doc at all, which differs from a doc with empty
    // text.
    std::optional<std::string> doc;
  };
  const DocCase cases[] = {
      {"doc, attribute, doc", "/// a\n#[derive(Debug)]\n/// b\nstruct S;", "a\nb"},
      {"empty block comment is not doc", "/**/\nstruct S;", std::nullopt},
      {"block doc", "/**  text  */\nstruct S;", "text"},
      {"four slashes end the run", "/// a\n//// b\nstruct S;", std::nullopt},
      {"plain comment ends the run", "/// a\n// b\n/// c\nstruct S;", "c"},
      {"inner doc is not outer doc", "//! crate\nstruct S;", std::nullopt},
      {"doc attribute gives no text", "#[doc = \"x\"]\nstruct S;", std::nullopt},
      {"empty doc line kept", "/// a\n///\n/// c\nstruct S;", "a\n\nc"},
      {"leading spaces only are removed", "///   x\t \nstruct S;", "x"},
  };
  for (const DocCase& c : cases) {
    const auto out = rust(c.source);
    // Each source declares a single struct. The fatal check also protects the index on the next
    // line when nothing was extracted.
    ASSERT_EQ(out.symbols.size(), 1u) << c.name;
    EXPECT_EQ(out.symbols[0].doc, c.doc) << c.name;
  }
}

// A run of white space shrinks to one space but is not removed. The line break and indent after
// `String,` become a single space, and `Option<`, newline, tab, `u8 >` becomes `Option< u8 >`,
// with the inner spaces kept.
TEST(RustSymbols, FieldSignatureCollapsesWhiteSpace) {
  const auto out = rust("struct S {\n    f: HashMap<String,\n        u32>,\n    g: Option<\n\t u8 >,\n}\n");
  EXPECT_EQ(symbol_lines(out), (Lines{"struct S file sig=struct S", "field f <S file sig=HashMap<String, u32>",
                                      "field g <S file sig=Option< u8 >"}));
}

TEST(RustSymbols, DeepNestingStopsQuietly) {
  // Items nested 600 modules deep: the outer ones come through, the walk
  // gives up below 512 levels, and a later item is still extracted.
  const std::string source = testing::nested("", "mod m {\n", "fn deep() {}\n", "}\n", 600) + "fn after() {}\n";
  const auto out = rust(source);
  ASSERT_FALSE(out.symbols.empty());
  EXPECT_EQ(out.symbols.front().name, "m");
  // The later item must be last in the list, which shows that giving up on the deep branch does
  // not end the walk over its siblings.
  EXPECT_EQ(out.symbols.back().name, "after");
  // The function sits 600 modules down, below the 512 level limit, so the lookup by name must find
  // nothing.
  EXPECT_EQ(testing::symbol_named(out, "deep"), nullptr);
  testing::expect_parents_before_children(out);
}

// Takes the extractor from the registry and drives tree-sitter by hand, then checks that its
// symbols match those of the `rust` helper used by the other tests.
TEST(RustSymbols, RegistryExtractorRunsTheWalker) {
  const std::string source = "pub fn run() {}\n";
  for (const ExtractorHandle& e : builtin_extractors()) {
    if (e->name() != "rust") continue;
    ASSERT_TRUE(e->handles("src/lib.rs", ""));
    // Languages are compared by pointer, so wrapping the same grammar again has to give back the
    // same object.
    ASSERT_EQ(e->grammar("src/lib.rs"), bounded_state_grammar(tree_sitter_rust()));
    std::unique_ptr<TSParser, decltype(&ts_parser_delete)> parser(ts_parser_new(), ts_parser_delete);
    ts_parser_set_language(parser.get(), e->grammar("src/lib.rs"));
    // A tree-sitter tree holds byte offsets and no text, so `source` must stay alive and unchanged
    // and is handed to `extract` along with the tree.
    std::unique_ptr<TSTree, decltype(&ts_tree_delete)> tree(
        ts_parser_parse_string(parser.get(), nullptr, source.data(), static_cast<uint32_t>(source.size())),
        ts_tree_delete);
    EXPECT_EQ(symbol_lines(e->extract(tree.get(), source)), symbol_lines(rust(source)));
    // Two empty results would also compare equal above, so this makes sure there was something to
    // compare.
    EXPECT_FALSE(e->extract(tree.get(), source).symbols.empty());
    // Leaving here means the failure after the loop is reached only when no registered extractor
    // is called "rust".
    return;
  }
  FAIL() << "no rust extractor";
}

TEST(RustSymbols, TruncatedFilesKeepParentsBeforeChildren) {
  // Every prefix of the fixture parses with missing fields and error nodes;
  // extraction must cope and keep each parent ahead of its children.
  const std::string source = read_rust_fixture("shapes.rs");
  ASSERT_FALSE(source.empty());
  // Lengths run 0, 3, 6 and so on, so the empty input is covered and cuts fall in the middle of
  // words and brackets. The step of three keeps down the number of parses.
  for (std::size_t n = 0; n <= source.size(); n += 3) {
    const auto out = rust(std::string_view(source).substr(0, n));
    for (std::size_t i = 0; i < out.symbols.size(); ++i) {
      if (out.symbols[i].parent) {
        // A parent is an index into the same vector. The strict comparison rules out a symbol that
        // is its own parent as well as one listed ahead of its parent.
        ASSERT_LT(*out.symbols[i].parent, i) << "prefix " << n;
      }
    }
  }
}

}  // namespace
}  // namespace vossik::plugins
