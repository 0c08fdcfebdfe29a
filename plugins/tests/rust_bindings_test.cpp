// Rust bindings with receiver types, and references recovered from macro
// token trees.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plugins_test_support.hpp"
#include "rust/rust_walker_internal.hpp"

namespace vossik::plugins {
namespace {

using testing::ref_lines;
using testing::ref_lines_of;
using testing::rust;
using Lines = std::vector<std::string>;

// Used by two tables that compare differently: the binding table holds just the `binding` lines
// without positions, the macro table holds all references with positions.
struct RustBindingCase {
  const char* name;
  const char* source;
  Lines refs;
};

// `q=` is the type a binding is known to have. A usable annotation supplies it; otherwise the
// initializer does. `new` and `default` reduce to the type, while another associated function
// stays as a path, `File::open`. Wrappers are peeled first: `Foo::new()?.context(msg)?` loses `?`,
// `context` and `?` and gives Foo, but `.clone()` is not looked through. Plain assignments are
// stricter than `let`: `x = Foo::build()` binds x with no type.
TEST(RustBindings, LetParametersLoopsClosuresAndAssignments) {
  // Names taken from a destructuring pattern get no type, and a renamed field binds its new name:
  // `Point { x, y: py }` gives x and py. `None` in a pattern is a bare identifier to the grammar,
  // so it counts as a name. A tuple pattern as a function parameter gives no bindings, unlike the
  // same pattern in a `let`.
  const RustBindingCase cases[] = {
      {"constructor", "fn f() { let mut s = String::new(); }", {"binding s q=String"}},
      {"annotation wins", "fn f() { let s: Vec<u8> = Vec::new(); }", {"binding s q=Vec"}},
      {"default", "fn f() { let c = Client::default(); }", {"binding c q=Client"}},
      {"associated function keeps its name", "fn f() { let f = File::open(p)?; }", {"binding f q=File::open"}},
      {"with_capacity", "fn f() { let v = Vec::with_capacity(8); }", {"binding v q=Vec::with_capacity"}},
      {"through unwrap", "fn f() { let x = Foo::new().unwrap(); }", {"binding x q=Foo"}},
      {"through ? and context", "fn f() { let x = Foo::new()?.context(msg)?; }", {"binding x q=Foo"}},
      {"other method gives none", "fn f() { let x = Foo::new().clone(); }", {"binding x"}},
      {"plain function gives none", "fn f() { let x = make(); }", {"binding x"}},
      {"full path", "fn f() { let s = std::string::String::new(); }", {"binding s q=String"}},
      // The path `Vec::<u8>` is a generic type whose base name is "Vec".
      {"turbofish path", "fn f() { let v = Vec::<u8>::new(); }", {"binding v q=Vec"}},
      {"lower-case path", "fn f() { let p = point::origin(); }", {"binding p"}},
      {"reference annotation", "fn f() { let c: &mut Vec<Foo> = g(); }", {"binding c q=Vec"}},
      {"result annotation", "fn f() { let r: std::io::Result<()> = g(); }", {"binding r q=Result"}},
      {"primitive annotation", "fn f() { let n: u32 = 1; }", {"binding n"}},
      {"tuple destructuring", "fn f() { let (a, mut b) = pair; }", {"binding a", "binding b"}},
      {"struct destructuring", "fn f() { let Point { x, y: py } = p; }", {"binding x", "binding py"}},
      {"tuple struct and slice", "fn f() { let W(a, [b, .., c]) = w; }", {"binding a", "binding b", "binding c"}},
      {"ref and captured", "fn f() { let (ref a, b @ 1..=2) = t; }", {"binding a", "binding b"}},
      {"unit variant binds as a name", "fn f() { let (None, x) = t; }", {"binding None", "binding x"}},
      {"for loop", "fn f() { for (i, item) in v.iter().enumerate() {} }", {"binding i", "binding item"}},
      {"closure", "fn f() { let g = |a, b: u32| a + b; }", {"binding g", "binding a", "binding b"}},
      {"closure with typed parameter", "fn f() { let g = |c: Conn| c; }", {"binding g", "binding c q=Conn"}},
      {"assignment with default", "fn f() { x = Foo::default(); }", {"binding x q=Foo"}},
      {"assignment with other function", "fn f() { x = Foo::build(); }", {"binding x"}},
      {"compound assignment", "fn f() { x += 1; }", {}},
      {"field assignment", "fn f() { self.x = 1; }", {}},
      // `mut z: T` is a parameter whose pattern is the plain identifier (the
      // `mut` sits beside it), so it binds like `z: T`.
      {"parameters", "fn f(x: &mut Connection, y: T, mut z: T, (a, b): (A, B), s: u32) {}",
       {"binding x q=Connection", "binding y q=T", "binding z q=T", "binding s"}},
      {"self parameter", "impl A { fn m(&self, other: Box<dyn Error>) {} }", {"binding other q=Box"}},
      {"if let and match arms give none", "fn f() { if let Some(v) = opt {} match o { Some(w) => 1, _ => 2 }; }", {}},
      {"pointer and scoped", "fn f(p: *const T, q: a::B) {}", {"binding p q=T", "binding q q=B"}},
  };
  // These sources also produce type and call references; filtering by kind keeps this table
  // independent of them.
  for (const RustBindingCase& c : cases) EXPECT_EQ(ref_lines_of(rust(c.source), "binding"), c.refs) << c.name;
}

TEST(RustBindings, PatternsStopAfterSevenLevels) {
  // Six nested tuples put the name on the seventh level, the last one searched. The trailing
  // commas matter: without them these would be parenthesized patterns, not tuples.
  EXPECT_EQ(ref_lines_of(rust("fn f() { let ((((((a,),),),),),) = t; }"), "binding"), (Lines{"binding a"}));
  // One more tuple puts the name on the eighth level, and it is dropped without any partial
  // result.
  EXPECT_EQ(ref_lines_of(rust("fn f() { let (((((((a,),),),),),),) = t; }"), "binding"), Lines{});
}

TEST(RustBindings, BindingSpansAndFlags) {
  const auto out = rust("fn f() {\n    let \u00e9t\u00e9 = Foo::new();\n}\n");
  const Lines bindings = ref_lines_of(out, "binding", true);
  // Columns count characters, not bytes: the three-letter name runs from 9 to 12, although it
  // takes five bytes in UTF-8.
  EXPECT_EQ(bindings, (Lines{"binding \u00e9t\u00e9 q=Foo @2:9-2:12"}));
}

TEST(RustBindings, BaseTypeName) {
  struct NameCase {
    const char* type;
    std::optional<std::string> want;
  };
  // nullopt marks types without a single usable name: primitives, arrays, tuples, and dyn or impl
  // traits. The last two rows fix the depth limit: seven references are followed to T, eight are
  // not. The spaces keep Rust from reading two ampersands as the one token `&&`.
  const NameCase cases[] = {
      {"&mut Vec<Foo>", "Vec"}, {"std::io::Result<()>", "Result"}, {"*const T", "T"}, {"Box<dyn Error>", "Box"},
      {"u32", std::nullopt},    {"[u8; 4]", std::nullopt},       {"(A, B)", std::nullopt},
      {"dyn Trait", std::nullopt}, {"impl Trait", std::nullopt}, {"& & & & & & & &T", std::nullopt},
      {"& & & & & & &T", "T"},
  };
  for (const NameCase& c : cases) {
    // A type can't be parsed alone as a file, so it is wrapped in an alias item whose `type` field
    // is then the node under test.
    const std::string source = std::string("type X = ") + c.type + ";";
    std::unique_ptr<TSParser, decltype(&ts_parser_delete)> parser(ts_parser_new(), ts_parser_delete);
    ts_parser_set_language(parser.get(), tree_sitter_rust());
    std::unique_ptr<TSTree, decltype(&ts_tree_delete)> tree(
        ts_parser_parse_string(parser.get(), nullptr, source.data(), static_cast<uint32_t>(source.size())),
        ts_tree_delete);
    const TSNode item = ts_node_named_child(ts_tree_root_node(tree.get()), 0);
    // The 4 is the length of the field name and must change with it.
    const TSNode type = ts_node_child_by_field_name(item, "type", 4);
    // A row that doesn't parse as an alias would give a null node here, which must not reach
    // base_type_name.
    ASSERT_FALSE(ts_node_is_null(type)) << c.type;
    EXPECT_EQ(rust::base_type_name(source, type), c.want) << c.type;
  }
}

// Macro arguments are raw tokens, so calls are recognized by shape: a name followed by a
// parenthesized group. The receiver is kept when it is one lone identifier: `total.sum()` has
// `q=total`, but `a.b.len()`, `a::b.c(x)` and the `z` of `x.y().z()` have none. `self` is no
// identifier token, so `self.x()` becomes a plain call and `self.name` leaves nothing. Unlike
// ordinary code, `Foo::new()` in a macro adds no type reference for Foo.
TEST(RustMacros, InvocationsAndTokenShapes) {
  const RustBindingCase cases[] = {
      {"println with a method call", "fn f() { println!(\"{}\", total.sum()); }",
       {"call println @1:10-1:17", "method_call sum q=total @1:31-1:34"}},
      {"vec with a constructor", "fn f() { vec![Foo::new()]; }", {"call vec @1:10-1:13", "call new q=Foo Q @1:20-1:23"}},
      {"receiver chain", "fn f() { assert_eq!(a.b.len(), 0); }", {"call assert_eq @1:10-1:19", "method_call len @1:25-1:28"}},
      {"call result receiver", "fn f() { format!(\"{}\", x.y().z()); }",
       {"call format @1:10-1:16", "method_call y q=x @1:26-1:27", "method_call z @1:30-1:31"}},
      {"path before the receiver", "fn f() { m!(a::b.c(x)); }", {"call m @1:10-1:11", "method_call c @1:18-1:19"}},
      {"braces", "fn f() { m!{ f(x) }; }", {"call m @1:10-1:11", "call f @1:14-1:15"}},
      {"brackets", "fn f() { m![ f(x) ]; }", {"call m @1:10-1:11", "call f @1:14-1:15"}},
      {"parentheses", "fn f() { m!( f(x) ); }", {"call m @1:10-1:11", "call f @1:14-1:15"}},
      {"scoped macro", "fn f() { std::println!(\"{}\", v); }", {"call println q=std Q @1:10-1:22"}},
      {"self is not an identifier token", "fn f() { write!(f, \"{}\", self.name); }", {"call write @1:10-1:15"}},
      {"self method inside a macro", "fn f() { m!(self.x()); }", {"call m @1:10-1:11", "call x @1:18-1:19"}},
      {"nested macro", "fn f() { outer!(inner!(x)); }", {"call outer @1:10-1:15", "call inner @1:17-1:22"}},
      {"no arguments", "fn f() { m!(); }", {"call m @1:10-1:11"}},
      {"macro at item level", "m!(a.b());", {"call m @1:1-1:2", "method_call b q=a @1:6-1:7"}},
  };
  for (const RustBindingCase& c : cases) EXPECT_EQ(ref_lines(rust(c.source), true), c.refs) << c.name;
}

TEST(RustMacros, TokensFlattenNestedTrees) {
  const std::string source = "fn f() { m!(a::b.c(x, [y]) { z }); }";
  std::unique_ptr<TSParser, decltype(&ts_parser_delete)> parser(ts_parser_new(), ts_parser_delete);
  ts_parser_set_language(parser.get(), tree_sitter_rust());
  std::unique_ptr<TSTree, decltype(&ts_tree_delete)> tree(
      ts_parser_parse_string(parser.get(), nullptr, source.data(), static_cast<uint32_t>(source.size())),
      ts_tree_delete);
  // Find the invocation's token tree.
  std::vector<TSNode> stack{ts_tree_root_node(tree.get())};
  std::optional<TSNode> token_tree;
  // Depth-first search. A node's children are pushed after the node itself is popped, so the outer
  // token tree is met before the `(x, [y])` and `{ z }` nested in it.
  while (!stack.empty() && !token_tree) {
    const TSNode n = stack.back();
    stack.pop_back();
    if (kind_is(n, "token_tree")) token_tree = n;
    for (TSNode c : node_children(n)) stack.push_back(c);
  }
  ASSERT_TRUE(token_tree);
  std::string joined;
  for (TSNode t : rust::macro_tokens(*token_tree, 0)) joined += std::string(node_text(t, source).value_or("?")) + " ";
  // Nested contents appear in source order. Round brackets survive, so `c (` can still be told
  // from a bare name, while the comma, square brackets and braces are gone. Each token adds a
  // space, hence the one at the end.
  EXPECT_EQ(joined, "( a :: b . c ( x y ) z ) ");
}

}  // namespace
}  // namespace vossik::plugins
