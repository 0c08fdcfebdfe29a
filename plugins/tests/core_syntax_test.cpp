/*
 * Runs the syntax helpers on short snippets parsed with the real grammars and checks what they
 * hand back. The usual path is a Parsed built from a grammar and a source text, then find or
 * chain_to to pick a node by kind and zero-based occurrence, then a PathTo where the helper also
 * needs the ancestors of that node. Nodes point into the tree they came from, so the Parsed must
 * stay alive as long as its nodes are used. The tests on name sets, access references and text
 * helpers need no parse and work on values built by hand. No state passes from one test to
 * another, so their order does not matter.
 */
#include "core/syntax_internal.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core_parse_util.hpp"
#include "core/grammars_internal.hpp"

namespace vossik::plugins {
namespace {

using testing::chain_to;
using testing::find;
using testing::Parsed;
using testing::PathTo;

// Two kinds of absent field are covered: "body" is a field the Python grammar has but a call does
// not, while "no_such_field" is unknown to the grammar. Both must come back as an empty optional
// rather than as a null node.
TEST(NodeAccess, MissingFieldsAndNullNodesGiveNothing) {
  Parsed parsed(tree_sitter_python(), "f(x)\n");
  const TSNode call = find(parsed.root(), "call");
  ASSERT_FALSE(ts_node_is_null(call));
  EXPECT_TRUE(child_by_field(call, "function").has_value());
  EXPECT_FALSE(child_by_field(call, "body").has_value());
  EXPECT_FALSE(child_by_field(call, "no_such_field").has_value());
  // A zero-initialised TSNode is tree-sitter's null node. The helpers have to accept it and answer
  // with an empty kind, an empty list or no value, so callers can chain lookups without a null
  // test between them.
  const TSNode null_node{};
  EXPECT_EQ(node_kind(null_node), "");
  EXPECT_FALSE(child_by_field(null_node, "function").has_value());
  EXPECT_TRUE(node_children(null_node).empty());
  EXPECT_FALSE(first_named_child(null_node).has_value());
  EXPECT_FALSE(node_text(null_node, parsed.source()).has_value());
}

// In "f(x)" the argument list has three children, "(", "x" and ")", of which just "x" is named.
// The parenthesis is therefore found by the search over all children, at byte 1 right after "f",
// and missed by the search over named ones.
TEST(NodeAccess, AnonymousTokensAreFoundAmongAllChildren) {
  Parsed parsed(tree_sitter_python(), "f(x)\n");
  const TSNode args = find(parsed.root(), "argument_list");
  const auto paren = first_child_of_kind(args, "(");
  ASSERT_TRUE(paren.has_value());
  EXPECT_EQ(ts_node_start_byte(*paren), 1u);
  EXPECT_FALSE(first_named_child_of_kind(args, "(").has_value());
  EXPECT_EQ(node_children(args).size(), 3u);
  EXPECT_EQ(node_named_children(args).size(), 1u);
}

// The byte 0xff cannot occur in UTF-8. Validity is judged for the text of the node asked about,
// not for the whole source: the string gives no text, while "y" on the next line still does.
TEST(NodeAccess, TextOfInvalidUtf8IsAbsent) {
  const std::string source = "x = \"a\xff\"\ny = 1\n";
  Parsed parsed(tree_sitter_python(), source);
  const TSNode str = find(parsed.root(), "string");
  ASSERT_FALSE(ts_node_is_null(str));
  EXPECT_FALSE(node_text(str, source).has_value());
  EXPECT_EQ(node_text(find(parsed.root(), "identifier", 1), source), "y");
}

// Occurrence 2 is the third statement, "c = 3", so the expected sibling is "b = 2". A path may
// carry the sibling list of its parent or leave it out, and the answer has to be the same both
// ways.
TEST(NodePaths, PreviousSiblingWithAndWithoutSiblingList) {
  Parsed parsed(tree_sitter_python(), "a = 1\nb = 2\nc = 3\n");
  const auto chain = chain_to(parsed.root(), "expression_statement", 2);
  for (bool with_siblings : {true, false}) {
    PathTo path(parsed.root(), chain, with_siblings);
    const auto prev = previous_sibling(path.leaf());
    ASSERT_TRUE(prev.has_value());
    EXPECT_EQ(testing::text(*prev, parsed.source()), "b = 2");
  }
  // The first child has none; a path without parent has none.
  PathTo first(parsed.root(), chain_to(parsed.root(), "expression_statement", 0), false);
  EXPECT_FALSE(previous_sibling(first.leaf()).has_value());
  EXPECT_FALSE(previous_sibling(NodePath(chain.back())).has_value());
}

// The children of "(x, y)" are visited in source order, punctuation included, which gives five
// kinds.
TEST(NodePaths, ForEachChildGivesSiblingsAndParent) {
  Parsed parsed(tree_sitter_python(), "f(x, y)\n");
  const NodePath root(find(parsed.root(), "argument_list"));
  std::vector<std::string> seen;
  for_each_child(root, [&](const NodePath& child) {
    // The child refers to its parent by address, so the parent path must outlive the child paths
    // made from it and must not be moved meanwhile.
    EXPECT_EQ(child.parent, &root);
    // A failed assertion here returns from the lambda alone, which keeps the next line from
    // indexing past the sibling list; the visits to the other children go on.
    ASSERT_LT(child.index, child.sibling_count);
    EXPECT_TRUE(ts_node_eq(child.siblings[child.index], child.node));
    seen.push_back(std::string(child.kind()));
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"(", "identifier", ",", "identifier", ")"}));
}

// name_set_insert reports whether the name was already there, the reverse of the flag
// std::set::insert gives: false for the first "a", true for the second.
TEST(NameSets, InsertExtendAndScopes) {
  NameSet set;
  EXPECT_FALSE(name_set_insert(set, "a"));
  EXPECT_TRUE(name_set_insert(set, "a"));
  // "a" is already in the set, so three names add two and the size becomes 3.
  name_set_extend(set, {"b", "a", "c"});
  EXPECT_EQ(set.size(), 3u);
  std::vector<NameSet> scopes;
  EXPECT_FALSE(scopes_contain_name(scopes, "a"));
  scopes.push_back({"x"});
  scopes.push_back(set);
  // The lookup goes through the whole stack of scopes: "x" sits in the outermost and "c" in the
  // innermost. With no scopes at all the answer is false.
  EXPECT_TRUE(scopes_contain_name(scopes, "x"));
  EXPECT_TRUE(scopes_contain_name(scopes, std::string_view("c")));
  EXPECT_FALSE(scopes_contain_name(scopes, "d"));
}

TEST(Context, PushesAndFlags) {
  const std::string source = "x = y\n";
  Parsed parsed(tree_sitter_python(), source);
  ExtractContext ctx(source);
  RawSymbol s;
  s.name = "x";
  // The returned number is the index of the new symbol. Pushing an equal symbol again is not
  // merged with the first but gets the next index.
  EXPECT_EQ(ctx.push_symbol_record(s), 0u);
  EXPECT_EQ(ctx.push_symbol_record(s), 1u);

  ctx.push_binding_ref(find(parsed.root(), "identifier", 0), std::string_view("Conn"));
  ctx.push_binding_ref(find(parsed.root(), "identifier", 1), std::string_view(""));
  // A null node adds nothing, which is why three pushes leave two references.
  ctx.push_binding_ref(TSNode{}, std::nullopt);
  ASSERT_EQ(ctx.refs.size(), 2u);
  EXPECT_EQ(ctx.refs[0].name, "x");
  EXPECT_EQ(ctx.refs[0].kind, "binding");
  EXPECT_EQ(ctx.refs[0].qualifier, "Conn");
  // A binding with a qualifier text is still not marked as qualified; the two are separate facts.
  // Compare new_access_ref, which sets the flag even without a text.
  EXPECT_FALSE(ctx.refs[0].qualified);
  EXPECT_EQ(ctx.refs[0].roles, 0u);
  // Lines and columns count from 1 and the end column is exclusive: "x" at byte 0 covers columns 1
  // to 2.
  EXPECT_EQ(ctx.refs[0].span(), (Span{1, 1, 1, 2}));
  EXPECT_EQ(ctx.refs[1].qualifier, std::nullopt);  // empty qualifier dropped

  EXPECT_EQ(ctx.type_ref_roles(), 0u);
  {
    // ScopedFlag sets the flag for the lifetime of the object and puts the earlier value back on
    // leaving the block. The role bits follow the flags at the moment of the call, so they grow
    // with the inner block and shrink again after it.
    ScopedFlag in_type(ctx.in_type_position, true);
    EXPECT_EQ(ctx.type_ref_roles(), roles::TYPE_POSITION);
    {
      ScopedFlag in_super(ctx.in_supertype, true);
      EXPECT_EQ(ctx.type_ref_roles(), roles::TYPE_POSITION | roles::SUPERTYPE);
    }
    EXPECT_EQ(ctx.type_ref_roles(), roles::TYPE_POSITION);
  }
  {
    // SUPERTYPE only together with TYPE_POSITION.
    ScopedFlag in_super(ctx.in_supertype, true);
    EXPECT_EQ(ctx.type_ref_roles(), 0u);
  }
  EXPECT_FALSE(ctx.in_type_position);
  EXPECT_FALSE(ctx.in_supertype);

  struct Counter : LanguageState {
    int n = 7;
  };
  // The state is created on first request with its default values and the same object is returned
  // later: n starts at 7, becomes 8 here, and the next request still sees 8.
  ctx.state<Counter>().n += 1;
  EXPECT_EQ(ctx.state<Counter>().n, 8);

  const ExtractOutput out = ctx.take_output();
  EXPECT_EQ(out.symbols.size(), 2u);
  EXPECT_EQ(out.refs.size(), 2u);
}

// A signature is the text of a declaration up to its body, or up to a brace or semicolon when
// there is no body field, with the closing colon and white space trimmed. For example "class A(B)
// :" becomes "class A(B)", and "const x = { a: 1 };" stops at the brace and gives "const x =".
TEST(Signatures, HeadsOfDeclarations) {
  struct Case {
    const char* name;
    const TSLanguage* (*language)();
    const char* source;
    const char* kind;
    // Empty when nothing is left after the cut, as for the slice ":" or the bare block "{ }"; such
    // a node has no signature rather than an empty one.
    std::optional<std::string> signature;
  };
  const Case cases[] = {
      {"python def", tree_sitter_python, "def f(x):\n    pass\n", "function_definition", "def f(x)"},
      {"python class", tree_sitter_python, "class A(B) :\n    pass\n", "class_definition", "class A(B)"},
      {"rust fn without body", tree_sitter_rust, "extern \"C\" { fn f(x: i32) -> i32; }", "function_signature_item",
       "fn f(x: i32) -> i32"},
      {"rust fn", tree_sitter_rust, "pub fn g<T>(t: T)\n{ }", "function_item", "pub fn g<T>(t: T)"},
      {"ts braces without body field", tree_sitter_typescript, "const x = { a: 1 };", "lexical_declaration",
       "const x ="},
      {"ts statement to semicolon", tree_sitter_typescript, "let y = 2;", "lexical_declaration", "let y = 2"},
      {"only colon", tree_sitter_python, "a[:]\n", "slice", std::nullopt},
      {"only brace", tree_sitter_typescript, "{ }", "statement_block", std::nullopt},
      {"unicode spaces trimmed", tree_sitter_python, "def f():\xe2\x80\x83\n    pass\n", "function_definition",
       "def f()"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed parsed(c.language(), c.source);
    const TSNode node = find(parsed.root(), c.kind);
    // find gives a null node when the kind does not occur, for instance after a grammar renames
    // it. The assertion ends the whole test, so later rows are not run, and the printed tree shows
    // which kinds there are.
    ASSERT_FALSE(ts_node_is_null(node)) << testing::sexp(parsed.root());
    EXPECT_EQ(declaration_signature(node, parsed.source()), c.signature);
  }
}

TEST(Signatures, InvalidUtf8GivesNone) {
  Parsed parsed(tree_sitter_rust(), "fn f() -> &'static str { \"\xff\" }");
  // The head itself is valid and ends before the body.
  EXPECT_EQ(declaration_signature(find(parsed.root(), "function_item"), parsed.source()), "fn f() -> &'static str");
  // Here the bad byte stands before the first semicolon and so falls inside the head, which makes
  // the whole signature absent instead of cutting it short or replacing the byte.
  Parsed bad(tree_sitter_python(), "x = \"\xff;\"\n");
  EXPECT_EQ(declaration_signature(find(bad.root(), "expression_statement"), bad.source()), std::nullopt);
}

// One row for the tests on leading comments and attributes. The occurrence counts from 0, the
// expected lines count from 1, and an empty line means that no such part belongs to the
// declaration. The PHP and C# test compares the doc line alone.
struct LeadingCase {
  const char* name;
  const TSLanguage* (*language)();
  const char* source;
  const char* kind;
  int nth;
  std::optional<uint32_t> attr_line;
  std::optional<uint32_t> doc_line;
};

TEST(LeadingRegion, RustAndTypeScript) {
  const LeadingCase cases[] = {
      {"rust doc then attribute", tree_sitter_rust, "/// Doc\n#[derive(Debug)]\nstruct S;\n", "struct_item", 0, 2, 1},
      {"rust two attributes", tree_sitter_rust, "#[a]\n#[b]\nfn f() {}\n", "function_item", 0, 1, std::nullopt},
      {"rust doc block", tree_sitter_rust, "/// one\n/// two\nfn f() {}\n", "function_item", 0, std::nullopt, 1},
      {"rust block doc", tree_sitter_rust, "/** d */\nfn f() {}\n", "function_item", 0, std::nullopt, 1},
      {"rust four slashes", tree_sitter_rust, "//// no\nfn f() {}\n", "function_item", 0, std::nullopt,
       std::nullopt},
      {"rust empty block comment", tree_sitter_rust, "/**/\nfn f() {}\n", "function_item", 0, std::nullopt,
       std::nullopt},
      {"rust plain comment hides doc", tree_sitter_rust, "/// d\n// plain\nfn f() {}\n", "function_item", 0,
       std::nullopt, std::nullopt},
      {"rust doc trailing code", tree_sitter_rust, "struct A; /// d\nfn f() {}\n", "function_item", 0,
       std::nullopt, std::nullopt},
      {"rust attribute trailing code", tree_sitter_rust, "struct A; #[inline]\nfn f() {}\n", "function_item", 0,
       std::nullopt, std::nullopt},
      {"rust comment between attribute and item", tree_sitter_rust, "/// d\n#[a]\n// c\nfn f() {}\n",
       "function_item", 0, 2, 1},
      {"ts doc before export default class", tree_sitter_typescript, "/** d */\nexport default class C {}\n",
       "class_declaration", 0, std::nullopt, 1},
      {"ts excluded doc", tree_sitter_typescript, "/**/\nexport class C {}\n", "class_declaration", 0,
       std::nullopt, std::nullopt},
      {"ts triple star", tree_sitter_typescript, "/*** x */\nfunction f() {}\n", "function_declaration", 0,
       std::nullopt, std::nullopt},
      {"ts decorated method", tree_sitter_typescript, "class K {\n  /** m */\n  @dec\n  m() {}\n}\n",
       "method_definition", 0, 3, 2},
      {"ts decorator then two comments", tree_sitter_typescript, "class K {\n  @dec /*1*/ /*2*/ m() {}\n}\n",
       "method_definition", 0, 2, std::nullopt},
      // The run starts at the climbed ambient_declaration, another node than
      // the declaration: its line counts as the attribute line.
      {"ts declare climbs ambient", tree_sitter_typescript, "/** d */\ndeclare function f(): void;\n",
       "function_signature", 0, 2, 1},
  };
  for (const LeadingCase& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed parsed(c.language(), c.source);
    const auto chain = chain_to(parsed.root(), c.kind, c.nth);
    ASSERT_FALSE(chain.empty()) << testing::sexp(parsed.root());
    // Comparing the grammar functions selects the decoration kinds and doc style. Every row that
    // is not Rust gets the TypeScript ones, so a row for a third language would need its own
    // choice here.
    const bool rust = c.language == tree_sitter_rust;
    // The sibling list is a shortcut for the walk backwards; both walks must find the same lines.
    for (bool with_siblings : {true, false}) {
      PathTo path(parsed.root(), chain, with_siblings);
      const LeadingLines lines =
          leading_region_lines(path.leaf(), parsed.source(), rust ? rust_decoration_kinds() : typescript_decoration_kinds(),
                               rust ? rust_doc_style() : typescript_doc_style());
      EXPECT_EQ(lines.attr_start_line, c.attr_line) << testing::sexp(parsed.root());
      EXPECT_EQ(lines.doc_start_line, c.doc_line) << testing::sexp(parsed.root());
    }
  }
}

// The walk back from the method passes over at most 32 comments to reach a decorator. With 33 it
// gives up and returns the method itself, so the decorator is lost but the start is still a usable
// node.
TEST(LeadingRegion, MoreThan32SkippedTokensDropTheDecoration) {
  for (int comments : {32, 33}) {
    std::string source = "class K {\n  @dec\n";
    for (int i = 0; i < comments; ++i) source += "  /* c */\n";
    source += "  m() {}\n}\n";
    Parsed parsed(tree_sitter_typescript(), source);
    const auto chain = chain_to(parsed.root(), "method_definition");
    PathTo path(parsed.root(), chain, true);
    const NodePath start = leading_decoration_start(path.leaf(), typescript_decoration_kinds());
    if (comments == 32) {
      EXPECT_EQ(node_kind(start.node), "decorator");
    } else {
      EXPECT_TRUE(ts_node_eq(start.node, path.leaf().node));
    }
  }
}

// The first line adds one to the count, so the function has 512 doc lines before it in the first
// round and 514 in the second. Past the limit the result is no doc comment at all, not the part of
// the run already walked.
TEST(LeadingRegion, DocCommentSearchGivesUpAfter512Siblings) {
  for (int comments : {511, 513}) {
    std::string source;
    source += "/// doc\n";
    for (int i = 0; i < comments; ++i) source += "/// more\n";
    source += "fn f() {}\n";
    Parsed parsed(tree_sitter_rust(), source);
    PathTo path(parsed.root(), chain_to(parsed.root(), "function_item"), true);
    const auto doc = leading_doc_comment(path.leaf(), parsed.source(), rust_doc_style());
    EXPECT_EQ(doc.has_value(), comments == 511) << comments;
  }
}

TEST(LeadingRegion, PhpAndCSharpDocComments) {
  const LeadingCase cases[] = {
      {"php doc", tree_sitter_php, "<?php\n/** d */\nclass A {}\n", "class_declaration", 0, std::nullopt, 2},
      {"php plain", tree_sitter_php, "<?php\n/* d */\nclass A {}\n", "class_declaration", 0, std::nullopt,
       std::nullopt},
      {"php line comment", tree_sitter_php, "<?php\n// d\nclass A {}\n", "class_declaration", 0, std::nullopt,
       std::nullopt},
      {"csharp triple slash", tree_sitter_c_sharp, "/// <summary/>\n/// x\nclass A {}\n", "class_declaration", 0,
       std::nullopt, 1},
      {"csharp four slashes", tree_sitter_c_sharp, "//// x\nclass A {}\n", "class_declaration", 0, std::nullopt,
       std::nullopt},
  };
  for (const LeadingCase& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed parsed(c.language(), c.source);
    const auto chain = chain_to(parsed.root(), c.kind, c.nth);
    ASSERT_FALSE(chain.empty());
    PathTo path(parsed.root(), chain, false);
    const auto& style = c.language == tree_sitter_php ? php_doc_style() : csharp_doc_style();
    const auto doc = leading_doc_comment(path.leaf(), parsed.source(), style);
    const std::optional<uint32_t> line =
        doc ? std::optional<uint32_t>(ts_node_start_point(*doc).row + 1) : std::nullopt;
    EXPECT_EQ(line, c.doc_line) << testing::sexp(parsed.root());
  }
}

// Whether a node is written to depends on its ancestors, hence the full path instead of a single
// node. Tuple, list and array patterns pass the role down to their names, so "c" in "a, (b, c) =
// t" is a target. A subscript does not: in "a[0] = 1" the target is "a[0]", and "a" itself is
// read.
TEST(AssignmentTargets, PythonAndTypeScript) {
  struct Case {
    const char* name;
    const TSLanguage* (*language)();
    const char* source;
    const char* kind;
    int nth;
    bool target;
  };
  // The climb through nested patterns is bounded: a name inside four pairs of parentheses is still
  // recognised as a target, one inside six pairs is not. Compound assignments such as "+=" count
  // as writes too.
  const Case cases[] = {
      {"plain name", tree_sitter_python, "a = 1\n", "identifier", 0, true},
      {"right side", tree_sitter_python, "a = b\n", "identifier", 1, false},
      {"tuple unpacking first", tree_sitter_python, "a, (b, c) = t\n", "identifier", 0, true},
      {"nested tuple", tree_sitter_python, "a, (b, c) = t\n", "identifier", 2, true},
      {"subscripted container", tree_sitter_python, "a[0] = 1\n", "identifier", 0, false},
      {"subscript itself", tree_sitter_python, "a[0] = 1\n", "subscript", 0, true},
      {"augmented attribute", tree_sitter_python, "o.f += 1\n", "attribute", 0, true},
      {"list pattern", tree_sitter_python, "[a, b] = t\n", "identifier", 1, true},
      {"five levels deep", tree_sitter_python, "((((((a,),),),),),) = t\n", "identifier", 0, false},
      {"four levels deep", tree_sitter_python, "((((a,),),),) = t\n", "identifier", 0, true},
      {"ts member", tree_sitter_typescript, "o.f = 1;", "member_expression", 0, true},
      {"ts array pattern", tree_sitter_typescript, "[a, b] = t;", "identifier", 1, true},
      {"ts compound", tree_sitter_typescript, "o.f += 1;", "member_expression", 0, true},
      {"ts call argument", tree_sitter_typescript, "f(a);", "identifier", 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed parsed(c.language(), c.source);
    const auto chain = chain_to(parsed.root(), c.kind, c.nth);
    ASSERT_FALSE(chain.empty()) << testing::sexp(parsed.root());
    PathTo path(parsed.root(), chain, false);
    EXPECT_EQ(is_assignment_target(path.leaf()), c.target) << testing::sexp(parsed.root());
  }
  // A path around a null node has nothing to climb and must give false.
  EXPECT_FALSE(is_assignment_target(NodePath(TSNode{})));
}

// The third argument selects between "write" and "read", and the matching role bit goes with the
// kind.
TEST(AccessRefs, NewAccessRef) {
  const Span span{3, 5, 3, 9};
  const ExtractedRef w = new_access_ref("radius", span, true, std::string("self"), false);
  EXPECT_EQ(w.kind, "write");
  EXPECT_EQ(w.name, "radius");
  EXPECT_EQ(w.qualifier, "self");
  EXPECT_TRUE(w.qualified);
  EXPECT_EQ(w.span(), span);
  EXPECT_EQ(w.roles, roles::WRITE | roles::DATA_MEMBER_ONLY);
  // No qualifier text is given here and the reference is still qualified, so a reader must test
  // the flag and not the presence of the text.
  const ExtractedRef r = new_access_ref("f", span, false, std::nullopt, true);
  EXPECT_EQ(r.kind, "read");
  EXPECT_TRUE(r.qualified);
  EXPECT_EQ(r.qualifier, std::nullopt);
  EXPECT_EQ(r.roles, roles::READ);
}

// Builds a reference one column wide on a single line, whatever the length of the name. That
// suffices because the cases below differ in where a reference starts.
ExtractedRef at(const char* name, const char* kind, uint32_t line, uint32_t col, uint32_t roles = 0) {
  ExtractedRef r;
  r.name = name;
  r.kind = kind;
  r.start_line = line;
  r.start_col = col;
  r.end_line = line;
  r.end_col = col + 1;
  r.roles = roles;
  return r;
}

// A read or write is dropped when a reference of another kind, bindings excepted, starts at the
// same line and column. Of the ten references two go, the read of "run" and the write of "T", and
// the others keep their order.
TEST(AccessRefs, DedupeDropsAccessesShadowedByOtherKinds) {
  std::vector<ExtractedRef> refs = {
      at("run", "method_call", 1, 5),
      at("run", "read", 1, 5, roles::READ),                  // dropped: a method_call starts here
      at("x", "binding", 2, 1),
      at("x", "write", 2, 1, roles::WRITE),                  // kept: only a binding starts here
      at("y", "read", 3, 1, roles::READ | 0x80000u),         // kept, unknown bit intact
      at("T", "type", 4, 1),
      at("T", "write", 4, 1, roles::WRITE),                  // dropped
      at("b", "binding", 4, 1),                              // bindings never dropped
      at("m", "import", 5, 2),
      at("m", "read", 5, 3, roles::READ),                    // other column: kept
  };
  dedupe_access_refs(refs);
  std::vector<std::string> kept;
  for (const auto& r : refs) kept.push_back(r.name + ":" + r.kind);
  EXPECT_EQ(kept, (std::vector<std::string>{"run:method_call", "x:binding", "x:write", "y:read", "T:type",
                                            "b:binding", "m:import", "m:read"}));
  // Index 3 is the read of "y" after the removal. Role bits the code does not know have to survive
  // it unchanged.
  EXPECT_EQ(refs[3].roles, roles::READ | 0x80000u);

  // Accesses do not shadow one another, and a binding does not shadow them, so all three stay.
  std::vector<ExtractedRef> only_access = {at("a", "read", 1, 1), at("a", "write", 1, 1), at("b", "binding", 1, 1)};
  dedupe_access_refs(only_access);
  EXPECT_EQ(only_access.size(), 3u);
}

TEST(TextHelpers, CutsAndTrims) {
  // The cut is made at the last occurrence of the pattern, so "a::b::c" gives "a::b". An empty
  // head, as in "\\User", counts as no result, the same as a missing pattern.
  EXPECT_EQ(text_before_pattern("App\\Models\\User", "\\"), "App\\Models");
  EXPECT_EQ(text_before_pattern("a::b::c", "::"), "a::b");
  EXPECT_EQ(text_before_pattern("\\User", "\\"), std::nullopt);
  EXPECT_EQ(text_before_pattern("User", "\\"), std::nullopt);
  EXPECT_EQ(text_before_pattern("::x::y", "::"), "::x");

  using Split = std::optional<std::pair<std::string_view, std::string_view>>;
  // This split is also at the last backslash, but a leading one gives an empty head beside "User"
  // instead of nothing. The two helpers therefore cannot be swapped for names that start with a
  // backslash.
  EXPECT_EQ(split_once_backslash("App\\Models\\User"), (Split{{"App\\Models", "User"}}));
  EXPECT_EQ(split_once_backslash("\\User"), (Split{{"", "User"}}));
  EXPECT_EQ(split_once_backslash("User"), std::nullopt);

  // All colons at the end go, however many, and those inside the text stay; a text of nothing but
  // colons becomes empty.
  EXPECT_EQ(trim_trailing_colons("name::"), "name");
  EXPECT_EQ(trim_trailing_colons("a:b"), "a:b");
  EXPECT_EQ(trim_trailing_colons(":::"), "");

  // The test looks for an ASCII capital at the front, so an accented capital fails it. Empty and
  // absent input both give no value.
  EXPECT_EQ(keep_if_capitalized(std::string("Foo")), "Foo");
  EXPECT_EQ(keep_if_capitalized(std::string("foo")), std::nullopt);
  EXPECT_EQ(keep_if_capitalized(std::string("\xC3\x89t\xC3\xA9")), std::nullopt);  // É is not A-Z
  EXPECT_EQ(keep_if_capitalized(std::string()), std::nullopt);
  EXPECT_EQ(keep_if_capitalized(std::nullopt), std::nullopt);

  // Trimming follows Unicode white space and not just ASCII, and it leaves the space between "x"
  // and "y" alone.
  EXPECT_EQ(trim_white_space("\xC2\xA0 x y\t\xE3\x80\x80"), "x y");  // NBSP, ideographic space
  EXPECT_EQ(trim_white_space("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x");  // zero-width space is not white space
  EXPECT_EQ(trim_white_space_end("x \n"), "x");
  EXPECT_EQ(trim_white_space_start(" \rx "), "x ");
}

TEST(TextHelpers, Utf8Validation) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("plain ascii text, long enough for the fast path"));
  EXPECT_TRUE(is_valid_utf8("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("\xC3"));
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));           // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));       // surrogate
  EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));   // above U+10FFFF
  // Eight plain bytes come before a lone continuation byte, so a check that takes eight bytes at a
  // time must still examine the rest.
  EXPECT_FALSE(is_valid_utf8("abcdefgh\x80"));
}

