// C# references: type names with their roles, base lists, invocations,
// member access chains, implicit `this` members, conditional accesses,
// property patterns and constraints.
#include <cstdio>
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

// Parses one source text and returns the output of csharp_extract. Tests that compare whole lists
// go through cs_refs_of; those that need spans or counts call this directly.
ExtractOutput run_cs_refs(const std::string& source) {
  Parsed parsed(tree_sitter_c_sharp(), source);
  return csharp_extract(parsed.tree(), parsed.source());
}

// "kind name [q=qualifier] [r=0xroles] [Q]".
std::string describe_cs_ref(const ExtractedRef& r) {
  // The optional parts are left out when they have nothing to say, so a plain call is "call Foo"
  // and a full entry reads "type Foo q=MyNs r=0x10000 Q". Expected strings therefore also prove
  // that a qualifier, a role or the mark is absent.
  std::string s = r.kind + " " + r.name;
  if (r.qualifier) s += " q=" + *r.qualifier;
  if (r.roles != 0) {
    char buf[16];
    // Roles are printed as one hexadecimal number, so a changed or additional bit alters the
    // string and fails the comparison.
    std::snprintf(buf, sizeof buf, " r=0x%x", r.roles);
    s += buf;
  }
  if (r.qualified) s += " Q";
  return s;
}

// Keeps the order in which the extractor gives the references, which makes that order part of each
// expectation.
Lines cs_refs_of(const std::string& source) {
  Lines lines;
  for (const ExtractedRef& r : run_cs_refs(source).refs) lines.push_back(describe_cs_ref(r));
  return lines;
}

// Here code is a fragment, not a whole file: class members for check_members and statements for
// check_statements, which put the class or method around it.
struct CsRefCase {
  std::string code;
  Lines refs;
};

// Members of a class with no fields of its own.
void check_members(const std::vector<CsRefCase>& cases) {
  for (const CsRefCase& c : cases) EXPECT_EQ(cs_refs_of("class K {\n" + c.code + "\n}\n"), c.refs) << c.code;
}

// Statements inside a method of such a class.
void check_statements(const std::vector<CsRefCase>& cases) {
  for (const CsRefCase& c : cases) {
    // K declares no fields, so a bare name in the statements cannot be one of its members. That is
    // why the a of `a.b.c` is expected as "type a" and not as a read through `this`.
    EXPECT_EQ(cs_refs_of("class K { void M() {\n" + c.code + "\n} }\n"), c.refs) << c.code;
  }
}

TEST(CSharpRefs, TypeNamesInDeclarations) {
  // In a dotted name each part is qualified by what stands to its left, and only the last part
  // carries the role: `A.B.C<D>` gives A, B with q=A and C with q=A.B. Predefined types, `List`,
  // `Dictionary` and the `Stream` of `System.IO.Stream` are expected to give no entry of their
  // own, but their type arguments and leading namespaces still do.
  check_members({
      {"List<Foo> items;", {"type Foo r=0x10000"}},
      {"int count; string? s; int[] a; object o; dynamic d;", {}},
      {"MyNs.Foo f;", {"type MyNs", "type Foo q=MyNs r=0x10000 Q"}},
      {"System.IO.Stream s;", {"type System", "type IO q=System Q"}},
      {"A.B.C<D> x;", {"type A", "type B q=A Q", "type C q=A.B r=0x10000 Q", "type D r=0x10000"}},
      {"(Foo, Bar) pair;", {"type Foo r=0x10000", "type Bar r=0x10000"}},
      {"Foo[] many; Foo? maybe;", {"type Foo r=0x10000", "type Foo r=0x10000"}},
      {"Dictionary<string, Item> map;", {"type Item r=0x10000"}},
      {"public Order Latest { get; }", {"type Order r=0x10000"}},
      {"Result Run(Input i) => null;", {"type Result r=0x10000", "type Input r=0x10000", "binding i q=Input"}},
      {"unsafe delegate*<int, Foo> fp;", {"type Foo r=0x10000"}},
      {"global::Foo g;", {}},
  });
  // Type parameters are not type names anywhere inside their declaration;
  // a parameter's binding still names its type.
  EXPECT_EQ(cs_refs_of("class G<T> { T x; List<T> xs; U Map<U>(T t) => default; }\n"), (Lines{"binding t q=T"}));
}

