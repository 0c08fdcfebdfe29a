// Rust references: calls, type-like paths, type expressions with their role
// bits, field reads and writes, struct literals and patterns.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plugins_test_support.hpp"
#include "vossik/platform/gcc12_string_warnings.hpp"

namespace vossik::plugins {
namespace {

using testing::ref_lines;
using testing::ref_lines_of;
using testing::rust;
using Lines = std::vector<std::string>;

// Reference order is the order of extraction, not of position: for `self.items.len()` the call at
// column 12 comes before the read at column 6.
struct RustRefCase {
  const char* name;
  const char* body;  // statements, placed in `fn t() { ... }` on line 1
  Lines refs;        // every reference except bindings, in order
};

// The references of the statements, bindings left out (they have their own
// tests); columns count from the start of the body.
Lines body_refs(const char* body) {
  const std::string prefix = "fn t() { ";
  const auto out = rust(prefix + body + " }");
  Lines lines;
  // Copies each reference because its columns are changed below.
  for (ExtractedRef r : out.refs) {
    if (r.kind == "binding") continue;
    if (r.start_line == 1) r.start_col -= static_cast<std::uint32_t>(prefix.size());
    if (r.end_line == 1) r.end_col -= static_cast<std::uint32_t>(prefix.size());
    lines.push_back(testing::ref_line(r, true));
  }
  return lines;
}

// Takes a pointer range so that tables of any length can share it, and goes on to the next row
// after a mismatch.
void expect_cases(const RustRefCase* begin, const RustRefCase* end) {
  for (const RustRefCase* c = begin; c != end; ++c) EXPECT_EQ(body_refs(c->body), c->refs) << c->name;
}

// For chained calls the outer one comes first. A receiver is given as `q=` when it is a plain name
// or self; `self.items.len()` has a field as receiver, so len has no qualifier and items is
// reported as a read of its own. Type arguments never become part of a function's name:
// `parse::<u8>(x)` is a call to parse.
TEST(RustRefs, Calls) {
  // The repeated `type Foo` around a constructor call is expected output; duplicates with the same
  // span are not merged. `Vec::<u8>::new()` differs: one type reference, after the call, and a
  // qualifier that keeps the type arguments.
  const RustRefCase cases[] = {
      {"plain call", "foo();", {"call foo @1:1-1:4"}},
      {"path call without a type-like segment", "a::b::foo();", {"call foo q=a::b Q @1:7-1:10"}},
      {"constructor: the path type twice, then the call", "Foo::new();",
       {"type Foo @1:1-1:4", "call new q=Foo Q @1:6-1:9", "type Foo @1:1-1:4"}},
      {"scoped type path", "std::collections::HashMap::new();",
       {"type HashMap q=std::collections Q @1:19-1:26", "call new q=std::collections::HashMap Q @1:28-1:31",
        "type HashMap q=std::collections Q @1:19-1:26"}},
      {"self method call", "self.f();", {"method_call f q=self @1:6-1:7"}},
      {"identifier receiver", "s.len();", {"method_call len q=s @1:3-1:6"}},
      {"turbofish method", "s.len::<u8>();", {"method_call len q=s @1:3-1:6"}},
      {"turbofish function", "parse::<u8>(x);", {"call parse @1:1-1:6"}},
      {"chained receiver has no qualifier", "a.b().c();",
       {"method_call c @1:7-1:8", "method_call b q=a @1:3-1:4"}},
      {"field receiver", "self.items.len();", {"method_call len @1:12-1:15", "read items q=self Q r=0x20008 @1:6-1:11"}},
      {"call of a closure in parentheses", "(f)();", {}},
      {"generic path segment", "Vec::<u8>::new();",
       {"call new q=Vec::<u8> Q @1:12-1:15", "type Vec r=0x10000 @1:1-1:4"}},
  };
  expect_cases(std::begin(cases), std::end(cases));
}

// A path segment counts as a type when it starts with a capital and also has a lower-case letter,
// so FOO, T and HTTP are passed over while Ordering and Self count. The last segment is not
// reported as a type: `Ordering::Less` gives Ordering alone.
TEST(RustRefs, TypeLikePathSegments) {
  const RustRefCase cases[] = {
      {"enum value in an expression", "let o = Ordering::Less;", {"type Ordering @1:9-1:17"}},
      {"upper-case constant path is not type-like", "let x = FOO::BAR;", {}},
      {"single letter", "let x = T::C;", {}},
      {"acronym", "let x = HTTP::OK;", {}},
      {"module path", "std::mem::swap(a, b);", {"call swap q=std::mem Q @1:11-1:15"}},
      {"Self", "Self::make();", {"type Self @1:1-1:5", "call make q=Self Q @1:7-1:11", "type Self @1:1-1:5"}},
      {"enum value in a pattern", "match o { Ordering::Less => 1, _ => 2 };", {"type Ordering @1:11-1:19"}},
  };
  expect_cases(std::begin(cases), std::end(cases));
}

// A generic parameter is hidden inside the item that declares it, and an impl's parameters also
// cover its methods. Once that item ends the same letter is an ordinary type again, as for `g(x:
// T)` after `f<T>`. In `<T as Trait>::Out` the T is reported because that function declares no
// parameters.
TEST(RustRefs, TypeExpressionsAndRoles) {
  struct Case {
    const char* name;
    const char* source;
    Lines types;  // "type" references, in order
  };
  // The value 0x110000 appears for the trait of an impl and for a trait's own supertraits; the
  // implementing type, and bounds in angle brackets or a where clause, have 0x10000. The name on
  // the left of `Item = Token` is not a reference, but Token is.
  const Case cases[] = {
      {"generic parameters are not types", "fn f<T: Clone>(x: T) -> Vec<T> { x }",
       {"type Clone r=0x10000", "type Vec r=0x10000"}},
      {"field types inside a generic struct", "struct S<T> { f: HashMap<String, Vec<T>> }",
       {"type HashMap r=0x10000", "type String r=0x10000", "type Vec r=0x10000"}},
      {"trait impl: supertype on the trait only", "impl fmt::Display for S<u8> {}",
       {"type Display q=fmt Q r=0x110000", "type S r=0x10000"}},
      {"trait bounds are supertypes", "trait A: B + C {}", {"type B r=0x110000", "type C r=0x110000"}},
      {"where clause", "fn f<T>(t: T) where T: Into<String> {}", {"type Into r=0x10000", "type String r=0x10000"}},
      {"references, pointers, arrays, tuples, slices", "fn f(a: &mut A, b: *const B, c: [C; 2], d: (D, E), e: &[F]) {}",
       {"type A r=0x10000", "type B r=0x10000", "type C r=0x10000", "type D r=0x10000", "type E r=0x10000",
        "type F r=0x10000"}},
      {"dyn and impl traits", "fn f(a: Box<dyn Error + Send>) -> impl Iterator<Item = Token> { a }",
       {"type Box r=0x10000", "type Error r=0x10000", "type Send r=0x10000", "type Iterator r=0x10000",
        "type Token r=0x10000"}},
      {"function pointer", "fn f(g: fn(A) -> B) {}", {"type A r=0x10000", "type B r=0x10000"}},
      {"qualified path type", "fn f(x: <T as Trait>::Out) {}", {"type Out q=<T as Trait> Q r=0x10000", "type T r=0x10000", "type Trait r=0x10000"}},
      {"scoped type with nested paths", "fn f(x: a::B, y: a::b::C) {}",
       {"type B q=a Q r=0x10000", "type C q=a::b Q r=0x10000"}},
      {"item names declare, uses refer", "struct Point { next: Box<Point> }",
       {"type Box r=0x10000", "type Point r=0x10000"}},
      {"type alias", "type Map<K> = HashMap<K, u32>;", {"type HashMap r=0x10000"}},
      {"let annotation", "fn f() { let x: Option<Item> = None; }", {"type Option r=0x10000", "type Item r=0x10000"}},
      {"primitive, unit and never types give nothing", "fn f(a: u32, b: ()) -> ! { loop {} }", {}},
      {"generic scope ends with its item", "fn f<T>() {}\nfn g(x: T) {}", {"type T r=0x10000"}},
      {"impl generics cover its methods", "impl<T> W<T> { fn m(&self, x: T) -> U {} }",
       {"type W r=0x10000", "type U r=0x10000"}},
      {"scoped trait in a supertype clause", "trait A: std::fmt::Debug {}", {"type Debug q=std::fmt Q r=0x110000"}},
  };
  for (const Case& c : cases) EXPECT_EQ(ref_lines_of(rust(c.source), "type"), c.types) << c.name;
}

TEST(RustRefs, FieldReadsAndWrites) {
  // A line with `Q` but no `q=` is a field whose owner has no usable text, such as a call result
  // or a tuple index. The names bound by the struct pattern are missing here because body_refs
  // drops bindings.
  const RustRefCase cases[] = {
      {"compound write on self", "self.count += 1;", {"write count q=self Q r=0x20004 @1:6-1:11"}},
      {"read inside a method chain", "let n = self.items.len();",
       {"method_call len @1:20-1:23", "read items q=self Q r=0x20008 @1:14-1:19"}},
      {"nested write and read", "a.b.c = 1;", {"write c q=a.b Q r=0x20004 @1:5-1:6", "read b q=a Q r=0x20008 @1:3-1:4"}},
      {"read on a call result", "let v = make().x;", {"read x Q r=0x20008 @1:16-1:17", "call make @1:9-1:13"}},
      {"tuple index gives nothing", "let v = x.0;", {}},
      {"field after a tuple index", "let v = x.0.y;", {"read y Q r=0x20008 @1:13-1:14"}},
      {"tuple element assignment target", "(a.x, b) = p;", {"write x q=a Q r=0x20004 @1:4-1:5"}},
      {"struct literal", "let p = Point { x: 1, y };",
       {"type Point r=0x10000 @1:9-1:14", "write x q=Point Q r=0x20004 @1:17-1:18",
        "write y q=Point Q r=0x20004 @1:23-1:24"}},
      {"scoped struct literal", "let p = geo::Point { x: 1 };",
       {"type Point q=geo Q r=0x10000 @1:14-1:19", "write x q=geo::Point Q r=0x20004 @1:22-1:23"}},
      {"struct pattern", "let Point { x, y: py } = p;",
       {"read x q=Point Q r=0x20008 @1:13-1:14", "read y q=Point Q r=0x20008 @1:16-1:17",
        "type Point r=0x10000 @1:5-1:10"}},
  };
  expect_cases(std::begin(cases), std::end(cases));
}

// `head.f1.f2...fn`.
std::string field_chain(std::string head, int links) {
  // Links are numbered from 1, so zero links returns the head unchanged; the qualifier of the
  // first link below depends on that.
  for (int i = 1; i <= links; ++i) head += ".f" + std::to_string(i);
  return head;
}

// One reference per link, outermost first, each qualified by the text in
// front of its field; only the outermost link of a write target is a write.
TEST(RustRefs, LongFieldChainsQualifyEveryLink) {
  for (const bool write : {false, true}) {
    const std::string chain = field_chain("self", 40);
    // In the read form the target `x` is a plain name and yields just a binding, which body_refs
    // removes; the expected list is then the chain alone.
    const std::string body = write ? chain + " = 1;" : "x = " + chain + ";";
    // Four is the length of `x = ` in front of the chain.
    const std::size_t chain_at = write ? 0 : 4;
    Lines expected;
    for (int i = 40; i >= 1; --i) {
      const std::string name = "f" + std::to_string(i);
      const std::string qualifier = field_chain("self", i - 1);
      // For link 1 of the write form this is 0 + 4 + 2 = 6, the column of f1 in `self.f1`; in the
      // read form it is 10.
      const std::size_t col = chain_at + qualifier.size() + 2;  // 1-based, past the dot
      const bool is_write = write && i == 40;
      expected.push_back(std::string(is_write ? "write " : "read ") + name + " q=" + qualifier + " Q r=" +
                         (is_write ? "0x20004" : "0x20008") + " @1:" + std::to_string(col) + "-1:" +
                         std::to_string(col + name.size()));
    }
    EXPECT_EQ(body_refs(body.c_str()), expected) << body;
  }
}

// A qualifier is kept while the chain under the link is at most 512 links
// deep; the walk itself stops at its depth limit.
TEST(RustRefs, FieldChainsPastTheDepthLimit) {
  struct Case {
    int links;
    std::size_t refs;
    std::size_t qualified;
    bool outermost_qualified;
  };
  // The count of references includes the binding of x, so 510 means 509 reads. With 513 links the
  // outermost has 512 beneath it and keeps its qualifier; with 514 it has 513 and loses it,
  // leaving 508. With 600 the walk covers f600 down to f92, and those from f513 down are
  // qualified: 513 - 92 + 1 = 422.
  const Case cases[] = {{511, 510, 509, true}, {513, 510, 509, true}, {514, 510, 508, false}, {600, 510, 422, false}};
  for (const Case& c : cases) {
    // Calls the extractor directly instead of body_refs, so bindings stay in the count.
    const auto out = rust("fn t() { x = " + field_chain("self", c.links) + "; }");
    std::size_t qualified = 0;
    // Stays empty if the outermost link is never reported. An empty optional equals neither true
    // nor false, so a missing reference fails the last check instead of passing as an unqualified
    // one.
    std::optional<bool> outermost;
    for (const ExtractedRef& r : out.refs) {
      if (r.qualifier) ++qualified;
      if (r.name == "f" + std::to_string(c.links)) outermost = r.qualifier.has_value();
    }
    EXPECT_EQ(out.refs.size(), c.refs) << c.links;
    EXPECT_EQ(qualified, c.qualified) << c.links;
    EXPECT_EQ(outermost, c.outermost_qualified) << c.links;
  }
}

// In a struct pattern the shorthand `x` both introduces a local and reads the field, at the same
// position. Both references must survive, so removing duplicates by position alone would break
// this.
TEST(RustRefs, BindingsDoNotShadowReadsAtTheSamePlace) {
  const auto out = rust("fn f(p: P) { let Point { x, .. } = p; }");
  EXPECT_EQ(ref_lines(out), (Lines{"binding p q=P", "type P r=0x10000", "binding x", "read x q=Point Q r=0x20008",
                                   "type Point r=0x10000"}));
}

}  // namespace
}  // namespace vossik::plugins
