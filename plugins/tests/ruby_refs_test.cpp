// Ruby references: calls, constant paths, bindings, variable accesses,
// require imports and association class names.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ruby/ruby_walker_internal.hpp"
#include "plugins_test_support.hpp"

namespace vossik::plugins {
namespace {

using testing::import_lines;
using testing::ref_lines;
using testing::ruby;
using Lines = std::vector<std::string>;

// Runs short Ruby snippets through the extractor and compares the rendered references or imports
// with complete expected lists. Most tests are tables of cases passed to one shared loop, so a
// missing, extra or reordered record fails the case. Spans are line:column pairs starting at 1
// with an exclusive end, as in `User` at 1:1-1:5. The last two tests call the word helpers
// directly, whose results agree with the class names expected for associations.
struct RubyRefCase {
  const char* name;
  const char* source;
  Lines refs;  // every reference, in order, with spans
};

// Takes a pointer range so that tables of different lengths share one loop. An empty `refs` list
// is a real expectation: the snippet must give no reference at all.
void expect_refs(const RubyRefCase* begin, const RubyRefCase* end) {
  for (const RubyRefCase* c = begin; c != end; ++c) {
    // EXPECT_EQ does not stop the loop, so one run reports every failing case, and the streamed
    // name tells which row it was.
    EXPECT_EQ(ref_lines(ruby(c->source), true), c->refs) << c->name;
  }
}

// Order matters in these lists. A constant receiver comes before its method, as in `User.find`,
// while other receivers follow it: `a.b.c` gives c, then b, then a. Only a simple receiver becomes
// the qualifier, so b has q=a but c has none.
TEST(RubyRefs, CallsAndReceivers) {
  // Each segment of a constant path is a reference of its own, qualified by the whole prefix
  // written before it: in `A::B::C.x`, C has q=A::B. A leading `::` leaves no prefix to record, so
  // Top has Q without q. A receiver that is a local, like the parameter in `def m(user)`, still
  // qualifies the call but gives no reference itself; without that parameter, `user` is also a
  // method call.
  const RubyRefCase cases[] = {
      {"constant receiver", "User.find(1)", {"type User @1:1-1:5", "method_call find @1:6-1:10"}},
      {"self receiver", "self.save", {"method_call save q=self @1:6-1:10"}},
      // An assignment through a receiver calls its writer; `+=` reads too.
      {"writer", "self.size = 1\nuser.size = 2\nself.size += 1",
       {"method_call size= q=self @1:6-1:10", "method_call size= q=user @2:6-2:10", "method_call user @2:1-2:5",
        "method_call size q=self @3:6-3:10"}},
      {"identifier receiver", "def m(user)\n  user.save\nend", {"method_call save q=user @2:8-2:12"}},
      {"call without receiver", "save(validate: false)", {"call save @1:1-1:5"}},
      {"namespace receiver",
       "Net::HTTP.get(u)",
       {"type Net @1:1-1:4", "type HTTP q=Net Q @1:6-1:10", "method_call get @1:11-1:14", "method_call u @1:15-1:16"}},
      {"deep path receiver",
       "A::B::C.x",
       {"type A @1:1-1:2", "type B q=A Q @1:4-1:5", "type C q=A::B Q @1:7-1:8", "method_call x @1:9-1:10"}},
      {"top-level path receiver", "::Top.x", {"type Top Q @1:3-1:6", "method_call x @1:7-1:8"}},
      {"instance variable receiver", "@a.b", {"method_call b @1:4-1:5", "read a q=self Q r=0x20008 @1:2-1:3"}},
      {"call receiver", "a.b.c",
       {"method_call c @1:5-1:6", "method_call b q=a @1:3-1:4", "method_call a @1:1-1:2"}},
      // A receiver ending in no reference of its own is marked as written,
      // unlike a call with no receiver.
      {"receivers ending in no reference", "1.kb\n[x].m\n\"s\".m\n(x).m\nf(1).m\n$g.m\nkb",
       {"method_call kb Q @1:3-1:5", "method_call m Q @2:5-2:6", "method_call x @2:2-2:3", "method_call m Q @3:5-3:6",
        "method_call m Q @4:5-4:6", "method_call x @4:2-4:3", "method_call m Q @5:6-5:7", "call f @5:1-5:2",
        "method_call m Q @6:4-6:5", "method_call kb @7:1-7:3"}},
      {"constants elsewhere give nothing", "x = Foo\nbar(Baz)\nFoo + Bar",
       {"binding x @1:1-1:2", "call bar @2:1-2:4"}},
      {"super, yield and globals give nothing", "def m\n  super\n  yield\n  $g\nend", {}},
  };
  expect_refs(std::begin(cases), std::end(cases));
}

// Only the constant that names the superclass or mixin carries the r= value; the namespaces in
// front of it are plain type references. A computed superclass such as `Struct.new(:x)` has no
// such constant, so its parts are reported as an ordinary receiver and call.
TEST(RubyRefs, SuperclassesAndMixins) {
  // In `extend A::B`, the call spans 1:1-1:7, A at column 8 has no r= value, and B at column 11
  // has it together with q=A. With an explicit receiver, `self.include Foo` is no mixin, and Foo
  // gives nothing.
  const RubyRefCase cases[] = {
      {"namespaced superclass", "class Post < ActiveRecord::Base; end",
       {"type ActiveRecord @1:14-1:26", "type Base q=ActiveRecord Q r=0x110000 @1:28-1:32"}},
      {"top-level superclass", "class A < ::Base; end", {"type Base Q r=0x110000 @1:13-1:17"}},
      {"superclass that is a call", "class A < Struct.new(:x); end",
       {"type Struct @1:11-1:17", "method_call new @1:18-1:21"}},
      {"include two modules", "include Comparable, Enumerable",
       {"call include @1:1-1:8", "type Comparable r=0x110000 @1:9-1:19", "type Enumerable r=0x110000 @1:21-1:31"}},
      {"extend and prepend with paths", "extend A::B\nprepend C",
       {"call extend @1:1-1:7", "type A @1:8-1:9", "type B q=A Q r=0x110000 @1:11-1:12", "call prepend @2:1-2:8",
        "type C r=0x110000 @2:9-2:10"}},
      {"mixin with a receiver is only a method call", "self.include Foo", {"method_call include q=self @1:6-1:13"}},
      {"non-constant mixin argument", "include helper_module", {"call include @1:1-1:8", "method_call helper_module @1:9-1:22"}},
  };
  expect_refs(std::begin(cases), std::end(cases));
}

// A binding marks the first assignment of a local, so `x += 1` after `x = 1` adds no second one.
// It is listed before the references from the right-hand side. Block and lambda parameters count
// as bindings, but method parameters do not.
TEST(RubyRefs, Bindings) {
  // The qualifier on a binding appears only when the value is `.new` on a constant, and it is the
  // last path segment: `Api::Client.new(url)` gives q=Client. `User.create` and `k.new` on a local
  // leave the binding unqualified. Spans cover the bare name without its marker, so in the block
  // case `&b` starts at column 35 but b is reported at 36.
  const RubyRefCase cases[] = {
      {"plain assignment", "def m\n  x = 1\n  x += 1\nend", {"binding x @2:3-2:4"}},
      {"constructor qualifies", "user = User.new", {"binding user q=User @1:1-1:5", "type User @1:8-1:12",
                                                     "method_call new @1:13-1:16"}},
      {"namespaced constructor", "client = Api::Client.new(url)",
       {"binding client q=Client @1:1-1:7", "type Api @1:10-1:13", "type Client q=Api Q @1:15-1:21",
        "method_call new @1:22-1:25", "method_call url @1:26-1:29"}},
      {"other calls do not qualify", "x = build\ny = User.create",
       {"binding x @1:1-1:2", "method_call build @1:5-1:10", "binding y @2:1-2:2", "type User @2:5-2:9",
        "method_call create @2:10-2:16"}},
      {"constructor on a local", "def m(k)\n  x = k.new\nend", {"binding x @2:3-2:4", "method_call new q=k @2:9-2:12"}},
      {"nested multiple assignment", "a, (b, *c) = list",
       {"binding a @1:1-1:2", "binding b @1:5-1:6", "binding c @1:9-1:10", "method_call list @1:14-1:18"}},
      {"for loop", "for i, j in pairs do end",
       {"binding i @1:5-1:6", "binding j @1:8-1:9", "method_call pairs @1:13-1:18"}},
      {"block parameters",
       "list.each { |p, (q, r), *s, k: 1, &b| }",
       {"method_call each q=list @1:6-1:10", "method_call list @1:1-1:5", "binding p @1:14-1:15",
        "binding q @1:18-1:19", "binding r @1:21-1:22", "binding s @1:26-1:27", "binding k @1:29-1:30",
        "binding b @1:36-1:37"}},
      {"lambda parameters", "f = ->(m, n = 2) { }", {"binding f @1:1-1:2", "binding m @1:8-1:9", "binding n @1:11-1:12"}},
      {"method parameters give no binding", "def m(a, b = 1, *c)\nend", {}},
  };
  expect_refs(std::begin(cases), std::end(cases));
}

// The `@` or `@@` is dropped from both name and span: `@@total` becomes total at 1:3-1:8. A
// compound assignment to such a variable is one write with no separate read, unlike `self.size +=
// 1`, which gives both a writer and a reader call.
TEST(RubyRefs, InstanceAndClassVariables) {
  // In the last row the `é` takes two bytes but one column, so v is expected at column 6; counting
  // bytes would give 7.
  const RubyRefCase cases[] = {
      {"write and read", "@count = 0\nputs @count",
       {"write count q=self Q r=0x20004 @1:2-1:7", "call puts @2:1-2:5", "read count q=self Q r=0x20008 @2:7-2:12"}},
      {"class variable compound write", "@@total += 1", {"write total q=self Q r=0x20004 @1:3-1:8"}},
      // The target list's kind holds "assignment" itself; its elements are
      // still written, not read.
      {"multiple assignment targets", "@a, (@b, *@@c) = 1, [2, 3]",
       {"write a q=self Q r=0x20004 @1:2-1:3", "write b q=self Q r=0x20004 @1:7-1:8",
        "write c q=self Q r=0x20004 @1:13-1:14"}},
      {"right side of a multiple assignment is read", "a, b = @x, @y",
       {"binding a @1:1-1:2", "binding b @1:4-1:5", "read x q=self Q r=0x20008 @1:9-1:10",
        "read y q=self Q r=0x20008 @1:13-1:14"}},
      {"column counts characters", "\u00e9 = @v", {"binding \u00e9 @1:1-1:2", "read v q=self Q r=0x20008 @1:6-1:7"}},
  };
  expect_refs(std::begin(cases), std::end(cases));
}

TEST(RubyRefs, RequireImports) {
  // A separate case type is needed because these rows expect import lines, not reference lines.
  struct ImportCase {
    const char* name;
    const char* source;
    Lines imports;
  };
  const ImportCase cases[] = {
      {"require", "require \"json\"", {"json L1"}},
      {"require_relative on a later line", "\n\nrequire_relative '../lib/x'", {"../lib/x L3"}},
      {"interpolated path keeps the first part", "require \"a/#{x}\"", {"a/ L1"}},
      {"first string argument only", "require \"a\", \"b\"", {"a L1"}},
      {"computed path", "require File.join(__dir__, \"x\")", {}},
      {"receiver makes it a plain method call", "Log.require \"x\"", {}},
      {"no argument", "require", {}},
      {"empty string", "require \"\"", {}},
      {"load is not an import", "load \"x.rb\"", {}},
  };
  for (const ImportCase& c : cases) {
    EXPECT_EQ(import_lines(ruby(c.source)), c.imports) << c.name;
  }
  // The call itself is still a reference.
  EXPECT_EQ(ref_lines(ruby("require_relative \"x\"")), (Lines{"call require_relative"}));
}

// The class name is derived from the first symbol: `:line_items` becomes line_item, then LineItem.
// A literal `class_name` replaces that result without being singularized, and the last one given
// wins. If `class_name` is not a literal, no type is reported, since the name from the symbol
// could be wrong.
TEST(RubyRefs, Associations) {
  // The type reference always spans the symbol, colon included, even when `class_name` supplies
  // the name: User is reported at 1:12-1:19, where `:author` stands. The value of a non-literal
  // `class_name` is still walked, which is why `some_constant` appears as a method call.
  const RubyRefCase cases[] = {
      {"has_many camelizes the singular", "has_many :line_items",
       {"call has_many @1:1-1:9", "type LineItem @1:10-1:21"}},
      {"irregular plural", "has_many :people", {"call has_many @1:1-1:9", "type Person @1:10-1:17"}},
      {"irregular buses", "has_many :buses", {"call has_many @1:1-1:9", "type Bus @1:10-1:16"}},
      {"has_one keeps the word", "has_one :profile", {"call has_one @1:1-1:8", "type Profile @1:9-1:17"}},
      {"belongs_to", "belongs_to :author", {"call belongs_to @1:1-1:11", "type Author @1:12-1:19"}},
      {"habtm", "has_and_belongs_to_many :tags",
       {"call has_and_belongs_to_many @1:1-1:24", "type Tag @1:25-1:30"}},
      {"class_name string, last segment", "belongs_to :author, class_name: \"Admin::User\"",
       {"call belongs_to @1:1-1:11", "type User @1:12-1:19"}},
      {"class_name symbol", "has_many :posts, class_name: :Article",
       {"call has_many @1:1-1:9", "type Article @1:10-1:16"}},
      {"later class_name wins", "has_one :x, class_name: \"A\", class_name: \"B\"",
       {"call has_one @1:1-1:8", "type B @1:9-1:11"}},
      {"non-literal class_name", "has_many :posts, class_name: some_constant",
       {"call has_many @1:1-1:9", "method_call some_constant @1:30-1:43"}},
      {"first symbol names it", "has_many :posts, :comments", {"call has_many @1:1-1:9", "type Post @1:10-1:16"}},
      {"no symbol", "has_many \"posts\"", {"call has_many @1:1-1:9"}},
      {"with a receiver", "self.has_many :posts", {"method_call has_many q=self @1:6-1:14"}},
      // Byte columns: "é" is two bytes, so the end column is one more than
      // the character column would be.
      {"non-ASCII name in byte columns", "has_many :caf\u00e9s", {"call has_many @1:1-1:9", "type Caf\u00e9 @1:10-1:17"}},
  };
  expect_refs(std::begin(cases), std::end(cases));
}

// Irregular words match as whole words and without regard to case, so "People" gives "person" in
// lower case while "policemen" stays as it is.
TEST(RubyRefs, Singularize) {
  // The regular endings are case-sensitive: "Users" loses its s, but "BOXES" is unchanged. Words
  // in "ss" keep it, as "glass" does. Short words mark the limits: "ies" gives "ie" rather than
  // "y", "xes" gives "x", and "s" alone becomes empty.
  const std::pair<const char*, const char*> cases[] = {
      {"people", "person"},     {"People", "person"},   {"children", "child"},  {"men", "man"},
      {"women", "woman"},       {"mice", "mouse"},      {"geese", "goose"},     {"feet", "foot"},
      {"teeth", "tooth"},       {"statuses", "status"}, {"buses", "bus"},       {"quizzes", "quiz"},
      {"indices", "index"},     {"matrices", "matrix"}, {"vertices", "vertex"}, {"analyses", "analysis"},
      {"policemen", "policemen"}, {"categories", "category"}, {"ies", "ie"},   {"matches", "match"},
      {"wishes", "wish"},       {"boxes", "box"},       {"xes", "x"},           {"addresses", "address"},
      {"buzzes", "buzz"},       {"glass", "glass"},     {"users", "user"},      {"news", "new"},
      {"s", ""},                {"staff", "staff"},     {"BOXES", "BOXES"},     {"Users", "User"},
  };
  for (const auto& [word, want] : cases) EXPECT_EQ(ruby::singularize(word), want) << word;
}

// Empty pieces between underscores vanish, so "_x__y" gives "XY". Capitalizing changes only a
// leading ASCII letter: "éclair" is returned as it was, and "iPhone" keeps its inner capital.
TEST(RubyRefs, CamelizeAndCapitalize) {
  EXPECT_EQ(ruby::camelize("line_item"), "LineItem");
  EXPECT_EQ(ruby::camelize("_x__y"), "XY");
  EXPECT_EQ(ruby::camelize("user"), "User");
  EXPECT_EQ(ruby::camelize(""), "");
  EXPECT_EQ(ruby::capitalize_first("\u00e9clair"), "\u00e9clair");
  EXPECT_EQ(ruby::capitalize_first("iPhone"), "IPhone");
}

}  // namespace
}  // namespace vossik::plugins