TEST(CSharpRefs, BaseListsAndConstraints) {
  // Base list entries have the role value 0x110000 where an ordinary type position has 0x10000. A
  // type argument inside a base gets the same value, as C in `IFoo<C>` shows.
  EXPECT_EQ(cs_refs_of("class A : B, IFoo<C> {}\n"),
            (Lines{"type B r=0x110000", "type IFoo r=0x110000", "type C r=0x110000"}));
  // Ns is only the way to J, so it has no role, while J carries the base list roles.
  EXPECT_EQ(cs_refs_of("interface I : Ns.J {}\nstruct S : IEquatable<S> {}\n"),
            (Lines{"type Ns", "type J q=Ns r=0x110000 Q", "type IEquatable r=0x110000", "type S r=0x110000"}));
  // A generic base named in full keeps its qualifier.
  EXPECT_EQ(cs_refs_of("class A : Ns.Sub.B<C> {}\n"),
            (Lines{"type Ns", "type Sub q=Ns Q", "type B q=Ns.Sub r=0x110000 Q", "type C r=0x110000"}));
  // A base type with constructor arguments gives no type reference; the
  // argument reads the record's own member.
  EXPECT_EQ(cs_refs_of("record R(int X) : Base(X);\n"), (Lines{"read X q=this r=0x8 Q"}));
  // Constraints are type positions and not supertypes, hence 0x10000. The parameter T and the
  // `new()` constraint give nothing.
  EXPECT_EQ(cs_refs_of("class G<T> where T : IComparable<T>, new() {}\n"), (Lines{"type IComparable r=0x10000"}));
  EXPECT_EQ(cs_refs_of("class G { void M<T>() where T : Base, IThing {} }\n"),
            (Lines{"type Base r=0x10000", "type IThing r=0x10000"}));
}

// `Use(...)` only turns an expression into a valid statement, which is why "call Use" leads those
// rows. Casts, typeof and object creation report their type.
TEST(CSharpRefs, TypePositionsInExpressions) {
  check_statements({
      {"var x = (Foo)o;", {"binding x", "type Foo r=0x10000"}},
      {"Use(typeof(Foo));", {"call Use", "type Foo r=0x10000"}},
      {"Use(new Foo());", {"call Use", "type Foo r=0x10000"}},
      // Types elsewhere give nothing.
      {"try {} catch (IOException e) {}", {}},
      {"if (o is Foo f) {}", {}},
      {"Use(o as Foo);", {"call Use"}},
      {"Use(new Foo[3]);", {"call Use"}},
      {"Use(default(Foo));", {"call Use"}},
  });
}

TEST(CSharpRefs, Invocations) {
  // The method call comes first and the references of its receiver follow. A simple receiver that
  // is not in scope counts as a type, as `repo` does, though `Console` and `list` give no type
  // entry. The call keeps a simple name, `this`, `base` or `this.store` as qualifier; `a.b` and
  // `GetObj()` leave it without one.
  check_statements({
      {"Foo();", {"call Foo"}},
      {"nameof(x);", {}},
      {"M<int>();", {}},
      {"this.Save();", {"method_call Save q=this"}},
      {"repo.Save();", {"method_call Save q=repo", "type repo"}},
      {"a.b.Save();", {"method_call Save", "type a", "read b q=a r=0x8 Q"}},
      {"Console.WriteLine(s);", {"method_call WriteLine q=Console"}},
      {"Billing.Run();", {"method_call Run q=Billing", "type Billing"}},
      {"list.Select<int>(x);", {"method_call Select q=list", "type list"}},
      // The base class's member, and a field of the object at hand as the receiver.
      {"base.Dispose();", {"method_call Dispose q=base"}},
      {"this.store.Save();", {"method_call Save q=this.store", "read store q=this r=0x8 Q"}},
      {"GetObj().Run();", {"method_call Run", "call GetObj"}},
  });
  // A name in scope is no type: a parameter or a local.
  EXPECT_EQ(cs_refs_of("class K { void M(Repo repo) { repo.Save(); var r = repo; r.Save(); } }\n"),
            (Lines{"type Repo r=0x10000", "binding repo q=Repo", "method_call Save q=repo", "binding r",
                   "method_call Save q=r"}));
}

