// Ruby declarations: classes, modules, defs, constants and attribute fields,
// and the visibility that bodies, keywords and visibility calls give them.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plugins_test_support.hpp"
#include "ruby/ruby_walker_internal.hpp"
#include "vossik/plugins/parse_guard.hpp"

namespace vossik::plugins {
namespace {

using testing::ref_lines;
using testing::ruby;
using testing::symbol_lines;
using Lines = std::vector<std::string>;

// Reads in binary mode so that the bytes, and with them the line and column numbers the tests
// compare, are those on disk. A file that can't be opened gives an empty string rather than an
// error, which is why both callers assert that the result is not empty.
std::string read_ruby_fixture(const std::string& name) {
  std::ifstream in(std::string(VOSSIK_TEST_DATA_DIR) + "/ruby/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(RubySymbols, FixtureDeclarationsVisibilitiesAndReferences) {
  const std::string source = read_ruby_fixture("shop.rb");
  ASSERT_FALSE(source.empty());
  const auto out = ruby(source);
  // A symbol line holds kind, name, `<parent` when nested, visibility, then `sig=` when there is a
  // signature; the constants here have none. The list is compared whole and in order, so an extra
  // symbol fails just like a missing one. The parentheses around `Lines{...}` keep its commas from
  // splitting the macro's arguments.
  EXPECT_EQ(symbol_lines(out), (Lines{
                                   "module Shop exported sig=module Shop",
                                   "const VERSION <Shop exported",
                                   "type_alias Base <Shop exported",
                                   "const A <Shop exported",
                                   "const B <Shop exported",
                                   "class User <Shop exported sig=class Admin::User < Base",
                                   "field name <User exported sig=attr_accessor :name",
                                   "field email <User exported sig=attr_accessor :email",
                                   "method build <User exported sig=def self.build(attrs)",
                                   "method initialize <User exported sig=def initialize(name)",
                                   "method to_s <User exported sig=def to_s",
                                   "field secret <User file sig=attr_reader :secret",
                                   "method hidden <User file sig=def hidden",
                                   "method shown <User exported sig=def shown",
                                   "method factory <User exported sig=def factory",
                                   "method guarded <User file sig=def guarded",
                                   "method after_guarded <User exported sig=def after_guarded",
                                   "function run exported sig=def run",
                               }));
  testing::expect_parents_before_children(out);
  // These fields must stay unset for every symbol of the fixture. The four are joined in one
  // check, so a failure names the symbol but not which field was set.
  for (const RawSymbol& s : out.symbols) {
    EXPECT_FALSE(s.doc || s.doc_start_line || s.attr_start_line || s.is_extension) << s.name;
  }
  // The lookup result is a pointer, so each one is asserted before it is dereferenced; the
  // assertion ends the test instead of crashing the whole run.
  const RawSymbol* user = testing::symbol_named(out, "User");
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(user->span(), (Span{9, 3, 44, 6}));
  const RawSymbol* version = testing::symbol_named(out, "VERSION");
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(version->span(), (Span{5, 3, 5, 18}));  // the whole assignment
  const RawSymbol* b = testing::symbol_named(out, "B");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->span(), (Span{7, 6, 7, 7}));  // the element only
  const RawSymbol* email = testing::symbol_named(out, "email");
  ASSERT_NE(email, nullptr);
  // Seven columns, 26 to 33, hold the five letters plus two quotes, although the signature
  // expected above is rewritten as `:email`.
  EXPECT_EQ(email->span(), (Span{11, 26, 11, 33}));  // the argument, quotes included

  // Passing true adds the positions. A reference's name need not be the text at its span: LineItem
  // has eight letters but its span, 12:14 to 12:25, covers eleven columns, because the name is
  // derived from the argument of has_many.
  EXPECT_EQ(ref_lines(out, true), (Lines{
                                      "call require @1:1-1:8",
                                      "call require_relative @2:1-2:17",
                                      "type Base r=0x110000 @9:23-9:27",
                                      "call include @10:5-10:12",
                                      "type Comparable r=0x110000 @10:13-10:23",
                                      "type Enumerable r=0x110000 @10:25-10:35",
                                      "call attr_accessor @11:5-11:18",
                                      "call has_many @12:5-12:13",
                                      "type LineItem @12:14-12:25",
                                      "call new @15:7-15:10",
                                      "write name q=self Q r=0x20004 @19:8-19:12",
                                      "write count q=self Q r=0x20004 @20:9-20:14",
                                      "method_call name @24:7-24:11",
                                      "call attr_reader @29:5-29:16",
                                      "call protected @41:5-41:14",
                                  }));
  EXPECT_EQ(testing::import_lines(out), (Lines{"json L1", "../lib/x L2"}));
}

// Shared by the three tables below. `name` serves as the failure message, and `symbols` is the
// complete expected output for `source`, in order.
struct VisibilityCase {
  const char* name;
  const char* source;
  Lines symbols;
};

// Three mechanisms are told apart. A bare keyword sets the level for the defs after it; a call
// with a symbol or string changes a def already seen, so `private :z` before `def z` has no
// effect; a call wrapping a def changes that one and leaves the next alone. Private and protected
// both come out as `file`. Instance and singleton methods of the same name are kept apart: with
// `def self.a` and `def a`, `private :a` reaches the second and `private_class_method :a` the
// first.
TEST(RubySymbols, VisibilityRules) {
  // A one-line class with a body keeps the semicolon in its signature (`sig=class A;`), while `def
  // x; end` gives `def x`. With an empty body the class loses it too, as `class ::Top; end` shows
  // in a later table.
  const VisibilityCase cases[] = {
      {"bare keywords switch the body level", "class A; private; def x; end; public; def y; end; end",
       {"class A exported sig=class A;", "method x <A file sig=def x", "method y <A exported sig=def y"}},
      {"protected counts as file", "class A\n  protected\n  def x; end\nend",
       {"class A exported sig=class A", "method x <A file sig=def x"}},
      {"symbol argument changes an earlier def", "class A; def x; end; private :x; end",
       {"class A exported sig=class A;", "method x <A file sig=def x"}},
      {"string argument", "class A; def x; end; private \"x\"; end",
       {"class A exported sig=class A;", "method x <A file sig=def x"}},
      {"no earlier def: nothing changes", "class A; private :z; def z; end; end",
       {"class A exported sig=class A;", "method z <A exported sig=def z"}},
      {"def argument sets one def", "class A\n  private def x; end\n  def y; end\nend",
       {"class A exported sig=class A", "method x <A file sig=def x", "method y <A exported sig=def y"}},
      {"private_class_method def self", "class A; private_class_method def self.make; end; end",
       {"class A exported sig=class A;", "method make <A file sig=def self.make"}},
      {"private def self keeps exported", "class A; private def self.make; end; end",
       {"class A exported sig=class A;", "method make <A exported sig=def self.make"}},
      {"private_class_method symbol hits the singleton only",
       "class A; def self.a; end; def a; end; private_class_method :a; end",
       {"class A exported sig=class A;", "method a <A file sig=def self.a", "method a <A exported sig=def a"}},
      {"private symbol hits the instance method only", "class A; def self.a; end; def a; end; private :a; end",
       {"class A exported sig=class A;", "method a <A exported sig=def self.a", "method a <A file sig=def a"}},
      {"singleton defs ignore the body level", "class A\n  private\n  def self.b; end\nend",
       {"class A exported sig=class A", "method b <A exported sig=def self.b"}},
      {"class << self shares the class level",
       "class A; class << self; private; def s; end; end; def t; end; end",
       {"class A exported sig=class A;", "method s <A file sig=def s", "method t <A file sig=def t"}},
      {"keyword in a do block body changes the class level",
       "class A\n  included do\n    private\n  end\n  def x; end\nend",
       {"class A exported sig=class A", "method x <A file sig=def x"}},
      {"level ends with the class", "class A\n  private\nend\nclass B\n  def x; end\nend",
       {"class A exported sig=class A", "class B exported sig=class B", "method x <B exported sig=def x"}},
      {"nested class has its own level", "class A\n  private\n  class B\n    def x; end\n  end\n  def y; end\nend",
       {"class A exported sig=class A", "class B <A exported sig=class B", "method x <B exported sig=def x",
        "method y <A file sig=def y"}},
      {"top-level private def", "private def tool; end", {"function tool file sig=def tool"}},
      {"top-level private symbol", "def tool; end\nprivate :tool", {"function tool file sig=def tool"}},
      {"top-level bare private changes nothing", "private\ndef tool; end", {"function tool exported sig=def tool"}},
      {"attributes take the current level", "class A\n  private\n  attr_accessor :name, \"email\"\nend",
       {"class A exported sig=class A", "field name <A file sig=attr_accessor :name", "field email <A file sig=attr_accessor :email"}},
      {"attr_writer names the attribute", "class A; attr_writer :x; end", {"class A exported sig=class A;", "field x <A exported sig=attr_writer :x"}},
      {"attribute call with a receiver", "class A; self.attr_reader :x; end", {"class A exported sig=class A;"}},
      {"private in a method is not a keyword", "class A\n  def m\n    private\n  end\n  def n; end\nend",
       {"class A exported sig=class A", "method m <A exported sig=def m", "method n <A exported sig=def n"}},
  };
  // Each source is parsed on its own, so no level carries over between cases, and EXPECT lets the
  // rest of the table run after a mismatch.
  for (const VisibilityCase& c : cases) {
    EXPECT_EQ(symbol_lines(ruby(c.source)), c.symbols) << c.name;
  }
}

// The members a class body declares without `def`: attribute macros,
// aliases and delegations whose names stand in the code as literals; a
// name computed at run time, or one declared in a method's body, at the
// top or on the class object (`class << self`) declares nothing.
TEST(RubySymbols, MembersDeclaredByMacrosAndAliases) {
  // One call with several names gives one symbol per name, each with a signature rebuilt for that
  // name: `delegate :size, :empty?, to: :items` yields `delegate :size, to: :items` and `delegate
  // :empty?, to: :items`. Options such as instance_writer or `prefix: false` are left out of it. A
  // delegation needs `to:`, so `delegate :all` gives nothing, and `prefix: true` gives nothing
  // because the method would then be called owner_name, not name. Aliases of global variables are
  // skipped as well.
  const VisibilityCase cases[] = {
      {"class_attribute", "class A\n  class_attribute :layout, :cache, instance_writer: false\nend",
       {"class A exported sig=class A", "field layout <A exported sig=class_attribute :layout",
        "field cache <A exported sig=class_attribute :cache"}},
      {"aliases",
       "class A\n  alias_method :new_name, :old_name\n  alias shown hidden\n  alias :to_str :to_s\n"
       "  alias content_type= set_type\n  alias $new $old\nend",
       {"class A exported sig=class A", "method new_name <A exported sig=alias_method :new_name, :old_name",
        "method shown <A exported sig=alias shown hidden", "method to_str <A exported sig=alias to_str to_s",
        "method content_type= <A exported sig=alias content_type= set_type"}},
      {"delegations",
       "class A\n  delegate :size, :empty?, to: :items\n  delegate :name, to: :owner, prefix: true\n"
       "  delegate :id, to: :owner, prefix: false\n  delegate :all\nend",
       {"class A exported sig=class A", "method size <A exported sig=delegate :size, to: :items",
        "method empty? <A exported sig=delegate :empty?, to: :items", "method id <A exported sig=delegate :id, to: :owner"}},
      {"the body's level", "class A\n  private\n  alias_method :x, :y\n  delegate :z, to: :w\nend",
       {"class A exported sig=class A", "method x <A file sig=alias_method :x, :y", "method z <A file sig=delegate :z, to: :w"}},
      {"computed names", "class A\n  alias_method name, :y\n  delegate(*names, to: :w)\nend", {"class A exported sig=class A"}},
      {"in a method, at the top, on the class object",
       "alias_method :a, :b\nclass A\n  def m\n    alias_method :x, :y\n  end\n  class << self\n    alias make new\n"
       "    delegate :z, to: :w\n  end\nend",
       {"class A exported sig=class A", "method m <A exported sig=def m"}},
  };
  for (const VisibilityCase& c : cases) {
    EXPECT_EQ(symbol_lines(ruby(c.source)), c.symbols) << c.name;
  }
  // Each declared where its name is written.
  const auto out = ruby("class A\n  attr_accessor :comment\n\n  alias note comment\nend\n");
  // Stops the test before the fixed indexes below could run past the end; index 0 is the class
  // itself.
  ASSERT_EQ(out.symbols.size(), 3u);
  EXPECT_EQ(out.symbols[1].start_line, 2u);
  // Two spaces, the 13 letters of attr_accessor and a space come first, so column 17 is the colon:
  // the symbol starts at the literal, not at the call or at the bare name.
  EXPECT_EQ(out.symbols[1].start_col, 17u);
  EXPECT_EQ(out.symbols[2].start_line, 4u);
}

TEST(RubySymbols, BareKeywordOutsideClassBodyIsACall) {
  // At the top level the word is treated like any other bare identifier and becomes a method_call.
  // The def beside it adds no reference, since a declared name is not a use.
  EXPECT_EQ(ref_lines(ruby("private\ndef tool; end\n")), (Lines{"method_call private"}));
  // In a class body it is a keyword and leaves no reference.
  EXPECT_EQ(ref_lines(ruby("class A\n  private\nend\n")), Lines{});
}

// A namespaced name is cut to its last segment, and the parent is the enclosing body: `class
// Admin::User` inside Shop is User under Shop, not under Admin. A def is a method directly in a
// class or module and a function elsewhere, even when written `def self.tool` or nested in another
// def.
TEST(RubySymbols, NamesKindsAndParents) {
  // For constants the right-hand side matters: `Alias = Target` is a type_alias, while `Lower =
  // OTHER` stays a const although its own name looks like a type. A call on the right, such as
  // `Bar.new` or `Class.new`, also gives a const. In `A::B, c, D = 1, 2, 3` the local `c` is
  // skipped and the constants around it are kept.
  const VisibilityCase cases[] = {
      {"namespaced class inside a module", "module Shop\n  class Admin::User < Base; end\nend",
       {"module Shop exported sig=module Shop", "class User <Shop exported sig=class Admin::User < Base"}},
      {"top-level namespaced class", "class ::Top; end", {"class Top exported sig=class ::Top"}},
      {"def in a def is a function", "def outer\n  def inner; end\nend",
       {"function outer exported sig=def outer", "function inner <outer exported sig=def inner"}},
      {"def self outside a class", "def self.tool; end", {"function tool exported sig=def self.tool"}},
      {"def in a module", "module M; def m; end; end", {"module M exported sig=module M;", "method m <M exported sig=def m"}},
      {"operator and setter names", "class A\n  def name=(v); end\n  def ==(o); end\nend",
       {"class A exported sig=class A", "method name= <A exported sig=def name=(v)", "method == <A exported sig=def ==(o)"}},
      {"constant kinds",
       "MAX = 10\nShort = Long::Name\nAlias = Target\nFoo = Bar.new\nNAME = OTHER\nLower = OTHER\nShop::Limit = 5\n"
       "Point = Struct.new(:x)\n",
       {"const MAX exported", "type_alias Short exported", "type_alias Alias exported", "const Foo exported",
        "const NAME exported", "const Lower exported", "const Limit exported", "const Point exported"}},
      {"namespaced constant element of a multiple assignment", "A::B, c, D = 1, 2, 3",
       {"const B exported", "const D exported"}},
      {"no symbols for blocks, lambdas, locals and variables",
       "x = 1\n@y = 2\nf = -> { }\n[1].each { |z| }\nalias foo bar\nK = Class.new\n", {"const K exported"}},
  };
  for (const VisibilityCase& c : cases) {
    EXPECT_EQ(symbol_lines(ruby(c.source)), c.symbols) << c.name;
  }
}

TEST(RubySymbols, LooksLikeTypeName) {
  using ruby::looks_like_type_name;
  EXPECT_TRUE(looks_like_type_name("Base"));
  EXPECT_TRUE(looks_like_type_name("Long::Name"));
  EXPECT_TRUE(looks_like_type_name("C\u00e9"));  // Unicode lower case counts
  // A capital first letter is not enough without a lower-case one after it; this agrees with `NAME
  // = OTHER` above staying a const.
  EXPECT_FALSE(looks_like_type_name("MAX"));
  EXPECT_FALSE(looks_like_type_name("base"));
  // The first letter is upper case in Unicode but outside A-Z, so the start of the name is held to
  // a narrower rule than the letters after it.
  EXPECT_FALSE(looks_like_type_name("\u00c9cole"));  // must start with A-Z
  EXPECT_FALSE(looks_like_type_name(""));
}

TEST(RubySymbols, ClassWithoutUsableNameStillWalksItsBody) {
  // `class Foo::` leaves the name incomplete; whatever the parser makes of
  // it, the defs below keep a parent that was appended before them.
  const auto out = ruby("class\n  def x; end\nend\nmodule M\n  class\n    def y; end\n  end\nend\n");
  // No symbol list is compared, because the outcome depends on how the parser recovers from the
  // missing names; the order of parents and children must hold either way.
  testing::expect_parents_before_children(out);
}

// Goes through the public registry instead of the test helper: finds the handle by name, parses
// with the grammar that handle supplies, and expects the same symbols as the helper gives for the
// same text.
TEST(RubySymbols, RegistryExtractorRunsTheWalker) {
  const std::string source = "class A\n  def run; end\nend\n";
  for (const ExtractorHandle& e : builtin_extractors()) {
    if (e->name() != "ruby") continue;
    ASSERT_TRUE(e->handles("lib/a.rb", ""));
    // The handle has to supply the guarded grammar itself, so one that hands out a different Ruby
    // grammar fails here.
    ASSERT_EQ(e->grammar("lib/a.rb"), guarded_ruby_grammar());
    // The deleter is a plain function pointer and so must be passed in. Both owners release their
    // objects on every way out, including a failed ASSERT, with the tree freed before the parser.
    std::unique_ptr<TSParser, decltype(&ts_parser_delete)> parser(ts_parser_new(), ts_parser_delete);
    ts_parser_set_language(parser.get(), e->grammar("lib/a.rb"));
    // The null argument means there is no earlier tree to reuse. The tree stores byte offsets and
    // not the text, so `source` has to stay alive and unchanged while extract reads names through
    // it.
    std::unique_ptr<TSTree, decltype(&ts_tree_delete)> tree(
        ts_parser_parse_string(parser.get(), nullptr, source.data(), static_cast<uint32_t>(source.size())),
        ts_tree_delete);
    EXPECT_EQ(symbol_lines(e->extract(tree.get(), source)), symbol_lines(ruby(source)));
    // Without this check two empty results would compare equal above and the test would pass
    // having shown nothing.
    EXPECT_FALSE(e->extract(tree.get(), source).symbols.empty());
    // Leaves after the first extractor named ruby, so the failure below is reached when the loop
    // finds none.
    return;
  }
  FAIL() << "no ruby extractor";
}

TEST(RubySymbols, TruncatedFilesKeepParentsBeforeChildren) {
  // Every prefix of the fixture parses with missing fields and error nodes;
  // extraction must cope and keep each parent ahead of its children.
  const std::string source = read_ruby_fixture("shop.rb");
  ASSERT_FALSE(source.empty());
  // Lengths 0, 3, 6 and so on are tried: the empty file is covered, and a cut can land in the
  // middle of a word or a literal. A step of three keeps the number of parses down.
  for (std::size_t n = 0; n <= source.size(); n += 3) {
    const auto out = ruby(std::string_view(source).substr(0, n));
    for (std::size_t i = 0; i < out.symbols.size(); ++i) {
      if (out.symbols[i].parent) {
        // A parent is an index into the same vector and is absent for top-level symbols. The
        // strict comparison also rules out a symbol that is its own parent and an index past the
        // end. ASSERT stops at the first bad prefix, and the printed length is enough to reproduce
        // it.
        ASSERT_LT(*out.symbols[i].parent, i) << "prefix " << n;
      }
    }
  }
}

}  // namespace
}  // namespace vossik::plugins
