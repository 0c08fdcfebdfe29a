// A batch that adds or removes symbol names, or files, resolves only what
// those names and paths reach, and leaves every row as a full pass would:
// references, rules and kinds, reclassification, influence, reference counts
// and symbol edges.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "resolve/resolve_test_support.hpp"
#include "vossik/platform/gcc12_string_warnings.hpp"

namespace vossik::indexer::resolve {
namespace {

using testing::ResolveTest;
using pipeline::testing::LogCapture;
namespace fs = std::filesystem;

class ScopedNamesTest : public ResolveTest {
 protected:
  // A full pass over the index as it stands, inside one transaction, with the
  // recount and the edge rebuild.
  void full_pass() {
    ASSERT_TRUE(conn().execute_batch("BEGIN IMMEDIATE").ok());
    auto r = resolve_ref_targets(conn(), ResolveScope::Full, *pipeline::default_resolve_control());
    ASSERT_TRUE(r.ok()) << r.error().display();
    ASSERT_TRUE(recount_symbol_refs(conn()).ok());
    ASSERT_TRUE(rebuild_symbol_edges(conn()).ok());
    ASSERT_TRUE(conn().execute_batch("COMMIT").ok());
  }
  // The rows as the scoped pass left them equal what a full pass over them
  // leaves.
  void expect_as_a_full_pass_leaves(std::string_view what = {}) {
    const std::string scoped = derived_state();
    full_pass();
    EXPECT_EQ(derived_state(), scoped) << what;
  }
  void edits_removals_and_moves(bool full_on_another_connection);
  void modules_coming_and_going(bool star_importer);
  void rewrites_on_the_way(bool star_importer);
  // A package of domains whose `make` two users call `of_type` on: `dm.py`
  // importing it by `dm_import`, `dm2.py` through `shim.py`, which passes
  // it on; `stars` (when not empty) a file of star imports. Indexed, with
  // both uses bound by what their files reach (call it inside
  // ASSERT_NO_FATAL_FAILURE).
  static constexpr std::string_view kPassesOn = "from .domain import make\n";
  static constexpr std::string_view kDomain =
      "class Domain:\n    def of_type(self, x):\n        return True\n\ndef make():\n    return Domain()\n";
  static constexpr std::string_view kReached = "13:lib/domains/domain.py";
  void index_the_domains(std::string_view package_file, std::string_view dm_import, std::string_view stars) {
    write("lib/__init__.py", "");
    write("lib/matrices/__init__.py", "");
    write("lib/domains/__init__.py", package_file);
    write("lib/domains/shim.py", kPassesOn);
    write("lib/domains/domain.py", kDomain);
    const std::string use = "\n\ndef check(v):\n    return make().of_type(v)\n";
    write("lib/matrices/dm.py", std::string(dm_import) + use);
    write("lib/matrices/dm2.py", "from ..domains.shim import make" + use);
    if (!stars.empty()) write("lib/stars.py", stars);
    ASSERT_NO_FATAL_FAILURE(index_with_a_narrowed_pass());
    ASSERT_EQ(binding("lib/matrices/dm.py", "of_type"), kReached);
    ASSERT_EQ(binding("lib/matrices/dm2.py", "of_type"), kReached);
  }
  // `users` files app/u<i>.py: `head`, then `call` `calls_each` times.
  void write_users(int users, std::string_view head, std::string_view call, int calls_each) {
    for (int i = 0; i < users; ++i) {
      std::string text(head);
      for (int c = 0; c < calls_each; ++c) text += call;
      write("app/u" + std::to_string(i) + ".py", text);
    }
  }
  // Indexes what the case wrote with a Rust file of its own, then edits that
  // file's body: the connection's first scoped pass, narrowed, which is
  // what the next ones compare with (call it inside ASSERT_NO_FATAL_FAILURE).
  void index_with_a_narrowed_pass() {
    write("far/src/lone.rs", "pub fn lone() {}\n\nfn go() {\n    lone();\n}\n");
    run_ok();
    ASSERT_FALSE(narrowed_scope_after({{"far/src/lone.rs", "pub fn lone() {}\n\nfn go() {\n    lone();\n    lone();\n}\n"}},
                                      {}, "a body edit")
                     .empty());
  }
  // The scope's DEBUG event of the pass `log` caught, one line without the
  // sources' times (their names are the counts' names); empty when there
  // was none.
  static std::string scope_event(const LogCapture& log) {
    const std::string text = log.text();
    const auto at = text.find("scope references collected");
    if (at == std::string::npos) return {};
    const std::string line = text.substr(at, text.find('\n', at) - at);
    return line.substr(0, line.find(" parts_ms="));
  }
  // The count a scope event gives for `key` ("refilled=", "importers:"),
  // none when it has no such field.
  static std::optional<long> scope_count(const std::string& line, std::string_view key) {
    const auto at = line.find(key);
    if (at == std::string::npos) return std::nullopt;
    return std::strtol(line.c_str() + at + key.size(), nullptr, 10);
  }
  // Writes and removes the files of one step, runs a pass, which must be a
  // narrowed scoped one, and returns its scope event.
  std::string narrowed_scope_after(const std::vector<std::pair<std::string_view, std::string_view>>& writes,
                                   const std::vector<std::string_view>& removals, std::string_view what) {
    for (const auto& [file, text] : writes) write(file, text);
    for (std::string_view file : removals) remove(file);
    LogCapture log;
    EXPECT_EQ(run_ok().resolve_scope, ResolveScope::Scoped) << what;
    const std::string line = scope_event(log);
    last_log_ = log.text();
    if (line.empty()) {
      ADD_FAILURE() << what << ": no scope event in " << log.text();
      return line;
    }
    EXPECT_NE(line.find("narrowed=true"), std::string::npos) << what << ": " << line;
    return line;
  }
  // What the pass of the last `narrowed_scope_after` logged.
  std::string last_log_;
};

// Every kind of edit, removal and move, one step at a time, each scoped pass
// against a full pass over the same rows.
void ScopedNamesTest::edits_removals_and_moves(bool full_on_another_connection) {
  // Python: a unique helper, a function removed while another of its name
  // remains, a class whose constructor types a receiver.
  write("py/a.py", "def helper():\n    pass\n\ndef util():\n    pass\n");
  write("py/b.py", "def run():\n    helper()\n    util()\n    x = Store()\n    x.save()\n");
  write("py/lib/f.py", "def util():\n    pass\n");
  write("py/models.py", "class Store:\n    def save(self):\n        pass\n");
  // TypeScript: a constructed receiver, a same-named method elsewhere.
  write("ts/user.ts", "export class User {\n  greet() { return 1; }\n}\n");
  write("ts/main.ts", "import { User } from './user';\nexport function go() {\n  const u = new User();\n  u.greet();\n  shout();\n}\n");
  // Rust: a constructor in one file whose declared return type types the
  // binding of a method call named in another.
  write("rs/Cargo.toml", "[package]\nname = \"demo\"\n");
  write("rs/src/main.rs", "mod point;\nmod ctor;\nmod other;\nuse point::Point;\n"
        "fn main() {\n    let p = Point::make();\n    p.norm();\n}\n");
  write("rs/src/point.rs", "pub struct Point {}\nimpl Point {\n    pub fn norm(&self) -> f64 { 0.0 }\n}\n");
  write("rs/src/ctor.rs", "impl Point {\n    pub fn make() -> Vec<Point> { vec![] }\n}\n");
  write("rs/src/other.rs", "pub struct Other {}\nimpl Other {\n    pub fn norm(&self) -> f64 { 1.0 }\n}\n");
  // C#: a type reference that names only a method.
  write("cs/A.cs", "namespace App {\n  class A {\n    Execute e;\n    void Run() { Helper(); }\n  }\n}\n");
  write("cs/B.cs", "namespace App {\n  class B {\n    void Helper() { }\n  }\n}\n");
  // Ruby and PHP self calls.
  write("rb/k.rb", "class K\n  def a\n    self.b\n  end\n  def b\n  end\nend\n");
  write("php/P.php", "<?php\nclass P extends Base {\n  function a() { $this->b(); }\n  function b() {}\n}\n");
  // PHP `parent::` through two levels, a Python module-qualified call and an
  // aliased import.
  write("php/Base.php", "<?php\nclass Base {\n  function b() {}\n}\n");
  write("php/Q.php", "<?php\nclass Q extends P {\n  function b() { parent::b(); }\n}\n");
  write("py/d.py", "from py import a\nfrom py.a import helper as h\n\ndef go():\n    a.helper()\n    h()\n");
  // Calls through a line of ancestors whose classes lie in other files than
  // the calls, which import only their own class's base: the member of the
  // base's base's base until a class between overrides it or takes another
  // base. A second `ping` keeps the name tiers out.
  write("py/hier/base.py", "class HBase:\n    def ping(self):\n        return 1\n\n"
                           "class Pinger:\n    def ping(self):\n        return 2\n");
  write("py/hier/mid.py", "from py.hier.base import HBase\n\nclass HMid(HBase):\n    x = 1\n");
  write("zz/__init__.py", "");
  write("zz/top.py", "from py.hier.mid import HMid\n\nclass HTop(HMid):\n    y = 1\n");
  write("py/far/leaf.py", "from zz.top import HTop\n\nclass Leaf(HTop):\n    def go(self):\n"
                          "        self.ping()\n        return super().ping()\n");
  write("ts/hier/base.ts", "export class TBase {\n  run() { return 1; }\n}\nexport class TOther {\n  run() { return 2; }\n}\n");
  write("ts/hier/mid.ts", "import { TBase } from './base';\nexport class TMid extends TBase {\n  x = 1;\n}\n");
  write("tz/top.ts", "import { TMid } from '../ts/hier/mid';\nexport class TTop extends TMid {\n  y = 1;\n}\n");
  write("ts/far/leaf.ts", "import { TTop } from '../../tz/top';\nexport class TLeaf extends TTop {\n"
                          "  go() { this.run(); return super.run(); }\n}\n");
  // Files the steps give new names (a file that appears runs a full pass).
  write("py/c.py", "def other():\n    pass\n");
  write("py/more.py", "X = 1\n");
  write("ts/shout.ts", "export const quiet = 1;\n");
  write("ts/other.ts", "export const other = 1;\n");
  write("cs/C.cs", "namespace App {\n  class C {\n  }\n}\n");
  // Uses of a name two packages define, which only tier 3 decides (by what
  // the files reach), for the steps under a budget that skips it.
  write("t3/a/models.py", "class User:\n    pass\n");
  write("t3/b/models.py", "class User:\n    pass\n");
  write("t3/a/views.py", "def show():\n    return User()\n");
  write("t3/a/more.py", "def more():\n    return User()\n");
  run_ok();

  struct Step {
    std::string_view what;
    std::vector<std::pair<std::string_view, std::string_view>> writes;
    std::vector<std::string_view> removals = {};
    std::vector<std::pair<std::string_view, std::string_view>> moves = {};  // from, to
    ResolveScope scope = ResolveScope::Scoped;
    std::string_view tier3_budget = {};  // VOSSIK_TIER3_WORK_BUDGET for the step and its comparisons; empty: unset
  };
  const std::vector<Step> steps = {
      {"a second helper makes the call ambiguous; util leaves a.py",
       {{"py/a.py", "def helper():\n    pass\n"}, {"py/c.py", "def helper():\n    pass\n"}}},
      {"the second helper goes again; a shout appears beside main.ts",
       {{"py/c.py", "def other():\n    pass\n"}, {"ts/shout.ts", "export function shout() { return 2; }\n"}}},
      {"a second Store without save; a second greet",
       {{"py/more.py", "class Store:\n    pass\n"}, {"ts/other.ts", "export class Other {\n  greet() { return 3; }\n}\n"}}},
      {"the constructor returns Self",
       {{"rs/src/ctor.rs", "impl Point {\n    pub fn make() -> Self { Point {} }\n}\n"}}},
      // Rewrites whose facts stay keep their rows and leave the pass nothing
      // to do, but for a Python module, whose text the import walks read;
      // then one whose spans move below its first line.
      {"files rewritten with a comment and a newline at their ends",
       {{"cs/A.cs", "namespace App {\n  class A {\n    Execute e;\n    void Run() { Helper(); }\n  }\n}\n\n"},
        {"rs/src/main.rs", "mod point;\nmod ctor;\nmod other;\nuse point::Point;\n"
                           "fn main() {\n    let p = Point::make();\n    p.norm();\n}\n// end\n"}},
       {}, {}, ResolveScope::Skipped},
      {"a Python module rewritten with a comment at its end",
       {{"py/b.py", "def run():\n    helper()\n    util()\n    x = Store()\n    x.save()\n# saved\n\n"}}},
      {"a blank line moves what follows it",
       {{"py/b.py", "def run():\n\n    helper()\n    util()\n    x = Store()\n    x.save()\n"}}},
      {"Execute becomes a method; Helper moves; self calls change",
       {{"cs/B.cs", "namespace App {\n  class B {\n    void Execute() { }\n  }\n}\n"},
        {"cs/C.cs", "namespace App {\n  class C {\n    void Helper() { }\n  }\n}\n"},
        {"rb/k.rb", "class K\n  def a\n    self.b\n  end\n  def c\n  end\nend\n"},
        {"php/P.php", "<?php\nclass P extends Base {\n  function a() { $this->b(); }\n  function b() {}\n  function c() {}\n}\n"}}},
      {"the constructor returns a Vec again",
       {{"rs/src/ctor.rs", "impl Point {\n    pub fn make() -> Vec<Point> { vec![] }\n}\n"}}},
      {"the constructor returns Self again",
       {{"rs/src/ctor.rs", "impl Point {\n    pub fn make() -> Self { Point {} }\n}\n"}}},
      {"a second constructor of that name elsewhere returns a Vec",
       {{"rs/src/other.rs", "pub struct Other {}\nimpl Other {\n    pub fn norm(&self) -> f64 { 1.0 }\n}\n"
                            "impl Point {\n    pub fn make() -> Vec<Point> { vec![] }\n}\n"}}},
      {"the second constructor goes again",
       {{"rs/src/other.rs", "pub struct Other {}\nimpl Other {\n    pub fn norm(&self) -> f64 { 1.0 }\n}\n"}}},
      {"P loses b, so parent::b reaches Base; helper leaves a.py",
       {{"php/P.php", "<?php\nclass P extends Base {\n  function a() { $this->b(); }\n}\n"},
        {"py/a.py", "def util():\n    pass\n"}}},
      {"helper comes back",
       {{"py/a.py", "def helper():\n    pass\n"}}},
      {"the middle classes override what their leaves call",
       {{"py/hier/mid.py", "from py.hier.base import HBase\n\nclass HMid(HBase):\n    def ping(self):\n        return 3\n"},
        {"ts/hier/mid.ts", "import { TBase } from './base';\nexport class TMid extends TBase {\n  run() { return 3; }\n}\n"}}},
      {"the middle classes take other bases",
       {{"py/hier/mid.py", "from py.hier.base import Pinger\n\nclass HMid(Pinger):\n    x = 1\n"},
        {"ts/hier/mid.ts", "import { TOther } from './base';\nexport class TMid extends TOther {\n  x = 1;\n}\n"}}},
      {"the grandparents lose the members",
       {{"py/hier/base.py", "class HBase:\n    pass\n\nclass Pinger:\n    x = 2\n"},
        {"ts/hier/base.ts", "export class TBase {\n}\nexport class TOther {\n  y = 2;\n}\n"}}},
      {"a file that defines a called helper appears", {{"py/e.py", "def helper():\n    pass\n"}}},
      {"the first helper's file goes", {}, {"py/a.py"}},
      {"the remaining helper moves to another directory", {}, {}, {{"py/e.py", "py/lib/e.py"}}},
      {"a module the receiver's type comes from moves beside its user", {}, {}, {{"py/models.py", "py/lib/models.py"}}},
      {"the TypeScript class moves and its importer follows",
       {{"ts/main.ts", "import { User } from './model/user';\nexport function go() {\n  const u = new User();\n"
                       "  u.greet();\n  shout();\n}\n"}},
       {}, {{"ts/user.ts", "ts/model/user.ts"}}},
      {"a Rust module file goes while its declaration stays", {}, {"rs/src/other.rs"}},
      {"a package marker appears: the layout may move", {{"py/lib/__init__.py", "from .e import helper\n"}}, {}, {},
       ResolveScope::Full},
      {"a directory goes with its marker: what is left keeps its layout", {},
       {"py/lib/__init__.py", "py/lib/e.py", "py/lib/models.py", "py/lib/f.py"}, {}, ResolveScope::Scoped},
      // A budget below a view's own estimate skips tier 3 in a cold index of
      // the tree: every reference is decided again under it.
      {"tier 3's budget falls to one; a view is edited",
       {{"t3/a/views.py", "def show():\n    return User() or 1\n"}}, {}, {}, ResolveScope::Full, "1"},
      {"under the stage's debt a scoped pass skips it too",
       {{"t3/a/more.py", "def more():\n    return User() or 2\n"}}, {}, {}, ResolveScope::Scoped, "1"},
      {"the budget back: the unchanged tree catches up", {}, {}, {}, ResolveScope::Full},
      {"the budget at one again, the tree unchanged", {}, {}, {}, ResolveScope::Full, "1"},
      {"the budget back again with an edit", {{"t3/a/more.py", "def more():\n    return User()\n"}}, {}, {},
       ResolveScope::Full},
  };
  for (const Step& step : steps) {
    if (step.tier3_budget.empty()) ::unsetenv("VOSSIK_TIER3_WORK_BUDGET");
    else ::setenv("VOSSIK_TIER3_WORK_BUDGET", std::string(step.tier3_budget).c_str(), 1);
    for (const auto& [path, text] : step.writes) write(path, text);
    for (std::string_view path : step.removals) remove(path);
    for (const auto& [from, to] : step.moves) {
      fs::create_directories(this->path(to).parent_path());
      fs::rename(this->path(from), this->path(to));
    }
    EXPECT_EQ(run_ok().resolve_scope, step.scope) << step.what;
    if (full_on_another_connection) {
      expect_as_a_reset_on_another_connection_leaves(step.what);
      continue;
    }
    const std::string scoped = derived_state();
    full_pass();
    EXPECT_EQ(derived_state(), scoped) << step.what;
    // And one fresh resolution of the tree as it stands.
    ASSERT_TRUE(reset_and_resolve_all(conn(), *pipeline::default_resolve_control(), {}).ok());
    EXPECT_EQ(derived_state(), scoped) << step.what;
  }
  ::unsetenv("VOSSIK_TIER3_WORK_BUDGET");
  EXPECT_EQ(binding("t3/a/views.py", "User"), "30:t3/a/models.py");
}

TEST_F(ScopedNamesTest, EditsRemovalsAndMovesResolveLikeAFullPass) { edits_removals_and_moves(false); }

// The same steps with each full pass on a connection of its own, so that
// every scoped pass starts from what its connection kept of the one before.
TEST_F(ScopedNamesTest, ScopedPassesInARowResolveLikeAFullPass) { edits_removals_and_moves(true); }


// A name with several definitions gains one more far from most of its uses:
// the pass takes back only the references whose decision can change (here
// those beside the new definition), and still leaves what a full pass does.
TEST_F(ScopedNamesTest, AChangedOutlineTakesBackOnlyTheReferencesWhoseDecisionCanChange) {
  // `run` is defined three times; each user file defines its own and calls it (rule 20).
  write("a/one.py", "def run():\n    pass\n");
  write("b/two.py", "def run():\n    pass\n");
  for (int i = 0; i < 6; ++i)
    write("c/user" + std::to_string(i) + ".py", "def run():\n    pass\n\ndef go():\n    run()\n");
  write("d/near.py", "def go():\n    run()\n");
  write("d/extra.py", "X = 1\n");
  run_ok();
  ASSERT_EQ(binding("c/user0.py", "run"), "20:c/user0.py");
  // d/extra.py gains a `run`: d/near.py's call may now bind beside it; the
  // users in c/ keep their own.
  write("d/extra.py", "X = 1\n\ndef run():\n    pass\n");
  LogCapture log;
  EXPECT_EQ(run_ok().resolve_scope, ResolveScope::Scoped);
  const std::string line = scope_event(log);
  ASSERT_FALSE(line.empty()) << log.text();
  EXPECT_NE(line.find("narrowed=true"), std::string::npos) << line;
  EXPECT_NE(line.find("refilled=0"), std::string::npos) << line;
  EXPECT_EQ(binding("c/user0.py", "run"), "20:c/user0.py");
  EXPECT_EQ(binding("d/near.py", "run"), "30:d/extra.py");
  expect_as_a_full_pass_leaves();
}

// A pass keeps what the Python files' import rows give on its connection and
// reads again only the files written since. The file written last holds the
// largest id, which SQLite gives its rewrite again: same id, same path, other
// imports, so the kept rows must go by more than the id and the path.
TEST_F(ScopedNamesTest, AFileRewrittenUnderItsOwnIdIsReadWithItsNewImports) {
  // Enough files that one written file is read by itself, not with all.
  for (int i = 0; i < 12; ++i) write("py/other" + std::to_string(i) + ".py", "X = " + std::to_string(i) + "\n");
  write("py/a.py", "def helper():\n    pass\n");
  write("py/b.py", "def helper():\n    pass\n");
  write("py/user.py", "from py.a import helper\n\ndef go():\n    helper()\n");
  run_ok();
  ASSERT_EQ(binding("py/user.py", "helper"), "40:py/a.py");
  // A scoped pass that keeps the rows on the connection; the rewrite gives
  // user.py the largest id.
  write("py/user.py", "from py.a import helper\n\ndef go():\n    helper()\n    return 1\n");
  EXPECT_EQ(run_ok().resolve_scope, ResolveScope::Scoped);
  const std::int64_t id = int_of("SELECT id FROM files WHERE path = 'py/user.py'");
  ASSERT_EQ(id, int_of("SELECT MAX(id) FROM files"));
  write("py/user.py", "from py.b import helper\n\ndef go():\n    helper()\n");
  EXPECT_EQ(run_ok().resolve_scope, ResolveScope::Scoped);
  ASSERT_EQ(int_of("SELECT id FROM files WHERE path = 'py/user.py'"), id);
  EXPECT_EQ(binding("py/user.py", "helper"), "40:py/b.py");
  // The names a file's own bindings bind are kept too: a local binding of
  // an import's alias comes and goes under the same id, with no full pass
  // between. The pass's import origins (left on the connection
  // until the next pass) say whether the file binds the name again.
  const std::string origins_of_mod =
      "SELECT COALESCE(group_concat(shadowed, ','), '') FROM (SELECT shadowed FROM temp.python_import_origin"
      " WHERE file_id = " + std::to_string(id) + " AND binding = 'mod' ORDER BY shadowed)";
  write("py/user.py", "from py import b as mod\n\ndef go():\n    mod = None\n    return mod.helper\n");
  EXPECT_EQ(run_ok().resolve_scope, ResolveScope::Scoped);
  ASSERT_EQ(int_of("SELECT id FROM files WHERE path = 'py/user.py'"), id);
  EXPECT_EQ(texts_of(origins_of_mod).at(0), "1");
  write("py/user.py", "from py import b as mod\n\ndef go():\n    return mod.helper\n");
  EXPECT_EQ(run_ok().resolve_scope, ResolveScope::Scoped);
  ASSERT_EQ(int_of("SELECT id FROM files WHERE path = 'py/user.py'"), id);
  EXPECT_EQ(texts_of(origins_of_mod).at(0), "0");
  EXPECT_EQ(binding("py/user.py", "helper"), "40:py/b.py");
  expect_as_a_full_pass_leaves();
  // And a file that comes and one that goes beside it.
  write("py/c.py", "def helper():\n    pass\n");
  write("py/user.py", "from py.c import helper\n\ndef go():\n    helper()\n");
  remove("py/b.py");
  run_ok();
  EXPECT_EQ(binding("py/user.py", "helper"), "40:py/c.py");
  expect_as_a_full_pass_leaves();
}

// A member added to a class that other files call through the class's
// name: only the references of the member's own name can change (a member
// gives a receiver its type only as a constructor typing a binding, which
// none of these files has), so the other qualified references of those
// files keep their targets.
TEST_F(ScopedNamesTest, AMemberAddedToAClassTakesBackNoOtherQualifiedReferences) {
  write("a/helper.py", "class Helper:\n    def go(self):\n        pass\n");
  for (int i = 0; i < 3; ++i)
    write("b/user" + std::to_string(i) + ".py",
          "from a.helper import Helper\n\ndef use(h):\n    Helper.go(h)\n    Helper.run(h)\n");
  run_ok();
  ASSERT_EQ(binding("b/user0.py", "go"), "40:a/helper.py");
  ASSERT_EQ(binding("b/user0.py", "run"), "-");
  write("a/helper.py", "class Helper:\n    def go(self):\n        pass\n\n    def run(self):\n        pass\n");
  LogCapture log;
  EXPECT_EQ(run_ok().resolve_scope, ResolveScope::Scoped);
  const std::string line = scope_event(log);
  ASSERT_FALSE(line.empty()) << log.text();
  EXPECT_NE(line.find("narrowed=true"), std::string::npos) << line;
  EXPECT_NE(line.find("refilled=0"), std::string::npos) << line;
  for (int i = 0; i < 3; ++i) {
    const std::string user = "b/user" + std::to_string(i) + ".py";
    EXPECT_EQ(binding(user, "go"), "40:a/helper.py") << user;
    EXPECT_EQ(binding(user, "run"), "40:a/helper.py") << user;
  }
  expect_as_a_full_pass_leaves();
}

// A Ruby class reopened in another file: a member that a reopening adds,
// or takes away, decides the inherited calls of the class's subclasses
// elsewhere as a full pass decides them.
TEST_F(ScopedNamesTest, ARubyClassReopenedInAnotherFileDecidesInheritedCallsLikeAFullPass) {
  write("rb/other.rb", "class Other\n  def ping\n  end\n\n  def util\n  end\n\n  def tag\n  end\nend\n");
  write("rb/web/base.rb", "module Web\n  class Base\n    def tag\n    end\n  end\nend\n");
  write("rb/web/request.rb", "module Web\n  class Request < Base\n    def ping\n    end\n  end\nend\n");
  write("rb/app/test_request.rb",
        "module Web\n  class TestRequest < Request\n    def go\n      self.ping\n      self.util\n      self.tag\n    end\n"
        "  end\nend\n");
  run_ok();
  ASSERT_EQ(binding("rb/app/test_request.rb", "ping"), "60:rb/web/request.rb");
  ASSERT_EQ(binding("rb/app/test_request.rb", "util"), "-");
  ASSERT_EQ(binding("rb/app/test_request.rb", "tag"), "60:rb/web/base.rb");
  struct Step {
    std::string_view what, path, text, ping, util, tag;
  };
  const Step steps[] = {
      {"a reopening adds a member", "rb/web/utils.rb", "module Web\n  class Request\n    def util\n    end\n  end\nend\n",
       "60:rb/web/request.rb", "60:rb/web/utils.rb", "60:rb/web/base.rb"},
      {"another reopening adds a member its superclass has", "rb/web/more.rb",
       "module Web\n  class Request\n    def tag\n    end\n  end\nend\n", "60:rb/web/request.rb", "60:rb/web/utils.rb",
       "60:rb/web/more.rb"},
      {"the reopening goes", "rb/web/utils.rb", "", "60:rb/web/request.rb", "-", "60:rb/web/more.rb"},
  };
  for (const Step& step : steps) {
    write(step.path, step.text);
    run_ok();
    EXPECT_EQ(binding("rb/app/test_request.rb", "ping"), step.ping) << step.what;
    EXPECT_EQ(binding("rb/app/test_request.rb", "util"), step.util) << step.what;
    EXPECT_EQ(binding("rb/app/test_request.rb", "tag"), step.tag) << step.what;
    expect_as_a_full_pass_leaves(step.what);
  }
}

// A C# member access on a field named without `this` (`owner_item.Text`)
// reads the field's type from the reference of its receiver, which the
// receiver tier binds itself (two classes of the file declare the field, so
// no name tier does). A full pass has not bound that reference yet when it
// asks; a scoped pass that takes back `Text` alone, because a file defining
// another `Text` goes or moves, finds it bound by the last pass: it must
// decide `Text` as the full pass does, and so must a full pass that keeps
// the bound references.
TEST_F(ScopedNamesTest, AMemberAccessOnAFieldTheReceiverTierBindsDecidesLikeAFullPass) {
  write("cs/Item.cs",
        "namespace W {\n  public class Item {\n    internal Item owner_item;\n"
        "    public string Text { get { return \"\"; } }\n"
        "    public class Access {\n      internal Item owner_item;\n"
        "      public Access(Item ownerItem) { this.owner_item = ownerItem; }\n"
        "      public string Name { get { return owner_item.Text; } }\n    }\n  }\n}\n");
  write("cs/other/Label.cs", "namespace V {\n  public class Label {\n    public string Text;\n  }\n}\n");
  run_ok();
  const std::string cold = binding("cs/Item.cs", "Text");
  struct Step {
    std::string_view what;
    std::vector<std::pair<std::string_view, std::string_view>> writes;
    std::vector<std::string_view> removals;
  };
  const Step steps[] = {
      {"the other file defining Text moves",
       {{"cs/moved/Label.cs", "namespace V {\n  public class Label {\n    public string Text;\n  }\n}\n"}},
       {"cs/other/Label.cs"}},
      {"the other file defining Text goes", {}, {"cs/moved/Label.cs"}},
      {"a file defining Text comes", {{"cs/Box.cs", "namespace V {\n  class Box {\n    string Text;\n  }\n}\n"}}, {}},
  };
  for (const Step& step : steps) {
    ASSERT_FALSE(narrowed_scope_after(step.writes, step.removals, step.what).empty()) << step.what;
    EXPECT_EQ(binding("cs/Item.cs", "Text"), cold) << step.what;
    expect_as_a_reset_on_another_connection_leaves(step.what);
    // A full pass that keeps the bound references finds the receiver bound
    // too, and decides as the reset did.
    expect_as_a_full_pass_leaves(step.what);
  }
}

// A Rust type goes. A Python file that names a word spelled like it holds no
// receiver that type could type, so its qualified references keep their
// decisions; the Rust file that names the type is decided again.
TEST_F(ScopedNamesTest, AStaleTypeTakesBackTheQualifiedReferencesOfFilesNamingItInItsLanguageOnly) {
  write("py/m.py", "def helper():\n    pass\n");
  write("py/user.py", "from py import m\n\ndef go(w: Width):\n    m.helper()\n");
  write("src/width.rs", "pub struct Width {\n    v: u32,\n}\n");
  write("src/user.rs",
        "pub struct Meter;\nimpl Meter {\n    pub fn new() -> Meter {\n        Meter\n    }\n}\n"
        "pub fn go(w: Width) -> Meter {\n    Meter::new()\n}\n");
  run_ok();
  ASSERT_EQ(binding("py/user.py", "helper"), "40:py/m.py");
  ASSERT_NE(binding("src/user.rs", "new"), "-");
  const std::string line = narrowed_scope_after({}, {"src/width.rs"}, "the Rust file defining Width goes");
  ASSERT_FALSE(line.empty());
  // Only the Rust file's bound qualified call is taken back.
  EXPECT_NE(line.find("refilled=1 "), std::string::npos) << line;
  EXPECT_EQ(binding("py/user.py", "helper"), "40:py/m.py");
  expect_as_a_full_pass_leaves("the Rust file defining Width goes");
}

// A file that appears takes in the unresolved references of the files whose
// imports name its words (its stem, its package directory), where a word
// ends a segment of the import's text: "ig" ends "config", "con" does not.
TEST_F(ScopedNamesTest, ANewFileTakesInOnlyTheImportersThatNameItsWordsAtASegmentsEnd) {
  write("cfg/config.py", "def setting():\n    pass\n");
  write("app/user.py", "from cfg.config import setting\n\ndef go():\n    setting()\n    elsewhere()\n");
  write("app/other.py", "X = 1\n");
  run_ok();
  const std::string before = binding("app/user.py", "setting");
  struct Case {
    std::string_view what, path;
    bool takes_in;
  };
  for (const Case& c : {Case{"a word inside a segment", "x/con/fresh.py", false},
                        Case{"a word that ends a segment", "x/ig/fresh2.py", true},
                        Case{"a stem that is a whole segment", "x/config.py", true}}) {
    write(c.path, "def unrelated_name():\n    pass\n");
    LogCapture log;
    EXPECT_EQ(run_ok().resolve_scope, ResolveScope::Scoped) << c.what;
    const std::string line = scope_event(log);
    ASSERT_FALSE(line.empty()) << log.text();
    EXPECT_EQ(line.find("importers:0,") == std::string::npos, c.takes_in) << c.what << ": " << line;
    EXPECT_EQ(binding("app/user.py", "setting"), before) << c.what;
    expect_as_a_full_pass_leaves(c.what);
  }
}

// A file that comes or goes beside files of its language in its directory
// moves no package rows but its own: the files importing something named
// like its package are not taken in (the names it defines and the names its
// imports bind go stale instead), unless it is its directory's first or last
// file or has a star import. Each step leaves what a full pass does,
// including a use in another package reached only through a file that
// re-exports from the one that appears or goes.
TEST_F(ScopedNamesTest, AFileBesideOthersOfItsPackageTakesInNoImportersOfThePackage) {
  write("pkg/core/base.py", "def setting():\n    pass\n");
  // The hubs re-export names of files that do not exist yet.
  write("pkg/core/hub.py", "from pkg.core.fresh import helper\n");
  write("pkg/core/hub2.py", "from pkg.core.star import setting as via_star\n");
  write("app/user.py", "from pkg.core.base import setting\nfrom pkg.core.hub import helper\n"
        "from pkg.core.hub2 import via_star\n\ndef go():\n    setting()\n    helper()\n    via_star()\n"
        "    elsewhere()\n");
  write("app/other.py", "X = 1\n");
  run_ok();
  ASSERT_EQ(binding("app/user.py", "helper"), "-");
  ASSERT_EQ(binding("app/user.py", "via_star"), "-");
  struct Step {
    std::string_view what;
    std::vector<std::pair<std::string_view, std::string_view>> writes;
    std::vector<std::string_view> removals;
    bool takes_in;
  };
  const std::vector<Step> steps = {
      {"a file beside base.py with a name nobody uses", {{"pkg/core/plain.py", "def unrelated():\n    pass\n"}}, {},
       false},
      {"the file the hub imports from appears and re-exports setting",
       {{"pkg/core/fresh.py", "from pkg.core.base import setting as helper\n"}}, {}, false},
      {"a file with a star import beside them", {{"pkg/core/star.py", "from pkg.core.base import *\n"}}, {}, true},
      {"the first file of another directory with the same package name",
       {{"ext/core/only.py", "def unrelated():\n    pass\n"}}, {}, true},
      {"the re-exporting file goes", {}, {"pkg/core/fresh.py"}, false},
      {"a file beside others goes", {}, {"pkg/core/plain.py"}, false},
      {"the last file of a directory goes", {}, {"ext/core/only.py"}, true},
  };
  for (const Step& step : steps) {
    const std::string line = narrowed_scope_after(step.writes, step.removals, step.what);
    if (line.empty()) return;
    EXPECT_EQ(line.find("importers:0,") == std::string::npos, step.takes_in) << step.what << ": " << line;
    expect_as_a_full_pass_leaves(step.what);
    if (step.what == std::string_view("the file the hub imports from appears and re-exports setting")) {
      EXPECT_NE(binding("app/user.py", "helper"), "-") << "the re-export is followed";
    }
    if (step.what == std::string_view("a file with a star import beside them")) {
      EXPECT_NE(binding("app/user.py", "via_star"), "-") << "the star import is followed";
    }
  }
}

// A file whose stem other files share comes or goes beside files of its
// language: the files importing a module of that stem are taken in only
// for the references of names the stem's files (and the package form beside
// it) define, not for their other unresolved references; the last file of a
// stem, or a file whose stem is new, still takes its importers in whole, but
// only those naming the stem as a whole segment.
// Each step is compared with a full pass on a connection of its own, so that
// every scoped pass starts from what its connection kept of the one before.
TEST_F(ScopedNamesTest, AFileWhoseStemOthersShareTakesInOnlyTheNamesItsStemCanBind) {
  const std::string noise = "    noise1()\n    noise2()\n    noise3()\n    noise4()\n    noise5()\n    noise6()\n";
  write("pkg/a/utils.py", "def helper():\n    pass\n");
  write("pkg/a/base.py", "X = 1\n");
  write("pkg/b/utils.py", "def tool():\n    pass\n\ndef helper():\n    pass\n");
  write("pkg/b/base.py", "X = 1\n");
  write("pkg/c/mod.py", "def plain():\n    pass\n");
  write("pkg/c/mod/__init__.py", "def pkg_thing():\n    pass\n");
  write("pkg/c/base.py", "X = 1\n");
  write("pkg/e/mod.py", "def other_mod():\n    pass\n");
  write("pkg/d/solo.py", "def lonely():\n    pass\n");
  write("pkg/d/base.py", "X = 1\n");
  write("app/user.py", "from pkg.a.utils import helper\nfrom pkg.b.utils import tool\nfrom pkg.c.mod import pkg_thing\n"
                       "from pkg.d.solo import lonely\n\ndef go():\n    helper()\n    tool()\n    pkg_thing()\n"
                       "    lonely()\n    helpers.assist()\n" + noise);
  // A module beside a package of its name, the only module of its stem: the
  // package answers its importer before and after it goes.
  write("pkg/f/uniq.py", "def plain_f():\n    pass\n");
  write("pkg/f/uniq/__init__.py", "def pkg_f():\n    pass\n");
  write("pkg/f/base.py", "X = 1\n");
  write("app/user2.py", "from pkg.f.uniq import pkg_f\n\ndef go():\n    pkg_f()\n" + noise);
  // Two copies of one tree: the importer's own copy's utils.ts hides the
  // other copy's twin, whose name is also defined elsewhere.
  write("copies/one/lib/utils.ts", "export function shared() {}\n");
  write("copies/one/lib/near.ts", "export function nearOne() {}\n");
  write("copies/two/lib/utils.ts", "export function shared() {}\nexport function onlyInTwo() {}\n");
  write("copies/two/lib/near.ts", "export function nearTwo() {}\n");
  write("copies/one/app/x.ts", "import 'lib/utils';\nexport function go() {\n  onlyInTwo();\n"
                               "  noise1();\n  noise2();\n  noise3();\n  noise4();\n  noise5();\n  noise6();\n}\n");
  write("copies/two/app/x.ts", "export function go() {}\n");
  write("other/misc.ts", "export function onlyInTwo() {}\n");
  // Names a module whose last segment ends in "solo": no stem of it.
  write("app/near.py", "from pkg.x.consolo import thing\n\ndef go():\n    thing()\n" + noise);
  write("app/edit.py", "X = 1\n");
  run_ok();
  struct Step {
    std::string_view what;
    std::vector<std::pair<std::string_view, std::string_view>> writes;
    std::vector<std::string_view> removals;
    // The stem of app/user.py's import stops or starts being a file key of
    // its language: the importer's qualified unresolved call comes in (its
    // unqualified ones only by the names its walks may now find).
    bool whole;
  };
  const std::vector<Step> steps = {
      // The first scoped pass of the connection: what it keeps is the state
      // the next pass compares with.
      {"a body edit", {{"app/edit.py", "X = 2\n"}}, {}, false},
      {"a utils.py beside others goes while others of its stem stay", {}, {"pkg/a/utils.py"}, false},
      {"the importer's own copy's utils.ts goes: the other copy's twin is reached", {}, {"copies/one/lib/utils.ts"},
       false},
      // Its own copy's file again: the call the twin alone could decide
      // (bound there while the file was gone) is unresolved once more.
      {"the importer's own copy's utils.ts comes back", {{"copies/one/lib/utils.ts", "export function shared() {}\n"}},
       {}, false},
      {"a module goes while its package form stays", {}, {"pkg/c/mod.py"}, false},
      {"a utils.py beside others appears while others of its stem stay",
       {{"pkg/a/utils.py", "def helper():\n    pass\n"}}, {}, false},
      {"the last file of a stem goes", {}, {"pkg/d/solo.py"}, true},
      {"a file of a new stem appears beside others", {{"pkg/d/solo.py", "def lonely():\n    pass\n"}}, {}, true},
      {"the only module of a stem goes beside a package of its name", {}, {"pkg/f/uniq.py"}, false},
  };
  for (const Step& step : steps) {
    const std::string line = narrowed_scope_after(step.writes, step.removals, step.what);
    if (line.empty()) return;
    // The importers' other unresolved references are six noise calls a file,
    // and app/user.py's qualified call.
    const std::optional<long> importers = scope_count(line, "importers:");
    ASSERT_TRUE(importers) << line;
    if (step.whole) {
      EXPECT_GE(*importers, 1) << step.what << ": " << line;
    }
    // A Python importer's noise calls never come in, nor app/near.py's,
    // which names no stem as a segment.
    EXPECT_LT(*importers, 6) << step.what << ": " << line;
    expect_as_a_reset_on_another_connection_leaves(step.what);
    if (step.what == std::string_view("the importer's own copy's utils.ts goes: the other copy's twin is reached")) {
      EXPECT_EQ(binding("copies/one/app/x.ts", "onlyInTwo"), "30:copies/two/lib/utils.ts");
    }
    if (step.what == std::string_view("the importer's own copy's utils.ts comes back")) {
      EXPECT_EQ(binding("copies/one/app/x.ts", "onlyInTwo"), "-");
    }
  }
}

// The first edit indexed on a connection opened afresh, as a daemon's start
// opens it, with nothing warmed there: a file that comes or goes makes its
// names stale, and the scope is the one a later edit on a warmed connection
// takes, not every importer naming one of those names before another
// segment (a name that was no module key before the batch and is none
// after); the rows are those a full pass leaves. Each edit on a connection
// of its own; each importer's unresolved references are a call and three
// noise calls, which only a scope taking the importer whole holds.
TEST_F(ScopedNamesTest, TheFirstEditOnAFreshConnectionTakesTheScopeOfALaterOne) {
  const std::string calls = "    thing()\n    noise1()\n    noise2()\n    noise3()\n";
  write("pkg/extra.py", "def tools():\n    pass\n");
  write("app/user.py", "from tools.sub import thing\n\ndef go():\n" + calls);
  write("app/user2.py", "from gadgets.sub import thing\n\ndef go():\n" + calls);
  run_ok();
  struct Case {
    std::string_view what;
    std::vector<std::pair<std::string_view, std::string_view>> writes;
    std::vector<std::string_view> removals;
  };
  const std::vector<Case> cases = {
      {"a file defining a name an import runs through goes", {}, {"pkg/extra.py"}},
      {"a file defining a name an import runs through comes", {{"pkg/more.py", "def gadgets():\n    pass\n"}}, {}},
  };
  for (const Case& c : cases) {
    conn_.reset();
    auto fresh = db::open_index_db(path(".vossik/index.db"));
    ASSERT_TRUE(fresh.ok()) << fresh.error().display();
    conn_.emplace(std::move(fresh).value());
    for (const auto& [file, text] : c.writes) write(file, text);
    for (std::string_view file : c.removals) remove(file);
    LogCapture log;
    EXPECT_EQ(run_ok().resolve_scope, ResolveScope::Scoped) << c.what;
    const std::string line = scope_event(log);
    ASSERT_FALSE(line.empty()) << c.what << ": no scope event in " << log.text();
    const std::optional<long> taken = scope_count(line, "module_keys:");
    ASSERT_TRUE(taken) << line;
    EXPECT_EQ(*taken, 0) << c.what << ": " << line;
    expect_as_a_reset_on_another_connection_leaves(c.what);
  }
}

// The last file of a stem goes and comes back: a file importing a module
// takes its references in only where the import's text holds the stem as
// a whole segment (no letter, digit, '_' or '-' on either side), wherever
// in the text that segment stands.
TEST_F(ScopedNamesTest, TheLastFileOfAStemTakesInOnlyImportsNamingItAsAWholeSegment) {
  write("pkg/d/solo.py", "def lonely():\n    pass\n");
  write("pkg/d/base.py", "X = 1\n");
  write("app/user.py", "X = 1\n");
  ASSERT_NO_FATAL_FAILURE(index_with_a_narrowed_pass());
  struct Case {
    std::string_view import_line;
    bool takes_in;
  };
  for (const Case& c : {Case{"from pkg.d.solo import lonely", true}, Case{"import solo", true},
                        Case{"from pkg.solo.sub import thing", true}, Case{"import pkg.solo", true},
                        Case{"from pkg.x import solo", true}, Case{"from pkg.x.consolo import thing", false},
                        Case{"from pkg.x.solos import thing", false}, Case{"from pkg.x.solo_b import thing", false},
                        Case{"from pkg.x.b_solo import thing", false}, Case{"import solo9", false}}) {
    const std::string what(c.import_line);
    // One qualified call, which a whole stem's importer gives the scope.
    ASSERT_FALSE(narrowed_scope_after({{"app/user.py", what + "\n\ndef go(obj):\n    obj.method()\n"}}, {}, what).empty());
    const std::string line = narrowed_scope_after({}, {"pkg/d/solo.py"}, what);
    if (line.empty()) return;
    const std::optional<long> importers = scope_count(line, "importers:");
    ASSERT_TRUE(importers) << line;
    EXPECT_EQ(*importers > 0, c.takes_in) << what << ": " << line;
    expect_as_a_full_pass_leaves(what);
    ASSERT_FALSE(narrowed_scope_after({{"pkg/d/solo.py", "def lonely():\n    pass\n"}}, {}, what).empty());
    expect_as_a_full_pass_leaves(what);
  }
}

// A Python file that comes or goes beside others makes stale the names its
// imports bind and its references bound, here a name many files import.
// Of their import-origin and import-boosted decisions only those whose
// walk may pass through that file are taken back: a chain of re-exports
// through it, not the uses beside it, though every import names the
// package they share. A file that appears at the end of a chain takes in
// the unresolved uses at its start. Each step against a full pass on a
// connection of its own.
TEST_F(ScopedNamesTest, AFileAChainOfReExportsPassesThroughTakesBackOnlyTheUsesOnTheChain) {
  write("pkg/core/singleton.py", "def S():\n    pass\n");
  write("pkg/core/__init__.py", "from .singleton import S\n");
  // Two more definitions: `S` and `helper` are ambiguous by name alone.
  for (std::string_view dir : {"pkg/other1", "pkg/other2"})
    write(std::string(dir) + "/defs.py", "def S():\n    pass\n\ndef helper():\n    pass\n");
  // Twenty calls of it beside the change (its imports are qualified
  // references, taken back wherever they are).
  const int calls = 20;
  for (int i = 0; i < calls / 5; ++i)
    write("pkg/app/user" + std::to_string(i) + ".py",
          "from pkg.core import S\n\ndef go():\n    S()\n    S()\n    S()\n    S()\n    S()\n");
  write("pkg/hub/base.py", "X = 1\n");
  write("pkg/hub/mid.py", "from pkg.core import S\n");
  write("pkg/hub/side.py", "from pkg.core import S\n\ndef go():\n    S()\n");
  // Two steps from the file that goes: their import texts do not name it.
  write("pkg/relay/via.py", "from pkg.hub.mid import S\n");
  write("pkg/app/chain.py", "from pkg.relay.via import S\n\ndef go():\n    S()\n");
  write("pkg/relay/pass_on.py", "from pkg.hub.later import helper\n");
  write("pkg/app/late.py", "from pkg.relay.pass_on import helper\n\ndef go():\n    helper()\n");
  write("pkg/app/beside.py", "from pkg.hub.side import go\n\ndef run():\n    go()\n");
  run_ok();
  ASSERT_EQ(binding("pkg/app/user0.py", "S"), "40:pkg/core/singleton.py,40:pkg/core/singleton.py,40:pkg/core/singleton.py,"
                                             "40:pkg/core/singleton.py,40:pkg/core/singleton.py");
  ASSERT_EQ(binding("pkg/app/chain.py", "S"), "40:pkg/core/singleton.py");
  ASSERT_EQ(binding("pkg/app/late.py", "helper"), "-");
  struct Step {
    std::string_view what;
    std::vector<std::pair<std::string_view, std::string_view>> writes;
    std::vector<std::string_view> removals;
    std::string_view file, name, after;  // a binding the step moves
  };
  const std::vector<Step> steps = {
      // The connection's first scoped pass: what it keeps is what the next compares with.
      {"a body edit", {{"pkg/hub/base.py", "X = 2\n"}}, {}, "pkg/app/chain.py", "S", "40:pkg/core/singleton.py"},
      {"a file beside the chain that imports the name goes", {}, {"pkg/hub/side.py"}, "pkg/app/beside.py", "go", "-"},
      {"the file a chain of re-exports passes through goes", {}, {"pkg/hub/mid.py"}, "pkg/app/chain.py", "S", "-"},
      {"the file at the end of a chain appears", {{"pkg/hub/later.py", "def helper():\n    pass\n"}}, {},
       "pkg/app/late.py", "helper", "40:pkg/hub/later.py"},
  };
  for (const Step& step : steps) {
    const std::string line = narrowed_scope_after(step.writes, step.removals, step.what);
    if (line.empty()) return;
    EXPECT_EQ(binding(step.file, step.name), step.after) << step.what;
    // The calls beside the change keep their decisions.
    const std::optional<long> refilled = scope_count(line, "refilled=");
    ASSERT_TRUE(refilled) << line;
    EXPECT_LT(*refilled, calls) << step.what << ": " << line;
    expect_as_a_reset_on_another_connection_leaves(step.what);
  }
}

// A rename made file by file: a Python module that renames one of its
// imports makes only the names whose imports changed stale, not every name
// it defines or imports, so the uses elsewhere of what it defines and
// passes on keep their decisions; a name it now takes from another module
// still moves for the files whose walks pass through it, and a star import
// that comes makes every name stale again. Each step against a full pass
// on a connection of its own.
TEST_F(ScopedNamesTest, AModuleRenamingOneImportMakesOnlyThatNameStale) {
  write("pkg/__init__.py", "");
  write("pkg/core/__init__.py", "");
  write("pkg/core/defs.py", "def target(x):\n    return x\n\ndef other(x):\n    return x\n");
  write("pkg/core/alt.py", "def other(x):\n    return x\n");
  write("pkg/app/__init__.py", "");
  const std::string mod_tail = "\n\ndef helper(v):\n    return v\n\ndef go(v):\n    return other(v)\n";
  write("pkg/app/mod.py", "from pkg.core.defs import target, other" + mod_tail);
  // Uses of what mod.py defines and passes on, in files of their own.
  const int callers = 6;
  for (int i = 0; i < callers; ++i)
    write("pkg/use/c" + std::to_string(i) + ".py",
          "from pkg.app.mod import helper, other\n\ndef run(v):\n    helper(v)\n    helper(v)\n    return other(v)\n");
  ASSERT_NO_FATAL_FAILURE(index_with_a_narrowed_pass());
  ASSERT_EQ(binding("pkg/use/c0.py", "helper"), "40:pkg/app/mod.py,40:pkg/app/mod.py");
  ASSERT_EQ(binding("pkg/use/c0.py", "other"), "40:pkg/core/defs.py");
  struct Step {
    std::string_view what;
    std::string_view file, text;
    std::string_view other_after;  // of pkg/use/c0.py, when the step says
    bool narrow;                   // the callers' uses are not taken back
  };
  const std::string renamed = "from pkg.core.defs import renamed, other" + mod_tail;
  const std::string moved = "from pkg.core.defs import renamed\nfrom pkg.core.alt import other" + mod_tail;
  const std::string stars = "from pkg.core.defs import *\nfrom pkg.core.alt import other" + mod_tail;
  const std::vector<Step> steps = {
      {"the definition renamed", "pkg/core/defs.py", "def renamed(x):\n    return x\n\ndef other(x):\n    return x\n",
       "40:pkg/core/defs.py", true},
      {"a module renames its import", "pkg/app/mod.py", renamed, "40:pkg/core/defs.py", true},
      {"the module takes a name it passes on from another module", "pkg/app/mod.py", moved, "40:pkg/core/alt.py", false},
      {"the module gains a star import", "pkg/app/mod.py", stars, "", false},
  };
  for (const Step& step : steps) {
    const std::string line = narrowed_scope_after({{step.file, step.text}}, {}, step.what);
    if (line.empty()) return;
    if (!step.other_after.empty()) {
      EXPECT_EQ(binding("pkg/use/c0.py", "other"), step.other_after) << step.what;
    }
    EXPECT_EQ(binding("pkg/use/c0.py", "helper"), "40:pkg/app/mod.py,40:pkg/app/mod.py") << step.what;
    const std::optional<long> refilled = scope_count(line, "refilled=");
    ASSERT_TRUE(refilled) << line;
    if (step.narrow) {
      EXPECT_LT(*refilled, callers) << step.what << ": " << line;
    }
    expect_as_a_reset_on_another_connection_leaves(step.what);
  }
}

// Two copies of a package whose tests use a module they import by name
// (`from pkg.spread import jelly`, then `jelly.globalSecurity`): the use is
// bound to its copy's one definition, and where its copy holds two, by the
// file's own import of `jelly`. A function of that name added to another
// module of one copy moves the import's decision in both copies, far from
// the change; the use must follow it, and follow it back when the function
// goes again. Each step against a full pass on a connection of
// its own.
TEST_F(ScopedNamesTest, AUseItsFilesOwnImportDecidesMovesWithThatImport) {
  const std::string banana = "def other():\n    pass\n";
  for (std::string_view copy : {"a", "b"}) {
    const std::string root(copy);
    write(root + "/pkg/__init__.py", "");
    write(root + "/pkg/spread/__init__.py", "");
    write(root + "/pkg/spread/jelly.py", "globalSecurity = 1\n\ndef jelly(x):\n    return x\n");
    write(root + "/pkg/spread/banana.py", banana);
    write(root + "/pkg/spread/test/__init__.py", "");
    write(root + "/pkg/spread/test/test_pb.py", "from pkg.spread import jelly\n\ndef go():\n    return jelly.globalSecurity\n");
  }
  write("app/other.py", "X = 1\n");
  // Something bound throughout, without which a pass is not narrowed.
  write("app/unique.py", "def lone():\n    pass\n\ndef go():\n    lone()\n");
  run_ok();
  // The one definition in the file's own copy (tier 1, as one copy alone).
  ASSERT_EQ(binding("b/pkg/spread/test/test_pb.py", "jelly"), "15:b/pkg/spread/jelly.py");
  // The connection's first scoped pass: what it keeps is what the next compares with.
  ASSERT_FALSE(narrowed_scope_after({{"app/other.py", "X = 2\n"}}, {}, "a body edit").empty());
  const std::string with_jelly = banana + "\ndef jelly(x):\n    return x\n";
  for (const auto& [what, text] : {std::pair{"jelly added beside", std::string_view(with_jelly)},
                                   std::pair{"jelly taken out again", std::string_view(banana)}}) {
    if (narrowed_scope_after({{"a/pkg/spread/banana.py", text}}, {}, what).empty()) return;
    expect_as_a_reset_on_another_connection_leaves(what);
  }
}

// A directory goes whose files name few names many times over: fewer
// names than a pass takes in scope, more (file, name) pairs than that, in
// one batch. The writer's notes must cover every file of the batch, or the
// pass narrows on notes that miss its last files. Each file of copy a
// defines a class whose twin copy b's file uses (one of two candidates,
// then the only one) and imports the next file's class: that name is
// noted as one a file used even when the file defining it comes after the
// notes stopped, in whatever order the batch removes them.
TEST_F(ScopedNamesTest, ADirectoryNamingFewNamesManyTimesIsNotedWhole) {
  std::string common;
  for (int n = 0; n < 50; ++n) common += "def n" + std::to_string(n) + "():\n    pass\n\n";
  const int files = 90;  // 4,680 (file, name) pairs of 140 names
  std::vector<std::string> gone = {"a/__init__.py"};
  write(gone.back(), "");
  std::string twins;
  for (int i = 0; i < files; ++i) {
    const std::string next = std::to_string((i + 1) % files);
    gone.push_back("a/f" + std::to_string(i) + ".py");
    write(gone.back(), "from a.f" + next + " import Lone" + next + "\n\n" + common + "class Lone" + std::to_string(i) +
                           ":\n    pass\n\ndef make():\n    return Lone" + next + "()\n");
    twins += "class Lone" + std::to_string(i) + ":\n    pass\n\n";
  }
  for (int i = 0; i < files; ++i) twins += "def make" + std::to_string(i) + "():\n    return Lone" + std::to_string(i) + "()\n\n";
  write("b/zz.py", twins);
  write("app/other.py", "X = 1\n");
  run_ok();
  ASSERT_EQ(binding("b/zz.py", "Lone7"), "20:b/zz.py");
  // The connection's first scoped pass: what it keeps is what the next compares with.
  ASSERT_FALSE(narrowed_scope_after({{"app/other.py", "X = 2\n"}}, {}, "a body edit").empty());
  const std::vector<std::string_view> removals(gone.begin(), gone.end());
  ASSERT_FALSE(narrowed_scope_after({}, removals, "copy a goes").empty());
  for (int i = 0; i < files; ++i) EXPECT_EQ(binding("b/zz.py", "Lone" + std::to_string(i)), "10:b/zz.py") << i;
  expect_as_a_full_pass_leaves("copy a goes");
}

// Two copies of a tree, each file using its own definition of a name that
// copy a defines once more elsewhere: two candidates in the file's copy, so
// tier 2 decides. That other definition going leaves the name two
// candidates in the whole tree and one in each copy (a file's twin's
// definition does not count beside its own), and each use, far from the
// change, is decided again as its copy's one candidate; when the definition
// comes back the uses go back to tier 2. The name's count never fell below
// two, which without copies keeps its near-rule decisions out of the scope.
TEST_F(ScopedNamesTest, ADefinitionGoingLeavesItsCopyOneCandidate) {
  const std::string main_py = "def helper():\n    return 1\n\ndef run():\n    return helper()\n";
  for (const char* copy : {"a", "b"}) write(std::string(copy) + "/app/main.py", main_py);
  const std::string second = "def helper():\n    return 2\n\ndef other():\n    return 3\n";
  write("a/gen/y.py", second);
  // Something bound, without which a pass is not narrowed.
  write("c/unique.py", "def lone():\n    pass\n\ndef go():\n    lone()\n");
  run_ok();
  for (const char* copy : {"a", "b"})
    ASSERT_EQ(binding(std::string(copy) + "/app/main.py", "helper"), "20:" + std::string(copy) + "/app/main.py");
  // The connection's first scoped pass: what it keeps is what the next compares with.
  ASSERT_FALSE(
      narrowed_scope_after({{"c/unique.py", "def lone():\n    pass\n\ndef go():\n    return lone()\n"}}, {}, "a body edit")
          .empty());
  ASSERT_FALSE(narrowed_scope_after({{"a/gen/y.py", "def other():\n    return 3\n"}}, {}, "a's second helper goes").empty());
  for (const char* copy : {"a", "b"})
    EXPECT_EQ(binding(std::string(copy) + "/app/main.py", "helper"), "10:" + std::string(copy) + "/app/main.py");
  expect_as_a_full_pass_leaves("a's second helper goes");
  ASSERT_FALSE(narrowed_scope_after({{"a/gen/y.py", second}}, {}, "a's second helper comes back").empty());
  for (const char* copy : {"a", "b"})
    EXPECT_EQ(binding(std::string(copy) + "/app/main.py", "helper"), "20:" + std::string(copy) + "/app/main.py");
  expect_as_a_full_pass_leaves("a's second helper comes back");
}

// A Python file that defines a name goes while the name keeps two
// candidates. Of the name's unresolved uses, those in files whose imports
// name only the file's directories stay out of the scope; a use in a file
// that imported it by its stem can now be decided, and is. The uses bound
// beside another candidate keep their decisions.
TEST_F(ScopedNamesTest, ADeletedDefinitionTakesInOnlyTheUnresolvedUsesThatCanReachIt) {
  write("pkg/__init__.py", "");
  write("pkg/ext/__init__.py", "from .gm import thing\n");
  write("pkg/ext/gm.py", "def root():\n    pass\n\nthing = 1\n");
  // Two files of different names: two `m.py` at one depth could be copies
  // of one tree, where the floor takes in every use of a name defined a few
  // times (tier 1 may then find one candidate in a use's own copy).
  for (std::string_view file : {"other1/m.py", "other2/n.py"}) write(std::string(file), "def root():\n    pass\n");
  // A file of `n` calls of root() after `head`, and the bindings they show
  // when each binds as `each`.
  const auto calls = [](int n, std::string head, std::string_view each) {
    std::string bindings;
    for (int i = 0; i < n; ++i) {
      head += "    root()\n";
      bindings += (i == 0 ? "" : ",") + std::string(each);
    }
    return std::pair{head, bindings};
  };
  const int far_uses = 5;
  const auto [far, far_unbound] = calls(far_uses, "from pkg.ext import helpers\n\ndef go():\n", "-");
  write("app/far.py", far);
  // Something bound, without which a pass is not narrowed.
  write("app/unique.py", "def lone():\n    pass\n\ndef go():\n    lone()\n");
  const int bound_uses = 5;
  const auto [beside, beside_bound] = calls(bound_uses, "def go():\n", "30:other2/n.py");
  write("other2/user.py", beside);
  // Beside one candidate, and importing the module of another.
  write("other1/chain.py", "from pkg.ext import gm\n\ndef go():\n    root()\n");
  run_ok();
  ASSERT_EQ(binding("app/far.py", "root"), far_unbound);
  ASSERT_EQ(binding("other1/chain.py", "root"), "-");
  ASSERT_EQ(binding("other2/user.py", "root"), beside_bound);
  // The connection's first scoped pass: what it keeps is what the next compares with.
  ASSERT_FALSE(
      narrowed_scope_after({{"app/unique.py", "def lone():\n    pass\n\ndef go():\n    return lone()\n"}}, {},
                           "a body edit")
          .empty());
  const std::string line = narrowed_scope_after({}, {"pkg/ext/gm.py"}, "the file defining root goes");
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(binding("other1/chain.py", "root"), "30:other1/m.py");
  EXPECT_EQ(binding("app/far.py", "root"), far_unbound);
  const std::optional<long> unresolved = scope_count(line, "noted_unresolved:");
  ASSERT_TRUE(unresolved) << line;
  EXPECT_LT(*unresolved, far_uses) << line;
  EXPECT_EQ(binding("other2/user.py", "root"), beside_bound);
  const std::optional<long> refilled = scope_count(line, "refilled=");
  ASSERT_TRUE(refilled) << line;
  EXPECT_LT(*refilled, bound_uses) << line;
  expect_as_a_full_pass_leaves("the file defining root goes");
}

// A file goes, or loses a method, that a far reference was bound into:
// whatever rule bound it, the old row's deletion left it without a target,
// and the next pass decides it again, though nothing near it changed and its
// name keeps candidates (the binding is set here as a rule that rests on the
// candidates a file reaches would leave it: tier 3 bound Rust `x.is_none()`
// calls of three crates into a fourth's `LineString::is_none` so).
TEST_F(ScopedNamesTest, AReferenceBoundIntoARemovedSymbolIsDecidedAgainWhereverItIs) {
  const auto with_method = [](std::string_view type, std::string_view method) {
    return "pub struct " + std::string(type) + ";\n\nimpl " + std::string(type) + " {\n    pub fn " +
           std::string(method) + "(&self) -> bool {\n        true\n    }\n}\n";
  };
  for (std::string_view file : {"one/src/a.rs", "two/src/b.rs", "three/src/c.rs"}) write(file, with_method("A", "is_none"));
  write("gone/src/line.rs", with_method("LineString", "is_none"));
  write("far/src/user.rs", "fn f(x: Option<u8>) -> bool {\n    x.is_none()\n}\n");
  ASSERT_NO_FATAL_FAILURE(index_with_a_narrowed_pass());
  ASSERT_EQ(binding("far/src/user.rs", "is_none"), "-");
  const auto bind_into = [&](std::string_view path) {
    ASSERT_TRUE(conn()
                    .execute_batch("UPDATE refs SET resolved_by = 30, target_id = (SELECT s.id FROM symbols s"
                                   " JOIN files f ON f.id = s.file_id WHERE f.path = '" + std::string(path) +
                                   "' AND s.name = 'is_none') WHERE name = 'is_none'"
                                   " AND file_id = (SELECT id FROM files WHERE path = 'far/src/user.rs')")
                    .ok());
    ASSERT_EQ(binding("far/src/user.rs", "is_none"), "30:" + std::string(path));
  };
  ASSERT_NO_FATAL_FAILURE(bind_into("gone/src/line.rs"));
  ASSERT_FALSE(narrowed_scope_after({}, {"gone/src/line.rs"}, "the file the reference was bound into goes").empty());
  EXPECT_EQ(binding("far/src/user.rs", "is_none"), "-");
  expect_as_a_full_pass_leaves("the file the reference was bound into goes");
  // A rewrite that renames the method carries nothing to its new row.
  ASSERT_NO_FATAL_FAILURE(bind_into("two/src/b.rs"));
  ASSERT_FALSE(narrowed_scope_after({{"two/src/b.rs", with_method("A", "is_empty")}}, {},
                                    "the method the reference was bound into is renamed")
                   .empty());
  EXPECT_EQ(binding("far/src/user.rs", "is_none"), "-");
  expect_as_a_full_pass_leaves("the method the reference was bound into is renamed");
}

// A file is imported by its module symbols' names as by its stem (a Rust
// file's inline `mod convert`, which `use core::convert::TryFrom` names):
// an unresolved use in a file importing such a name decides again when a
// file holding that module adds or loses a definition of its name, or the
// file gains or loses the module, as tier 3 then finds one candidate among
// the files its file reaches.
TEST_F(ScopedNamesTest, AUseReachingAFileByAModuleItHoldsDecidesAgainWhenTheFileChanges) {
  // (A free function: a method called through a receiver of unknown type
  // is never decided by what its file reaches.)
  const auto with_method = [](std::string_view module) {
    return std::string(module.empty() ? "" : "pub mod " + std::string(module) + " {}\n\n") +
           "pub fn is_none(x: Option<u8>) -> bool {\n    x.is_some()\n}\n";
  };
  for (std::string_view file : {"one/src/a.rs", "two/src/b.rs"}) write(file, with_method(""));
  // A project file called `core` makes the import's later segments keys too.
  write("core/src/core.rs", "pub fn zz() {}\n");
  write("far/src/user.rs", "use core::convert::TryFrom;\n\nfn f(x: Option<u8>) -> bool {\n    is_none(x)\n}\n");
  ASSERT_NO_FATAL_FAILURE(index_with_a_narrowed_pass());
  ASSERT_EQ(binding("far/src/user.rs", "is_none"), "-");
  // Each step: the files written and removed, and the use's binding after it.
  struct Step {
    std::vector<std::pair<std::string_view, std::string_view>> writes;
    std::vector<std::string_view> removals;
    std::string_view binding;
    std::string_view what;
  };
  const std::string module_file = with_method("convert");
  const std::string plain_file = with_method("");
  const std::vector<Step> steps = {
      {{{"kept/src/keeper.rs", module_file}}, {}, "30:kept/src/keeper.rs", "a new file reached by its module"},
      {{{"extra/src/spare.rs", module_file}}, {}, "-", "a second one: two candidates reached"},
      {{}, {"extra/src/spare.rs"}, "30:kept/src/keeper.rs", "it goes again: one reached"},
      {{{"kept/src/keeper.rs", plain_file}}, {}, "-", "the module goes from the file"},
      {{{"kept/src/keeper.rs", module_file}}, {}, "30:kept/src/keeper.rs", "the module comes back to the file"},
  };
  for (const Step& step : steps) {
    ASSERT_FALSE(narrowed_scope_after(step.writes, step.removals, step.what).empty());
    EXPECT_EQ(binding("far/src/user.rs", "is_none"), step.binding) << step.what;
    expect_as_a_full_pass_leaves(step.what);
  }
}

// A file that only uses a name with one definition goes: the name's
// candidates stay, so its unique decisions elsewhere stay too, but for the
// uses whose walk passed through the file, which the next step removes.
TEST_F(ScopedNamesTest, AFileThatOnlyUsedANameTakesBackNoneOfItsUniqueDecisionsButOnItsWalks) {
  write("lib/__init__.py", "");
  write("lib/numbers.py", "class Rational:\n    pass\n");
  const int users = 4, calls_each = 3;
  write_users(users, "from lib.numbers import Rational\n\ndef go():\n", "    Rational()\n", calls_each);
  write("tests/test_r.py", "from lib.numbers import Rational\n\ndef test_r():\n    Rational()\n");
  write("relay/via.py", "from lib.numbers import Rational\n");
  write("app/chain.py", "from relay.via import Rational\n\ndef go():\n    Rational()\n");
  write("app/other.py", "X = 1\n");
  run_ok();
  const std::string bound = binding("app/u0.py", "Rational");
  ASSERT_NE(bound.find(":lib/numbers.py"), std::string::npos) << bound;
  ASSERT_NE(binding("app/chain.py", "Rational").find(":lib/numbers.py"), std::string::npos)
      << binding("app/chain.py", "Rational");
  // The connection's first scoped pass: what it keeps is what the next compares with.
  ASSERT_FALSE(narrowed_scope_after({{"app/other.py", "X = 2\n"}}, {}, "a body edit").empty());
  const int user_calls = users * calls_each;
  for (std::string_view gone : {"tests/test_r.py", "relay/via.py"}) {
    const std::string line = narrowed_scope_after({}, {gone}, std::string(gone) + " goes");
    ASSERT_FALSE(line.empty());
    const std::optional<long> refilled = scope_count(line, "refilled=");
    ASSERT_TRUE(refilled) << line;
    EXPECT_LT(*refilled, user_calls) << gone << ": " << line;
    EXPECT_EQ(binding("app/u0.py", "Rational"), bound) << gone;
    expect_as_a_full_pass_leaves(std::string(gone) + " goes");
  }
  EXPECT_EQ(binding("app/chain.py", "Rational").find(":lib/numbers.py"), std::string::npos)
      << binding("app/chain.py", "Rational");
}

// A module that goes takes back the uses of the names it only imported in
// the files importing it by its stem only where their walks passed through
// it: a use of `S` bound by its file's own import of `lib.singleton` stays,
// one bound through `from lib.mul import S` is decided again.
TEST_F(ScopedNamesTest, AModuleGoingTakesBackTheUsesOfWhatItPassedOnOnlyWhereTheWalksRanThroughIt) {
  write("lib/__init__.py", "");
  write("lib/singleton.py", "class S:\n    pass\n");
  write("lib/mul.py", "from lib.singleton import S\n\nclass Mul:\n    pass\n");
  const int users = 4, calls_each = 3;
  write_users(users, "from lib.mul import Mul\nfrom lib.singleton import S\n\ndef go():\n    Mul()\n", "    S()\n",
              calls_each);
  write("app/via.py", "from lib.mul import S\n\ndef go():\n    S()\n");
  ASSERT_NO_FATAL_FAILURE(index_with_a_narrowed_pass());
  const std::string bound = binding("app/u0.py", "S");
  ASSERT_NE(bound.find(":lib/singleton.py"), std::string::npos) << bound;
  const std::string via = binding("app/via.py", "S");
  ASSERT_EQ(via.rfind("40:", 0), 0u) << via;
  const std::string line = narrowed_scope_after({}, {"lib/mul.py"}, "mul.py goes");
  ASSERT_FALSE(line.empty());
  const std::optional<long> refilled = scope_count(line, "refilled=");
  ASSERT_TRUE(refilled) << line;
  EXPECT_LT(*refilled, users * calls_each) << line;
  EXPECT_EQ(binding("app/u0.py", "S"), bound);
  expect_as_a_reset_on_another_connection_leaves("mul.py goes");
  // Past the walk that went, the one candidate of its name.
  EXPECT_NE(binding("app/via.py", "S"), via);
}

// A module moved takes back the uses of the names it only imported in the
// files naming its stem only where a walk passed through it or a relative
// specifier names it: `from lib.functions.elem import sqrt` holds the stem
// of `lib/vec/functions.py` but reaches the package `lib/functions/`, so
// the uses of `S` its users' own imports bound stay.
TEST_F(ScopedNamesTest, AModuleMovedKeepsTheUsesOfWhatItImportedWhereOnlyAnAbsoluteImportNamesItsStem) {
  write("lib/__init__.py", "");
  write("lib/singleton.py", "class S:\n    pass\n");
  write("lib/functions/__init__.py", "");
  write("lib/functions/elem.py", "def sqrt(x):\n    return x\n");
  write("lib/vec/__init__.py", "");
  constexpr std::string_view kFunctions = "from lib.singleton import S\n\ndef express(v):\n    return S()\n";
  write("lib/vec/functions.py", kFunctions);
  const int users = 4, calls_each = 3;
  write_users(users, "from lib.functions.elem import sqrt\nfrom lib.singleton import S\n\ndef go():\n    sqrt(1)\n",
              "    S()\n", calls_each);
  ASSERT_NO_FATAL_FAILURE(index_with_a_narrowed_pass());
  const std::string bound = binding("app/u0.py", "S");
  ASSERT_NE(bound.find(":lib/singleton.py"), std::string::npos) << bound;
  const std::string line =
      narrowed_scope_after({{"lib/vec/functions_mv.py", kFunctions}}, {"lib/vec/functions.py"}, "functions.py moved");
  ASSERT_FALSE(line.empty());
  const std::optional<long> refilled = scope_count(line, "refilled=");
  ASSERT_TRUE(refilled) << line;
  EXPECT_LT(*refilled, users * calls_each) << line;
  EXPECT_EQ(binding("app/u0.py", "S"), bound);
  expect_as_a_reset_on_another_connection_leaves("functions.py moved");
}

// A module renamed moves the walk of a binding that passes through it, and
// with the binding every use on it: the head `ZZ` and the call `ZZ.of_type`
// alike, whatever name the call bears. While the package's re-export finds
// no module, a cold index claims the call for the value `ZZ` the package
// makes as it runs and leaves it unbound; renamed back, the call is bound
// again by what its file reaches.
TEST_F(ScopedNamesTest, AUseOnAHeadWhoseModuleIsRenamedIsDecidedAgainWithItsHead) {
  write("lib/__init__.py", "");
  write("lib/matrices/__init__.py", "");
  write("lib/domains/__init__.py", "from .domain import Domain\nfrom .integerring import IntegerRing, ZZ\n");
  write("lib/domains/domain.py", "class Domain:\n    def of_type(self, x):\n        return True\n");
  constexpr std::string_view kRing = "from .domain import Domain\n\n\nclass IntegerRing(Domain):\n    pass\n\n\nZZ = IntegerRing()\n";
  write("lib/domains/integerring.py", kRing);
  write("lib/matrices/dm.py", "from ..domains import Domain\nfrom lib.domains import ZZ\n\n\ndef f(x):\n    return ZZ.of_type(x)\n");
  ASSERT_NO_FATAL_FAILURE(index_with_a_narrowed_pass());
  ASSERT_EQ(binding("lib/matrices/dm.py", "of_type"), "13:lib/domains/domain.py");
  narrowed_scope_after({{"lib/domains/integerring_mv.py", kRing}}, {"lib/domains/integerring.py"}, "renamed");
  EXPECT_EQ(binding("lib/matrices/dm.py", "ZZ"), "-");
  EXPECT_EQ(binding("lib/matrices/dm.py", "of_type"), "-");
  expect_as_a_reset_on_another_connection_leaves("the module renamed");
  narrowed_scope_after({{"lib/domains/integerring.py", kRing}}, {"lib/domains/integerring_mv.py"}, "renamed back");
  EXPECT_EQ(binding("lib/matrices/dm.py", "of_type"), "13:lib/domains/domain.py");
  expect_as_a_reset_on_another_connection_leaves("the module renamed back");
}

// The refill is narrowed only while every contribution is admitted as a
// candidate; one the grants refuse leaves the pass unnarrowed.
TEST_F(ScopedNamesTest, ARefusedContributionLeavesTheRefillUnnarrowed) {
  write("a/one.py", "def run():\n    pass\n");
  write("b/two.py", "def run():\n    pass\n");
  write("c/user.py", "def run():\n    pass\n\ndef go():\n    run()\n");
  write("d/near.py", "def go():\n    run()\n");
  write("d/extra.py", "X = 1\n");
  run_ok();
  const auto narrowed_after = [&](std::string_view text) {
    write("d/extra.py", text);
    LogCapture log;
    EXPECT_EQ(run_ok().resolve_scope, ResolveScope::Scoped);
    const std::string line = scope_event(log);
    EXPECT_FALSE(line.empty()) << log.text();
    return line.find("narrowed=true") != std::string::npos;
  };
  EXPECT_TRUE(narrowed_after("X = 1\n\ndef run():\n    pass\n"));
  ASSERT_TRUE(conn().execute_batch(
      "DELETE FROM component_capabilities WHERE capability = 'exported_candidate'"
      " AND component_id = (SELECT component_id FROM file_contributions f JOIN files ON files.id = f.file_id"
      " WHERE files.path = 'a/one.py')").ok());
  EXPECT_FALSE(narrowed_after("X = 1\n"));
  expect_as_a_full_pass_leaves();
}

// A Python file reaches the files its import walks end in, and a reference
// bound by that reach (a unique candidate, 13; the one in reach, 30) rests
// on every module the walk passed through, whatever its name: here
// `make().of_type(v)` binds `of_type` because `make`'s import leads through
// a package's `__init__.py`, or a module that imports it, to `domain.py`.
// When such a module goes or comes back (a Full pass for the package file,
// whose layout moves, a scoped one for the module), the use is decided
// again as a fresh resolution decides it; with `star_importer`, a file
// importing the module by star leaves the other walks at risk unknown.
void ScopedNamesTest::modules_coming_and_going(bool star_importer) {
  // The class named too: without the package file a container import
  // binds the method (16), and the reach comes first again when it is back.
  ASSERT_NO_FATAL_FAILURE(index_the_domains(kPassesOn, "from ..domains import Domain, make",
                                            star_importer ? "from .domains.shim import *\n" : ""));
  const std::string passes_on(kPassesOn);
  const std::string reached(kReached);
  struct Step {
    std::string_view file;
    std::string_view text;  // written, or the file removed when empty
    std::string_view user;
    std::string_view binding;
    ResolveScope scope;
    std::string_view what;
  };
  const std::vector<Step> steps = {
      {"lib/domains/__init__.py", "", "lib/matrices/dm.py", "16:lib/domains/domain.py", ResolveScope::Full,
       "the package file goes"},
      {"lib/domains/__init__.py", passes_on, "lib/matrices/dm.py", reached, ResolveScope::Full,
       "the package file comes back"},
      {"lib/domains/shim.py", "", "lib/matrices/dm2.py", "-", ResolveScope::Scoped, "the module passing it on goes"},
      {"lib/domains/shim.py", passes_on, "lib/matrices/dm2.py", reached, ResolveScope::Scoped, "the module comes back"},
      // The package passes `make` on: a module of that name, which defines
      // only `make`, takes over the walk of `from ..domains import make`.
      {"lib/domains/make.py", "def make():\n    return 3\n", "lib/matrices/dm.py", "16:lib/domains/domain.py",
       ResolveScope::Scoped, "a module named as a name the package passes on comes"},
      {"lib/domains/make.py", "", "lib/matrices/dm.py", reached, ResolveScope::Scoped, "that module goes"},
  };
  for (const Step& step : steps) {
    if (!step.text.empty())
      write(step.file, step.text);
    else
      remove(step.file);
    EXPECT_EQ(run_ok().resolve_scope, step.scope) << step.what;
    EXPECT_EQ(binding(step.user, "of_type"), step.binding) << step.what;
    expect_as_a_reset_on_another_connection_leaves(step.what);
  }
}

TEST_F(ScopedNamesTest, AUseBoundByWhatAnImportReachesIsDecidedAgainWhenAModuleOnTheWayComesOrGoes) {
  modules_coming_and_going(false);
}

TEST_F(ScopedNamesTest, AUseBoundByWhatAnImportReachesIsDecidedAgainWhenAStarImportedModuleComesOrGoes) {
  modules_coming_and_going(true);
}

// The same reach moves when a module on the way is rewritten: one that
// passed `make` on defines its own or passes everything on by a star
// import, and the module defining it renames it (its importers' walks then
// end nowhere), leaves it out of its `__all__` (a star import passes on only
// what that lists) or moves the import of it into a function (a walk
// follows the imports at a module's top level only). No file comes or
// goes, so each pass is a narrowed scoped one, and `of_type`, a name no
// rewrite notes, is decided again where the walks through the rewritten
// name run; with `star_importer`, a file importing both modules by star
// leaves the other walks at risk unknown.
void ScopedNamesTest::rewrites_on_the_way(bool star_importer) {
  write("lib/domains/other.py", "def make():\n    return 2\n");
  // Once `make` is gone from `domain.py`, the module `dm.py` imports from
  // still holds the method (14); `dm2.py` reaches it no more.
  ASSERT_NO_FATAL_FAILURE(index_the_domains(
      "", "from ..domains.domain import make",
      star_importer ? "from .domains.shim import *\nfrom .domains.domain import *\n" : ""));
  const std::string passes_on(kPassesOn);
  const std::string domain(kDomain);
  const std::string reached(kReached);
  std::string renamed = domain;
  renamed.replace(renamed.find("def make"), 8, "def build");
  const std::string own = "def make():\n    return 1\n";
  struct Step {
    std::string_view file;
    std::string text;
    std::string_view dm, dm2;  // of_type's binding in each after the step
    std::string_view what;
  };
  const std::vector<Step> steps = {
      {"lib/domains/shim.py", own, reached, "-", "the module passing make on defines its own"},
      {"lib/domains/shim.py", passes_on, reached, reached, "the module passes make on again"},
      {"lib/domains/shim.py", "from .domain import *\n", reached, reached, "it passes everything on by a star"},
      {"lib/domains/shim.py", "from .other import *\n", reached, "-", "its star import moves to another module"},
      {"lib/domains/shim.py", own, reached, "-", "the star import gives way to its own make"},
      {"lib/domains/shim.py", passes_on, reached, reached, "it passes make on once more"},
      {"lib/domains/domain.py", renamed, "14:lib/domains/domain.py", "-", "the module defining make renames it"},
      {"lib/domains/domain.py", domain, reached, reached, "the name comes back"},
      {"lib/domains/shim.py", "from .domain import *\n", reached, reached, "it passes everything on by a star again"},
      {"lib/domains/domain.py", "__all__ = ['Domain']\n" + domain, reached, "-", "the module's __all__ leaves make out"},
      // The same rows, so the file keeps them, rewritten in place.
      {"lib/domains/domain.py", "__all__ = ['Domain', 'make']\n" + domain, reached, reached, "its __all__ lists make"},
      {"lib/domains/domain.py", "__all__ = ['Domain']\n" + domain, reached, "-", "and leaves it out again"},
      {"lib/domains/domain.py", domain, reached, reached, "the __all__ goes"},
      {"lib/domains/shim.py", passes_on, reached, reached, "the module imports make by name"},
      {"lib/domains/shim.py", "def later():\n    from .domain import make\n", reached, "-",
       "it moves the import into a function"},
      {"lib/domains/shim.py", passes_on, reached, reached, "and back to its top level"},
  };
  for (const Step& step : steps) {
    ASSERT_FALSE(narrowed_scope_after({{step.file, step.text}}, {}, step.what).empty());
    EXPECT_EQ(binding("lib/matrices/dm.py", "of_type"), step.dm) << step.what;
    EXPECT_EQ(binding("lib/matrices/dm2.py", "of_type"), step.dm2) << step.what;
    expect_as_a_reset_on_another_connection_leaves(step.what);
  }
}

TEST_F(ScopedNamesTest, AUseBoundByWhatAnImportReachesIsDecidedAgainWhenAModuleOnTheWayIsRewritten) {
  rewrites_on_the_way(false);
}

TEST_F(ScopedNamesTest, AUseBoundByWhatAnImportReachesIsDecidedAgainThoughAStarImportHidesTheOtherWalks) {
  rewrites_on_the_way(true);
}

// A package that passes a name on is rewritten so that the walks asking it
// for that name end in another module, or nowhere, alone or with the module
// it passes the name on from: a file whose walk runs through it may now
// reach other files, so the uses of the names those modules define are
// decided again (`of_type`, bound by what the file reaches), but no other
// use of the file is: the uses of `S`, bound through the package's other
// re-export, keep their decisions.
TEST_F(ScopedNamesTest, APackagePassingANameOnElsewhereTakesBackOnlyTheNamesOfTheModulesItsWalksEndIn) {
  const std::string domain(kDomain);
  constexpr std::string_view kPackage = "from .relay import make\nfrom .singleton import S\n";
  constexpr std::string_view kRelay = "from .domain import make\n";
  write("lib/__init__.py", kPackage);
  write("lib/relay.py", kRelay);
  write("lib/domain.py", domain);
  write("lib/other.py", "def make():\n    return 2\n");
  write("lib/singleton.py", "class S:\n    pass\n");
  const int users = 4, calls_each = 5;
  write_users(users, "from lib import make, S\n\ndef go(v):\n    make().of_type(v)\n", "    S()\n", calls_each);
  ASSERT_NO_FATAL_FAILURE(index_with_a_narrowed_pass());
  const std::string reached = "13:lib/domain.py";
  ASSERT_EQ(binding("app/u0.py", "of_type"), reached);
  const std::string s_bound = binding("app/u0.py", "S");
  ASSERT_NE(s_bound.find(":lib/singleton.py"), std::string::npos) << s_bound;
  struct Step {
    std::string_view package;  // lib/__init__.py's text
    std::string_view relay;    // lib/relay.py's, written in the same batch when not empty
    std::string_view of_type;  // its binding in the users after the step
    std::string_view what;
    bool bounded = true;  // a star import that comes moves every answer of the package
  };
  const std::vector<Step> steps = {
      {"from .other import make\nfrom .singleton import S\n", {}, "-", "the package passes make on from another module"},
      {kPackage, {}, reached, "and from the first one again"},
      {"from .relay import make as build\nfrom .singleton import S\n", {}, "-", "it passes make on renamed"},
      {"from .relay import make, make as build\nfrom .singleton import S\n", {}, reached, "under both names"},
      {"from .relay import make\nfrom .singleton import S\nfrom .other import make as build\n", "from .other import make\n",
       "-", "the module it passes make on from passes on another one"},
      {kPackage, kRelay, reached, "both as they were"},
      {"from .singleton import S\n", {}, "-", "it no longer passes make on"},
      {"from .singleton import S\nfrom .relay import *\n", {}, reached, "a star import passes it on", false},
  };
  for (const Step& step : steps) {
    std::vector<std::pair<std::string_view, std::string_view>> writes{{"lib/__init__.py", step.package}};
    if (!step.relay.empty()) writes.emplace_back("lib/relay.py", step.relay);
    const std::string line = narrowed_scope_after(writes, {}, step.what);
    ASSERT_FALSE(line.empty());
    const std::optional<long> refilled = scope_count(line, "refilled=");
    ASSERT_TRUE(refilled) << line;
    if (step.bounded) {
      EXPECT_LT(*refilled, users * calls_each) << step.what << ": " << line;
    }
    for (int i = 0; i < users; ++i) {
      const std::string user = "app/u" + std::to_string(i) + ".py";
      EXPECT_EQ(binding(user, "of_type"), step.of_type) << step.what << ": " << user;
      EXPECT_EQ(binding(user, "S"), s_bound) << step.what << ": " << user;
    }
    expect_as_a_reset_on_another_connection_leaves(step.what);
  }
}

// A qualified use asks a module for its name through the binding its
// qualifier starts with: `forms.Wide` asks the package, which passes on by a
// star import what `ranges.py` lists in its `__all__`. Rewriting that list
// (in place: the file keeps its rows) moves the use though no definition or
// import row changed; `other.py` keeps a second candidate.
TEST_F(ScopedNamesTest, AQualifiedUseFollowsTheListOfNamesAStarImportPassesOn) {
  write("lib/__init__.py", "");
  write("lib/forms/__init__.py", "from .ranges import *\n");
  const std::string classes = "\nclass A:\n    pass\n\nclass Wide:\n    pass\n";
  write("lib/forms/ranges.py", "__all__ = ['A']\n" + classes);
  write("lib/fields/__init__.py", "");
  write("lib/fields/ranges.py", "from lib import forms\n\nclass F:\n    a = forms.A\n    b = forms.Wide\n");
  write("lib/other.py", "class Wide:\n    pass\n");
  ASSERT_NO_FATAL_FAILURE(index_with_a_narrowed_pass());
  const std::string passed = "40:lib/forms/ranges.py";
  struct Step {
    std::string_view first_line, a, wide, what;
  };
  const std::vector<Step> steps = {
      {"__all__ = ['A', 'Wide']", passed, passed, "the list names Wide"},
      {"__all__ = ['A']", passed, "-", "and leaves it out again"},
      {"__all__ = ['A'] + ['Wide']", "-", "-", "a list the walks cannot read"},
      {"__all__ = ['A', 'Wide']", passed, passed, "a list they can read"},
      {"__all__ = ['A']", passed, "-", "Wide left out once more"},
      {"", passed, passed, "no list: every public name passes"},
  };
  for (const Step& step : steps) {
    const std::string text = std::string(step.first_line) + "\n" + classes;
    ASSERT_FALSE(narrowed_scope_after({{"lib/forms/ranges.py", text}}, {}, step.what).empty());
    EXPECT_EQ(binding("lib/fields/ranges.py", "A"), step.a) << step.what;
    EXPECT_EQ(binding("lib/fields/ranges.py", "Wide"), step.wide) << step.what;
    expect_as_a_reset_on_another_connection_leaves(step.what);
  }
}

// The walks through a rewritten module are the writer's notes' to tell.
// Where they narrow nothing (a contribution refused as a candidate) they
// are complete and still say which walks moved; where they began with work
// pending (left by another connection, or before a restart) they cannot,
// and a Python module among that work makes the pass a full one.
TEST_F(ScopedNamesTest, AUseBoundByWhatAnImportReachesIsDecidedAgainWhereTheNotesNarrowNothing) {
  write("lib/domains/other.py", "def make():\n    return 2\n");
  ASSERT_NO_FATAL_FAILURE(index_the_domains("", "from ..domains.domain import make", ""));
  ASSERT_TRUE(conn().execute_batch(
      "DELETE FROM component_capabilities WHERE capability = 'exported_candidate'"
      " AND component_id = (SELECT component_id FROM file_contributions f JOIN files ON files.id = f.file_id"
      " WHERE files.path = 'far/src/lone.rs')").ok());
  {
    auto other = db::open_index_db(path(".vossik/index.db"));
    ASSERT_TRUE(other.ok()) << other.error().display();
    ASSERT_TRUE(reset_and_resolve_all(*other, *pipeline::default_resolve_control(), {}).ok());
  }
  const std::string passes_on(kPassesOn);
  const std::string reached(kReached);
  struct Step {
    std::string text;
    std::string_view dm2, what;
  };
  const std::vector<Step> steps = {
      {"def make():\n    return 1\n", "-", "the module passing make on defines its own"},
      {passes_on, reached, "it passes make on again"},
      {"from .other import *\n", "-", "it passes everything on by a star, from another module"},
      {passes_on, reached, "and make again"},
  };
  for (const Step& step : steps) {
    write("lib/domains/shim.py", step.text);
    LogCapture log;
    EXPECT_EQ(run_ok().resolve_scope, ResolveScope::Scoped) << step.what;
    EXPECT_NE(scope_event(log).find("narrowed=false"), std::string::npos) << step.what << ": " << scope_event(log);
    EXPECT_EQ(binding("lib/matrices/dm2.py", "of_type"), step.dm2) << step.what;
    expect_as_a_reset_on_another_connection_leaves(step.what);
  }
  // A file's work left pending, and a fresh connection, whose notes begin
  // with it.
  ASSERT_TRUE(conn().execute("INSERT INTO resolve_scope_files (file_id) SELECT id FROM files WHERE path = ?1",
                             std::string_view("lib/matrices/dm.py")).ok());
  conn_.reset();
  auto fresh = db::open_index_db(path(".vossik/index.db"));
  ASSERT_TRUE(fresh.ok()) << fresh.error().display();
  conn_.emplace(std::move(fresh).value());
  write("lib/domains/shim.py", "def make():\n    return 1\n");
  EXPECT_EQ(run_ok().resolve_scope, ResolveScope::Full);
  EXPECT_EQ(binding("lib/matrices/dm2.py", "of_type"), "-");
  expect_as_a_reset_on_another_connection_leaves("notes begun with work pending");
}

// A package under `src/` is imported by its own name while its marker
// stands: the marker going moves every module key below it, so the imports
// of the package and the uses bound by what they reached are decided again
// wherever they are, and again when it comes back.
TEST_F(ScopedNamesTest, AUseBoundThroughASourcePackageIsDecidedAgainWhenItsMarkerComesOrGoes) {
  write("src/mypkg/__init__.py", "");
  write("src/mypkg/domain.py", kDomain);
  write("src/mypkg/shim.py", "from mypkg.domain import make\n");
  write("app/use.py", "from mypkg.shim import make\n\ndef check(v):\n    return make().of_type(v)\n");
  ASSERT_NO_FATAL_FAILURE(index_with_a_narrowed_pass());
  const std::string reached = "13:src/mypkg/domain.py";
  ASSERT_EQ(binding("app/use.py", "of_type"), reached);
  remove("src/mypkg/__init__.py");
  EXPECT_EQ(run_ok().resolve_scope, ResolveScope::Full);
  EXPECT_EQ(binding("app/use.py", "of_type"), "-");
  expect_as_a_reset_on_another_connection_leaves("the marker goes");
  write("src/mypkg/__init__.py", "");
  EXPECT_EQ(run_ok().resolve_scope, ResolveScope::Full);
  EXPECT_EQ(binding("app/use.py", "of_type"), reached);
  expect_as_a_reset_on_another_connection_leaves("the marker comes back");
}


// Uses bound by their import walks into a module that is rewritten for
// another name's sake (an import of it renamed) keep their decisions
// without being decided again; wherever the rewrite or a module on the way
// may move their walk's answer, they are decided again. The walks run
// directly, through a package that passes the name on, and through a star
// import; another module defines the name too, with a larger id, so a
// choice by id would show. Each step against a reset on a connection of its
// own.
TEST_F(ScopedNamesTest, UsesBoundIntoARewrittenModuleKeepTheirWalksDecisionsUnlessTheWalkMayMove) {
  write("pkg/__init__.py", "from .core.singleton import S\n");
  write("pkg/core/__init__.py", "");
  write("pkg/core/conv.py", "def sympify(x):\n    return x\n\ndef other(x):\n    return x\n");
  const std::string singleton =
      "from .conv import sympify\n\nclass Singleton:\n    def one(self):\n        return sympify(1)\n\nS = Singleton()\n";
  write("pkg/core/singleton.py", singleton);
  write("pkg/star.py", "from .core.singleton import *\n");
  write("pkg/alt.py", "S = 2\n");
  const std::string uses = "\n\ndef f():\n    S.one()\n    return S\n";
  const int users = 4;
  for (int i = 0; i < users; ++i) {
    write("app/d" + std::to_string(i) + ".py", "from pkg.core.singleton import S" + uses);
    write("app/p" + std::to_string(i) + ".py", "from pkg import S" + uses);
    write("app/s" + std::to_string(i) + ".py", "from pkg.star import S" + uses);
  }
  // A file whose only references into the module are kept: nothing else
  // rebuilds its edges.
  write("app/only.py", "from pkg import S\n\ndef g():\n    return S.nothing_here\n");
  ASSERT_NO_FATAL_FAILURE(index_with_a_narrowed_pass());
  const std::string bound = "40:pkg/core/singleton.py";
  for (std::string_view f : {"app/d0.py", "app/p0.py", "app/s0.py", "app/only.py"}) ASSERT_EQ(binding(f, "S"), bound) << f;
  std::string renamed = singleton;
  for (auto at = renamed.find("sympify"); at != std::string::npos; at = renamed.find("sympify", at + 1))
    renamed.replace(at, 7, "convert");
  struct Step {
    std::vector<std::pair<std::string_view, std::string_view>> writes;
    bool kept;  // the uses' decisions kept, not decided again
    std::string_view what;
  };
  const std::string moved_out = "from .conv import convert\n\nclass Singleton:\n    def one(self):\n        return convert(1)\n"
                                "\nfrom .conv import other as S\n";
  const std::string extra = renamed + "\ndef extra():\n    return S\n";
  std::string a_class = renamed;
  a_class.replace(a_class.find("S = Singleton()"), 15, "class S:\n    pass");
  const std::string edited = renamed + "\n# edited\n";
  const std::string more = renamed + "\ndef more():\n    return 1\n";
  const std::vector<Step> steps = {
      {{{"pkg/core/conv.py", "def convert(x):\n    return x\n\ndef other(x):\n    return x\n"},
        {"pkg/core/singleton.py", renamed}},
       true, "an import of the module renamed with the definition it names"},
      {{{"pkg/core/singleton.py", extra}}, true, "the module gains a function"},
      {{{"pkg/core/singleton.py", a_class}}, false, "the name becomes a class"},
      {{{"pkg/core/singleton.py", renamed}}, false, "and a value again"},
      {{{"pkg/star.py", "from .alt import *\n"}, {"pkg/core/singleton.py", edited}},
       false, "the star import moves to the other definition"},
      {{{"pkg/__init__.py", "from .alt import S\n"}, {"pkg/core/singleton.py", renamed}},
       false, "the package passes on the other definition"},
      {{{"pkg/star.py", "from .core.singleton import *\n"}, {"pkg/__init__.py", "from .core.singleton import S\n"}},
       false, "both come back"},
      {{{"pkg/core/singleton.py", moved_out}}, false,
       "the module takes its name from an import"},
      {{{"pkg/core/singleton.py", renamed}}, false, "the definition comes back"},
      {{{"pkg/core/singleton.py", more}}, true, "another function added"},
  };
  for (const Step& step : steps) {
    const std::string line = narrowed_scope_after(step.writes, {}, step.what);
    if (line.empty()) return;
    const std::optional<long> kept = scope_count(line, "kept_incoming=");
    ASSERT_TRUE(kept) << line;
    if (step.kept) {
      EXPECT_GE(*kept, 3 * users) << step.what << ": " << line;
    } else {
      EXPECT_EQ(*kept, 0) << step.what << ": " << line;
    }
    expect_as_a_reset_on_another_connection_leaves(step.what);
    expect_as_a_full_pass_leaves(step.what);
  }
  for (std::string_view f : {"app/d0.py", "app/p0.py", "app/s0.py", "app/only.py"}) EXPECT_EQ(binding(f, "S"), bound) << f;
}


// A removed file that only used a class (its references bound `Base`)
// leaves the lines of classes descending from it as they were: their
// supertype references keep their decisions, so no file naming those
// classes is decided again. A removed module that a supertype reference's
// import walk ran through moves that reference, and with it the line of
// its class. Each step against a reset on a connection of its own.
TEST_F(ScopedNamesTest, AFileThatOnlyUsedAClassLeavesTheLinesOfItsHeirsButNotAModuleOnTheirWalks) {
  write("lib/__init__.py", "");
  write("lib/base.py", "class Base:\n    def ping(self):\n        return 1\n");
  write("lib/shim.py", "from lib.base import Base\n");
  write("app/__init__.py", "");
  write("app/sub.py", "from lib.base import Base\n\nclass Sub(Base):\n    def go(self):\n        return self.ping()\n");
  write("app/sub2.py", "from lib.shim import Base\n\nclass Sub2(Base):\n    def go(self):\n        return self.ping()\n");
  write("app/caller.py",
        "from app.sub import Sub\nfrom app.sub2 import Sub2\n\ndef run():\n    s = Sub()\n    t = Sub2()\n"
        "    return s.ping() + t.ping()\n");
  write("app/only.py", "from lib.base import Base\n\ndef make():\n    return Base()\n");
  ASSERT_NO_FATAL_FAILURE(index_with_a_narrowed_pass());
  ASSERT_EQ(binding("app/sub.py", "Base"), "40:lib/base.py");
  ASSERT_EQ(binding("app/sub2.py", "Base"), "40:lib/base.py");
  const std::string pinged = member_calls("app/caller.py", "ping");
  {
    const std::string line = narrowed_scope_after({}, {"app/only.py"}, "a file that only used Base goes");
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(scope_count(line, "hierarchy_files:"), 0) << line;
    expect_as_a_reset_on_another_connection_leaves("a file that only used Base goes");
    EXPECT_EQ(member_calls("app/caller.py", "ping"), pinged);
  }
  {
    const std::string line = narrowed_scope_after({}, {"lib/shim.py"}, "the module Sub2's import runs through goes");
    ASSERT_FALSE(line.empty());
    // Followed once the scope holds the reference the walk moves.
    EXPECT_GT(scope_count(line, "deferred_class_lines:").value_or(0), 0) << line;
    expect_as_a_reset_on_another_connection_leaves("the module Sub2's import runs through goes");
  }
  {
    const std::string line = narrowed_scope_after({{"lib/shim.py", "from lib.base import Base\n"}}, {},
                                                  "the module comes back");
    ASSERT_FALSE(line.empty());
    expect_as_a_reset_on_another_connection_leaves("the module comes back");
    EXPECT_EQ(member_calls("app/caller.py", "ping"), pinged);
  }
}

// An import's path whose first segment is only a file key (`once_cell` of
// a `util/once_cell.rs`, where the crate it names lies in a directory
// `once_cell-1.17.0/`, which is no key; a namespace one file declares)
// anchors there and reaches the file of its next segment (`race.rs`) from
// there: the decisions of the uses its import reaches go with that key.
// Each step removes or brings back the files that give the key, beside
// other files or with their whole directory, and leaves what a full pass
// does on a connection of its own.
TEST_F(ScopedNamesTest, AnImportsPathMovesWithTheKeyItsFirstSegmentAnchorsAt) {
  struct Case {
    std::string_view what;
    std::vector<std::pair<std::string_view, std::string_view>> files;
    // The file giving the key, and another beside it in its directory.
    std::string_view anchor, anchor_text, beside, beside_text;
    // The uses and their bindings while the key is there (unbound without it).
    std::string_view user, name, bound;
  };
  const std::vector<Case> cases = {
      {"a Rust use through a module file keyed like a crate",
       {{"once_cell-1.17.0/src/lib.rs", "pub mod race;\n"},
        {"once_cell-1.17.0/src/race.rs", "pub struct OnceBox {}\nimpl OnceBox {\n    pub fn new() -> Self { OnceBox {} }\n}\n"},
        {"ahash/src/lib.rs", "mod random_state;\n"},
        {"ahash/src/random_state.rs", "use once_cell::race::OnceBox;\n\nstatic SEEDS: OnceBox = OnceBox::new();\n"}},
       "tok/src/util/once_cell.rs", "pub struct OnceCell {}\n", "tok/src/util/mod.rs", "pub fn beside() {}\n",
       "ahash/src/random_state.rs", "OnceBox", "13:once_cell-1.17.0/src/race.rs,13:once_cell-1.17.0/src/race.rs"},
      {"a C# using through a file keyed like its first namespace",
       {{"csonce/Race.cs", "namespace Elsewhere {\n  public class CsBox {}\n}\n"},
        {"csapp/User.cs", "using Vendor.Race;\nnamespace App {\n  class U {\n    CsBox b;\n  }\n}\n"}},
       "csanchor/Vendor.cs", "namespace Zed {\n  class V {}\n}\n", "csanchor/Other.cs", "namespace Zed {\n  class W {}\n}\n",
       "csapp/User.cs", "CsBox", "13:csonce/Race.cs"},
      {"a C# using through a namespace one file declares",
       {{"csonce2/Race2.cs", "namespace Elsewhere2 {\n  public class CsBox2 {}\n}\n"},
        {"csapp2/User2.cs", "using Vendor2.Race2;\nnamespace App2 {\n  class U {\n    CsBox2 b;\n  }\n}\n"}},
       "csanchor2/Anything.cs", "namespace Vendor2 {\n  class V {}\n}\n", "csanchor2/Other.cs",
       "namespace Zed2 {\n  class W {}\n}\n", "csapp2/User2.cs", "CsBox2", "13:csonce2/Race2.cs"},
      {"a TypeScript import through a file keyed like its first segment",
       {{"tsonce/race.ts", "export class TsBox {}\n"},
        {"tsapp/user.ts", "import { TsBox } from 'tvendor/race';\nexport function f(b: TsBox) { return new TsBox(); }\n"}},
       "tsanchor/tvendor.ts", "export const v = 1;\n", "tsanchor/other.ts", "export const w = 1;\n", "tsapp/user.ts",
       "TsBox", "13:tsonce/race.ts,13:tsonce/race.ts"},
      {"a Ruby require through a file keyed like its first segment",
       {{"rbonce/rrace.rb", "class RbBox\nend\n"}, {"rbapp/user.rb", "require 'rvendor/rrace'\n\ndef f\n  RbBox.new\nend\n"}},
       "rbanchor/rvendor.rb", "X = 1\n", "rbanchor/other.rb", "Y = 1\n", "rbapp/user.rb", "RbBox", "13:rbonce/rrace.rb"},
  };
  for (const Case& c : cases) {
    for (const auto& [path, text] : c.files) write(path, text);
    write(c.anchor, c.anchor_text);
    write(c.beside, c.beside_text);
  }
  ASSERT_NO_FATAL_FAILURE(index_with_a_narrowed_pass());
  for (const Case& c : cases) ASSERT_EQ(binding(c.user, c.name), c.bound) << c.what;
  struct Step {
    std::string_view what;
    bool key_there;
    bool whole_directory;
  };
  for (const Step& step : {Step{"the key's file goes beside another", false, false},
                           Step{"the key's file comes back", true, false},
                           Step{"the key's file goes with its directory", false, true}}) {
    std::vector<std::pair<std::string_view, std::string_view>> writes;
    std::vector<std::string_view> removals;
    for (const Case& c : cases) {
      if (step.key_there) writes.emplace_back(c.anchor, c.anchor_text);
      else removals.push_back(c.anchor);
      if (step.whole_directory) removals.push_back(c.beside);
    }
    if (narrowed_scope_after(writes, removals, step.what).empty()) return;
    expect_as_a_reset_on_another_connection_leaves(step.what);
    for (const Case& c : cases) {
      const std::string now = binding(c.user, c.name);
      if (step.key_there) EXPECT_EQ(now, c.bound) << c.what << ", " << step.what;
      else EXPECT_EQ(now.find(':'), std::string::npos) << c.what << ", " << step.what << ": " << now;
    }
  }
}

// A supertype bound to the one candidate of its name in its own file or its
// own directory keeps its target when a module its file imports (inside a
// function, here) goes, is moved or comes back: the file's walks run through
// that module, but none binds the supertype's name. The reference may be
// decided again; the lines of the classes descending from it are not
// followed. An import of that very name from the module that goes moves it,
// and its line with it. Each step against a full pass.
TEST_F(ScopedNamesTest, ASupertypeOfOneCandidateNearbyKeepsItsLineWhenAModuleItsFileImportsMoves) {
  write("lib/__init__.py", "");
  // The module uses both supertypes' names: its going makes them stale.
  const std::string helper =
      "from lib.base import Base\nfrom lib.near import Near\n\ndef thing():\n    return Base, Near\n\n"
      "class Mid:\n    def far(self):\n        return 3\n";
  write("lib/helper.py", helper);
  write("lib/base.py",
        "class Base:\n    def ping(self):\n        return 1\n\n\nclass Atom(Base):\n    def spin(self):\n"
        "        from lib.helper import thing\n        return thing()\n");
  write("lib/near.py", "class Near:\n    def pong(self):\n        return 2\n");
  write("lib/close.py",
        "class Close(Near):\n    def go(self):\n        from lib.helper import thing\n        return thing()\n");
  write("lib/mixed.py",
        "from lib.helper import Mid\n\nclass Mixed(Mid):\n    def go(self):\n        return self.far()\n");
  write("app/__init__.py", "");
  write("app/leaf.py",
        "from lib.base import Atom\nfrom lib.close import Close\n\nclass Leaf(Atom):\n    def go(self):\n"
        "        return self.ping()\n\nclass Twig(Close):\n    def go(self):\n        return self.pong()\n");
  write("app/caller.py",
        "from app.leaf import Leaf, Twig\nfrom lib.mixed import Mixed\n\ndef run():\n    a = Leaf()\n    b = Twig()\n"
        "    c = Mixed()\n    return a.ping() + b.pong() + c.far()\n");
  ASSERT_NO_FATAL_FAILURE(index_with_a_narrowed_pass());
  ASSERT_EQ(binding("lib/base.py", "Base"), "10:lib/base.py");
  ASSERT_EQ(binding("lib/close.py", "Near"), "12:lib/near.py");
  struct Step {
    std::vector<std::pair<std::string_view, std::string_view>> writes;
    std::vector<std::string_view> removals;
    bool followed;  // a class line followed from the scope
    std::string_view what;
  };
  const std::vector<Step> steps = {
      {{}, {"lib/helper.py"}, true, "the module goes (Mixed's supertype was imported from it)"},
      {{{"lib/helper.py", helper}}, {}, true, "the module comes back"},
      {{{"lib/mixed.py", "class Mixed:\n    def far(self):\n        return 3\n"}}, {}, false,
       "Mixed stops importing from it"},
      {{}, {"lib/helper.py"}, false, "the module goes again"},
      {{{"lib/helper2.py", helper}}, {}, false, "and comes back under another name"},
  };
  for (const Step& step : steps) {
    const std::string line = narrowed_scope_after(step.writes, step.removals, step.what);
    ASSERT_FALSE(line.empty()) << step.what;
    if (step.followed) {
      EXPECT_GT(scope_count(line, "deferred_class_lines:").value_or(0), 0) << step.what << ": " << line;
    } else {
      EXPECT_EQ(scope_count(line, "deferred_class_lines:").value_or(0), 0) << step.what << ": " << line;
    }
    expect_as_a_full_pass_leaves(step.what);
  }
  EXPECT_EQ(binding("lib/base.py", "Base"), "10:lib/base.py");
  EXPECT_EQ(binding("lib/close.py", "Near"), "12:lib/near.py");
}

// A test file that goes or moves beside others of its directory, using a
// base class they use too through a module of the project (`testing.Case`,
// bound by the walk of its head), leaves their bases bound as they were and
// the lines of the classes descending from them unfollowed: the package
// reach of their root stays (an import of a package no file of the project
// is a package of, `codecs`, adds nothing to it), and what lies beside a
// file that only used the name draws nothing from it. A file that defines
// the base's name moves them all. Each step against a full pass.
TEST_F(ScopedNamesTest, ATestFileGoingOrMovingBesideOthersLeavesTheLinesOfTheirQualifiedBases) {
  write("lib/__init__.py", "");
  write("lib/testing.py", "class Case:\n    def check(self):\n        return 1\n");
  write("tests/__init__.py", "");
  const auto user = [](std::string_view cls, std::string_view extra) {
    return "from lib import testing\n" + std::string(extra) + "\nclass " + std::string(cls) +
           "(testing.Case):\n    def go(self):\n        return self.check()\n\n"
           "class " + std::string(cls) + "Heir(" + std::string(cls) + "):\n    def more(self):\n"
           "        return self.go() + self.check()\n";
  };
  write("tests/test_kept.py", user("Kept", ""));
  write("tests/test_other.py", user("Other", ""));
  write("tests/test_plain.py", user("Plain", ""));
  write("tests/test_codecs.py", user("Codecs", "import codecs\n"));
  write("tests/test_moved.py", user("Moved", "import codecs\n"));
  // The heirs named elsewhere: a line followed takes in this file's calls.
  write("app/__init__.py", "");
  write("app/run.py", "from tests.test_kept import KeptHeir\nfrom tests.test_other import OtherHeir\n\n"
                      "def run():\n    return KeptHeir().more() + OtherHeir().more()\n");
  ASSERT_NO_FATAL_FAILURE(index_with_a_narrowed_pass());
  ASSERT_EQ(binding("tests/test_kept.py", "Case"), "40:lib/testing.py");
  const std::string checked = member_calls("tests/test_kept.py", "check");
  struct Step {
    std::string_view what;
    std::vector<std::pair<std::string_view, std::string_view>> writes;
    std::vector<std::string_view> removals;
    bool lines_kept;
  };
  const std::string moved = user("Moved", "import codecs\n");
  const std::string redefined = "class Case:\n    def check(self):\n        return 2\n";
  const std::vector<Step> steps = {
      {"a file importing only what others beside it import goes", {}, {"tests/test_plain.py"}, true},
      {"the one file importing a package from outside the project goes", {}, {"tests/test_codecs.py"}, true},
      {"a file moves to a new name beside its old one", {{"tests/test_moved_again.py", moved}}, {"tests/test_moved.py"},
       true},
      {"a file beside them that defines the base's name comes", {{"tests/test_case.py", redefined}}, {}, false},
  };
  for (const Step& step : steps) {
    const std::string line = narrowed_scope_after(step.writes, step.removals, step.what);
    ASSERT_FALSE(line.empty()) << step.what;
    // No supertype reference of theirs is taken back, so no line waits for one.
    const bool followed = last_log_.find("deferred class lines followed") != std::string::npos;
    EXPECT_EQ(followed, !step.lines_kept) << step.what << ": " << last_log_;
    expect_as_a_reset_on_another_connection_leaves(step.what);
    if (step.lines_kept) {
      EXPECT_EQ(member_calls("tests/test_kept.py", "check"), checked) << step.what;
    }
  }
}


// A C# call through a receiver of unknown type binds by name only while some
// symbol of the project, in any language, bears the receiver's name: the
// last one going, or a first one coming, in a file of another language
// moves the calls' decisions though neither their names nor their files
// changed.
TEST_F(ScopedNamesTest, ASymbolNamedLikeAReceiverComingOrGoingDecidesItsCallsAgain) {
  write("cs/ecore/Infer.cs",
        "namespace Mcs {\n  public class AnonymousMethodBody {\n    public object InferReturnType() { return null; }\n  }\n}\n");
  write("cs/ecore/Use.cs",
        "namespace Mcs {\n  public class Use {\n    public object Go(Body am) {\n      return am.InferReturnType();\n    }\n  }\n}\n");
  const std::string named = "export const am = 1;\nexport function lone(): number { return am; }\n";
  write("ts/lib/names.ts", named);
  write("ts/lib/other.ts", "export function other(): number { return 2; }\n");
  ASSERT_NO_FATAL_FAILURE(index_with_a_narrowed_pass());
  const std::string bound = "12:cs/ecore/Infer.cs";
  ASSERT_EQ(binding("cs/ecore/Use.cs", "InferReturnType"), bound);
  struct Step {
    std::string_view what;
    std::vector<std::pair<std::string_view, std::string_view>> writes;
    std::vector<std::string_view> removals;
    std::string_view call;
  };
  const std::vector<Step> steps = {
      {"the TypeScript file defining the receiver's name goes", {}, {"ts/lib/names.ts"}, "-"},
      {"it comes back", {{"ts/lib/names.ts", named}}, {}, bound},
      {"it is rewritten without the name", {{"ts/lib/names.ts", "export function lone(): number { return 1; }\n"}}, {},
       "-"},
  };
  for (const Step& step : steps) {
    ASSERT_FALSE(narrowed_scope_after(step.writes, step.removals, step.what).empty()) << step.what;
    EXPECT_EQ(binding("cs/ecore/Use.cs", "InferReturnType"), step.call) << step.what;
    expect_as_a_reset_on_another_connection_leaves(step.what);
  }
}

}  // namespace
}  // namespace vossik::indexer::resolve