TEST(CSharpRefs, MemberAccessChains) {
  // The qualifier is the dotted text to the left of the link, so in `a.b.c = 1` the c has q=a.b.
  // In an assignment only the last link is written and the ones before it are read. A call or type
  // arguments on the left, or a chain that begins with `this.x`, leave the next link without a
  // qualifier.
  check_statements({
      // Each link once, leftmost first.
      {"a.b.c = 1;", {"type a", "read b q=a r=0x8 Q", "write c q=a.b r=0x4 Q"}},
      {"Use(a.b.c.d);", {"call Use", "type a", "read b q=a r=0x8 Q", "read c q=a.b r=0x8 Q", "read d q=a.b.c r=0x8 Q"}},
      // `this.x` is the object at hand's x, as the implicit `x` is.
      {"this.x.y = 1;", {"read x q=this r=0x8 Q", "write y r=0x4 Q"}},
      {"Use(Path.Sep);", {"call Use", "read Sep q=Path r=0x8 Q"}},
      {"Use(f().x);", {"call Use", "read x r=0x8 Q", "call f"}},
      {"Use(a.b<int>.c);", {"call Use", "type a", "read b q=a r=0x8 Q", "read c r=0x8 Q"}},
  });
}

TEST(CSharpRefs, LongChainsReportEachLinkOnce) {
  // Member accesses nest, one tree node for each `.b`. With 400 of them, a walk that reported the
  // inner links again at each level would give far more entries than links.
  std::string chain = "a";
  const int links = 400;
  for (int i = 0; i < links; ++i) chain += ".b";
  const ExtractOutput out = run_cs_refs("class K { void M() { Use(" + chain + "); } }\n");
  int types = 0;
  int reads = 0;
  std::string expected_qualifier = "a";
  for (const ExtractedRef& r : out.refs) {
    if (r.kind == "type") ++types;
    if (r.kind != "read") continue;
    // The nth read has to be qualified by the n-1 links before it: "a", then "a.b", then "a.b.b".
    // Comparing against a growing string checks order and completeness together, and ASSERT stops
    // at the first mismatch, after which the later ones would fail too.
    ASSERT_EQ(r.qualifier, expected_qualifier);
    expected_qualifier += ".b";
    ++reads;
  }
  // The leading `a` is the single type reference, however many links hang on it.
  EXPECT_EQ(types, 1);
  EXPECT_EQ(reads, links);
}

