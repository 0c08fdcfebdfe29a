// Walks of the Python import pass over graphs that cannot be followed to an
// end (a module named by a re-export that does not exist, re-export and star
// cycles): each ends with the name unresolved. And the stop points of the
// pass's own loops: a stop reaches a pass held in C++, where SQLite's
// progress handler never runs.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "resolve/control/progress_internal.hpp"
#include "resolve/python/python_imports_internal.hpp"
#include "resolve/resolve_test_support.hpp"

namespace vossik::indexer::resolve {
namespace {

using pipeline::testing::LogCapture;
using testing::ResolveTest;

class PythonWalkTest : public ResolveTest {
 protected:
  // The target of the import reference `name` in `path`: its file, "-" when
  // unbound, "<none>" without such a reference.
  std::string import_target(std::string_view path, std::string_view name) {
    auto rows = texts_of(
        "SELECT COALESCE(tf.path, '-') FROM refs r JOIN files f ON f.id = r.file_id"
        " LEFT JOIN symbols t ON t.id = r.target_id LEFT JOIN files tf ON tf.id = t.file_id"
        " WHERE r.kind = 'import' AND f.path = '" + std::string(path) + "' AND r.name = '" + std::string(name) + "'");
    return rows.empty() ? "<none>" : rows.front();
  }
  // The origin file of a binding of `path` (-1 when not one known file).
  std::string origin(std::string_view path, std::string_view binding) {
    auto rows = texts_of("SELECT COALESCE(t.path, o.target_file) FROM temp.python_import_origin o"
                         " JOIN files f ON f.id = o.file_id LEFT JOIN files t ON t.id = o.target_file"
                         " WHERE f.path = '" + std::string(path) + "' AND o.binding = '" + std::string(binding) + "'");
    return rows.empty() ? "<none>" : rows.front();
  }
  // Nested packages each passing on a name from the package inside them
  // (`from .p import *` and `from .p import leaf`), `levels` deep under
  // `top`; the innermost defines `leaf`, or, with `ring`, star-imports `top`
  // again, so that the name is defined nowhere and every walk meets a cycle
  // longer than a walk's path.
  void write_package_chain(const std::string& top, int levels, bool ring) {
    std::string dir = top;
    for (int i = 0; i < levels; ++i) {
      const bool last = i == levels - 1;
      write(dir + "/__init__.py", !last ? "from .p import *\nfrom .p import leaf\n"
                                  : ring ? "from " + top + " import *\n"
                                         : "def leaf():\n    return 1\n");
      dir += "/p";
    }
  }
};

TEST_F(PythonWalkTest, AReexportOfAMissingModuleEndsUnresolved) {
  // The package re-exports foo from its module foo, which is gone: pkg.foo
  // is read as the package's attribute foo, bound by that same import.
  write("pkg/__init__.py", "from .foo import foo\n");
  LogCapture logs;
  run_ok();
  EXPECT_EQ(import_target("pkg/__init__.py", "foo"), "-");
  EXPECT_EQ(origin("pkg/__init__.py", "foo"), "-1");
  EXPECT_NE(logs.text().find("cut_at_cycle="), std::string::npos) << logs.text();
  EXPECT_EQ(logs.text().find("cut_at_cycle=0 "), std::string::npos) << logs.text();

  // With the module present the binding comes from it.
  write("pkg/foo.py", "def foo():\n    return 1\n");
  run_ok();
  EXPECT_EQ(origin("pkg/__init__.py", "foo"), "pkg/foo.py");
}

// The names a file's own binding references bind are kept on the connection
// from a full pass to the scoped ones after it, and read again for a file
// written since, and from the warm-up after a start: such a name's import
// is the file's shadowed one.
TEST_F(PythonWalkTest, TheBindingNamesAFullPassKeepsHoldForTheScopedPassesAfterIt) {
  // The origin rows of `util` in `path` by their shadowed flag.
  const auto shadows = [&](std::string_view path) {
    auto rows = texts_of("SELECT group_concat(o.shadowed, ',') FROM (SELECT o.shadowed FROM temp.python_import_origin o"
                         " JOIN files f ON f.id = o.file_id WHERE f.path = '" + std::string(path) +
                         "' AND o.binding = 'util' ORDER BY o.shadowed) o");
    return rows.empty() ? std::string("<none>") : rows.front();
  };
  write("lib/util.py", "def helper():\n    return 1\n");
  const std::string plain = "from lib import util\n\n\ndef run():\n    return util.helper()\n";
  const std::string rebound = "from lib import util\n\n\ndef run():\n    util = dict()\n    return util.helper()\n";
  write("app/main.py", plain);
  write("app/keep.py", rebound);
  run_ok();
  EXPECT_EQ(shadows("app/main.py"), "0");
  EXPECT_EQ(shadows("app/keep.py"), "1");
  // The module's outline changes: both importers are in the scoped pass.
  write("lib/util.py", "def helper(x=1):\n    return x\n");
  EXPECT_EQ(run_ok().resolve_scope, ResolveScope::Scoped);
  EXPECT_EQ(shadows("app/main.py"), "0");
  EXPECT_EQ(shadows("app/keep.py"), "1");
  expect_as_a_reset_on_another_connection_leaves("the module's outline changed");
  // Now main.py binds the name itself.
  write("app/main.py", rebound);
  EXPECT_EQ(run_ok().resolve_scope, ResolveScope::Scoped);
  EXPECT_EQ(shadows("app/main.py"), "1");
  expect_as_a_reset_on_another_connection_leaves("the importer binds the name");
  // And from the warm-up on a connection opened anew.
  ASSERT_NO_FATAL_FAILURE(reopen_and_warm());
  write("lib/util.py", "def helper(x=2):\n    return x\n");
  EXPECT_EQ(run_ok().resolve_scope, ResolveScope::Scoped);
  EXPECT_EQ(shadows("app/main.py"), "1");
  EXPECT_EQ(shadows("app/keep.py"), "1");
  expect_as_a_reset_on_another_connection_leaves("the module's outline changed after a warm-up");
}

// The symbols a scoped pass read of a Python file stay on the connection
// for the passes after it, and a file written since is read again: its
// definitions' ids are new (an id may even come back on another symbol).
TEST_F(PythonWalkTest, TheDefinitionsScopedPassesKeepFollowTheFilesWrittenSince) {
  // Enough other files that a pass brings what it keeps up to date file by
  // file instead of reading every Python file again.
  for (int i = 0; i < 16; ++i) write("pad/p" + std::to_string(i) + ".py", "def pad():\n    return 0\n");
  write("lib/__init__.py", "from .util import helper, Box\n");
  write("lib/util.py", "def helper():\n    return 1\n\n\nclass Box:\n    def open(self):\n        return 1\n");
  const std::string main = "from lib import helper, Box\n\n\ndef run():\n    helper()\n    return Box().open()\n";
  write("app/main.py", main);
  write("app/side.py", "from lib.util import Box\n\n\ndef side():\n    return Box()\n");
  run_ok();
  // An outline edit of each importer: its pass reads the definitions its
  // walks reach (lib/util.py's) and keeps them.
  write("app/main.py", main + "\n\ndef more():\n    return helper()\n");
  EXPECT_EQ(run_ok().resolve_scope, ResolveScope::Scoped);
  write("app/side.py", "from lib.util import Box\n\n\ndef side():\n    return Box()\n\n\ndef other():\n    return 2\n");
  EXPECT_EQ(run_ok().resolve_scope, ResolveScope::Scoped);
  EXPECT_EQ(binding("app/main.py", "helper"), "40:lib/util.py,40:lib/util.py");
  expect_as_a_reset_on_another_connection_leaves("the importers' outlines changed");
  // The module rewritten: its symbols are new rows in another order.
  write("lib/util.py", "class Box:\n    def open(self):\n        return 2\n\n    def close(self):\n        return 3\n\n\n"
                       "def helper(x=1):\n    return x\n");
  EXPECT_EQ(run_ok().resolve_scope, ResolveScope::Scoped);
  expect_as_a_reset_on_another_connection_leaves("the module was rewritten");
  // Written again at once: the file's row and its symbols, the newest,
  // take the ids they had, now for symbols in another order.
  write("lib/util.py", "def helper(x=2):\n    return x\n\n\nclass Box:\n    def close(self):\n        return 3\n\n"
                       "    def open(self):\n        return 2\n");
  EXPECT_EQ(run_ok().resolve_scope, ResolveScope::Scoped);
  expect_as_a_reset_on_another_connection_leaves("the module was written again, its symbols in another order");
  // A pass after it that reads the module's kept symbols again.
  write("app/main.py", main + "\n\ndef again():\n    return Box().close()\n");
  EXPECT_EQ(run_ok().resolve_scope, ResolveScope::Scoped);
  expect_as_a_reset_on_another_connection_leaves("an importer changed after the rewrite");
  // The name moves to a module of its own.
  write("lib/extra.py", "def helper():\n    return 5\n");
  write("lib/__init__.py", "from .util import Box\nfrom .extra import helper\n");
  write("lib/util.py", "class Box:\n    def open(self):\n        return 2\n\n    def close(self):\n        return 3\n");
  EXPECT_EQ(run_ok().resolve_scope, ResolveScope::Scoped);
  EXPECT_EQ(binding("app/main.py", "helper"), "40:lib/extra.py");
  expect_as_a_reset_on_another_connection_leaves("the name moved to a module of its own");
  // And from the warm-up on a connection opened anew, which reads them all.
  ASSERT_NO_FATAL_FAILURE(reopen_and_warm());
  write("lib/extra.py", "class Other:\n    pass\n\n\ndef helper():\n    return 6\n");
  EXPECT_EQ(run_ok().resolve_scope, ResolveScope::Scoped);
  EXPECT_EQ(binding("app/main.py", "helper"), "40:lib/extra.py");
  expect_as_a_reset_on_another_connection_leaves("the name's module changed after a warm-up");
  // The grants now refuse the kept files' definitions as candidates of a
  // qualified name: a pass reads them again rather than walk to the kept
  // ones. Only the importer's own references are compared: nothing notes a
  // grant changed, so the rest stays as the passes before left it.
  ASSERT_TRUE(conn().execute_batch(
      "DELETE FROM component_capabilities WHERE capability = 'qualified_candidate'"
      " AND component_id = (SELECT component_id FROM file_contributions c JOIN files f ON f.id = c.file_id"
      " WHERE f.path = 'lib/extra.py')").ok());
  write("app/main.py", main + "\n\ndef later():\n    return helper()\n");
  EXPECT_EQ(run_ok().resolve_scope, ResolveScope::Scoped);
  const std::string refused = binding("app/main.py", "helper");
  EXPECT_NE(refused, "40:lib/extra.py,40:lib/extra.py");
  auto other = db::open_index_db(path(".vossik/index.db"));
  ASSERT_TRUE(other.ok()) << other.error().display();
  ASSERT_TRUE(reset_and_resolve_all(*other, *pipeline::default_resolve_control(), {}).ok());
  EXPECT_EQ(binding("app/main.py", "helper"), refused);
}

TEST_F(PythonWalkTest, WalksThatCannotReachAnEndLeaveTheirNamesUnresolved) {
  // Every walk below meets a (file, name) pair it is already following, or
  // a module that does not exist; none may loop or grow.
  // A chain through packages whose modules are missing, with a qualified
  // use that reads further into the chain.
  write("a/__init__.py", "from .b import x\n");
  write("a/b/__init__.py", "from .c import x\n");
  write("chain.py", "from a import x\nimport a\n\ndef go():\n    return x() + a.b.c.x.y.z()\n");
  // Two modules re-exporting one name from each other.
  write("cyc_a.py", "from cyc_b import f\n");
  write("cyc_b.py", "from cyc_a import f\n");
  write("cycle.py", "from cyc_a import f\n\ndef go():\n    return f()\n");
  // Two modules star-importing each other; the name is defined nowhere.
  write("star_a.py", "from star_b import *\n");
  write("star_b.py", "from star_a import *\n");
  write("stars.py", "from star_a import g\n\ndef go():\n    return g()\n");
  // A package whose own attribute is re-exported from itself.
  write("self_pkg/__init__.py", "from .self_pkg import self_pkg\nfrom . import *\n");
  write("selfish.py", "import self_pkg\n\ndef go():\n    return self_pkg.self_pkg.self_pkg.run()\n");
  run_ok();
  EXPECT_EQ(import_target("chain.py", "x"), "-");
  EXPECT_EQ(origin("chain.py", "x"), "-1");
  EXPECT_EQ(binding("chain.py", "z"), "-");
  EXPECT_EQ(import_target("cycle.py", "f"), "-");
  EXPECT_EQ(origin("cycle.py", "f"), "-1");
  EXPECT_EQ(import_target("stars.py", "g"), "-");
  EXPECT_EQ(origin("stars.py", "g"), "-1");
  EXPECT_EQ(binding("selfish.py", "run"), "-");
}

// A star import reaches every file of its module, also when a walk asked
// the importing file for a name before (which takes its rows in): the
// reach is the name tiers' import evidence for the file's own references.
TEST_F(PythonWalkTest, AStarImportReachesItsModuleAlsoInAFileAWalkAskedFirst) {
  const auto reach = [&](std::string_view path) {
    auto rows = texts_of("SELECT COALESCE(group_concat(p, ','), '') FROM (SELECT t.path AS p"
                         " FROM temp.python_import_reach o JOIN files f ON f.id = o.file_id"
                         " JOIN files t ON t.id = o.target_file WHERE f.path = '" + std::string(path) +
                         "' ORDER BY 1)");
    return rows.empty() ? std::string("<none>") : rows.front();
  };
  write("pkg/sub/__init__.py", "");
  write("pkg/sub/mod.py", "def helper():\n    return 1\n");
  write("pkg/__init__.py", "from .sub.mod import *\n\n\ndef use():\n    return helper()\n");
  write("app.py", "from pkg import helper\n\nhelper()\n");
  run_ok();
  EXPECT_EQ(import_target("app.py", "helper"), "pkg/sub/mod.py");  // walked through pkg/__init__.py
  EXPECT_EQ(reach("pkg/__init__.py"), "pkg/sub/mod.py");
  // The module's outline changes: a scoped pass over both files agrees.
  write("pkg/sub/mod.py", "def helper(x=1):\n    return x\n");
  EXPECT_EQ(run_ok().resolve_scope, ResolveScope::Scoped);
  EXPECT_EQ(reach("pkg/__init__.py"), "pkg/sub/mod.py");
  expect_as_a_reset_on_another_connection_leaves("the star-imported module's outline changed");
}

// A cold index is a function of the tree: the import walks answer the same
// whichever order the pass meets the imports in, also through chains far
// deeper than a walk's path, whose every import binds.
TEST_F(PythonWalkTest, ColdIndexesOfDeepPackageChainsBindTheSameEveryTime) {
  write_package_chain("short", 130, false);
  write_package_chain("long", 1000, false);
  write_package_chain("ring", 100, true);
  const std::string dump_sql =
      "SELECT group_concat(line, char(10)) FROM (SELECT f.path || ':' || r.start_line || ':' || r.kind || ':' || r.name"
      " || ' > ' || COALESCE(tf.path || ':' || t.name || ':' || r.resolved_by, '-') AS line"
      " FROM refs r JOIN files f ON f.id = r.file_id LEFT JOIN symbols t ON t.id = r.target_id"
      " LEFT JOIN files tf ON tf.id = t.file_id ORDER BY line)";
  std::optional<std::string> first;
  for (int run = 0; run < 5; ++run) {
    conn_.reset();
    std::filesystem::remove_all(root_ / ".vossik");
    auto fresh = db::open_index_db(root_ / ".vossik" / "index.db");
    ASSERT_TRUE(fresh.ok()) << fresh.error().display();
    conn_.emplace(std::move(fresh).value());
    run_ok();
    const auto bound = [&](std::string_view top) {
      return int_of("SELECT COUNT(*) FROM refs r JOIN files f ON f.id = r.file_id WHERE r.kind = 'import'"
                    " AND r.target_id IS NOT NULL AND f.path GLOB '" + std::string(top) + "/*'");
    };
    EXPECT_EQ(bound("short"), 129) << "run " << run;
    EXPECT_EQ(bound("long"), 999) << "run " << run;
    EXPECT_EQ(bound("ring"), 0) << "run " << run;
    const std::string dump = texts_of(dump_sql).at(0);
    if (!first) first = dump;
    EXPECT_EQ(dump, *first) << "run " << run;
  }
}

// The guess of which files the walks will read follows the same graph: a
// name bound by `from .foo import foo` in package pkg, with no module
// pkg.foo, would grow into pkg.foo.foo.foo... without the walks' cycle rule.
TEST(PythonWalkGuess, StopsWhereTheWalkFindsACycle) {
  auto conn = db::Connection::open_in_memory();
  ASSERT_TRUE(conn.ok());
  PythonImportGraph g(*conn);
  g.file_paths = {{1, "pkg/__init__.py"}, {2, "other/__init__.py"}, {3, "other/impl.py"}};
  g.module_files = {{"pkg", {1}}, {"other", {2}}, {"other.impl", {3}}};
  g.file_modules = {{1, "pkg"}, {2, "other"}, {3, "other.impl"}};
  g.pending_imports[1] = {PendingImport{1, "foo", "pkg.foo.foo"}, PendingImport{2, "bar", "other.bar"}};
  g.pending_imports[2] = {PendingImport{1, "bar", "other.impl.bar"}, PendingImport{2, "*", "pkg.*"}};
  index_pending_imports(g);
  auto files = python_files_walks_will_read(g, {"pkg.foo.foo", "pkg.foo.foo.foo.x", "pkg.bar.baz", "other.zzz"});
  ASSERT_TRUE(files.ok());
  EXPECT_EQ(*files, (std::unordered_set<std::int64_t>{1, 2}));
}

// A pass held in a loop that runs no SQL: the stop requests reach it only
// through the loop's stop points.
class HeldPassTest : public ResolveTest {
 protected:
  void SetUp() override {
    ResolveTest::SetUp();
    write("pkg/lib.py", "def helper():\n    return 1\n");
    write("pkg/app.py", "from pkg.lib import helper\n\ndef run():\n    return helper()\n");
    run_ok();
    hold_ = base_ / "hold";
    pipeline::testing::write_file(hold_, "");
    ::setenv("VOSSIK_TEST_RESOLVE_HOLD", hold_.c_str(), 1);
    ASSERT_TRUE(conn().execute_batch("INSERT INTO stale_outline_names (name) VALUES ('helper')").ok());
    before_ = ref_state();
  }
  void TearDown() override {
    ::unsetenv("VOSSIK_TEST_RESOLVE_HOLD");
    ResolveTest::TearDown();
  }
  // Runs a pass on `control` while `stop` is called from another thread once
  // the pass is held.
  db::IndexResult<ResolveOutcome> resolve_stopped_by(ResolveControl& control, const std::function<void()>& stop) {
    std::thread stopper([&] {
      while (control.progress_snapshot().heartbeat_ticks == 0 && !stopped_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      stop();
    });
    ResolveOptions options;
    auto out = run_resolve(conn(), control, options);
    stopped_ = true;
    stopper.join();
    return out;
  }
  std::filesystem::path hold_;
  std::string before_;
  std::atomic<bool> stopped_{false};
};

TEST_F(HeldPassTest, ACancelStopsItAtAHeartbeatOfTheLoop) {
  auto control = ResolveControl::create();
  auto out = resolve_stopped_by(*control, [&] { control->cancel_requested.store(true); });
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(out.error().is_interrupted());
  EXPECT_EQ(control->progress_snapshot().last_outcome, "cancelled");
  EXPECT_EQ(ref_state(), before_);
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM stale_outline_names"), 1) << "the pending work stays";

  // Without the hold the next pass does the work.
  std::filesystem::remove(hold_);
  control->cancel_requested.store(false);
  auto again = run_resolve(conn(), *control, {});
  ASSERT_TRUE(again.ok()) << again.error().display();
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM stale_outline_names"), 0);
}

TEST_F(HeldPassTest, AnInterruptOfTheConnectionStopsItOnAnInertControl) {
  // The one-shot index's Ctrl-C: no control to read, only the interrupt,
  // which counts from the mark of the run as an index run sets it.
  const db::InterruptHandle interrupt = conn().interrupt_handle();
  interrupt.begin_run();
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    interrupt.interrupt();
  });
  auto out = run_resolve(conn(), *pipeline::default_resolve_control(), {});
  stopper.join();
  interrupt.end_run();
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(out.error().is_interrupted());
  EXPECT_EQ(ref_state(), before_);
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM stale_outline_names"), 1);
}

TEST(LoopStopPoint, ReadsTheInterruptEveryTurnAndTheFlagsAtAHeartbeat) {
  auto conn = db::Connection::open_in_memory();
  ASSERT_TRUE(conn.ok());
  auto control = ResolveControl::create();
  ResolveTicker ticker(*control, conn->interrupt_handle());
  EXPECT_TRUE(loop_stop_point(nullptr).ok());
  // A stale cancel request stops a loop only once it beats.
  control->cancel_requested.store(true);
  EXPECT_TRUE(loop_stop_point(&ticker).ok());
  ticker.loop_beat -= kLoopHeartbeatPeriod;
  bool stopped = false;
  for (std::uint32_t turn = 0; turn <= kLoopTurnsPerClockRead && !stopped; ++turn)
    stopped = !loop_stop_point(&ticker).ok();
  EXPECT_TRUE(stopped);
  EXPECT_GT(control->progress_snapshot().heartbeat_ticks, 0u);
  // An interrupt stops the very next turn.
  control->cancel_requested.store(false);
  ResolveTicker fresh(*control, conn->interrupt_handle());
  conn->interrupt_handle().interrupt();
  auto st = loop_stop_point(&fresh);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().is_interrupted());
}

}  // namespace
}  // namespace vossik::indexer::resolve
