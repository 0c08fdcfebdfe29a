// Ruby walk: which bare names are locals, which become implicit calls, and
// which of those calls are qualified by "self".
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ruby/ruby_walker_internal.hpp"
#include "plugins_test_support.hpp"

namespace vossik::plugins {
namespace {

using testing::ref_lines;
using testing::ref_lines_of;
using testing::ruby;
using Lines = std::vector<std::string>;

// Checks how the Ruby walk tells a local variable from a call without arguments, using snippets in
// which the same bare name may be either. A name already introduced in a visible scope gives no
// method call; an unknown one does. Later tests cover when such a call is tied to self, how
// captures in a regex become locals, and how the walk behaves on broken or very deep source.
struct BareNameCase {
  const char* name;
  const char* source;
  Lines method_calls;  // "method_call" references, in order
};

// Locals count from the point where they are introduced, so in `x` followed by `x = 1` the first x
// is a call. Blocks see the locals of the method around them, but their own parameters end with
// the block. A `def` starts with no outer locals, whether it sits in a class body or in another
// method.
TEST(RubyScopes, BareNamesAreLocalsOrImplicitCalls) {
  // Two contrasts are easy to miss. `it` and `_1` are implicit parameters only inside a block and
  // are calls at method level. Named captures become locals only when the regex literal stands
  // left of `=~`, as in Ruby itself, so `s =~ /(?<year>\d+)/` leaves `year` a call.
  const BareNameCase cases[] = {
      {"local assigned then read", "def m\n  x = 1\n  x\nend\n", {}},
      {"use before assignment is a call", "def m\n  x\n  x = 1\nend\n", {"method_call x"}},
      {"implicit block parameters", "def m\n  [1].each { it + 1 }\n  [1].each { _1 }\nend\n",
       {"method_call each Q", "method_call each Q"}},
      {"implicit names at method level", "def m\n  it\n  _1\nend\n", {"method_call it", "method_call _1"}},
      {"block parameter ends with the block", "def m\n  items.each { |x| x }\n  x\nend\n",
       {"method_call each q=items", "method_call items", "method_call x"}},
      {"block sees method locals", "def m\n  y = 1\n  [1].each { y }\nend\n", {"method_call each Q"}},
      {"nested def does not", "def m\n  y = 1\n  def n\n    y\n  end\nend\n", {"method_call y"}},
      {"method body does not see class body", "class A\n  z = 1\n  def m\n    z\n  end\nend\n",
       {"method_call z"}},
      {"do block parameters", "def m\n  list.map do |a, (b, *c)|\n    a + b + c.size\n  end\nend\n",
       {"method_call map q=list", "method_call list", "method_call size q=c"}},
      {"lambda parameters", "def m\n  f = ->(p) { p }\n  p\nend\n", {"method_call p"}},
      {"method parameters", "def m(a, b = a, *c, d:, e: 1, **f, &g)\n  [a, b, c, d, e, f, g]\nend\n", {}},
      {"optional parameter default is a use", "def m(b = q)\nend\n", {"method_call q"}},
      {"operator assignment declares", "def m\n  n += 1\n  n\nend\n", {}},
      {"multiple assignment declares", "def m\n  a, (b, *c) = list\n  [a, b, c]\nend\n", {"method_call list"}},
      {"for loop variable", "def m\n  for i in list do end\n  i\nend\n", {"method_call list"}},
      {"rescue variable", "def m\nbegin\nrescue StandardError => e\n  e\nend\nend\n", {}},
      {"regex captures on the left", "def m(s)\n  /(?<year>\\d+)-(?<mon>\\d+)/ =~ s\n  year\n  mon\nend\n", {}},
      {"regex on the right declares nothing", "def m(s)\n  s =~ /(?<year>\\d+)/\n  year\nend\n",
       {"method_call year"}},
      {"look-behind is not a group name", "def m(s)\n  /(?<=a)(?<b>x)/ =~ s\n  b\n  a\nend\n",
       {"method_call a"}},
      {"key-only pattern", "def m(h)\n  case h\n  in {name:} then name\n  end\nend\n", {}},
      {"pattern value and as-pattern", "def m(h)\n  case h\n  in {k: v} => whole then [v, whole]\n  end\nend\n", {}},
      {"array pattern", "def m(h)\n  case h\n  in [a, *r] then [a, r]\n  end\nend\n", {}},
  };
  for (const BareNameCase& c : cases) {
    // Filtering by kind keeps the bindings that assignments also produce out of the expected
    // lists.
    EXPECT_EQ(ref_lines_of(ruby(c.source), "method_call"), c.method_calls) << c.name;
  }
}

TEST(RubyScopes, RegexCaptureNames) {
  using ruby::regex_capture_names;
  // The argument is the literal as written, slashes included. The extra parentheses are needed
  // because commas inside braces would otherwise split the macro arguments.
  EXPECT_EQ(regex_capture_names("/(?<year>\\d+)-(?<mon>\\d+)/"), (Lines{"year", "mon"}));
  EXPECT_EQ(regex_capture_names("/(?<=a)(?<b>x)(?<!c)/"), (Lines{"b"}));
  // A name with a space and an empty name are skipped, and the scan goes on to find `ok_1`.
  EXPECT_EQ(regex_capture_names("/(?<a b>x)(?<>y)(?<ok_1>z)/"), (Lines{"ok_1"}));
  // Duplicates are kept, one entry per group.
  EXPECT_EQ(regex_capture_names("/(?<x>a)(?<x>b)/"), (Lines{"x", "x"}));
  EXPECT_EQ(regex_capture_names("/(?<année>\\d)/"), (Lines{"année"}));
  // A group name that is never closed gives nothing.
  EXPECT_EQ(regex_capture_names("/(?<open/"), (Lines{}));
}

TEST(RubyScopes, SelfCallsQualifiedOnlyAgainstTheSameClassBody) {
  const auto out = ruby(
      "class A\n"
      "  def run\n"
      "    foo\n"          // defined later in this body: qualified
      "    bar\n"          // not defined in A
      "    items.each { foo }\n"  // inside a block: never qualified
      "  end\n"
      "  def foo; end\n"
      "end\n"
      "class A\n"
      "  def other\n"
      "    foo\n"          // reopened class: another symbol, no def foo here
      "  end\n"
      "end\n"
      "def helper; end\n"
      "helper\n");
  EXPECT_EQ(ref_lines_of(out, "method_call", true),
            (Lines{"method_call foo q=self Q @3:5-3:8", "method_call bar @4:5-4:8", "method_call each q=items @5:11-5:15",
                   "method_call items @5:5-5:10", "method_call foo @5:18-5:21", "method_call foo @11:5-11:8",
                   "method_call helper q=self Q @15:1-15:7"}));
}

TEST(RubyScopes, SelfCallsInModulesAndNestedClasses) {
  // The enclosing type is the nearest class or module above the method.
  const auto out = ruby(
      "module M\n"
      "  def self.build\n"
      "    make\n"
      "  end\n"
      "  def make; end\n"
      "  class Inner\n"
      "    def x\n"
      "      make\n"
      "    end\n"
      "  end\n"
      "end\n");
  // The first `make` is qualified because M defines it. The second is not: its nearest type is
  // Inner, which has no such method, and the search does not go on to M.
  EXPECT_EQ(ref_lines_of(out, "method_call"), (Lines{"method_call make q=self Q", "method_call make"}));
}

TEST(RubyScopes, CallsWithArgumentsAreNeverSelfQualified) {
  const auto out = ruby("class A\n  def run\n    save(validate: false)\n  end\n  def save(validate:); end\nend\n");
  // The whole list is compared, so this also shows that the keyword `validate` gives no reference.
  EXPECT_EQ(ref_lines(out), (Lines{"call save"}));
}

TEST(RubyScopes, IdentifierDirectlyUnderErrorGivesNothing) {
  // `foo, bar )` parses as an error node holding the two identifiers.
  EXPECT_EQ(ref_lines(ruby("def m\n  foo, bar )\nend\n")), Lines{});
  // The same two names in valid source do become calls, so the empty list above comes from the
  // error node and not from the names.
  EXPECT_EQ(ref_lines(ruby("def m\n  foo\n  bar\nend\n")), (Lines{"method_call foo", "method_call bar"}));
}

TEST(RubyScopes, NonAsciiNamesAreLocalsAndColumnsCountCharacters) {
  const auto out = ruby("def m\n  \u00e9t\u00e9 = 1\n  \u00e9t\u00e9\n  \u00e7a\nend\n");
  // `été` spans columns 3 to 6, three characters; in bytes it would end at 8. Its second use is a
  // local and gives nothing.
  EXPECT_EQ(ref_lines(out, true), (Lines{"binding \u00e9t\u00e9 @2:3-2:6", "method_call \u00e7a @4:3-4:5"}));
}

TEST(RubyScopes, DeepNestingStopsQuietly) {
  // 600 nested blocks: the walk gives up below 512 levels without failing;
  // the names before and after the deep part still come through.
  std::string source = "def m\n  before\n";
  source += testing::nested("", "[1].each {\n", "deep_call\n", "}\n", 600);
  source += "  after\nend\n";
  const auto out = ruby(source);
  // The list also holds the `each` calls of the levels that were walked. Their number is not
  // pinned, so only the ends and the absence of `deep_call` are checked.
  const Lines calls = ref_lines_of(out, "method_call");
  // This must be an ASSERT, because front() and back() on an empty vector are undefined.
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls.front(), "method_call before");
  // Finding `after` last shows that giving up on the deep part does not end the walk of the method
  // body.
  EXPECT_EQ(calls.back(), "method_call after");
  for (const std::string& c : calls) EXPECT_NE(c, "method_call deep_call");
}

}  // namespace
}  // namespace vossik::plugins
