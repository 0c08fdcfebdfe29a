// C# bindings (parameters, lambdas, locals, loops, deconstructions,
// assignments) and using directives.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plugins_test_support.hpp"
#include "core/walkers_internal.hpp"
#include "core/grammars_internal.hpp"

namespace vossik::plugins {
namespace {

using testing::Parsed;
using Lines = std::vector<std::string>;

// Builds the tree with the C# grammar and hands it to csharp_extract together with the source
// text. The Parsed object is a local and ends with this call, so callers work from the returned
// output alone.
ExtractOutput run_cs(const std::string& source) {
  Parsed parsed(tree_sitter_c_sharp(), source);
  return csharp_extract(parsed.tree(), parsed.source());
}

// The bindings only, as "name" or "name:Qualifier".
Lines bindings_of(const std::string& source) {
  Lines lines;
  for (const ExtractedRef& r : run_cs(source).refs) {
    // Skips the other kinds of reference, so `Use(x => x * 2);` is listed as just x although the
    // call to Use is a reference as well.
    if (r.kind != "binding") continue;
    // Checked inside the helper so that each case built on it also proves that a binding carries
    // no role bits and is not marked qualified. These are EXPECT checks because GoogleTest's
    // ASSERT macros work only in functions that return void.
    EXPECT_EQ(r.roles, 0u);
    EXPECT_FALSE(r.qualified);
    // The qualifier is optional and is read only when present: `Repo repo` becomes "repo:Repo",
    // while `int n = 0` becomes plain "n".
    lines.push_back(r.qualifier ? r.name + ":" + *r.qualifier : r.name);
  }
  return lines;
}

// The expected names are compared element by element, so a row fixes the order of the bindings and
// would fail on a repeated one.
struct BindingCase {
  std::string code;
  Lines bindings;
};

// In methods, constructors, operators, indexers and delegates a parameter binds only if its type
// has a name to offer: in the first row retries, a and t (predefined, array and tuple types) are
// absent. Lambdas, anonymous methods and local functions bind the bare name instead, as v, n and z
// show. The qualifier is the simple type name, so `List<Item>` gives List and `Ns.Repo` gives
// Repo.
TEST(CSharpBindings, Parameters) {
  const std::vector<BindingCase> cases = {
      {"class K { void Save(Order order, int retries, List<Item> items, Ns.Repo r, Order? o, ref Order x, int[] a, "
       "(int, int) t) {} }",
       {"order:Order", "items:List", "r:Repo", "o:Order", "x:Order"}},
      {"class K { void M() { int Square(int v) => v * v; } }", {"v"}},
      {"class K { void M() { Use((a, b) => a + b); } }", {"a", "b"}},
      {"class K { void M() { Use(x => x * 2); } }", {"x"}},
      {"class K { void M() { Use((Order o, int n) => n); } }", {"o:Order", "n"}},
      {"class K { void M() { Use(delegate (int z) { return z; }); } }", {"z"}},
      {"class K { K(Repo repo, int n) {} }", {"repo:Repo"}},
      {"class K { int this[int i] => i; public static K operator +(K a, int b) => a; }", {"a:K"}},
      {"delegate void D(Sender s, int n);", {"s:Sender"}},
  };
  for (const BindingCase& c : cases) EXPECT_EQ(bindings_of(c.code), c.bindings) << c.code;
}

// A local of a predefined type binds only with an initializer: `int n;` gives nothing and `int n =
// 0;` gives n. A declared type wins over the created one, so `Order p = new Special()` is p:Order;
// with `var` the created type is used. A foreach variable stays without a qualifier even when its
// type is written out.
TEST(CSharpBindings, LocalsInFunctionsAndMethods) {
  const std::vector<BindingCase> cases = {
      {"var items = new List<int>();", {"items:List"}},
      {"Order o;", {"o:Order"}},
      {"int n;", {}},
      {"int n = 0;", {"n"}},
      {"var x = Make();", {"x"}},
      {"var (a, b) = pair;", {"a", "b"}},
      {"Order p = new Special(), q;", {"p:Order", "q:Order"}},
      {"var s = new Ns.Special<int>();", {"s:Special"}},
      {"foreach (var item in items) {}", {"item"}},
      {"foreach (var (k, v) in map) {}", {"k", "v"}},
      {"foreach (Order o in orders) {}", {"o"}},
      {"for (int i = 0; i < 3; i++) {}", {"i"}},
      {"using (var f = Open()) {}", {"f"}},
      // Identifiers at the seventh level of a deconstruction are not bound.
      {"var (a, (b, (c, (d, (e, (f, (g, h))))))) = x;", {"a", "b", "c", "d", "e", "f"}},
  };
  for (const BindingCase& c : cases) {
    EXPECT_EQ(bindings_of("class K { void M() {\n" + c.code + "\n} }\n"), c.bindings) << c.code;
  }
  // A local function inside a method still counts as function code: y binds, and the name F itself
  // gives no binding.
  EXPECT_EQ(bindings_of("class K { void M() { int F() { var y = 1; return y; } } }\n"), (Lines{"y"}));
}

// The rows are whole sources, not wrapped in a method, because the enclosing declaration decides
// the outcome: the same `var t = ...` that binds in a method is ignored in an operator or a
// destructor.
TEST(CSharpBindings, LocalsOutsideFunctionsAndMethodsAreNotBound) {
  const std::vector<BindingCase> cases = {
      {"class K { int P { get { var tmp = 1; return tmp; } } }", {}},
      // The operator's typed parameters bind; its local does not.
      {"class K { public static K operator +(K a, int b) { var t = a; return t; } }", {"a:K"}},
      {"class K { ~K() { var t = 1; } }", {}},
      {"class K { int f = Make(); }", {}},
      {"var top = 1;", {}},
  };
  for (const BindingCase& c : cases) EXPECT_EQ(bindings_of(c.code), c.bindings) << c.code;
}

// Only a plain `=` on a simple name or a tuple of names binds. Compound assignment, `this.total`
// and an indexed element give nothing, and in `x = y = 1` only the outer target is reported.
TEST(CSharpBindings, Assignments) {
  const std::vector<BindingCase> cases = {
      {"current = new Node();", {"current:Node"}},
      {"total = 0;", {"total"}},
      {"total += 1;", {}},
      {"this.total = 0;", {}},
      {"(a, b) = (b, a);", {"a", "b"}},
      {"x = y = 1;", {"x"}},
      {"arr[0] = 1;", {}},
  };
  for (const BindingCase& c : cases) {
    EXPECT_EQ(bindings_of("class K { void M() {\n" + c.code + "\n} }\n"), c.bindings) << c.code;
  }
  // Accessor bodies and initializers bind nothing; top-level statements do.
  EXPECT_EQ(bindings_of("class K { int v; int P { set { current = new Node(); total = 0; } } }\n"), Lines{});
  // Neither the empty object initializer nor the `with` expression adds a binding, which leaves
  // just the local k.
  EXPECT_EQ(bindings_of("class K { void M() { Use(new K { }); var k = this with { }; } }\n"), (Lines{"k"}));
  EXPECT_EQ(bindings_of("total = 0;\n"), (Lines{"total"}));
}

TEST(CSharpBindings, BindingSpansCountCharacters) {
  // The é takes two bytes in UTF-8 but one column. `total` is preceded by 27 characters, so its
  // span runs from column 28 to the exclusive end 33; counted in bytes it would start at 29.
  const ExtractOutput out = run_cs("class K { void M() { /*é*/ total = 0; } }\n");
  // Stops the test before refs[0] is indexed. The count of one also shows that assigning a name
  // that is no member of K gives a binding and no write reference.
  ASSERT_EQ(out.refs.size(), 1u);
  EXPECT_EQ(out.refs[0].span(), (Span{1, 28, 1, 33}));
}

TEST(BindingRefHelper, AppendsOneUnqualifiedBinding) {
  const std::string source = "\xC3\xA9 x; y;";  // two-byte character, space, name
  Parsed parsed(tree_sitter_c_sharp(), source);
  ExtractContext ctx(source);
  const TSNode x = testing::find(parsed.root(), "identifier", 1);
  // Confirms the node before it is used, since é is a valid C# identifier too and a different
  // occurrence would give other names and columns.
  ASSERT_EQ(testing::text(x, source), "x");
  // The same node is pushed three times with different qualifier arguments. Each call has to
  // append its own entry, and the entries share one span because that comes from the node.
  ctx.push_binding_ref(x, std::string_view("Foo"));
  ctx.push_binding_ref(x, std::string_view(""));
  ctx.push_binding_ref(x, std::nullopt);
  ASSERT_EQ(ctx.refs.size(), 3u);
  EXPECT_EQ(ctx.refs[0].name, "x");
  EXPECT_EQ(ctx.refs[0].kind, "binding");
  EXPECT_EQ(ctx.refs[0].qualifier, "Foo");
  EXPECT_EQ(ctx.refs[0].roles, 0u);
  EXPECT_FALSE(ctx.refs[0].qualified);
  // é is character 1, the space 2 and x 3, hence columns 3 to 4, although x is the fourth byte.
  EXPECT_EQ(ctx.refs[0].span(), (Span{1, 3, 1, 4}));
  EXPECT_EQ(ctx.refs[1].qualifier, std::nullopt);
  // No duplicate filtering.
  EXPECT_EQ(ctx.refs[1].span(), ctx.refs[2].span());
}

TEST(BindingRefHelper, InvalidUtf8AppendsNothing) {
  // The bytes FF and FE never occur in valid UTF-8, so a node text that contains them cannot be
  // taken as a name.
  const std::string source = "\xFF\xFE;";
  Parsed parsed(tree_sitter_c_sharp(), source);
  ExtractContext ctx(source);
  // Whatever node covers the bad bytes, it yields no reference.
  for (TSNode n : node_children(ts_node_child(parsed.root(), 0))) ctx.push_binding_ref(n, std::string_view("Q"));
  // Pushing the root as well covers the case where the loop above finds no children to visit.
  ctx.push_binding_ref(parsed.root(), std::string_view("Q"));
  EXPECT_TRUE(ctx.refs.empty());
}

TEST(CSharpUsings, ImportsAndImportReferences) {
  // The last value of an expected import is its one-based line: the `using` inside `namespace N`
  // follows an empty line and the namespace line, so it is 3. A reference is expected only for an
  // alias of a dotted name; `using A = B;` and the plain, static and global forms give just the
  // import.
  struct UsingCase {
    std::string code;
    std::vector<ExtractedImport> imports;
    Lines refs;
  };
  const std::vector<UsingCase> cases = {
      {"using System.Text;", {{"System.Text", std::nullopt, 1}}, {}},
      {"using Map = Acme.Collections.OrderedMap;", {{"Acme.Collections.OrderedMap", "Map", 1}},
       {"import OrderedMap q=Acme.Collections"}},
      {"using L = System.Collections.Generic.List<int>;", {{"System.Collections.Generic.List<int>", "L", 1}},
       {"import List q=System.Collections.Generic"}},
      // The namespace stops before the last name's own type arguments.
      {"using L = System.Collections.Generic.List<System.Int32>;",
       {{"System.Collections.Generic.List<System.Int32>", "L", 1}},
       {"import List q=System.Collections.Generic"}},
      {"using A = B;", {{"B", "A", 1}}, {}},
      {"using A = global::B;", {{"global::B", "A", 1}}, {}},
      {"using static System.Math;", {{"System.Math", std::nullopt, 1}}, {}},
      {"global using Acme.Core;", {{"Acme.Core", std::nullopt, 1}}, {}},
      {"\nnamespace N {\n  using Inner.Stuff;\n}", {{"Inner.Stuff", std::nullopt, 3}}, {}},
  };
  for (const UsingCase& c : cases) {
    const ExtractOutput out = run_cs(c.code + "\n");
    EXPECT_EQ(out.imports, c.imports) << c.code;
    Lines refs;
    for (const ExtractedRef& r : out.refs) {
      // Import references differ from bindings here: they are marked qualified, though they also
      // carry no roles.
      EXPECT_TRUE(r.qualified);
      EXPECT_EQ(r.roles, 0u);
      refs.push_back(r.kind + " " + r.name + (r.qualifier ? " q=" + *r.qualifier : ""));
    }
    EXPECT_EQ(refs, c.refs) << c.code;
  }
}

TEST(CSharpUsings, ImportReferenceSpansTheLastName) {
  const ExtractOutput out = run_cs("using Map = Acme.Collections.OrderedMap;\n");
  ASSERT_EQ(out.refs.size(), 1u);
  // The text before `OrderedMap` is 29 characters long and the name has 10, which gives 30 to 40.
  // Neither the alias nor the namespace is part of the span.
  EXPECT_EQ(out.refs[0].span(), (Span{1, 30, 1, 40}));
}

}  // namespace
}  // namespace vossik::plugins
