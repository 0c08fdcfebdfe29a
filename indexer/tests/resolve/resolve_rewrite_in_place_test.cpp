// A code file rewritten with the symbols it has stored keeps its row and its
// symbols' ids, and only the references that differ are written anew; what
// the index holds after each of a sequence of such rewrites (and of others
// that change its symbols) equals a fresh index of the same files.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "resolve/resolve_test_support.hpp"
#include "vossik/testing/keyed_index.hpp"
#include "vossik/platform/gcc12_string_warnings.hpp"

namespace vossik::indexer::resolve {
namespace {

using testing::ResolveTest;
namespace fs = std::filesystem;

constexpr std::string_view kCore =
    "def sympify(x):\n    return x\n\ndef other(y):\n    return y\n\n"
    "class Basic:\n    def method(self):\n        return sympify(1)\n";
constexpr std::string_view kSingle =
    "class Singleton:\n    def one(self):\n        return int(1)\n\nS = Singleton()\n";
constexpr std::string_view kUser =
    "from pkg.core import sympify, other\nfrom pkg.single import S\n\n"
    "def use(a):\n    b = sympify(a)\n    return other(b) + S.one()\n";
constexpr std::string_view kUser2 =
    "from pkg import core\nfrom pkg.single import S\n\ndef go():\n    return core.sympify(2) + S.one()\n";
constexpr std::string_view kUserTs =
    "import { User } from './user';\nexport function go() {\n  const u = new User();\n  return u.greet();\n}\n";
constexpr std::string_view kUserClassTs =
    "export class User {\n  greet() { return 1; }\n  wave() { return 2; }\n}\n";
constexpr std::string_view kMixinsRb =
    "module Loud\n  def hello\n    1\n  end\nend\n\nmodule Quiet\n  def hello\n    2\n  end\nend\n";
constexpr std::string_view kThingRb = "class Thing\n  include Loud\nend\n";
constexpr std::string_view kUseRb = "def greet\n  t = Thing.new\n  t.hello\nend\n";

class RewriteInPlaceTest : public ResolveTest {
 protected:
  std::map<std::string, std::string> files_;
  void put(const std::string& rel, std::string_view text) {
    files_[rel] = std::string(text);
    write(rel, text);
  }
  // The ids of the file's row and symbols, in order.
  std::string ids_of(const std::string& rel) {
    return texts_of("SELECT id || ':' || (SELECT COALESCE(group_concat(s.id, ','), '') FROM symbols s WHERE"
                    " s.file_id = files.id) FROM files WHERE path = '" + rel + "'")
        .at(0);
  }
  // The same files indexed afresh in a project of their own.
  std::string fresh_state() {
    const fs::path root = base_ / ("fresh" + std::to_string(++fresh_));
    for (const auto& [rel, text] : files_) pipeline::testing::write_file(root / rel, text);
    auto c = db::open_index_db(root / ".vossik" / "index.db");
    EXPECT_TRUE(c.ok()) << c.error().display();
    if (!c.ok()) return {};
    auto r = pipeline::index_path(*c, root, plugins::builtin_extractors(), nullptr, nullptr);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    return vossik::testing::keyed_index_state(*c);
  }
  // The files every test starts from, written and resolved.
  void put_fixture() {
    put("pkg/__init__.py", "");
    put("pkg/core.py", kCore);
    put("pkg/single.py", kSingle);
    put("pkg/user.py", kUser);
    put("pkg/user2.py", kUser2);
    put("ts/user.ts", kUserClassTs);
    put("ts/main.ts", kUserTs);
    put("rb/mixins.rb", kMixinsRb);
    put("rb/thing.rb", kThingRb);
    put("rb/use.rb", kUseRb);
    run_ok();
  }
  int fresh_ = 0;
};

// Each step rewrites one file and runs the writer and its pass; after each
// the index equals a fresh index of the files as they stand, and a file
// whose symbols stayed kept its row's and its symbols' ids.
TEST_F(RewriteInPlaceTest, EveryRewriteLeavesWhatAFreshIndexOfItsFilesHolds) {
  put_fixture();
  ASSERT_EQ(vossik::testing::keyed_index_state(conn()), fresh_state());
  ASSERT_EQ(binding("pkg/user.py", "one"), binding("pkg/user2.py", "one"));

  struct Step {
    std::string what, path, text;
    bool keeps_ids;
  };
  const std::vector<Step> steps = {
      {"a reference renamed", "pkg/user.py",
       "from pkg.core import sympify, other\nfrom pkg.single import S\n\n"
       "def use(a):\n    b = sympify(a)\n    return sympify(b) + S.one()\n",
       true},
      {"a reference removed", "pkg/user.py",
       "from pkg.core import sympify, other\nfrom pkg.single import S\n\n"
       "def use(a):\n    b = sympify(a)\n    return sympify(b)\n",
       true},
      // Where the rows that went left room.
      {"a reference added on a line", "pkg/user.py",
       "from pkg.core import sympify, other\nfrom pkg.single import S\n\n"
       "def use(a):\n    b = sympify(a)\n    return sympify(b) + other(b)\n",
       true},
      {"more references than the rows that went", "pkg/user.py",
       "from pkg.core import sympify, other\nfrom pkg.single import S\n\n"
       "def use(a):\n    b = sympify(a)\n    return sympify(b) + other(b) + S.one() + S.one()\n",
       false},
      {"an import renamed with its uses", "pkg/user.py",
       "from pkg.core import other, other as sympify\nfrom pkg.single import S\n\n"
       "def use(a):\n    b = other(a)\n    return other(b) + S.one()\n",
       true},
      {"a use inside the module many others bind into", "pkg/single.py",
       "class Singleton:\n    def one(self):\n        return len(1)\n\nS = Singleton()\n", true},
      {"a symbol's signature changed", "pkg/core.py",
       "def sympify(x, strict=False):\n    return x\n\ndef other(y):\n    return y\n\n"
       "class Basic:\n    def method(self):\n        return sympify(1)\n",
       false},
      {"a line moved with a reference renamed", "pkg/user2.py",
       "\nfrom pkg import core\nfrom pkg.single import S\n\ndef go():\n    return core.other(2) + S.one()\n", false},
      {"a use inside the class another file calls", "ts/user.ts",
       "export class User {\n  greet() { return 1; }\n  wave() { return this.greet(); }\n}\n", false},
      {"that use renamed", "ts/user.ts",
       "export class User {\n  greet() { return 1; }\n  wave() { return this.wave(); }\n}\n", true},
      {"a method call renamed in TypeScript", "ts/main.ts",
       "import { User } from './user';\nexport function go() {\n  const u = new User();\n  return u.wave();\n}\n", true},
      {"a definition renamed to a name another file defines", "pkg/core.py",
       "def sympify(x, strict=False):\n    return x\n\ndef use(y):\n    return y\n\n"
       "class Basic:\n    def method(self):\n        return sympify(1)\n",
       false},
      {"and back", "pkg/core.py",
       "def sympify(x, strict=False):\n    return x\n\ndef other(y):\n    return y\n\n"
       "class Basic:\n    def method(self):\n        return sympify(1)\n",
       true},
      {"a definition renamed in place with its use", "pkg/core.py",
       "def simplify(x, strict=False):\n    return x\n\ndef other(y):\n    return y\n\n"
       "class Basic:\n    def method(self):\n        return simplify(1)\n",
       true},
      {"a class renamed holds its members", "pkg/core.py",
       "def simplify(x, strict=False):\n    return x\n\ndef other(y):\n    return y\n\n"
       "class Basis:\n    def method(self):\n        return simplify(1)\n",
       false},
      {"the uses follow the rename", "pkg/user.py",
       "from pkg.core import other, simplify\nfrom pkg.single import S\n\n"
       "def use(a):\n    b = simplify(a)\n    return other(b) + S.one()\n",
       true},
      {"the first text back", "pkg/user.py", std::string(kUser), true},
      // The outline changes and no name does: each binding keeps its module.
      {"the import lines swapped", "pkg/user.py",
       "from pkg.single import S\nfrom pkg.core import sympify, other\n\n"
       "def use(a):\n    b = sympify(a)\n    return other(b) + S.one()\n",
       true},
      {"the names of an import swapped", "pkg/user.py",
       "from pkg.single import S\nfrom pkg.core import other, sympify\n\n"
       "def use(a):\n    b = sympify(a)\n    return other(b) + S.one()\n",
       true},
      {"the imports swapped back with a line moved", "pkg/user.py",
       "from pkg.core import sympify, other\nfrom pkg.single import S\n\n\n"
       "def use(a):\n    b = sympify(a)\n    return other(b) + S.one()\n",
       false},
      {"a class's base added", "pkg/single.py",
       "class Singleton(object):\n    def one(self):\n        return len(1)\n\nS = Singleton()\n", false},
      // The outline holds no mixin: the class's name goes stale all the same.
      {"a mixin swapped for another", "rb/thing.rb", "class Thing\n  include Quiet\nend\n", true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const std::string ids = ids_of(step.path);
    put(step.path, step.text);
    run_ok();
    EXPECT_EQ(vossik::testing::keyed_index_state(conn()), fresh_state());
    if (step.keeps_ids) {
      EXPECT_EQ(ids_of(step.path), ids);
    }
    EXPECT_EQ(pending(), 0);
    // Each file's references hold one run of ids, which no other file's
    // reference lies inside (the resolver walks a file's references so).
    EXPECT_EQ(int_of("SELECT COUNT(*) FROM refs r JOIN (SELECT file_id, MIN(id) AS lo, MAX(id) AS hi FROM refs"
                     " GROUP BY file_id) g ON r.id BETWEEN g.lo AND g.hi AND r.file_id <> g.file_id"),
              0);
  }
  EXPECT_EQ(binding("pkg/user.py", "one"), binding("pkg/user2.py", "one"));
  EXPECT_NE(binding("pkg/user2.py", "one"), "-");
}

// A file rewritten in place and then, before any pass, rewritten with
// other symbols (two saves while a pass waits): the references bound into
// its symbols are decided, and their edges built, as for a replacement.
TEST_F(RewriteInPlaceTest, ARewriteInPlaceThenAReplacementBeforeAPassLeavesWhatAFreshIndexHolds) {
  put_fixture();
  struct Save {
    std::string path, in_place, replaced;
  };
  const std::vector<Save> saves = {
      {"pkg/single.py", "class Singleton:\n    def one(self):\n        return len(1)\n\nS = Singleton()\n",
       "class Singleton:\n    def one(self, x=0):\n        return len(1)\n\nS = Singleton()\n"},
      {"pkg/core.py",
       "def sympify(x):\n    return x\n\ndef other(y):\n    return y\n\n"
       "class Basic:\n    def method(self):\n        return other(1)\n",
       "def sympify(x):\n    return x\n\ndef other(y, z=0):\n    return y\n\n"
       "class Basic:\n    def method(self):\n        return other(1)\n"},
  };
  for (const Save& save : saves) {
    SCOPED_TRACE(save.path);
    const std::string ids = ids_of(save.path);
    put(save.path, save.in_place);
    // The pass gives way at once: its work stays pending.
    auto r = pipeline::index_path(conn(), root_, plugins::builtin_extractors(), nullptr, nullptr, [] { return true; });
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_EQ(ids_of(save.path), ids);
    ASSERT_GT(pending(), 0);
    put(save.path, save.replaced);
    run_ok();
    EXPECT_EQ(pending(), 0);
    EXPECT_EQ(vossik::testing::keyed_index_state(conn()), fresh_state());
  }
}


// Files rewritten in place along a line of classes spread over files
// (`Grand` < `Sub` < `Leaf` < `Base`): the calls on `Grand`'s own object
// follow the line as a fresh index of the files binds them, whether the
// rewrite moved the line (the base's import now names another module's
// `Base`, a member renamed into a class of the line) or left it as it was
// while a member's name went stale (`Leaf.conv` bears the name of an import
// that moved to another module). `Other` declares `ping` and `pong` once
// more, so that no name tier decides those calls; `pung` is renamed into
// `Sub` from a name nothing declares, as a rewrite in place asks.
TEST_F(RewriteInPlaceTest, AClassLineThroughFilesRewrittenInPlaceBindsAsAFreshIndex) {
  const auto leaf = [](std::string_view base_module, std::string_view conv_module) {
    return "from pkg." + std::string(base_module) + " import Base\nfrom pkg." + std::string(conv_module) +
           " import conv\n\nclass Leaf(Base):\n    conv = staticmethod(conv)\n";
  };
  const auto sub = [](std::string_view member) {
    return "from pkg.leaf import Leaf\n\nclass Sub(Leaf):\n    def " + std::string(member) +
           "(self):\n        return 5\n";
  };
  put("pkg/__init__.py", "");
  put("pkg/base.py", "class Base:\n    def ping(self):\n        return 1\n");
  put("pkg/alt.py", "class Base:\n    def pong(self):\n        return 2\n");
  put("pkg/other.py",
      "class Other:\n    def ping(self):\n        return 3\n\n    def pong(self):\n        return 4\n");
  put("pkg/conv.py", "def conv(x):\n    return x\n");
  put("pkg/conv2.py", "def conv(x):\n    return -x\n");
  put("pkg/leaf.py", leaf("base", "conv"));
  put("pkg/sub.py", sub("spare"));
  put("pkg/grand.py",
      "from pkg.sub import Sub\n\nclass Grand(Sub):\n    def go(self):\n"
      "        return self.ping() + self.pong() + self.pung()\n");
  run_ok();
  const auto calls = [&] {
    return member_calls("pkg/grand.py", "ping") + " " + member_calls("pkg/grand.py", "pong") + " " +
           member_calls("pkg/grand.py", "pung");
  };
  ASSERT_EQ(calls(), "60:Base - -");

  struct Step {
    std::string what, path, text, want;
  };
  const std::vector<Step> steps = {
      {"an import of a name a member bears moved to another module", "pkg/leaf.py", leaf("base", "conv2"),
       "60:Base - -"},
      {"the base's import moved to another module's Base", "pkg/leaf.py", leaf("alt", "conv2"), "- 60:Base -"},
      {"a member of the line renamed to the name the call asks", "pkg/sub.py", sub("pung"), "- 60:Base 13:Sub"},
      {"the base's import moved back", "pkg/leaf.py", leaf("base", "conv2"), "60:Base - 13:Sub"},
      {"the member renamed back", "pkg/sub.py", sub("spare"), "60:Base - -"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const std::string ids = ids_of(step.path);
    put(step.path, step.text);
    EXPECT_EQ(run_ok().resolve_scope, ResolveScope::Scoped);
    // Rewritten in place: the row and its symbols keep their ids.
    EXPECT_EQ(ids_of(step.path), ids);
    EXPECT_EQ(calls(), step.want);
    expect_as_a_reset_on_another_connection_leaves(step.what);
    EXPECT_EQ(vossik::testing::keyed_index_state(conn()), fresh_state());
  }
}

// A package under a directory that is no source root (`py/`): its absolute
// imports anchor at no module key, and the qualified tier's tie-break binds
// `from sympy.core.singleton import S` by the qualifier's stem; the file's
// uses of the ambiguous `S` follow that import (tier 3's own-import rule).
// When the module defining `S` is rewritten in place, the pass leaves those
// imports and uses as they were; where the tie-break's answer moves with the
// same batch, the imports and their uses are decided again.
TEST_F(ResolveTest, ATieBrokenImportIntoAModuleRewrittenInPlaceMovesOnlyWithItsDecision) {
  const auto singleton = [](std::string_view called) {
    return "from .sympify import " + std::string(called) + "\n\nclass Singleton:\n    def one(self):\n        return " +
           std::string(called) + "(1)\n\nS = Singleton()\n";
  };
  write("py/sympy/__init__.py", "from .core import S, sympify\n");
  write("py/sympy/core/__init__.py", "from .singleton import S\nfrom .sympify import sympify\n");
  write("py/sympy/core/sympify.py", "def sympify(a):\n    return a\n");
  write("py/sympy/core/singleton.py", singleton("sympify"));
  write("py/sympy/other/numbers.py", "S = 2\n");
  write("py/sympy/abc.py", "S = 5\n");
  write("py/sympy/physics/singleton.py", "T = 1\n");
  const std::string user = "from sympy.core.singleton import S\n\ndef f():\n    return S(1)\n\ndef g():\n    return [S.one(), S(2)]\n";
  write("py/sympy/a/user.py", user);
  write("py/sympy/b/user.py", user);
  run_ok();
  const auto import_rule = [&](std::string_view path) {
    return texts_of("SELECT COALESCE(r.resolved_by, '-') || COALESCE(':' || tf.path, '') FROM refs r"
                    " JOIN files f ON f.id = r.file_id LEFT JOIN symbols t ON t.id = r.target_id"
                    " LEFT JOIN files tf ON tf.id = t.file_id WHERE f.path = '" + std::string(path) +
                    "' AND r.kind = 'import' AND r.name = 'S'")
        .at(0);
  };
  ASSERT_EQ(import_rule("py/sympy/a/user.py"), "42:py/sympy/core/singleton.py");
  const std::string followed = "30:py/sympy/core/singleton.py,30:py/sympy/core/singleton.py,30:py/sympy/core/singleton.py";
  ASSERT_EQ(binding("py/sympy/a/user.py", "S"), followed);

  struct Step {
    std::string what;
    std::vector<std::pair<std::string, std::string>> saves;
    bool follows;  // the uses still follow the import into `core/singleton.py`
  };
  const std::vector<Step> steps = {
      {"the module defining S rewritten in place",
       {{"py/sympy/core/singleton.py", singleton("sympify_bench")},
        {"py/sympy/core/sympify.py", "def sympify_bench(a):\n    return a\n"}},
       true},
      {"another module of the qualifier's stem comes to define S as the first is rewritten in place",
       {{"py/sympy/core/singleton.py", singleton("sympify_bench") + "\n"},
        {"py/sympy/physics/singleton.py", "T = 1\nS = 3\n"}},
       false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const std::string ids = texts_of("SELECT group_concat(s.id) FROM symbols s JOIN files f ON f.id = s.file_id"
                                     " WHERE f.path = 'py/sympy/core/singleton.py'")
                                .at(0);
    for (const auto& [path, text] : step.saves) write(path, text);
    run_ok();
    ASSERT_EQ(texts_of("SELECT group_concat(s.id) FROM symbols s JOIN files f ON f.id = s.file_id"
                       " WHERE f.path = 'py/sympy/core/singleton.py'")
                  .at(0),
              ids);
    EXPECT_EQ(pending(), 0);
    expect_as_a_reset_on_another_connection_leaves(step.what);
    EXPECT_EQ(binding("py/sympy/b/user.py", "S") == followed, step.follows) << binding("py/sympy/b/user.py", "S");
  }
}

// A use bound by its file's imports' words (`from lib.kit import helper`,
// where the walk finds no `kit` in `lib`) into a module rewritten in place
// stays as it was; where a package the walk passes through comes to pass
// that module on as `kit` in the same batch, the walk reaches it and the use
// is decided again. So it is under a src layout, whose package's
// `__init__.py` rewritten at its path leaves the module keys as they were.
TEST_F(ResolveTest, ANameImportIntoAModuleRewrittenInPlaceMovesWithTheWalksOfItsFile) {
  const auto tools = [](std::string_view called) {
    return "def helper(x):\n    return " + std::string(called) + "(x)\n";
  };
  for (const std::string root : {"", "src/"}) {
    SCOPED_TRACE("under '" + root + "'");
    const std::string lib = root + "lib/";
    const std::string user = root + "app/user.py";
    write(lib + "__init__.py", "VERSION = 1\n");
    write(lib + "tools.py", tools("len"));
    write(user, "from lib.kit import helper\n\ndef go():\n    return helper(1)\n");
    run_ok();
    const std::string by_words = "15:" + lib + "tools.py";
    ASSERT_EQ(binding(user, "helper"), by_words);

    struct Step {
      std::string what;
      std::vector<std::pair<std::string, std::string>> saves;
      bool by_words;  // still bound by the import's words
    };
    const std::vector<Step> steps = {
        {"the module defining helper rewritten in place", {{lib + "tools.py", tools("abs")}}, true},
        {"the package comes to pass that module on as `kit` as the module is rewritten in place",
         {{lib + "tools.py", tools("len")}, {lib + "__init__.py", "VERSION = 1\nfrom lib import tools as kit\n"}},
         false},
    };
    for (const Step& step : steps) {
      SCOPED_TRACE(step.what);
      const std::string ids = texts_of("SELECT group_concat(s.id) FROM symbols s JOIN files f ON f.id = s.file_id"
                                       " WHERE f.path = '" + lib + "tools.py'")
                                  .at(0);
      for (const auto& [path, text] : step.saves) write(path, text);
      EXPECT_EQ(run_ok().resolve_scope, ResolveScope::Scoped);
      ASSERT_EQ(texts_of("SELECT group_concat(s.id) FROM symbols s JOIN files f ON f.id = s.file_id"
                         " WHERE f.path = '" + lib + "tools.py'")
                    .at(0),
                ids);
      EXPECT_EQ(pending(), 0);
      EXPECT_EQ(binding(user, "helper") == by_words, step.by_words) << binding(user, "helper");
      expect_as_a_reset_on_another_connection_leaves(step.what);
    }
    for (const std::string dir : {"lib", "app"}) fs::remove_all(path(root + dir));
    run_ok();
  }
}

// A file rewritten in place has its other references kept out of the pass
// unless their decision can read what changed. Each case is a reference on
// a line the rewrite leaves alone whose decision a change elsewhere in its
// file moves (the premise is checked: the binding differs afterwards); the
// index must equal a fresh one.
TEST_F(RewriteInPlaceTest, AKeptReferenceWhoseDecisionReadsWhatTheRewriteChangedIsDecidedAgain) {
  put("pkg/__init__.py", "");
  put("pkg/core.py", "def other(y):\n    return y\n\ndef helper(z):\n    return z\n");
  put("pkg/single.py",
      "def other(y):\n    return y\n\nclass Thing:\n    def act(self):\n        return 1\n\n"
      "class Gadget:\n    def act(self):\n        return 2\n");
  put("lib/__init__.py", "from .a import a_fn\nfrom .b import b_fn\n");
  put("lib/a.py", "def a_fn():\n    return 1\n\ndef lone(z):\n    return z\n");
  put("lib/b.py", "def b_fn():\n    return 2\n\ndef solo(z):\n    return z\n");
  put("a/__init__.py", "");
  put("a/impl.py", "def shared(z):\n    return z\n");
  struct Case {
    std::string what, path, before, after, name;
  };
  const std::vector<Case> cases = {
      {"an import of another name whose walk ends in another file", "pkg/reach.py",
       "from lib import a_fn\n\ndef go():\n    return lone(1)\n",
       "from lib import b_fn\n\ndef go():\n    return lone(1)\n", "lone"},
      {"an import of another name whose walk ends in the file that defines the use's name", "pkg/reach_new.py",
       "from lib import a_fn\n\ndef go():\n    return solo(1)\n",
       "from lib import b_fn\n\ndef go():\n    return solo(1)\n", "solo"},
      {"an import from outside the project whose module names the use and, before, the use's package",
       "pkg/words.py", "from ext.shared import a\n\ndef go():\n    return shared(1)\n",
       "from ext.shared import b\n\ndef go():\n    return shared(1)\n", "shared"},
      {"the import of the use's name now of another name of its module", "pkg/named.py",
       "from pkg.core import other\n\ndef go():\n    return other(1)\n",
       "from pkg.core import helper\n\ndef go():\n    return other(1)\n", "other"},
      {"the import behind the use's alias now of another name", "pkg/alias.py",
       "from pkg.core import other as o\n\ndef go():\n    return o(1)\n",
       "from pkg.core import helper as o\n\ndef go():\n    return o(1)\n", "o"},
      {"the call that types a receiver now of another class", "pkg/receiver.py",
       "from pkg.single import Thing, Gadget\n\ndef go():\n    t = Thing()\n    return t.act()\n",
       "from pkg.single import Thing, Gadget\n\ndef go():\n    t = Gadget()\n    return t.act()\n", "act"},
  };
  for (const Case& c : cases) put(c.path, c.before);
  run_ok();
  ASSERT_EQ(vossik::testing::keyed_index_state(conn()), fresh_state());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The rule and the target's name and container of each use.
    const auto decided = [&] {
      return texts_of("SELECT group_concat(COALESCE(r.resolved_by, '-') || ':' || COALESCE(p.name, '') || '.' ||"
                      " COALESCE(t.name, ''), ',') FROM refs r JOIN files f ON f.id = r.file_id"
                      " LEFT JOIN symbols t ON t.id = r.target_id LEFT JOIN symbols p ON p.id = t.parent_id"
                      " WHERE f.path = '" + c.path + "' AND r.name = '" + c.name +
                      "' AND r.kind NOT IN ('binding', 'import')")
          .at(0);
    };
    const std::string ids = ids_of(c.path);
    const std::string before = decided();
    put(c.path, c.after);
    run_ok();
    ASSERT_EQ(ids_of(c.path), ids);  // rewritten in place
    EXPECT_NE(decided(), before);
    EXPECT_EQ(vossik::testing::keyed_index_state(conn()), fresh_state());
    EXPECT_EQ(pending(), 0);
  }
}

}  // namespace
}  // namespace vossik::indexer::resolve
