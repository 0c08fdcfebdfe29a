// Batches that rewrite files with their outline kept resolve only the
// references bound into the rewritten files' symbols and recount only the
// symbols whose counts changed, and still leave every row as a full pass
// over the same tree would.
#include <gtest/gtest.h>

#include "resolve/resolve_test_support.hpp"
#include "vossik/indexer/bench_hooks.hpp"
#include "pipeline/batch_commit_internal.hpp"
#include "resolve/imports/file_keys_internal.hpp"
#include "resolve/pass/pass_internal.hpp"
#include "resolve/python/python_imports_internal.hpp"
#include "vossik/platform/gcc12_string_warnings.hpp"

namespace vossik::indexer::resolve {
namespace {

using pipeline::testing::LogCapture;
using testing::ResolveTest;

class BatchNotesTest : public ResolveTest {
 protected:
  // The state a full reset and resolve gives on the tree as it stands, read
  // on a second connection inside a transaction that is rolled back, so the
  // writer's connection and its notes see nothing of it.
  std::string full_pass_state() {
    auto other = db::open_index_db(root_ / ".vossik" / "index.db");
    EXPECT_TRUE(other.ok());
    if (!other.ok()) return {};
    db::Connection& c = *other;
    EXPECT_TRUE(c.execute_batch("BEGIN IMMEDIATE; UPDATE refs SET target_id = NULL WHERE target_id IS NOT NULL;").ok());
    auto r = resolve_ref_targets(c, ResolveScope::Full, *pipeline::default_resolve_control());
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display());
    EXPECT_TRUE(recount_symbol_refs(c).ok());
    EXPECT_TRUE(rebuild_symbol_edges(c).ok());
    std::string state = derived_state(c);
    EXPECT_TRUE(c.execute_batch("ROLLBACK").ok());
    return state;
  }
  // Once a pass has its scope, appends to `taken` each of its references in
  // the files `where` picks (over `r` the reference and `f` its file) as
  // `text` followed by a space, in file and line order.
  static bench_hooks::ResolveStageObserver scope_observer(std::string& taken, std::string text, std::string where) {
    return [&taken, text = std::move(text), where = std::move(where)](db::Connection& c,
                                                                      std::string_view stage) -> db::IndexStatus {
      if (stage != "setup_groups_buckets_stats") return {};
      return c.for_each_row("SELECT " + text + " FROM temp.scope_refs t JOIN refs r ON r.id = t.ref_id"
                            " JOIN files f ON f.id = r.file_id WHERE " + where + " ORDER BY f.path, r.start_line",
                            [&](const db::Statement& row) { taken += row.column_text(0) + " "; });
    };
  }
  // A Python module `web/helpers.py` beside a directory `web/helpers/` of
  // scripts, which `./helpers` reaches (web/app.js, and ui/page.js through
  // web/barrel.js's re-export), page.js importing `tag` from `page_module`
  // too, and importers of other languages; indexed, then a body edit
  // indexed, so that a move's pass finds the kept key inputs.
  void write_helpers_tree(std::string_view page_module) {
    write("py/pkg/tools.py", "def spare():\n    return 2\n");
    write("web/helpers.py", "def other():\n    return 1\n");
    write("web/views.py", "def view():\n    return 3\n");
    write("web/helpers/index.js", "export function shout() {}\n");
    write("lib/shout.js", "export function shout() {}\n");
    write("web/app.js", "import { shout } from './helpers';\n\nexport function go() {\n  shout();\n}\n");
    write("web/barrel.js", "export * from './helpers';\n");
    write("ui/page.js",
          "import { shout } from '../web/barrel';\nimport { tag } from '" + std::string(page_module) + "';\n\n"
          "export function show() {\n  shout();\n  tag();\n}\n");
    write("far/helpers.js", "export function shout() {}\n");
    write("far/main.js", "import { shout } from './helpers';\n\nexport function run() {\n  shout();\n  index();\n}\n");
    write("rb/use.rb", "require_relative 'helpers'\n\ndef go\n  shout\nend\n");
    write("py/use.py", "from web import helpers\n\ndef go():\n    helpers.other()\n    shout()\n    other()\n");
    run_ok();
    ASSERT_EQ(derived_state(), full_pass_state());
    write("py/pkg/tools.py", "def spare():\n    return 20\n");
    run_ok();
    ASSERT_EQ(derived_state(), full_pass_state());
  }
  // Moves `from` to `to` and indexes the tree under `observe`, `taken` emptied first.
  pipeline::IndexStats moved_pass(std::string_view from, std::string_view to, std::string& taken,
                                  const bench_hooks::ResolveStageObserver& observe) {
    std::filesystem::rename(path(from), path(to));
    taken.clear();
    bench_hooks::set_resolve_stage_observer(observe);
    const pipeline::IndexStats stats = run_ok();
    bench_hooks::set_resolve_stage_observer({});
    return stats;
  }
};

TEST_F(BatchNotesTest, KeptOutlineBatchesResolveLikeAFullPass) {
  write("py/util.py", "def helper():\n    return 1\n\ndef shared():\n    return 2\n");
  write("py/other.py", "def shared():\n    return 3\n");
  write("py/a.py", "from util import helper\n\ndef run():\n    helper()\n    shared()\n    x = Store()\n    x.save()\n");
  write("py/models.py", "from util import helper\n\nclass Store:\n    def save(self):\n        helper()\n");
  write("py/b.py", "import util\n\ndef go():\n    util.helper()\n    helper()\n    helper()\n");
  write("ts/user.ts", "export class User {\n  greet() { return 1; }\n}\n");
  write("ts/main.ts", "import { User } from './user';\nexport function go() {\n  const u = new User();\n  u.greet();\n}\n");
  write("rb/k.rb", "class K\n  def a\n    self.b\n  end\n  def b\n  end\nend\n");
  write("rb/j.rb", "class J\n  def c\n    K.new.a\n  end\nend\n");
  run_ok();
  ASSERT_EQ(derived_state(), full_pass_state());

  struct Step {
    std::string_view what;
    std::vector<std::pair<std::string_view, std::string_view>> writes;
    std::vector<std::string_view> removals;
    bool narrowed;  // a scoped pass: every written file kept its outline
  };
  const std::vector<Step> steps = {
      {"a body edit of the file the others call into",
       {{"py/util.py", "def helper():\n    return 10\n\ndef shared():\n    return 2\n"}}, {}, true},
      {"body edits on both sides of a call, one adding calls",
       {{"py/models.py", "from util import helper\n\nclass Store:\n    def save(self):\n        helper()\n        helper()\n"},
        {"py/a.py", "from util import helper\n\ndef run():\n    helper()\n    shared()\n    shared()\n"
                    "    x = Store()\n    x.save()\n    x.save()\n"}},
       {}, true},
      {"a body edit beside an outline change that makes a name unique",
       {{"ts/user.ts", "export class User {\n  greet() { return 2; }\n}\n"},
        {"py/other.py", "def shared_too():\n    return 3\n"}},
       {}, false},
      {"a body edit that moves every symbol of the file down",
       {{"py/util.py", "\n\ndef helper():\n    return 10\n\ndef shared():\n    helper()\n    return 2\n"},
        {"rb/k.rb", "class K\n  def a\n    self.b\n    self.b\n  end\n  def b\n  end\nend\n"}},
       {}, true},
      {"a caller drops its calls while the callee stays as it is",
       {{"py/b.py", "import util\n\ndef go():\n    return 1\n"}}, {}, true},
      {"a file removed beside a body edit", {{"py/util.py", "def helper():\n    return 11\n\ndef shared():\n    return 2\n"}},
       {"py/b.py"}, false},
      {"a body edit after the removal",
       {{"py/models.py", "from util import helper\n\nclass Store:\n    def save(self):\n        return helper()\n"}}, {}, true},
  };
  for (const Step& step : steps) {
    for (const auto& [path, text] : step.writes) write(path, text);
    for (std::string_view path : step.removals) remove(path);
    LogCapture log;
    const pipeline::IndexStats stats = run_ok();
    if (step.narrowed) {
      EXPECT_EQ(stats.resolve_scope, ResolveScope::Scoped) << step.what;
      EXPECT_EQ(log.count("writer_notes=true"), 1u) << step.what << "\n" << log.text();
      EXPECT_EQ(log.count("recount_changed_only=true"), 1u) << step.what;
    }
    EXPECT_EQ(derived_state(), full_pass_state()) << step.what;
  }
}

// A module that gains or loses its export list changes what its importers
// bind without changing its outline's names: the scoped pass after each
// edit binds (or unbinds) the importer's references as a full pass does.
TEST_F(BatchNotesTest, AnExportListAddedOrDroppedRebindsTheImporters) {
  const std::string_view listed = "class Store {\n  save() { return 1; }\n}\n\nexport { Store };\n";
  // Another export makes the file an ES module whose unlisted names stay its own.
  const std::string_view unlisted = "class Store {\n  save() { return 1; }\n}\n\nexport const version = 1;\n";
  write("web/store.js", unlisted);
  write("web/other.js", "export class Other {\n  save() { return 2; }\n}\n");
  write("web/use.js", "import { Store } from './store.js';\nexport function go() {\n  const s = new Store();\n  return s.save();\n}\n");
  run_ok();
  ASSERT_EQ(derived_state(), full_pass_state());
  const auto import_bound = [&]() {
    return texts_of("SELECT COUNT(*) FROM refs r JOIN files f ON f.id = r.file_id"
                    " WHERE f.path = 'web/use.js' AND r.kind = 'import' AND r.target_id IS NOT NULL").at(0);
  };
  EXPECT_EQ(import_bound(), "0");
  for (const auto& [text, bound] : {std::pair{listed, "1"}, std::pair{unlisted, "0"}, std::pair{listed, "1"}}) {
    write("web/store.js", text);
    run_ok();
    EXPECT_EQ(import_bound(), bound) << text;
    EXPECT_EQ(derived_state(), full_pass_state()) << text;
  }
  EXPECT_EQ(binding("web/use.js", "save"), "60:web/store.js");
}

// On a connection opened afresh (a daemon's start) the warm-up leaves the
// first batch its notes complete and the tables passes keep built, so that
// batch's pass is narrowed and recounts only what changed; after each kind
// of edit the rows equal a full pass's, and what is kept equals what a pass
// builds from scratch.
TEST_F(BatchNotesTest, AfterAWarmUpTheFirstPassesDecideAsAFullPass) {
  const std::string modlevel_sql =
      "SELECT (SELECT group_concat(sid) FROM (SELECT sid FROM temp.sym_modlevel ORDER BY sid)) || '|' ||"
      " (SELECT group_concat(sid) FROM (SELECT sid FROM temp.sym_free ORDER BY sid))";
  auto modlevel_from_scratch = [&]() -> std::string {
    auto other = db::open_index_db(root_ / ".vossik" / "index.db");
    EXPECT_TRUE(other.ok());
    if (!other.ok()) return {};
    EXPECT_TRUE(other->execute_batch("BEGIN IMMEDIATE").ok());
    EXPECT_TRUE(resolve_ref_targets(*other, ResolveScope::Full, *pipeline::default_resolve_control()).ok());
    auto text = other->query_text(modlevel_sql);
    EXPECT_TRUE(other->execute_batch("ROLLBACK").ok());
    return text.ok() ? *text : std::string();
  };
  write("py/util.py", "def helper():\n    return 1\n\ndef shared():\n    return 2\n\nclass View:\n    def render(self):\n        return helper()\n");
  write("py/other.py", "def shared():\n    return 3\n");
  write("py/a.py", "from util import helper, View\nimport util\n\ndef run():\n    helper()\n    shared()\n    v = View()\n    v.render()\n    util.shared()\n");
  write("py/b.py", "import util\n\ndef go():\n    util.helper()\n    helper()\n");
  write("ts/user.ts", "export class View {\n  greet() { return 1; }\n}\n");
  write("ts/main.ts", "import { View } from './user';\nexport function go() {\n  const u = new View();\n  u.greet();\n}\n");
  run_ok();
  ASSERT_NO_FATAL_FAILURE(reopen_and_warm());
  EXPECT_EQ(texts_of(modlevel_sql).at(0), modlevel_from_scratch());

  struct Step {
    std::string_view what;
    std::vector<std::pair<std::string_view, std::string_view>> writes;
    std::vector<std::string_view> removals;
  };
  const std::vector<Step> steps = {
      {"a function added with a common name",
       {{"py/b.py", "import util\n\ndef go():\n    util.helper()\n    helper()\n\ndef shared():\n    return 4\n"}}, {}},
      {"a function renamed that others call",
       {{"py/util.py", "def helper2():\n    return 1\n\ndef shared():\n    return 2\n\nclass View:\n    def render(self):\n        return helper2()\n"}},
       {}},
      {"a new file with a common class", {{"py/c.py", "class View:\n    def render(self):\n        return 0\n"}}, {}},
      {"a file deleted", {}, {"py/other.py"}},
  };
  bool first = true;
  for (const Step& step : steps) {
    for (const auto& [path, text] : step.writes) write(path, text);
    for (std::string_view path : step.removals) remove(path);
    LogCapture log;
    const pipeline::IndexStats stats = run_ok();
    EXPECT_EQ(stats.resolve_scope, ResolveScope::Scoped) << step.what;
    if (first) {
      EXPECT_EQ(log.count("writer_notes=true"), 1u) << step.what << "\n" << log.text();
      EXPECT_EQ(log.count("recount_changed_only=true"), 1u) << step.what;
    }
    first = false;
    EXPECT_EQ(derived_state(), full_pass_state()) << step.what;
    EXPECT_EQ(texts_of(modlevel_sql).at(0), modlevel_from_scratch()) << step.what;
  }
}

// A scoped pass builds the import relations, the own imports and the
// bindings only for the files of its references, which are more than the
// files the batch wrote: an edit of a file others import puts their
// references in scope through the notes.
TEST_F(BatchNotesTest, TheFilesOfTheScopedReferencesKeepTheirImportEvidence) {
  const std::vector<std::pair<std::string_view, std::string_view>> files = {
      {"web/app.ts", "import { util } from '../lib/helpers';\nexport function main() { return util(); }\n"},
      {"lib/helpers.ts", "export function util() { return 2; }\n"},
      {"pkga/package.json", "{}\n"},
      {"pkgc/package.json", "{}\n"},
      {"pkga/server.ts", "export function start() { return 1; }\n"},
      {"pkgc/main.ts", "import * as s from 'pkga/server';\nexport function go() { return start(); }\n"},
      {"a/models.py", "class User:\n    pass\n"},
      {"b/models.py", "class User:\n    pass\n"},
      {"app/views.py", "from a.models import User\n\ndef show():\n    return User()\n"},
      {"store/Store.ts", "export class Store {\n  save() { return 1; }\n}\n"},
      {"store/Other.ts", "export class Other {\n  save() { return 2; }\n}\n"},
      {"store/use.ts", "import { Store } from './Store';\nimport { Other } from './Other';\n"
                       "export function go() {\n  const s = new Store();\n  return s.save();\n}\n"},
  };
  for (const auto& [path, text] : files) write(path, text);
  run_ok();
  auto expect_evidence = [&](std::string_view what) {
    EXPECT_EQ(binding("web/app.ts", "util"), "14:lib/helpers.ts") << what;
    EXPECT_EQ(binding("pkgc/main.ts", "start"), "13:pkga/server.ts") << what;
    EXPECT_EQ(binding("app/views.py", "User"), "40:a/models.py") << what;
    EXPECT_EQ(binding("store/use.ts", "save"), "60:store/Store.ts") << what;
  };
  expect_evidence("first index");
  ASSERT_EQ(derived_state(), full_pass_state());

  // A blank first line keeps every outline: each batch is scoped.
  const std::vector<std::pair<std::string_view, std::vector<std::string_view>>> batches = {
      {"the imported files only", {"lib/helpers.ts", "pkga/server.ts", "a/models.py", "store/Store.ts"}},
      {"the importing files only", {"web/app.ts", "pkgc/main.ts", "app/views.py", "store/use.ts"}},
  };
  for (const auto& [what, paths] : batches) {
    for (std::string_view path : paths)
      for (const auto& [p, text] : files)
        if (p == path) write(path, "\n" + std::string(text));
    LogCapture log;
    const pipeline::IndexStats stats = run_ok();
    EXPECT_EQ(stats.resolve_scope, ResolveScope::Scoped) << what;
    EXPECT_EQ(log.count("writer_notes=true"), 1u) << what;
    expect_evidence(what);
    EXPECT_EQ(derived_state(), full_pass_state()) << what;
  }
}

// A scoped pass after an outline change drops the edges of the deleted
// symbols from the writer's notes, not by testing every edge: the edges out
// of them, and the edges into them from files whose references stay unbound.
TEST_F(BatchNotesTest, TheEdgesOfDeletedSymbolsGoThroughTheNotes) {
  write("py/util.py", "def helper():\n    return 1\n\ndef other():\n    helper()\n");
  write("py/a.py", "from util import helper\n\ndef run():\n    helper()\n    other()\n");
  write("py/c.py", "from util import other\n\ndef go():\n    other()\n");
  run_ok();
  ASSERT_EQ(derived_state(), full_pass_state());
  const std::vector<std::pair<std::string_view, std::vector<std::pair<std::string_view, std::string_view>>>> batches = {
      {"a callee renamed under callers that stay unbound",
       {{"py/util.py", "def helper_renamed():\n    return 1\n\ndef other():\n    helper_renamed()\n"}}},
      {"a caller whose outline changes loses the edges of its old symbols",
       {{"py/a.py", "from util import helper\n\ndef run2():\n    other()\n"}}},
      {"a callee removed from a file that keeps calling out",
       {{"py/util.py", "def helper_renamed():\n    other2()\n\ndef other2():\n    return 2\n"}}},
  };
  for (const auto& [what, writes] : batches) {
    for (const auto& [path, text] : writes) write(path, text);
    LogCapture log;
    const pipeline::IndexStats stats = run_ok();
    EXPECT_EQ(stats.resolve_scope, ResolveScope::Scoped) << what;
    EXPECT_EQ(log.count("recount_changed_only=true"), 1u) << what << "\n" << log.text();
    EXPECT_EQ(derived_state(), full_pass_state()) << what;
  }
}

// The module-level and free symbols a pass keeps on the writer's connection
// equal, after every kind of batch, those a pass computes from scratch; a
// write and a pass on another connection leave none of them stale.
TEST_F(BatchNotesTest, TheKeptModuleLevelSymbolsFollowEveryBatch) {
  const std::string kept_sql =
      "SELECT (SELECT group_concat(sid) FROM (SELECT sid FROM temp.sym_modlevel ORDER BY sid)) || '|' ||"
      " (SELECT group_concat(sid) FROM (SELECT sid FROM temp.sym_free ORDER BY sid))";
  auto from_scratch = [&]() -> std::string {
    auto other = db::open_index_db(root_ / ".vossik" / "index.db");
    EXPECT_TRUE(other.ok());
    if (!other.ok()) return {};
    EXPECT_TRUE(other->execute_batch("BEGIN IMMEDIATE").ok());
    EXPECT_TRUE(resolve_ref_targets(*other, ResolveScope::Full, *pipeline::default_resolve_control()).ok());
    auto text = other->query_text(kept_sql);
    EXPECT_TRUE(other->execute_batch("ROLLBACK").ok());
    return text.ok() ? *text : std::string();
  };
  auto kept = [&] { return texts_of(kept_sql).at(0); };
  write("py/util.py", "def helper():\n    return 1\n\nclass Box:\n    size = 1\n    def open(self):\n        helper()\n");
  write("py/a.py", "from util import helper\n\ndef run():\n    def inner():\n        return 2\n    helper()\n");
  write("rs/lib.rs", "mod outer {\n    pub mod deep {\n        pub fn f() {}\n    }\n    pub struct S;\n}\n");
  run_ok();
  ASSERT_EQ(kept(), from_scratch());

  struct Step {
    std::string_view what;
    std::vector<std::pair<std::string_view, std::string_view>> writes;
    std::vector<std::string_view> removals;
    bool scoped;  // else the pass may run over the whole index
  };
  const std::vector<Step> steps = {
      {"a body edit", {{"py/a.py", "from util import helper\n\ndef run():\n    def inner():\n        return 3\n    helper()\n"}}, {}, true},
      {"new module-level, member and nested symbols",
       {{"py/util.py", "def helper():\n    return 1\n\ndef more():\n    def local():\n        pass\n\n"
                       "class Box:\n    size = 1\n    def open(self):\n        helper()\n    def close(self):\n        pass\n"},
        {"rs/lib.rs", "mod outer {\n    pub mod deep {\n        pub fn f() {}\n        pub fn g() {}\n    }\n    pub struct S;\n}\n"}},
       {}, true},
      {"a file removed", {}, {"py/a.py"}, false},
  };
  for (const Step& step : steps) {
    for (const auto& [path, text] : step.writes) write(path, text);
    for (std::string_view path : step.removals) remove(path);
    const pipeline::IndexStats stats = run_ok();
    if (step.scoped) {
      EXPECT_EQ(stats.resolve_scope, ResolveScope::Scoped) << step.what;
    }
    EXPECT_EQ(kept(), from_scratch()) << step.what;
  }

  // Another connection writes and resolves: nothing is pending when this
  // connection's next batch starts, yet its kept symbols miss that write.
  write("py/b.py", "def extra():\n    return 1\n\nclass Other:\n    def m(self):\n        pass\n");
  {
    auto other = db::open_index_db(root_ / ".vossik" / "index.db");
    ASSERT_TRUE(other.ok());
    ASSERT_TRUE(pipeline::index_path(*other, root_, plugins::builtin_extractors(), nullptr, nullptr).ok());
  }
  write("py/util.py", "def helper():\n    return 5\n\ndef more():\n    def local():\n        pass\n\n"
                      "class Box:\n    size = 1\n    def open(self):\n        helper()\n    def close(self):\n        pass\n");
  LogCapture log;
  run_ok();
  EXPECT_EQ(log.count("recount_changed_only=true"), 1u) << log.text();
  EXPECT_EQ(kept(), from_scratch());
  EXPECT_EQ(derived_state(), full_pass_state());
}

// The file keys and packages a scoped pass keeps on the connection equal,
// after every kind of batch, those a pass builds from scratch: files that
// come, go or change, a manifest that moves package directories, and a
// write by another connection.
TEST_F(BatchNotesTest, TheKeptFileKeysAndPackagesFollowEveryBatch) {
  const std::string kept_sql =
      "SELECT (SELECT group_concat(r, ';') FROM (SELECT file_id || ':' || key AS r FROM temp.file_keys ORDER BY 1))"
      " || '|' || (SELECT group_concat(r, ';') FROM (SELECT file_id || ':' || pkg_tail || ':' || pkg_root || ':' ||"
      " pkg_dir AS r FROM temp.file_pkg ORDER BY 1))"
      " || '|' || (SELECT group_concat(r, ';') FROM (SELECT file_id || ':' || pkg_tail || ':' || pkg_root AS r"
      " FROM temp.file_anch ORDER BY 1))";
  auto from_scratch = [&]() -> std::string {
    auto other = db::open_index_db(root_ / ".vossik" / "index.db");
    EXPECT_TRUE(other.ok());
    if (!other.ok()) return {};
    EXPECT_TRUE(other->execute_batch("BEGIN IMMEDIATE").ok());
    EXPECT_TRUE(resolve_ref_targets(*other, ResolveScope::Full, *pipeline::default_resolve_control()).ok());
    auto text = other->query_text(kept_sql);
    EXPECT_TRUE(other->execute_batch("ROLLBACK").ok());
    return text.ok() ? *text : std::string();
  };
  auto kept = [&] { return texts_of(kept_sql).at(0); };
  write("app/pkg/util.py", "def helper():\n    return 1\n");
  write("app/pkg/__init__.py", "");
  write("app/main.py", "from pkg.util import helper\n\ndef run():\n    helper()\n");
  write("web/src/view.ts", "export function view() { return 1; }\n");
  write("rs/src/lib.rs", "pub mod inner {\n    pub fn f() {}\n}\n");
  run_ok();
  ASSERT_EQ(kept(), from_scratch());

  // Each batch also edits a body, so that a pass runs after it: the edit
  // moves the function's end (a rewrite with the facts it has stored keeps
  // its rows and leaves the pass nothing to do).
  int edits = 0;
  auto edit_body = [&] {
    write("app/main.py", "from pkg.util import helper\n\ndef run():\n    return helper() + " + std::string(++edits, '1') + "\n");
  };
  const std::vector<std::pair<std::string_view, std::vector<std::pair<std::string_view, std::string_view>>>> batches = {
      {"a body edit", {}},
      {"new files in a new directory",
       {{"lib/tools/cut.py", "def cut():\n    return 1\n"}, {"lib/tools/use.ts", "export const u = 1;\n"}}},
      {"a manifest that makes a package of a directory", {{"web/package.json", "{}\n"}}},
      {"a package marker that goes", {}},
      {"a file that goes", {}},
  };
  for (const auto& [what, writes] : batches) {
    for (const auto& [path, text] : writes) write(path, text);
    if (what == std::string_view("a package marker that goes")) remove("app/pkg/__init__.py");
    if (what == std::string_view("a file that goes")) remove("lib/tools/use.ts");
    edit_body();
    EXPECT_NE(run_ok().resolve_scope, ResolveScope::Skipped) << what;
    EXPECT_EQ(kept(), from_scratch()) << what;
    // A batch that adds or removes a file often takes a full pass; the next
    // body edit then updates what that pass left.
    edit_body();
    EXPECT_EQ(run_ok().resolve_scope, ResolveScope::Scoped) << what;
    EXPECT_EQ(kept(), from_scratch()) << what << ", then a body edit";
  }

  // Another connection adds a file and resolves; this connection's next
  // pass still has the new file's rows.
  write("extra/more.py", "def more():\n    return 1\n");
  {
    auto other = db::open_index_db(root_ / ".vossik" / "index.db");
    ASSERT_TRUE(other.ok());
    ASSERT_TRUE(pipeline::index_path(*other, root_, plugins::builtin_extractors(), nullptr, nullptr).ok());
  }
  edit_body();
  const pipeline::IndexStats stats = run_ok();
  EXPECT_EQ(stats.resolve_scope, ResolveScope::Scoped);
  EXPECT_EQ(kept(), from_scratch());
  EXPECT_EQ(derived_state(), full_pass_state());
}

// The admitted contributions a pass keeps on the connection equal, after
// body edits, a removal and a grant withdrawn by another connection, those
// a load computes from scratch.
TEST_F(BatchNotesTest, TheKeptAdmissionFollowsContributionsAndGrants) {
  const std::string kept_sql =
      "SELECT group_concat(r, ';') FROM (SELECT capability || ':' || contribution_id AS r FROM temp.pool_admit ORDER BY 1)";
  auto from_scratch = [&]() -> std::string {
    auto other = db::open_index_db(root_ / ".vossik" / "index.db");
    EXPECT_TRUE(other.ok());
    if (!other.ok()) return {};
    EXPECT_TRUE(load_admission_context(*other, generations::AdmissionMode::Active, 0).ok());
    auto text = other->query_text(kept_sql);
    return text.ok() ? *text : std::string();
  };
  auto kept = [&] { return texts_of(kept_sql).at(0); };
  write("py/util.py", "def helper():\n    return 1\n");
  write("py/a.py", "from util import helper\n\ndef run():\n    helper()\n");
  write("ts/b.ts", "export function b() { return 1; }\n");
  run_ok();
  ASSERT_EQ(kept(), from_scratch());
  // The first rewrite gives its file a new contribution id; the second,
  // of the file written last, may take the id its old row had.
  write("py/util.py", "def helper():\n    return 2\n");
  EXPECT_EQ(run_ok().resolve_scope, ResolveScope::Scoped);
  EXPECT_EQ(kept(), from_scratch()) << "a body edit";
  write("py/a.py", "from util import helper\n\ndef run():\n    return helper() + 2\n");
  EXPECT_EQ(run_ok().resolve_scope, ResolveScope::Scoped);
  EXPECT_EQ(kept(), from_scratch()) << "a body edit of the file written last";
  remove("ts/b.ts");
  write("py/a.py", "from util import helper\n\ndef run():\n    return helper() + 3\n");
  run_ok();
  EXPECT_EQ(kept(), from_scratch()) << "a removal";
  {
    auto other = db::open_index_db(root_ / ".vossik" / "index.db");
    ASSERT_TRUE(other.ok());
    ASSERT_TRUE(other->execute_batch("DELETE FROM component_capabilities WHERE capability = 'exported_candidate'").ok());
  }
  write("py/a.py", "from util import helper\n\ndef run():\n    return helper() + 4\n");
  EXPECT_EQ(run_ok().resolve_scope, ResolveScope::Scoped);
  EXPECT_EQ(kept(), from_scratch()) << "a grant withdrawn";
  EXPECT_EQ(texts_of("SELECT COUNT(*) FROM temp.pool_admit WHERE capability = 'exported_candidate'").at(0), "0");
}

// The inputs of the import relation a scoped pass keeps on the connection
// (file keys, package tails, known names, the code files' paths) equal a
// whole read of the same tables after files came, went, moved or changed
// kind or language in place, and the passes leave what a full pass does.
TEST_F(BatchNotesTest, TheKeptImportInputsEqualAWholeRead) {
  auto whole = [&] {
    KeyRelInputs w;
    EXPECT_TRUE(w.read(conn()).ok());
    return w.describe();
  };
  auto kept = [&]() -> std::string {
    auto k = std::static_pointer_cast<KeyRelInputs>(conn().kept_state(kKeyRelInputsState));
    return k ? k->describe() : std::string("<nothing kept>");
  };
  write("pkg/core/util.py", "def helper():\n    return 1\n");
  write("pkg/core/__init__.py", "");
  write("pkg/app/main.py", "from pkg.core.util import helper\nfrom core import util\n\ndef run():\n    helper()\n");
  write("web/my-lib/index.ts", "export function lib() { return 1; }\n");
  write("web/app.ts", "import { lib } from 'my-lib';\nexport function go() { lib(); }\n");
  run_ok();
  // Only a scoped pass keeps them; its first one reads them whole.
  write("pkg/core/util.py", "def helper():\n    return 22\n");
  ASSERT_EQ(run_ok().resolve_scope, ResolveScope::Scoped);
  ASSERT_NE(kept(), "<nothing kept>");
  ASSERT_EQ(kept(), whole());

  struct Step {
    std::string_view what;
    std::vector<std::pair<std::string_view, std::string_view>> writes;
    std::vector<std::string_view> removals;
  };
  const std::vector<Step> steps = {
      {"a body edit (the file gets a new row)", {{"pkg/app/main.py", "from pkg.core.util import helper\n\ndef run():\n"
                                                                     "    return helper()\n"}}, {}},
      {"a file in a new directory, whose segments come",
       {{"pkg/extra/deep-er/tool.py", "from pkg.core.util import helper\n\ndef tool():\n    helper()\n"}}, {}},
      {"the last file of a directory removed, its segments go", {}, {"pkg/extra/deep-er/tool.py"}},
      {"a rename", {{"pkg/core/helpers.py", "def helper():\n    return 2\n"}}, {"pkg/core/util.py"}},
      {"two files of a new directory beside a removal",
       {{"pkg/newpkg/more.py", "def more():\n    return 3\n"}, {"pkg/newpkg/mod.py", "def helper():\n    return 3\n"}},
       {"pkg/app/main.py"}},
  };
  for (const Step& step : steps) {
    for (const auto& [path, text] : step.writes) write(path, text);
    for (std::string_view path : step.removals) remove(path);
    EXPECT_EQ(run_ok().resolve_scope, ResolveScope::Scoped) << step.what;
    EXPECT_EQ(kept(), whole()) << step.what;
    EXPECT_EQ(derived_state(), full_pass_state()) << step.what;
  }
  // A file row changed in place (a stat touch may change a file's kind and
  // language) inside a pass's transaction, which is then rolled back: the
  // rolled back pass leaves the mark of the pass before it, so the next one
  // reads the inputs whole rather than trust those kept in memory.
  auto mark = [&] {
    auto k = std::static_pointer_cast<KeyRelInputs>(conn().kept_state(kKeyRelInputsState));
    return k ? k->mark : 0;
  };
  const std::vector<std::pair<std::string_view, std::string>> in_place = {
      {"a file that stops being code", "UPDATE files SET kind = 'text' WHERE path = 'web/my-lib/index.ts'"},
      {"a language changed", "UPDATE files SET lang = 'javascript' WHERE path = 'pkg/core/helpers.py'"},
      {"a path changed", "UPDATE files SET path = 'pkg/moved/helpers.py' WHERE path = 'pkg/core/helpers.py'"},
  };
  int edit = 0;  // each edit moves helper's end, so that its file's rows are written again
  for (const auto& [what, sql] : in_place) {
    const std::uint64_t before = mark();
    ASSERT_TRUE(conn().execute_batch("BEGIN IMMEDIATE; " + sql).ok()) << what;
    ASSERT_TRUE(resolve_ref_targets(conn(), ResolveScope::Scoped, *pipeline::default_resolve_control()).ok()) << what;
    EXPECT_NE(mark(), before) << what;
    EXPECT_EQ(kept(), whole()) << what;
    ASSERT_TRUE(conn().execute_batch("ROLLBACK").ok()) << what;
    write("pkg/newpkg/mod.py", "def helper():\n    return " + std::string(++edit + 1, '7') + "\n");
    EXPECT_EQ(run_ok().resolve_scope, ResolveScope::Scoped) << what;
    EXPECT_EQ(kept(), whole()) << what << ", then rolled back";
    EXPECT_EQ(derived_state(), full_pass_state()) << what << ", then rolled back";
  }
  // A full pass on the same connection, rolled back, and one committed.
  for (const bool commit : {false, true}) {
    ASSERT_TRUE(conn().execute_batch(commit ? "BEGIN IMMEDIATE"
                                            : "BEGIN IMMEDIATE; UPDATE files SET lang = 'ruby' WHERE path = 'web/app.ts'")
                    .ok());
    ASSERT_TRUE(resolve_ref_targets(conn(), ResolveScope::Full, *pipeline::default_resolve_control()).ok());
    ASSERT_TRUE(conn().execute_batch(commit ? "COMMIT" : "ROLLBACK").ok());
    write("pkg/newpkg/mod.py", "def helper():\n    return " + std::string(++edit + 1, '7') + "\n");
    EXPECT_EQ(run_ok().resolve_scope, ResolveScope::Scoped) << commit;
    EXPECT_EQ(kept(), whole()) << "after a full pass, committed: " << commit;
    EXPECT_EQ(derived_state(), full_pass_state()) << "after a full pass, committed: " << commit;
  }
}

// The Python import rows the origin-risk walk keeps on the connection equal
// a whole read after every kind of change, also one rolled back after they
// were brought up to date, and the passes over them equal a full pass.
TEST_F(BatchNotesTest, TheKeptPythonImportRowsEqualAWholeRead) {
  auto whole = [&] {
    auto w = read_python_import_rows(conn());
    EXPECT_TRUE(w.ok());
    return w.ok() ? w->describe() : std::string();
  };
  auto updated = [&] {
    auto k = python_import_rows(conn());
    EXPECT_TRUE(k.ok());
    return k.ok() ? (*k)->describe() : std::string();
  };
  auto kept = [&]() -> std::string {
    auto k = std::static_pointer_cast<const PythonImportRows>(conn().kept_state(kPythonImportRowsState));
    return k ? k->describe() : std::string("<nothing kept>");
  };
  write("pkg/__init__.py", "");
  write("pkg/util.py", "def helper():\n    return 1\n");
  write("pkg/api.py", "from .util import helper\nfrom os import path as p\n\ndef run():\n    helper()\n");
  write("app/main.py", "from pkg.api import helper\nimport pkg.util\n\ndef go():\n    helper()\n    pkg.util.helper()\n");
  run_ok();
  // A pass that changed a Python outline brings them up to date.
  write("pkg/util.py", "def helper():\n    return 1\n\ndef extra():\n    return 2\n");
  ASSERT_EQ(run_ok().resolve_scope, ResolveScope::Scoped);
  ASSERT_NE(kept(), "<nothing kept>");
  ASSERT_EQ(kept(), whole());

  struct Step {
    std::string_view what;
    std::vector<std::pair<std::string_view, std::string_view>> writes;
    std::vector<std::string_view> removals;
  };
  const std::vector<Step> steps = {
      {"a file's imports change", {{"pkg/api.py", "from .util import extra\nfrom . import util\n\ndef run():\n    extra()\n"}}, {}},
      {"a new file with a star import", {{"app/more.py", "from pkg.util import *\n\ndef more():\n    helper()\n"}}, {}},
      {"a file removed", {}, {"app/more.py"}},
      {"a module moved", {{"pkg/tools.py", "def helper():\n    return 3\n"}}, {"pkg/util.py"}},
      {"a src-layout package comes, moving every absolute module below it",
       {{"src/lib/__init__.py", ""}, {"src/lib/core.py", "from .. import lib\nfrom .helpers import h\n\ndef c():\n    h()\n"},
        {"src/lib/helpers.py", "def h():\n    return 4\n"}},
       {}},
      {"a body edit after it", {{"src/lib/helpers.py", "def h():\n    return 5\n"}}, {}},
  };
  for (const Step& step : steps) {
    for (const auto& [path, text] : step.writes) write(path, text);
    for (std::string_view path : step.removals) remove(path);
    run_ok();
    EXPECT_EQ(updated(), whole()) << step.what;
    EXPECT_EQ(derived_state(), full_pass_state()) << step.what;
  }
  // Rows brought up to date inside a transaction that is then rolled back:
  // the files' stamps say which rows to read again.
  const std::vector<std::pair<std::string_view, std::string>> in_place = {
      {"a path changed", "UPDATE files SET path = 'other/api.py' WHERE path = 'pkg/api.py'"},
      {"a language changed", "UPDATE files SET lang = 'ruby' WHERE path = 'app/main.py'"},
  };
  for (const auto& [what, sql] : in_place) {
    ASSERT_TRUE(conn().execute_batch("BEGIN IMMEDIATE; " + sql).ok()) << what;
    EXPECT_EQ(updated(), whole()) << what;
    ASSERT_TRUE(conn().execute_batch("ROLLBACK").ok()) << what;
    EXPECT_EQ(updated(), whole()) << what << ", then rolled back";
  }
}

TEST_F(BatchNotesTest, ScopedCSharpTypeReferencesAreMarkedAsInAFullPass) {
  write("cs/Tools.cs", "namespace Acme.Tools {\n  public class Hammer { public void Swing() { } public int Size; }\n}\n");
  write("cs/Proof.cs", "namespace App {\n  class Proof {\n    Acme.Tools.Hammer h;\n  }\n}\n");
  // A type of the segment's name elsewhere: only the prefix proof marks
  // `Acme.Tools` then.
  write("cs/Other.cs", "namespace Other {\n  class Tools { }\n}\n");
  const std::string use =
      "namespace App {\n  class Use {\n    Acme.Tools t;\n    Acme a;\n    Swing s;\n    Size z;\n"
      "    Acme.Missing m;\n    Hammer k;\n  }\n}\n";
  write("cs/Use.cs", use);
  run_ok();
  const std::string marked = "SELECT group_concat(name, ',') FROM (SELECT r.name FROM refs r JOIN files f ON f.id = r.file_id"
                             " WHERE f.path = 'cs/Use.cs' AND r.reclassified = 1 ORDER BY r.name)";
  ASSERT_EQ(texts_of(marked).at(0), "Acme,Acme,Acme,Size,Tools");
  ASSERT_EQ(derived_state(), full_pass_state());
  // Leading blanks move the first symbol's column: the file's rows are
  // written anew and decided by a scoped pass. Leading newlines move every
  // row as a whole: the rows and their marks are kept at their new lines.
  for (const char lead : {' ', '\n'}) {
    for (int i = 1; i <= 2; ++i) {
      write("cs/Use.cs", std::string(static_cast<std::size_t>(i), lead) + use);
      const ResolveScope scope = run_ok().resolve_scope;
      if (lead == ' ') {
        EXPECT_EQ(scope, ResolveScope::Scoped);
      }
      EXPECT_EQ(texts_of(marked).at(0), "Acme,Acme,Acme,Size,Tools") << i;
      EXPECT_EQ(derived_state(), full_pass_state()) << i;
    }
  }
}

// A count takes only the references of the active generation, whether the
// index holds nothing else (the counts then come from the target index
// alone) or also a reference of a generation not yet active or of none.
TEST_F(BatchNotesTest, CountsTakeOnlyTheActiveGenerationsReferences) {
  write("py/util.py", "def helper():\n    return 1\n");
  write("py/a.py", "from util import helper\n\ndef run():\n    helper()\n    helper()\n");
  run_ok();
  const std::int64_t helper = int_of("SELECT id FROM symbols WHERE name = 'helper'");
  const std::string active_count =
      "SELECT COUNT(*) FROM refs r JOIN plugin_generations g ON g.id = r.generation_id AND g.state = 'active'"
      " WHERE r.target_id = " + std::to_string(helper);
  const std::string ref_count = "SELECT ref_count FROM symbols WHERE id = " + std::to_string(helper);
  const std::string another_ref =
      "INSERT INTO refs (file_id, name, kind, start_line, start_col, end_line, end_col, lang, target_id, contribution_id)"
      " SELECT file_id, name, kind, start_line + 10, start_col, end_line + 10, end_col, lang, target_id, ";
  struct Case {
    std::string_view what;
    std::string setup;
    std::int64_t counted;
  };
  const std::vector<Case> cases = {
      {"only the active generation", "", 3},
      {"a reference of a generation not yet active",
       "INSERT INTO plugin_generations (id, created_at, state) VALUES (2, 0, 'requested');"
       "INSERT INTO file_contributions (id, file_id, component_id, generation_id, region_start, region_end)"
       " SELECT 1000, file_id, component_id, 2, region_start, region_end FROM file_contributions LIMIT 1;" +
           another_ref + "1000 FROM refs WHERE target_id = " + std::to_string(helper) + " LIMIT 1;",
       3},
      {"a reference of no generation", another_ref + "NULL FROM refs WHERE target_id = " + std::to_string(helper) + " LIMIT 1;",
       3},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(conn().execute_batch("BEGIN IMMEDIATE;" + c.setup + "UPDATE symbols SET ref_count = 0;").ok()) << c.what;
    EXPECT_EQ(int_of(active_count), c.counted) << c.what;
    ASSERT_TRUE(recount_symbol_refs(conn()).ok()) << c.what;
    EXPECT_EQ(int_of(ref_count), c.counted) << c.what;
    ASSERT_TRUE(conn().execute_batch("UPDATE symbols SET ref_count = 0; INSERT OR IGNORE INTO temp.count_stale (sid) VALUES (" +
                                     std::to_string(helper) + ");")
                    .ok());
    ASSERT_TRUE(recount_changed_symbols(conn()).ok()) << c.what;
    EXPECT_EQ(int_of(ref_count), c.counted) << c.what;
    ASSERT_TRUE(conn().execute_batch("ROLLBACK").ok());
  }
}

TEST_F(BatchNotesTest, AWriteFromAnotherConnectionVoidsTheCountNotes) {
  write("py/util.py", "def helper():\n    return 1\n");
  write("py/a.py", "from util import helper\n\ndef run():\n    helper()\n");
  write("py/b.py", "from util import helper\n\ndef go():\n    helper()\n    helper()\n");
  run_ok();
  ASSERT_EQ(int_of("SELECT ref_count FROM symbols WHERE name = 'helper'"), 5);
  // Another writer removes b.py and leaves its pass for later: the counts
  // its deleted references held are nowhere in this connection's notes.
  remove("py/b.py");
  {
    auto other = db::open_index_db(root_ / ".vossik" / "index.db");
    ASSERT_TRUE(other.ok());
    std::vector<pipeline::FileUpdate> batch;
    batch.push_back(pipeline::FileUpdate::make_deleted("py/b.py"));
    ASSERT_TRUE(pipeline::commit_batch(*other, batch).ok());
  }
  write("py/util.py", "def helper():\n    return 3\n");
  LogCapture log;
  run_ok();
  EXPECT_EQ(log.count("recount_changed_only=true"), 0u) << log.text();
  EXPECT_EQ(int_of("SELECT ref_count FROM symbols WHERE name = 'helper'"), 2);
  EXPECT_EQ(derived_state(), full_pass_state());
}

// A reader between a batch's commit and the pass that resolves it, and while
// that pass runs, sees every reference keep the target it had: those of the
// rewritten files and those bound into their symbols carry their decisions
// until the pass commits its own, which a full pass then confirms.
// A removed Python file that only imported or used names leaves the
// qualified uses of those names elsewhere as they were when the packages
// its directory's imports reach stay the same (another file there imports
// each of them), and no qualifier names its module: its pass takes none of
// them in, and every pass still leaves the rows a full pass would. When the
// removal takes a package out of that reach they are taken in again.
TEST_F(BatchNotesTest, ARemovalThatKeepsThePackageReachLeavesQualifiedUsesElsewhere) {
  write("py/pkg/__init__.py", "from .core import exp, Sym\n");
  write("py/pkg/core.py", "def exp():\n    return 1\n\nclass Sym:\n    pass\n");
  write("py/pkg/reexp.py", "from .core import exp\n");
  write("py/pkg/tests/test_a.py",
        "from pkg.core import exp, Sym\nimport pkg\n\ndef test_a():\n    exp()\n    pkg.exp()\n    Sym()\n");
  write("py/pkg/tests/test_b.py", "from pkg.core import exp\nimport pkg\n\ndef test_b():\n    exp()\n    pkg.core.exp()\n");
  write("py/extlib/__init__.py", "def thing():\n    return 1\n");
  write("py/tools/only.py", "import extlib\nfrom pkg.core import exp\n\ndef go():\n    exp()\n    extlib.thing()\n");
  write("py/tools/plain.py", "def plain():\n    return 0\n");
  write("py/app/use.py",
        "import pkg\nimport pkg.core\n\ndef run():\n    pkg.exp()\n    pkg.core.exp()\n    pkg.core.Sym()\n");
  write("py/app/via.py", "import pkg.reexp\n\ndef go():\n    return pkg.reexp.exp()\n");
  run_ok();
  ASSERT_EQ(derived_state(), full_pass_state());
  // The qualified references of app/ in the pass's scope, as
  // "file:qualifier.name" each.
  std::string taken;
  const auto observe = scope_observer(taken, "substr(f.path, 8) || ':' || r.qualifier || '.' || r.name",
                                      "f.path GLOB 'py/app/*' AND r.qualifier IS NOT NULL AND r.kind <> 'import'");
  struct Step {
    std::string_view what;
    std::string_view removal;
    std::string_view taken;  // what of app/ the pass decides again
  };
  const std::vector<Step> steps = {
      {"a test file whose imports another test beside it shares", "py/pkg/tests/test_b.py", ""},
      {"the only file of its directory importing a package", "py/tools/only.py", "use.py:pkg.exp "},
      {"a module a qualifier names", "py/pkg/reexp.py", "via.py:pkg.reexp "},
  };
  for (const Step& step : steps) {
    taken.clear();
    remove(step.removal);
    bench_hooks::set_resolve_stage_observer(observe);
    const pipeline::IndexStats stats = run_ok();
    bench_hooks::set_resolve_stage_observer({});
    EXPECT_EQ(stats.resolve_scope, ResolveScope::Scoped) << step.what;
    EXPECT_EQ(taken, step.taken) << step.what;
    EXPECT_EQ(derived_state(), full_pass_state()) << step.what;
  }
}

// A removed module that defines a common name, the only file of its
// directory importing a package: the imports of the name bound into other
// modules keep their decisions, so the uses that follow them (tier 3's
// own-import rule) are not decided again, while those of an unresolved
// import and of the removal's own importers are; every pass leaves the rows
// a full pass would.
TEST_F(BatchNotesTest, ARemovalLeavesTheUsesOfImportsBoundElsewhere) {
  write("py/pyproject.toml", "[project]\nname = \"mpk\"\n");
  write("py/mpk/__init__.py", "from .funcs.misc import sqrt\n");
  write("py/mpk/funcs/__init__.py", "from .misc import sqrt\n");
  write("py/mpk/funcs/misc.py", "import mathlib\n\ndef sqrt(x):\n    return mathlib.root(x)\n");
  write("py/mpk/ext/__init__.py", "");
  write("py/mpk/ext/fast.py", "import mathlib\nimport os\n\ndef sqrt(x):\n    return mathlib.root(x)\n");
  write("py/mpk/ext/tools.py", "import os\n\ndef tool():\n    return 1\n");
  write("py/mpk/ext/use_fast.py", "from mpk.ext.fast import sqrt\n\ndef quick():\n    return sqrt(4)\n");
  write("py/mathlib/__init__.py", "def root(x):\n    return x\n");
  write("py/mpk/a.py", "from mpk.funcs.misc import sqrt\n\ndef run():\n    sqrt(1)\n    sqrt(2)\n");
  write("py/mpk/b.py", "from mpk import sqrt\n\ndef go():\n    return sqrt(3)\n");
  write("py/other/sqrt_too.py", "def sqrt(x):\n    return x\n");
  run_ok();
  ASSERT_EQ(derived_state(), full_pass_state());
  std::string taken;
  const auto observe =
      scope_observer(taken, "substr(f.path, 8) || ':' || r.name || ':' || r.kind", "f.path GLOB 'py/mpk/[ab].py'");
  // A body edit first: the scoped pass keeps the package rows the removal reads.
  write("py/mpk/ext/tools.py", "import os\n\ndef tool():\n    return 2\n");
  run_ok();
  ASSERT_EQ(derived_state(), full_pass_state());
  remove("py/mpk/ext/fast.py");
  bench_hooks::set_resolve_stage_observer(observe);
  const pipeline::IndexStats stats = run_ok();
  bench_hooks::set_resolve_stage_observer({});
  EXPECT_EQ(stats.resolve_scope, ResolveScope::Scoped);
  // The import bound into the other module is decided again, its uses are
  // not; the unresolved import's are.
  EXPECT_EQ(taken, "a.py:sqrt:import b.py:sqrt:import b.py:sqrt:call ");
  EXPECT_EQ(derived_state(), full_pass_state());
}

// A removed module defining a common name leaves an unresolved import of
// that name unresolved where its qualifier admitted none of the removed
// symbols: the uses following that import are not decided again. Where the
// qualifier may have admitted one (its last segment names a type of the
// removed file with a member of that name) the removal may leave one
// candidate, so the uses follow the import into the pass. Every pass leaves
// the rows a full pass would.
TEST_F(BatchNotesTest, ARemovalLeavesTheUsesOfUnresolvedImportsItCannotDecide) {
  write("py/pyproject.toml", "[project]\nname = \"mpk\"\n");
  write("py/mpk/__init__.py", "");
  write("py/mpk/funcs/__init__.py", "from .misc import sqrt\n");
  write("py/mpk/funcs/misc.py", "def sqrt(x):\n    return x\n");
  write("py/mpk/plot/__init__.py", "");
  write("py/mpk/plot/lib.py", "def sqrt(x):\n    return x\n\nclass Tools:\n    def sqrt(self):\n        return 1\n");
  write("py/mpk/plot/spare.py", "def spare():\n    return 1\n");
  write("py/other/sqrt_too.py", "def sqrt(x):\n    return x\n\nclass Tools:\n    def sqrt(self):\n        return 2\n");
  write("py/mpk/a.py", "from mpk.nowhere import sqrt\n\ndef run():\n    sqrt(1)\n    sqrt(2)\n");
  write("py/mpk/c.py", "from mpk.Tools import sqrt\n\ndef run():\n    return sqrt()\n");
  run_ok();
  ASSERT_EQ(derived_state(), full_pass_state());
  std::string taken;
  const auto observe = scope_observer(taken, "substr(f.path, 8) || ':' || r.name || ':' || r.kind",
                                      "f.path IN ('py/mpk/a.py', 'py/mpk/c.py')");
  // A body edit first: the scoped pass keeps the package rows the removal reads.
  write("py/mpk/plot/spare.py", "def spare():\n    return 2\n");
  run_ok();
  ASSERT_EQ(derived_state(), full_pass_state());
  remove("py/mpk/plot/lib.py");
  bench_hooks::set_resolve_stage_observer(observe);
  const pipeline::IndexStats stats = run_ok();
  bench_hooks::set_resolve_stage_observer({});
  EXPECT_EQ(stats.resolve_scope, ResolveScope::Scoped);
  EXPECT_EQ(taken, "a.py:sqrt:import c.py:sqrt:import c.py:sqrt:call ");
  EXPECT_EQ(derived_state(), full_pass_state());
}

// A write keeps the uses of an import out of its pass only while no symbol
// of a written file is among the candidates the import's qualifier admits.
// A module moved beside itself spells nothing of `mpk.nowhere`,
// `pkg.functions` or `aux.nothing`. Moved on to `pkg/functions.py`, it is
// what `from pkg.functions import sqrt` names: that import binds, and its
// use follows it. Rewritten to define `sqrt`, `mpk/aux/helpers.py` is a file
// of the package tail `aux.nothing` starts with, though no walk of that
// import reaches it: the use follows the import into the pass, while the
// use of `pkg.functions`, bound since, stays out with its import. A new file
// whose class `functions` has a member `sqrt` adds a candidate of that
// import, whose use then follows it again. Every pass leaves the rows a full
// pass would.
TEST_F(BatchNotesTest, AWriteLeavesTheUsesOfImportsNoWrittenFileMayDecide) {
  write("py/pyproject.toml", "[project]\nname = \"mpk\"\n");
  write("py/mpk/__init__.py", "");
  write("py/mpk/funcs/__init__.py", "from .misc import sqrt\n");
  write("py/mpk/funcs/misc.py", "def sqrt(x):\n    return x\n");
  write("py/other/sqrt_too.py", "def sqrt(x):\n    return x\n");
  write("py/mpk/plot/__init__.py", "");
  write("py/mpk/plot/roots.py", "def sqrt(x):\n    return x\n");
  write("py/mpk/plot/spare.py", "def spare():\n    return 1\n");
  write("py/mpk/aux/__init__.py", "");
  write("py/mpk/aux/helpers.py", "def spare():\n    return 1\n");
  write("py/pkg/spare.py", "def spare():\n    return 3\n");
  write("py/mpk/use/__init__.py", "");
  write("py/mpk/use/a.py", "from mpk.nowhere import sqrt\n\ndef run():\n    sqrt(1)\n");
  write("py/mpk/use/b.py", "from pkg.functions import sqrt\n\ndef run():\n    sqrt(2)\n");
  write("py/mpk/use/c.py", "from aux.nothing import sqrt\n\ndef run():\n    sqrt(3)\n");
  run_ok();
  ASSERT_EQ(derived_state(), full_pass_state());
  // A body edit first: the scoped pass keeps the package rows the write reads.
  write("py/mpk/plot/spare.py", "def spare():\n    return 2\n");
  run_ok();
  ASSERT_EQ(derived_state(), full_pass_state());
  std::string taken;
  const auto observe = scope_observer(taken, "substr(f.path, 12) || ':' || r.name",
                                      "f.path GLOB 'py/mpk/use/[abc].py' AND r.kind = 'call'");
  struct Step {
    std::string from, to;  // a move, or with `to` empty a rewrite of `from` to `text`
    std::string text;
    std::string taken;
    std::string b_use;  // the binding of b.py's use after the pass
  };
  const std::vector<Step> steps = {
      {"py/mpk/plot/roots.py", "py/mpk/plot/roots_moved.py", "", "", "-"},
      {"py/mpk/plot/roots_moved.py", "py/pkg/functions.py", "", "b.py:sqrt ", "30:py/pkg/functions.py"},
      {"py/mpk/aux/helpers.py", "", "def sqrt(x):\n    return x\n", "c.py:sqrt ", "30:py/pkg/functions.py"},
      {"py/other/klass.py", "", "class functions:\n    def sqrt(self):\n        return 1\n", "b.py:sqrt ", "30:py/pkg/functions.py"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.from + " " + step.to);
    pipeline::IndexStats stats;
    if (step.to.empty()) {
      write(step.from, step.text);
      taken.clear();
      bench_hooks::set_resolve_stage_observer(observe);
      stats = run_ok();
      bench_hooks::set_resolve_stage_observer({});
    } else {
      stats = moved_pass(step.from, step.to, taken, observe);
    }
    EXPECT_EQ(stats.resolve_scope, ResolveScope::Scoped);
    EXPECT_EQ(taken, step.taken);
    EXPECT_EQ(binding("py/mpk/use/b.py", "sqrt"), step.b_use);
    EXPECT_EQ(derived_state(), full_pass_state());
  }
}

// A file moved to a new name beside its neighbours: its stem starts or
// stops being a file key of its language, which moves the runs of every
// import of that language spelling it, and so the files the import reaches
// (`use cells::race::*` reaches `race.rs`, and the `make` it defines, only
// while some Rust file is keyed `cells`): the importer's references are
// decided again whatever their names and qualifiers. An importer of another
// language reads its own language's keys and candidates, and without a
// relative import that may lead to the stem's files it is not decided
// again, though its names and qualifiers spell the stem. Every pass leaves
// the rows a full pass would.
TEST_F(BatchNotesTest, AMovedStemDecidesItsOwnLanguagesImportersAgain) {
  write("rs/src/main.rs", "use cells::race::*;\n\nfn go() {\n    make();\n    local();\n}\n\nfn local() {}\n");
  write("rs/src/old_cells.rs", "pub fn cell() {}\n");
  write("rs/other/race.rs", "pub fn make() {}\n");
  write("rs/src/table.rs", "use std::helpers::Table;\n\nfn put(t: Table) {\n    t.insert(1);\n}\n");
  write("py/pkg/helpers.py", "def other():\n    return 1\n");
  write("py/pkg/tools.py", "def spare():\n    return 2\n");
  write("py/pkg/app.py", "from pkg import helpers as h\n\ndef run():\n    h.other()\n    h.helper_fn()\n");
  run_ok();
  ASSERT_EQ(derived_state(), full_pass_state());
  // A body edit first, so that the moves' passes find the kept key inputs.
  write("py/pkg/tools.py", "def spare():\n    return 20\n");
  run_ok();
  ASSERT_EQ(derived_state(), full_pass_state());
  ASSERT_EQ(binding("rs/src/main.rs", "make"), "-");
  std::string taken;
  const auto observe = scope_observer(taken, "substr(f.path, 4) || ':' || COALESCE(r.qualifier || '.', '') || r.name",
                                      "f.path IN ('rs/src/main.rs', 'rs/src/table.rs', 'py/pkg/app.py')");
  struct Step {
    std::string_view what;
    std::string_view from, to;
    std::string_view taken;  // what of the importers the pass decides again
    std::string_view make;  // how `make()` is bound after it
  };
  const std::vector<Step> steps = {
      {"a Rust stem comes", "rs/src/old_cells.rs", "rs/src/cells.rs",
       "src/main.rs:make ", "13:rs/other/race.rs"},
      {"a Python stem goes that a Rust import spells", "py/pkg/helpers.py", "py/pkg/helpers_moved.py",
       "pkg/app.py:pkg.helpers pkg/app.py:h.other pkg/app.py:h pkg/app.py:h.helper_fn pkg/app.py:h ",
       "13:rs/other/race.rs"},
  };
  for (const Step& step : steps) {
    const pipeline::IndexStats stats = moved_pass(step.from, step.to, taken, observe);
    EXPECT_EQ(stats.resolve_scope, ResolveScope::Scoped) << step.what;
    EXPECT_EQ(taken, step.taken) << step.what;
    EXPECT_EQ(binding("rs/src/main.rs", "make"), step.make) << step.what;
    EXPECT_EQ(derived_state(), full_pass_state()) << step.what;
  }
}

// A Python module moved beside a directory of its stem: a script's
// `./helpers` found the module first and finds `helpers/index.js` once it
// goes, so its `shout()` binds there, and a script reaching the module
// through another file's re-export moves as well. Those importers of
// another language are decided again; one whose `./helpers` names a file
// of its own directory, and a Ruby `require_relative 'helpers'` (a key of
// its own language), are not, nor is a Python importer's `shout()`, a name
// only scripts define.
TEST_F(BatchNotesTest, AMovedStemDecidesTheScriptsItsPathLeadsTo) {
  ASSERT_NO_FATAL_FAILURE(write_helpers_tree("vendor/helpers"));
  const std::string app_before = binding("web/app.js", "shout");
  const std::string page_before = binding("ui/page.js", "shout");
  std::string taken;
  const auto observe = scope_observer(taken, "f.path || ':' || r.name",
                                      "f.path IN ('web/app.js', 'ui/page.js', 'far/main.js', 'rb/use.rb', 'py/use.py')");
  std::filesystem::rename(path("web/helpers.py"), path("web/helpers_moved.py"));
  bench_hooks::set_resolve_stage_observer(observe);
  const pipeline::IndexStats stats = run_ok();
  bench_hooks::set_resolve_stage_observer({});
  EXPECT_EQ(stats.resolve_scope, ResolveScope::Scoped);
  EXPECT_EQ(taken,
            "far/main.js:shout far/main.js:shout py/use.py:helpers py/use.py:other py/use.py:helpers py/use.py:other "
            "ui/page.js:shout ui/page.js:tag ui/page.js:shout ui/page.js:tag web/app.js:shout web/app.js:shout ");
  EXPECT_EQ(app_before + " " + binding("web/app.js", "shout"), "- 30:web/helpers/index.js");
  EXPECT_EQ(page_before + " " + binding("ui/page.js", "shout"), "- 30:web/helpers/index.js");
  EXPECT_EQ(derived_state(), full_pass_state());
}

// The same move, seen by a script that reaches the module only through
// another script's re-export and names no file of its stem: the barrel's
// `./helpers` ends at the Python module while it is there and at
// `helpers/index.js` once it goes, so the walk of page.js's import of
// `shout` ends there or nowhere, and both its import and its call move
// with it, either way.
TEST_F(BatchNotesTest, AMovedStemDecidesTheScriptsAReexportLeadsTo) {
  ASSERT_NO_FATAL_FAILURE(write_helpers_tree("vendor/tags"));
  // The import and the call of `shout` in page.js: "<rule>:<target path>", "-" when unbound.
  const auto shout = [&] {
    std::string out;
    for (const std::string& r : texts_of(
             "SELECT r.kind || '=' || COALESCE(r.resolved_by, '-') || COALESCE(':' || tf.path, '') FROM refs r"
             " JOIN files f ON f.id = r.file_id LEFT JOIN symbols t ON t.id = r.target_id"
             " LEFT JOIN files tf ON tf.id = t.file_id WHERE f.path = 'ui/page.js' AND r.name = 'shout'"
             " ORDER BY r.start_line, r.start_col"))
      out += r + " ";
    return out;
  };
  ASSERT_EQ(shout(), "import=- call=- ");
  std::string taken;
  const auto observe = scope_observer(taken, "f.path || ':' || r.name", "f.path = 'ui/page.js'");
  struct Step {
    std::string_view what;
    std::string_view from, to;
    std::string_view taken;  // what of page.js the pass decides again
    std::string_view shout;  // page.js's `shout` after the pass
  };
  const std::vector<Step> steps = {
      {"the module goes: the barrel finds helpers/index.js", "web/helpers.py", "web/helpers_moved.py",
       "ui/page.js:shout ui/page.js:tag ui/page.js:shout ui/page.js:tag ",
       "import=40:web/helpers/index.js call=30:web/helpers/index.js "},
      {"the module comes back: the barrel finds it again", "web/helpers_moved.py", "web/helpers.py",
       "ui/page.js:shout ui/page.js:tag ui/page.js:shout ui/page.js:tag ",
       "import=- call=- "},
  };
  for (const Step& step : steps) {
    const pipeline::IndexStats stats = moved_pass(step.from, step.to, taken, observe);
    EXPECT_EQ(stats.resolve_scope, ResolveScope::Scoped) << step.what;
    EXPECT_EQ(taken, step.taken) << step.what;
    EXPECT_EQ(shout(), step.shout) << step.what;
    EXPECT_EQ(derived_state(), full_pass_state()) << step.what;
  }
}

TEST_F(BatchNotesTest, ReadersKeepEveryDecisionWhileThePassRuns) {
  write("py/lib.py", "def helper():\n    return 1\n\nclass Store:\n    def save(self):\n        return helper()\n");
  write("py/a.py", "from lib import helper, Store\n\ndef run():\n    helper()\n    Store().save()\n");
  write("py/b.py", "from lib import helper\n\ndef go():\n    helper()\n    helper()\n");
  run_ok();
  // What a reader sees of the references: their targets by name and path.
  auto seen = [&](db::Connection& c) {
    std::string out;
    EXPECT_TRUE(c.for_each_row(
        "SELECT f.path || ':' || r.name || '>' || COALESCE(tf.path || '.' || t.name, '-') FROM refs r"
        " JOIN files f ON f.id = r.file_id LEFT JOIN symbols t ON t.id = r.target_id LEFT JOIN files tf ON tf.id = t.file_id"
        " WHERE r.kind NOT IN ('binding') ORDER BY f.path, r.start_line, r.start_col, r.name",
        [&](const db::Statement& row) { out += row.column_text(0) + "\n"; }).ok());
    return out;
  };
  const std::string before = seen(conn());
  ASSERT_NE(before.find("py/b.py:helper>py/lib.py.helper"), std::string::npos) << before;

  // lib.py gains a function and changes a body, b.py changes a body.
  write("py/lib.py", "def helper():\n    return 2\n\nclass Store:\n    def save(self):\n        return helper()\n\n"
                     "def extra():\n    return 3\n");
  write("py/b.py", "from lib import helper\n\ndef go():\n    helper()\n    # checked\n    helper()\n");
  std::vector<std::string> during;
  bench_hooks::set_resolve_stage_observer([&](db::Connection&, std::string_view stage) -> db::IndexStatus {
    if (stage == "setup_groups_buckets_stats" || stage == "tier1a") {
      auto reader = db::open_index_db_read_only(root_ / ".vossik" / "index.db");
      EXPECT_TRUE(reader.ok());
      if (reader.ok()) during.push_back(seen(*reader));
    }
    return {};
  });
  run_ok();
  bench_hooks::set_resolve_stage_observer({});
  ASSERT_EQ(during.size(), 2u);
  for (const auto& s : during) EXPECT_EQ(s, before);
  EXPECT_EQ(seen(conn()), before);
  EXPECT_EQ(derived_state(), full_pass_state());
}

}  // namespace
}  // namespace vossik::indexer::resolve
