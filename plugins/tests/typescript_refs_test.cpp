// References of the TypeScript/JavaScript extractor: calls, method calls and
// their `this` receivers, member chains, type positions (annotations, `new`,
// heritage, JSX), type parameters, built-in globals, binding facts and typed
// destructuring reads, and the pruning of reads shadowed by other kinds.
// Each case lists every reference the snippet yields, in walk order.
#include <string>

#include <gtest/gtest.h>

#include "plugins_test_support.hpp"

namespace vossik::plugins {
namespace {

using namespace testing;

constexpr std::uint32_t TP = roles::TYPE_POSITION;
constexpr std::uint32_t SUP = roles::TYPE_POSITION | roles::SUPERTYPE;
constexpr std::uint32_t RD = roles::READ;
constexpr std::uint32_t WR = roles::WRITE;

struct Want {
  const char* kind;
  const char* name;
  const char* qualifier;  // nullptr: none
  bool qualified;
  std::uint32_t roles;
  const char* at;  // the reference starts where this text first occurs...
  int nth = 0;     // ...or at its nth occurrence
};

struct TsRefCase {
  const char* source;
  std::vector<Dialect> dialects;
  std::vector<Want> refs;
};

const std::vector<Dialect> TS = {Dialect::TypeScript, Dialect::Tsx};
const std::vector<Dialect> ALL = {Dialect::TypeScript, Dialect::Tsx, Dialect::JavaScript};
const std::vector<Dialect> JS = {Dialect::JavaScript};
const std::vector<Dialect> JSX = {Dialect::Tsx, Dialect::JavaScript};

std::string render(const Want& w, std::string_view source) {
  ExtractedRef r;
  r.kind = w.kind;
  r.name = w.name;
  if (w.qualifier != nullptr) r.qualifier = w.qualifier;
  r.qualified = w.qualified;
  r.roles = w.roles;
  const auto [line, col] = position_of(source, w.at, w.nth);
  r.start_line = line;
  r.start_col = col;
  return describe(r);
}

void run_ts_cases(const std::vector<TsRefCase>& cases) {
  for (const TsRefCase& c : cases) {
    for (Dialect d : c.dialects) {
      SCOPED_TRACE(std::string(dialect_name(d)) + ": " + c.source);
      const ExtractOutput out = extract(c.source, d);
      std::vector<std::string> got;
      for (const ExtractedRef& r : out.refs) got.push_back(describe(r));
      std::vector<std::string> want;
      for (const Want& w : c.refs) want.push_back(render(w, c.source));
      EXPECT_EQ(got, want);
    }
  }
}

TEST(TypescriptRefs, CallsAndMethodCalls) {
  run_ts_cases({
      {"foo(1);", ALL, {{"call", "foo", nullptr, false, 0, "foo"}}},
      {"obj.run();", ALL,
       {{"method_call", "run", "obj", false, 0, "run"}, {"type", "obj", nullptr, false, 0, "obj"}}},
      // The receiver of a longer chain is no single name.
      {"a.b.run();", ALL,
       {{"method_call", "run", nullptr, false, 0, "run"},
        {"type", "a", nullptr, false, 0, "a"},
        {"read", "b", "a", true, RD, "b"}}},
      {"console.log(x);", ALL, {{"method_call", "log", "console", false, 0, "log"}, {"type", "x", nullptr, false, 0, "x"}}},
      {"super.m();", ALL, {{"method_call", "m", "super", false, 0, "m()"}}},
      {"f(x).y;", ALL,
       {{"read", "y", nullptr, true, RD, "y"}, {"call", "f", nullptr, false, 0, "f"}, {"type", "x", nullptr, false, 0, "x"}}},
      {"import('./x').then(go);", ALL,
       {{"method_call", "then", nullptr, false, 0, "then"}, {"type", "go", nullptr, false, 0, "go"}}},
      {"(getHandler())();", ALL, {{"call", "getHandler", nullptr, false, 0, "getHandler"}}},
  });
}

// `ns.f()` through `import * as ns` names the module's export f: a call
// qualified by the namespace (as `new ns.C()` is), never a method call.
TEST(TypescriptRefs, CallsThroughANamespaceImport) {
  run_ts_cases({
      {"import * as D from './Deferred';\nD.make(1);", ALL,
       {{"call", "make", "D", true, 0, "make"}, {"type", "D", nullptr, false, 0, "D.make"}}},
      // A name the file binds again is not the namespace.
      {"import * as D from './Deferred';\nfunction f() { const D = g(); D.make(1); }", ALL,
       {{"binding", "D", nullptr, false, 0, "D = g"},
        {"call", "g", nullptr, false, 0, "g()"},
        {"method_call", "make", "D", false, 0, "make"},
        {"type", "D", nullptr, false, 0, "D.make"}}},
      // One alias for two modules names neither.
      {"import * as D from './a';\nimport * as D from './b';\nD.make();", ALL,
       {{"method_call", "make", "D", false, 0, "make"}, {"type", "D", nullptr, false, 0, "D.make"}}},
      {"import { D } from './Deferred';\nD.make();", ALL,
       {{"import", "D", "./Deferred", true, 0, "D }"},
        {"method_call", "make", "D", false, 0, "make"},
        {"type", "D", nullptr, false, 0, "D.make"}}},
  });
}

TEST(TypescriptRefs, ThisReceivers) {
  run_ts_cases({
      {"class K { m() { this.n(); const f = () => this.n(); } }", ALL,
       {{"method_call", "n", "this", false, 0, "n()"},
        {"binding", "f", nullptr, false, 0, "f ="},
        {"method_call", "n", "this", false, 0, "n()", 1}}},
      {"function g() { this.n(); }", ALL, {{"method_call", "n", nullptr, false, 0, "n()"}}},
      {"({ m() { this.n(); } });", ALL, {{"method_call", "n", nullptr, false, 0, "n()"}}},
      // A field initializer sits in the class body.
      {"class K { h = () => this.n(); }", ALL, {{"method_call", "n", "this", false, 0, "n()"}}},
      // A function expression inside a method has its own `this`.
      {"class K { m() { return function () { this.n(); }; } }", ALL,
       {{"method_call", "n", nullptr, false, 0, "n()"}}},
      // A member read or written through `this` carries it as a call does,
      // only where `this` is the class's object.
      {"class K { m() { return this.x; } }", ALL, {{"read", "x", "this", true, RD, "x;"}}},
      {"class K { constructor() { this.x = 1; this.#p += 2; } }", JS,
       {{"write", "x", "this", true, WR, "x ="}, {"write", "#p", "this", true, WR, "#p"}}},
      {"class K { h = () => this.x; }", ALL, {{"read", "x", "this", true, RD, "x;"}}},
      {"function g() { this.x = this.y; }", ALL,
       {{"write", "x", nullptr, true, WR, "x ="}, {"read", "y", nullptr, true, RD, "y;"}}},
      {"({ m() { return this.x; } });", ALL, {{"read", "x", nullptr, true, RD, "x;"}}},
      {"class K { m() { return function () { return this.x; }; } }", ALL,
       {{"read", "x", nullptr, true, RD, "x;"}}},
      // Only the first member of a chain is the object's own.
      {"class K { m() { return this.a.b; } }", ALL,
       {{"read", "a", "this", true, RD, "a."}, {"read", "b", nullptr, true, RD, "b;"}}},
      // A property of the object at hand is the receiver of a call on it;
      // outside a class it is no known object.
      {"class K { m() { this.store.save(); } }", ALL,
       {{"method_call", "save", "this.store", false, 0, "save"}, {"read", "store", "this", true, RD, "store"}}},
      {"function g() { this.store.save(); }", ALL,
       {{"method_call", "save", nullptr, false, 0, "save"}, {"read", "store", nullptr, true, RD, "store"}}},
      {"class K extends B { m() { super.run(); return super.size; } }", ALL,
       {{"type", "B", nullptr, false, SUP, "B"},
        {"method_call", "run", "super", false, 0, "run"},
        {"read", "size", "super", true, RD, "size"}}},
  });
}

// A name read as a value is a reference wherever the expression stands,
// unless a function around it binds the name.
TEST(TypescriptRefs, ValueUses) {
  run_ts_cases({
      {"function f(s = asyncScheduler) {}", ALL, {{"type", "asyncScheduler", nullptr, false, 0, "asyncScheduler"}}},
      {"const s = given ?? asyncScheduler;", ALL,
       {{"binding", "s", nullptr, false, 0, "s ="},
        {"type", "given", nullptr, false, 0, "given"},
        {"type", "asyncScheduler", nullptr, false, 0, "asyncScheduler"}}},
      {"export const flatMap = mergeMap;", ALL,
       {{"binding", "flatMap", nullptr, false, 0, "flatMap"}, {"type", "mergeMap", nullptr, false, 0, "mergeMap"}}},
      {"export { mergeMap as flatMap };", ALL, {{"type", "mergeMap", nullptr, false, 0, "mergeMap"}}},
      {"export default mergeMap;", ALL, {{"type", "mergeMap", nullptr, false, 0, "mergeMap"}}},
      {"f({ handler, [key]: 1 });", ALL,
       {{"call", "f", nullptr, false, 0, "f"},
        {"type", "handler", nullptr, false, 0, "handler"},
        {"type", "key", nullptr, false, 0, "key"}}},
      // Parameters, locals, a nested function's names, a catch parameter
      // and a loop's binding are the function's own.
      {"function f(a, { b }, ...c) {\n  const d = 1;\n  function g() {}\n  try {} catch (e) { e; }\n"
       "  for (const k of a) k;\n  return [a, b, c, d, g, k, free];\n}", ALL,
       {{"binding", "d", nullptr, false, 0, "d ="},
        {"binding", "e", nullptr, false, 0, "e)"},
        {"binding", "k", nullptr, false, 0, "k of"},
        {"type", "free", nullptr, false, 0, "free"}}},
      {"const h = x => x + outer;", ALL,
       {{"binding", "h", nullptr, false, 0, "h"},
        {"binding", "x", nullptr, false, 0, "x =>"},
        {"type", "outer", nullptr, false, 0, "outer"}}},
      // A name the function declares in an inner block is still its own.
      {"function f() { if (y) { let v = 1; } return v; }", ALL,
       {{"type", "y", nullptr, false, 0, "y"}, {"binding", "v", nullptr, false, 0, "v ="}}},
      // Undefined, arguments and the built-in globals are no project names.
      {"g(undefined, arguments, NaN, JSON);", ALL, {{"call", "g", nullptr, false, 0, "g"}}},
      // A documentation comment's links, not a URL's, nor an ordinary comment's.
      {"/** Like {@link mergeMap}, see\n * {@linkcode ns.helper} or {@link https://x.y}. */\n// {@link other}\nlet v;", ALL,
       {{"type", "mergeMap", nullptr, false, 0, "mergeMap"},
        {"type", "ns", nullptr, false, 0, "ns"},
        {"read", "helper", "ns", true, RD, "helper"}}},
      // A name imported under another name is no reference of its own.
      {"import { async as asyncScheduler } from './async';\nf(asyncScheduler);", ALL,
       {{"import", "async", "./async", true, 0, "async"}, {"call", "f", nullptr, false, 0, "f("}}},
      // `export { a } from "m"` names what "m" exports: an import only.
      {"export { a } from './m';", ALL, {{"import", "a", "./m", true, 0, "a"}}},
  });
}

TEST(TypescriptRefs, MemberReadsAndWrites) {
  run_ts_cases({
      {"o.f = 1;", ALL, {{"type", "o", nullptr, false, 0, "o"}, {"write", "f", "o", true, WR, "f"}}},
      {"o.f += 1;", ALL, {{"type", "o", nullptr, false, 0, "o"}, {"write", "f", "o", true, WR, "f"}}},
      // Each member of a chain is given once, by the outermost access.
      {"a.b.c = 1;", ALL,
       {{"type", "a", nullptr, false, 0, "a"},
        {"read", "b", "a", true, RD, "b"},
        {"write", "c", "a.b", true, WR, "c"}}},
      {"a.b.c;", ALL,
       {{"type", "a", nullptr, false, 0, "a"},
        {"read", "b", "a", true, RD, "b"},
        {"read", "c", "a.b", true, RD, "c"}}},
      {"a[0].b = 1;", ALL, {{"write", "b", nullptr, true, WR, "b"}, {"type", "a", nullptr, false, 0, "a"}}},
      {"[o.p] = list;", ALL,
       {{"type", "o", nullptr, false, 0, "o"}, {"write", "p", "o", true, WR, "p"}, {"type", "list", nullptr, false, 0, "list"}}},
      {"process.env.HOME;", ALL,
       {{"read", "env", "process", true, RD, "env"},
        {"read", "HOME", "process.env", true, RD, "HOME"}}},
      {"o.f++;", ALL, {{"type", "o", nullptr, false, 0, "o"}, {"read", "f", "o", true, RD, "f"}}},
  });
}

TEST(TypescriptRefs, LongMemberChainGivesEachMemberOnce) {
  // A one-kilobyte chain must not turn into a quadratic number of
  // references: the chain root once, and one read per member.
  std::string src = "a";
  for (int i = 0; i < 500; ++i) src += ".m" + std::to_string(i);
  src += ";";
  const ExtractOutput out = extract(src, Dialect::JavaScript);
  ASSERT_EQ(out.refs.size(), 501u);
  EXPECT_EQ(out.refs[0].kind, "type");
  EXPECT_EQ(out.refs[0].name, "a");
  EXPECT_EQ(out.refs[500].name, "m499");
  EXPECT_EQ(out.refs[2].qualifier, "a.m0");
}

TEST(TypescriptRefs, TypePositionsAndTypeParameters) {
  run_ts_cases({
      {"let v: Map<string, Foo>;", TS,
       {{"binding", "v", "Map", false, 0, "v"}, {"type", "Foo", nullptr, false, TP, "Foo"}}},
      {"function id<T>(x: T): T { return x; }", TS, {{"binding", "x", "T", false, 0, "x:"}}},
      {"const f = function<T>(x: T): T { return x; };", TS,
       {{"binding", "f", nullptr, false, 0, "f ="}, {"binding", "x", "T", false, 0, "x:"}}},
      {"const g = <T,>(x: T): T => x;", {Dialect::TypeScript},
       {{"binding", "g", nullptr, false, 0, "g ="}, {"binding", "x", "T", false, 0, "x:"}}},
      {"type Box<T> = { v: T } | T[];", TS, {}},
      // Parameters of function types bind like any other typed parameter.
      {"type F = <U>(u: U) => U;", TS, {{"binding", "u", "U", false, 0, "u:"}}},
      {"let h: <V>(v: V) => Out<V>;", TS,
       {{"type", "Out", nullptr, false, TP, "Out"}, {"binding", "v", "V", false, 0, "v:"}}},
      {"interface I { m<K>(k: K): K; }", TS, {{"binding", "k", "K", false, 0, "k:"}}},
      {"const C = class<T> { x: T; };", TS, {{"binding", "C", nullptr, false, 0, "C"}}},
      {"function f<T>(x: T) {}\nlet y: T;", TS,
       {{"binding", "x", "T", false, 0, "x:"},
        {"binding", "y", "T", false, 0, "y"},
        {"type", "T", nullptr, false, TP, "T;"}}},
      // A qualified type name keeps its qualifier where an import binds
      // its head; else (a namespace of the file, a global one) its last
      // name stands alone.
      {"let w: ns.Foo;", TS,
       {{"binding", "w", "Foo", false, 0, "w"}, {"type", "Foo", nullptr, false, TP, "Foo"}}},
      {"import * as ns from './ns';\nlet w: ns.Foo;", TS,
       {{"binding", "w", "Foo", false, 0, "w"},
        {"type", "Foo", "ns", true, TP, "Foo"}}},
      {"import { a } from './a';\nlet w: a.b.Foo<a.C>;", TS,
       {{"import", "a", "./a", true, 0, "a }"},
        {"binding", "w", "Foo", false, 0, "w"},
        {"type", "Foo", "a.b", true, TP, "Foo"},
        {"type", "C", "a", true, TP, "C"}}},
      {"let u: A | B & C[] | [D, E?] | readonly F[] | (G);", TS,
       {{"type", "A", nullptr, false, TP, "A"},
        {"type", "B", nullptr, false, TP, "B"},
        {"type", "C", nullptr, false, TP, "C"},
        {"type", "D", nullptr, false, TP, "D"},
        {"type", "E", nullptr, false, TP, "E"},
        {"type", "F", nullptr, false, TP, "F"},
        {"type", "G", nullptr, false, TP, "G"}}},
      // Kinds that hold no plain type name give nothing.
      // `typeof x` reads the value x.
      {"let q: typeof x | keyof Y | 'lit' | string;", TS, {{"type", "x", nullptr, false, 0, "x"}}},
      {"type A = Promise<Readonly<Foo>>;", TS, {{"type", "Foo", nullptr, false, TP, "Foo"}}},
  });
}

TEST(TypescriptRefs, NewExpressions) {
  run_ts_cases({
      {"new Foo();", ALL, {{"type", "Foo", nullptr, false, TP, "Foo"}}},
      {"new ns.Foo();", ALL,
       {{"type", "Foo", "ns", true, TP, "Foo"}, {"type", "ns", nullptr, false, 0, "ns"}}},
      {"new a.b.C();", ALL,
       {{"type", "C", "a.b", true, TP, "C"},
        {"type", "a", nullptr, false, 0, "a"},
        {"read", "b", "a", true, RD, "b"}}},
      {"new Map();", ALL, {}},
  });
}

TEST(TypescriptRefs, HeritageClauses) {
  run_ts_cases({
      {"class B<T> extends A<T> implements I {}", TS,
       {{"type", "A", nullptr, false, SUP, "A"}, {"type", "I", nullptr, false, SUP, "I"}}},
      {"class B extends A {}", JS, {{"type", "A", nullptr, false, SUP, "A"}}},
      {"class B extends mod.Base {}", ALL,
       {{"type", "Base", "mod", true, SUP, "Base"}, {"type", "mod", nullptr, false, 0, "mod"}}},
      {"class B extends Error {}", ALL, {}},
      {"abstract class B implements ns.I, J {}", TS,
       {{"type", "I", nullptr, false, SUP, "I,"}, {"type", "J", nullptr, false, SUP, "J"}}},
      // `Kernel.Runs` is the imported module's, never the class itself.
      {"import * as Kernel from './kernel';\nclass Runs implements Kernel.Runs {}", TS,
       {{"type", "Runs", "Kernel", true, SUP, "Runs {"}}},
      // A type argument of a supertype is a type use, no supertype; the
      // built-in types keeping their argument's members keep it one.
      {"interface I extends J, K<L, M<I>> {}", TS,
       {{"type", "J", nullptr, false, SUP, "J"},
        {"type", "K", nullptr, false, SUP, "K"},
        {"type", "L", nullptr, false, TP, "L"},
        {"type", "M", nullptr, false, TP, "M"},
        {"type", "I", nullptr, false, TP, "I>"}}},
      {"interface P extends Omit<V, 'x'>, Partial<Pick<W, 'y'>>, Record<string, P> {}", TS,
       {{"type", "V", nullptr, false, SUP, "V"},
        {"type", "W", nullptr, false, SUP, "W"},
        {"type", "P", nullptr, false, TP, "P>"}}},
      {"class B<T> extends A<Item, T> {}", TS,
       {{"type", "A", nullptr, false, SUP, "A"}, {"type", "Item", nullptr, false, TP, "Item"}}},
      // A call as the superclass names no type.
      {"class B extends mixin(A) {}", ALL,
       {{"call", "mixin", nullptr, false, 0, "mixin"}, {"type", "A", nullptr, false, 0, "A"}}},
  });
}

TEST(TypescriptRefs, JsxComponents) {
  run_ts_cases({
      {"x = <Button onClick={h} />;", JSX,
       {{"binding", "x", nullptr, false, 0, "x"},
        {"type", "Button", nullptr, false, TP, "Button"},
        {"type", "h", nullptr, false, 0, "h"}}},
      {"x = <UI.Card>t</UI.Card>;", JSX,
       {{"binding", "x", nullptr, false, 0, "x"},
        {"type", "Card", "UI", true, TP, "Card"},
        {"type", "UI", nullptr, false, 0, "UI"},
        {"type", "UI", nullptr, false, 0, "UI", 1},
        {"read", "Card", "UI", true, RD, "Card", 1}}},
      {"x = <div><span /></div>;", JSX, {{"binding", "x", nullptr, false, 0, "x"}}},
      {"x = <a.b />;", JSX,
       {{"binding", "x", nullptr, false, 0, "x"},
        {"type", "a", nullptr, false, 0, "a"},
        {"read", "b", "a", true, RD, "b"}}},
  });
}

TEST(TypescriptRefs, Bindings) {
  run_ts_cases({
      {"const x = new Foo();", ALL,
       {{"binding", "x", "Foo", false, 0, "x"}, {"type", "Foo", nullptr, false, TP, "Foo"}}},
      {"let y: Bar = make();", TS,
       {{"binding", "y", "Bar", false, 0, "y"},
        {"type", "Bar", nullptr, false, TP, "Bar"},
        {"call", "make", nullptr, false, 0, "make"}}},
      {"let z = make();", ALL,
       {{"binding", "z", nullptr, false, 0, "z"}, {"call", "make", nullptr, false, 0, "make"}}},
      {"let u;", ALL, {}},
      {"const [a, { b }] = t;", ALL,
       {{"binding", "a", nullptr, false, 0, "a"}, {"binding", "b", nullptr, false, 0, "b"}, {"type", "t", nullptr, false, 0, "t;"}}},
      {"x = new Foo();", ALL,
       {{"binding", "x", "Foo", false, 0, "x"}, {"type", "Foo", nullptr, false, TP, "Foo"}}},
      {"[p, ...q] = r;", ALL,
       {{"binding", "p", nullptr, false, 0, "p"}, {"binding", "q", nullptr, false, 0, "q"}, {"type", "r", nullptr, false, 0, "r"}}},
      {"function f(p: Svc) {}", TS,
       {{"binding", "p", "Svc", false, 0, "p"}, {"type", "Svc", nullptr, false, TP, "Svc"}}},
      {"function f(p) {}", ALL, {}},
      {"class A { m(p, q: ns.Svc) {} }", TS,
       {{"binding", "q", "Svc", false, 0, "q"},
        {"type", "Svc", nullptr, false, TP, "Svc"}}},
      {"p => p;", ALL, {{"binding", "p", nullptr, false, 0, "p"}}},
      {"(p) => p;", TS, {{"binding", "p", nullptr, false, 0, "p"}}},
      {"(p) => p;", JS, {{"binding", "p", nullptr, false, 0, "p"}}},
      {"(x: number[]) => x;", TS, {{"binding", "x", nullptr, false, 0, "x"}}},
      {"const f = function (q) {};", TS,
       {{"binding", "f", nullptr, false, 0, "f"}, {"binding", "q", nullptr, false, 0, "q)"}}},
      {"const f = function (q) {};", JS,
       {{"binding", "f", nullptr, false, 0, "f"}, {"binding", "q", nullptr, false, 0, "q)"}}},
      {"const f = function ({ a }, [b], c = 1, ...d) {};", JS,
       {{"binding", "f", nullptr, false, 0, "f"}, {"binding", "a", nullptr, false, 0, "a"},
        {"binding", "b", nullptr, false, 0, "b"}, {"binding", "c", nullptr, false, 0, "c = 1"},
        {"binding", "d", nullptr, false, 0, "d"}}},
      {"for (const [k, v] of m) {}", ALL,
       {{"binding", "k", nullptr, false, 0, "k"}, {"binding", "v", nullptr, false, 0, "v"}, {"type", "m", nullptr, false, 0, "m"}}},
      {"for (x in o) {}", ALL, {{"binding", "x", nullptr, false, 0, "x"}, {"type", "o", nullptr, false, 0, "o)"}}},
      // Patterns nested past seven levels bind nothing.
      {"const [[[[[[[deep]]]]]]] = t;\nconst [[[[[[ok]]]]]] = t;", ALL,
       {{"type", "t", nullptr, false, 0, "t;"},
        {"binding", "ok", nullptr, false, 0, "ok"},
        {"type", "t", nullptr, false, 0, "t;", 1}}},
  });
}

TEST(TypescriptRefs, TypedDestructuringReads) {
  run_ts_cases({
      {"function f({ a, b: c }: Props) {}", TS,
       {{"read", "a", "Props", true, RD, "a"},
        {"read", "b", "Props", true, RD, "b:"},
        {"type", "Props", nullptr, false, TP, "Props"}}},
      {"const { a = 1, ['k']: z, 'm': w }: Props = v;", TS,
       {{"binding", "a", nullptr, false, 0, "a"},
        {"binding", "z", nullptr, false, 0, "z"},
        {"binding", "w", nullptr, false, 0, "w"},
        {"read", "a", "Props", true, RD, "a"},
        {"type", "Props", nullptr, false, TP, "Props"},
        {"type", "v", nullptr, false, 0, "v"}}},
      // Without a declared type, nothing is read.
      {"function f({ a }) {}", ALL, {}},
      {"const { a } = v;", ALL, {{"binding", "a", nullptr, false, 0, "a"}, {"type", "v", nullptr, false, 0, "v"}}},
  });
}

TEST(TypescriptRefs, QualifiedOnlyWithAQualifierOrMemberAccess) {
  // Every qualified reference is a member access, a member-name type, an
  // import or a call through a namespace import; other calls, bindings and
  // plain type names are never qualified.
  const ExtractOutput out = extract(testing::read_data_file("shapes.ts"));
  for (const ExtractedRef& r : out.refs) {
    const bool member_like = r.kind == "read" || r.kind == "write" || r.kind == "import" ||
                             ((r.kind == "type" || r.kind == "call") && r.qualifier.has_value());
    EXPECT_EQ(r.qualified, member_like) << describe(r);
  }
}

}  // namespace
}  // namespace vossik::plugins