// The result holds the property names left of the colons, not the variable "x" declared on the
// right. The dotted name "A.B" is passed over because it is not a single identifier, which leaves
// "X" and "Y".
TEST(CSharp, SubpatternNames) {
  Parsed parsed(tree_sitter_c_sharp(),
                "class A { void F() { if (o is Point { X: var x, A.B: 1, Y: 0 }) {} } }");
  const TSNode clause = find(parsed.root(), "property_pattern_clause");
  ASSERT_FALSE(ts_node_is_null(clause)) << testing::sexp(parsed.root());
  std::vector<std::string> names;
  for (TSNode n : csharp_subpattern_names(clause)) names.push_back(testing::text(n, parsed.source()));
  EXPECT_EQ(names, (std::vector<std::string>{"X", "Y"}));
}

// Grammars name the member after a dot differently: "p" in "o.p" is a property_identifier in
// TypeScript, "x" in "s.x" a field_identifier in Rust. The tests for these kinds do not stand in
// for each other.
TEST(NodeTests, IdentifierKinds) {
  Parsed parsed(tree_sitter_typescript(), "o.p;");
  EXPECT_TRUE(is_identifier(find(parsed.root(), "identifier")));
  EXPECT_TRUE(is_property_identifier(find(parsed.root(), "property_identifier")));
  EXPECT_FALSE(is_field_identifier(find(parsed.root(), "property_identifier")));
  Parsed rust(tree_sitter_rust(), "fn f() { s.x; }");
  EXPECT_TRUE(is_field_identifier(find(rust.root(), "field_identifier")));
}

}  // namespace
}  // namespace vossik::plugins