TEST(CSharpRefs, ImplicitMemberAccess) {
  // One plain field, one field with a named type, one property and one event, to show that they
  // are all recognised as members when used by their bare name.
  const std::string fields = "int count; Item[] items; int Total { get; set; } event System.Action Fired;\n";
  auto in_method = [&](const std::string& params, const std::string& body) {
    return cs_refs_of("class K {\n" + fields + "void M(" + params + ") {\n" + body + "\n} }\n");
  };
  // The member declarations give these two references themselves, from `Item[]` and from the
  // namespace of `System.Action`, and they come before anything in the method body.
  const Lines field_types = {"type Item r=0x10000", "type System"};
  // Puts the constant part in front so that each expectation below lists only what the parameters
  // and the body add.
  auto with_fields = [&](Lines rest) {
    Lines all = field_types;
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
  };
  // An increment is reported as a read only, while `+=` is reported as a write only. A plain
  // assignment gives a binding and a write.
  EXPECT_EQ(in_method("", "count++;"), with_fields({"read count q=this r=0x8 Q"}));
  EXPECT_EQ(in_method("", "count = 5;"), with_fields({"binding count", "write count q=this r=0x4 Q"}));
  EXPECT_EQ(in_method("", "count += 1;"), with_fields({"write count q=this r=0x4 Q"}));
  // The target comes before the value: first the binding and the write of Total, then the read of
  // count.
  EXPECT_EQ(in_method("", "Total = count;"),
            with_fields({"binding Total", "write Total q=this r=0x4 Q", "read count q=this r=0x8 Q"}));
  // Calling an event gives just the call, with no read of the member.
  EXPECT_EQ(in_method("", "Fired();"), with_fields({"call Fired"}));
  // As items is a member, the receiver is a read through `this` and not a type, unlike
  // `repo.Save()` in a class without fields.
  EXPECT_EQ(in_method("", "items.Clear();"), with_fields({"method_call Clear q=items", "read items q=this r=0x8 Q"}));
  // The count inside the initializer belongs to the new Counter, so it must not be taken for the
  // field of the same name.
  EXPECT_EQ(in_method("", "Use(new Counter { count = 1 });"), with_fields({"call Use", "type Counter r=0x10000"}));
  // A parameter or a local of the same name hides the field, so `count++` gives no member
  // reference in this row or the next.
  EXPECT_EQ(in_method("int count", "count++;"), with_fields({}));
  EXPECT_EQ(in_method("", "int count = 0; count++;"), with_fields({"binding count"}));
  // Here count is a member of o, so its qualifier is o and not `this`.
  EXPECT_EQ(in_method("", "Use(o.count);"), with_fields({"call Use", "type o", "read count q=o r=0x8 Q"}));
  // Primary constructor parameters of records are members too.
  EXPECT_EQ(cs_refs_of("record R(int X) { int Twice() => X * 2; }\n"), (Lines{"read X q=this r=0x8 Q"}));
}

TEST(CSharpRefs, ConditionalAccessAndPropertyPatterns) {
  // The accessed name is qualified by the expression before `?.`, unless that is a call. In a
  // property pattern the qualifier is the simple name of the pattern's type, so `Geo.Point<int>`
  // gives Point, and a pattern without a type gives nothing.
  check_statements({
      {"Use(obj?.Name);", {"call Use", "read Name q=obj r=0x8 Q"}},
      {"Use(a.b?.Name);", {"call Use", "type a", "read b q=a r=0x8 Q", "read Name q=a.b r=0x8 Q"}},
      {"Use(GetObj()?.Name);", {"call Use", "call GetObj", "read Name r=0x8 Q"}},
      {"if (shape is Point { X: 0, Y: 0 }) {}", {"read X q=Point r=0x8 Q", "read Y q=Point r=0x8 Q"}},
      {"if (shape is Geo.Point<int> { X: 0 }) {}", {"read X q=Point r=0x8 Q"}},
      {"if (shape is { X: 0 }) {}", {}},
  });
}

TEST(CSharpRefs, SpansAndCharacterColumns) {
  const ExtractOutput out = run_cs_refs("class K { void M() { /* é */ repo.Save(); } }\n");
  ASSERT_EQ(out.refs.size(), 2u);
  // The call is reported before its receiver, although repo stands further left; the second entry
  // therefore has the smaller column.
  EXPECT_EQ(describe_cs_ref(out.refs[0]), "method_call Save q=repo");
  // 34 characters precede `Save`, the é counted as one, so it spans 35 to 39. Byte columns would
  // be one higher.
  EXPECT_EQ(out.refs[0].span(), (Span{1, 35, 1, 39}));
  EXPECT_EQ(out.refs[1].span(), (Span{1, 30, 1, 34}));
}

}  // namespace
}  // namespace vossik::plugins
