// The first index of a project: its secondary indexes deferred to the end,
// its mark, what an open does with a mark a dead run left, what a reader sees
// meanwhile, and that the stored result is that of the ordinary batches.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "db/deferred_indexes_internal.hpp"
#include "pipeline/cold_run_internal.hpp"
#include "pipeline/pipeline_test_support.hpp"
#include "vossik/indexer/files/project_walk.hpp"
#include "vossik/indexer/db/open.hpp"
#include "vossik/platform/process.hpp"
#include "vossik/platform/gcc12_string_warnings.hpp"

extern char** environ;

namespace vossik::indexer::pipeline {
namespace {

using namespace std::chrono_literals;
using testing::ProjectTest;
namespace fs = std::filesystem;

constexpr const char* kChildRootVar = "VOSSIK_COLD_KILL_CHILD_ROOT";
constexpr const char* kChildStepVar = "VOSSIK_COLD_KILL_CHILD_STEP";
// Small batches, so that a small tree takes several.
constexpr std::size_t kTestBatchBytes = 8 << 10;
// The files of `write_tree(root, 40)`.
constexpr std::uint64_t kTreeFiles = 49;

// Restores the cold-run settings and the probe a test changed.
class ColdRunSettingsGuard {
 public:
  ColdRunSettingsGuard() : saved_(cold_run_settings()) {}
  ~ColdRunSettingsGuard() {
    cold_run_settings() = saved_;
    db::set_deferred_index_probe(nullptr);
  }

 private:
  ColdRunSettings saved_;
};

std::string python_module(int i) {
  std::string s = "import os\nfrom pkg" + std::to_string((i + 1) % 7) + " import m" + std::to_string(i + 1) + "\n\n";
  for (int f = 0; f < 10; ++f) {
    s += "def f" + std::to_string(i) + "_" + std::to_string(f) + "(a, b):\n";
    s += "    x = os.path.join(a, b)\n    return helper_" + std::to_string(f % 3) + "(x) + f" +
         std::to_string(i == 0 ? 0 : i - 1) + "_" + std::to_string(f) + "(a, b)\n\n";
  }
  s += "class K" + std::to_string(i) + ":\n    def m(self):\n        return f" + std::to_string(i) + "_0(1, 2)\n";
  return s;
}

// A tree of several languages: definitions, calls across files, imports,
// test modules, a text file.
void write_tree(const fs::path& root, int python_files) {
  for (int i = 0; i < python_files; ++i)
    testing::write_file(root / ("pkg" + std::to_string(i % 7)) / ("m" + std::to_string(i) + ".py"), python_module(i));
  testing::write_file(root / "pkg0" / "helpers.py",
                      "def helper_0(x):\n    return x\n\ndef helper_1(x):\n    return x\n\ndef helper_2(x):\n"
                      "    return helper_0(x)\n");
  testing::write_file(root / "src" / "lib.rs",
                      "use std::collections::HashMap;\n\npub struct Store { items: HashMap<String, u32> }\n\n"
                      "impl Store {\n    pub fn get(&self, k: &str) -> Option<u32> { self.items.get(k).copied() }\n}\n\n"
                      "pub fn total(s: &Store) -> u32 { s.get(\"a\").unwrap_or(0) }\n\n"
                      "#[cfg(test)]\nmod tests {\n    use super::*;\n    #[test]\n    fn t() { assert_eq!(total(&Store "
                      "{ items: HashMap::new() }), 0); }\n}\n");
  testing::write_file(root / "web" / "app.ts",
                      "import { render } from './view';\nexport class App {\n  run(): void { render(this); }\n}\n"
                      "export function start(): App { const a = new App(); a.run(); return a; }\n");
  testing::write_file(root / "web" / "view.ts", "export function render(x: unknown): void { console.log(x); }\n");
  testing::write_file(root / "web" / "old.js",
                      "const path = require('path');\nfunction join(a, b) { return path.join(a, b); }\n"
                      "module.exports = { join };\n");
  testing::write_file(root / "lib" / "thing.rb",
                      "require 'json'\nmodule Things\n  class Thing\n    def to_s\n      JSON.generate(name)\n    end\n"
                      "  end\nend\n");
  testing::write_file(root / "php" / "Repo.php",
                      "<?php\nnamespace App;\nuse App\\Models\\User;\nclass Repo {\n  public function find(int $id): User "
                      "{ return User::find($id); }\n}\n");
  testing::write_file(root / "cs" / "Svc.cs",
                      "using System;\nnamespace App {\n  public class Svc {\n    public int Run() { return Helper.Go(); }\n"
                      "  }\n  static class Helper { public static int Go() => 1; }\n}\n");
  testing::write_file(root / "README.md", "# Notes\nhelper_0 is the plain one; nothing to parse here.\n");
}

// Every stored fact of an index as sorted text lines, row ids replaced by
// what they name (paths, symbol keys), so that two indexes of one tree
// compare equal whatever order their files were written in.
std::map<std::string, std::vector<std::string>> index_content(db::Connection& conn) {
  const std::string sym_key = "(SELECT sf.path || ':' || t.name || ':' || t.kind || ':' || t.start_line || ':' || "
                              "t.start_col FROM symbols t JOIN files sf ON sf.id = t.file_id WHERE t.id = ";
  const std::map<std::string, std::string> queries = {
      {"files",
       "SELECT path || '|' || lang || '|' || kind || '|' || size || '|' || hex(hash) || '|' || quote(parse_error) || "
       "'|' || quote(outline_hash) FROM files"},
      {"symbols",
       "SELECT f.path || '|' || s.name || '|' || s.kind || '|' || s.lang || '|' || quote(" + sym_key +
           "s.parent_id)) || '|' || quote(s.signature) || '|' || quote(s.doc) || '|' || s.start_line || ':' || "
           "s.start_col || '-' || s.end_line || ':' || s.end_col || '|' || quote(s.qualified_name) || '|' || "
           "s.visibility || '|' || s.ref_count || '|' || s.is_extension || '|' || quote(s.attr_start_line) || '|' || "
           "quote(s.generation_id) FROM symbols s JOIN files f ON f.id = s.file_id"},
      {"refs",
       "SELECT f.path || '|' || r.name || '|' || quote(" + sym_key + "r.target_id)) || '|' || r.kind || '|' || "
           "r.start_line || ':' || r.start_col || '-' || r.end_line || ':' || r.end_col || '|' || r.roles || '|' || "
           "r.qualified || '|' || quote(r.qualifier) || '|' || r.reclassified || '|' || quote(r.resolved_by) || "
           "'|' || r.lang || '|' || quote(r.influence) || '|' || quote(r.influence_component_id) || '|' || "
           "quote(r.generation_id) FROM refs r JOIN files f ON f.id = r.file_id"},
      {"imports",
       "SELECT f.path || '|' || i.module || '|' || quote(i.alias) || '|' || i.start_line || '|' || i.bound_name || "
       "'|' || i.lang || '|' || quote(i.generation_id) FROM imports i JOIN files f ON f.id = i.file_id"},
      {"refs_rollup",
       "SELECT generation_id || '|' || lang || '|' || ref_kind || '|' || qualifier_captured || '|' || reclassified || "
       "'|' || refs || '|' || resolved FROM refs_rollup WHERE refs <> 0 OR resolved <> 0"},
      {"file_refs_rollup",
       "SELECT r.generation_id || '|' || f.path || '|' || r.refs FROM file_refs_rollup r JOIN files f ON f.id = "
       "r.file_id WHERE r.refs <> 0"},
      {"ref_qualifiers_rollup",
       "SELECT generation_id || '|' || qualifier || '|' || refs FROM ref_qualifiers_rollup WHERE refs <> 0"},
      {"symbols_rollup",
       "SELECT generation_id || '|' || lang || '|' || kind || '|' || symbols FROM symbols_rollup WHERE symbols <> 0"},
      {"imports_rollup", "SELECT generation_id || '|' || imports FROM imports_rollup WHERE imports <> 0"},
      {"import_aliases_rollup",
       "SELECT generation_id || '|' || alias || '|' || imports FROM import_aliases_rollup WHERE imports <> 0"},
      {"full_text",
       "SELECT q.term || '|' || t.path FROM (SELECT 'helper_0' AS term UNION ALL SELECT 'os.path' UNION ALL SELECT "
       "'HashMap' UNION ALL SELECT 'render(') q JOIN files_fts t ON files_fts MATCH '\"' || q.term || '\"'"},
      {"full_text_rows", "SELECT COUNT(*) || ' ' || (SELECT COUNT(*) FROM files) FROM files_fts"},
  };
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [table, sql] : queries) {
    std::vector<std::string>& lines = out[table];
    auto st = conn.for_each_row(sql, [&](const db::Statement& row) { lines.push_back(row.column_text(0)); });
    EXPECT_TRUE(st.ok()) << table << ": " << (st.ok() ? "" : st.error().display());
    std::sort(lines.begin(), lines.end());
  }
  return out;
}

// The secondary indexes of the source tables, as the schema stores them.
std::vector<std::string> source_indexes(db::Connection& conn) {
  std::vector<std::string> out;
  auto st = conn.for_each_row(
      "SELECT name || ': ' || sql FROM sqlite_master WHERE type = 'index' AND tbl_name IN ('symbols', 'refs', "
      "'imports') AND sql IS NOT NULL ORDER BY rowid",
      [&](const db::Statement& row) { out.push_back(row.column_text(0)); });
  EXPECT_TRUE(st.ok());
  return out;
}

std::vector<std::string> sorted_paths(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The indexes a cold run drops, as `source_indexes` lists them.
std::vector<std::string> deferred_only(const std::vector<std::string>& indexes) {
  std::vector<std::string> out;
  for (const std::string& ix : indexes) {
    const std::string name = ix.substr(0, ix.find(':'));
    if (name != "idx_symbols_file" && name != "idx_refs_file" && name != "idx_imports_file")
      out.push_back(ix);
  }
  return out;
}

// The indexes in the order a cold run creates them: the target index (built
// by the first pass) and the index of unresolved references (built after it)
// last, in that order.
std::vector<std::string> built_after_the_pass_last(std::vector<std::string> indexes) {
  const auto rank = [](const std::string& ix) {
    return ix.starts_with("idx_refs_target:") ? 1 : ix.starts_with("idx_refs_unresolved_name:") ? 2 : 0;
  };
  std::stable_sort(indexes.begin(), indexes.end(),
                   [&](const std::string& a, const std::string& b) { return rank(a) < rank(b); });
  return indexes;
}

void expect_same_content(const std::map<std::string, std::vector<std::string>>& got,
                         const std::map<std::string, std::vector<std::string>>& want) {
  for (const auto& [table, rows] : want) {
    SCOPED_TRACE(table);
    auto it = got.find(table);
    ASSERT_NE(it, got.end());
    EXPECT_EQ(it->second.size(), rows.size());
    EXPECT_EQ(it->second, rows);
  }
}

class ColdRunTest : public ProjectTest {
 protected:
  // The tree indexed with the cold path off, into an index of its own.
  std::map<std::string, std::vector<std::string>> plain_batches_content() {
    ColdRunSettingsGuard guard;
    cold_run_settings().enabled = false;
    auto other = db::open_index_db(base_ / "plain" / "index.db");
    EXPECT_TRUE(other.ok());
    auto r = index_path(*other, root_, plugins::builtin_extractors(), nullptr, nullptr);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    return index_content(*other);
  }
};

TEST_F(ColdRunTest, StoresWhatTheOrdinaryBatchesStore) {
  write_tree(root_, 40);
  const auto want = plain_batches_content();
  ASSERT_GT(want.at("refs").size(), 400u);
  ASSERT_GT(want.at("full_text").size(), 10u);
  const std::vector<std::string> indexes_before = source_indexes(conn());

  // Once with the cold run's own batches, once with batches small enough to
  // make several.
  for (std::size_t batch_bytes : {kColdBatchBytes, kTestBatchBytes}) {
    SCOPED_TRACE(batch_bytes);
    ColdRunSettingsGuard guard;
    cold_run_settings().limits.max_bytes = batch_bytes;
    std::size_t batches = 0;
    db::set_deferred_index_probe([&](std::string_view step) { batches += step == "batch"; });
    auto other = db::open_index_db(base_ / ("cold-" + std::to_string(batch_bytes)) / "index.db");
    ASSERT_TRUE(other.ok());
    auto r = index_path(*other, root_, plugins::builtin_extractors(), nullptr, nullptr);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->parse_count, kTreeFiles);
    if (batch_bytes == kTestBatchBytes) {
      EXPECT_GE(batches, 4u);
    }
    expect_same_content(index_content(*other), want);
    EXPECT_EQ(deferred_only(source_indexes(*other)), built_after_the_pass_last(deferred_only(indexes_before)))
        << "every deferred index back, with its own text, in its order (those built in and after the first pass last)";
    EXPECT_EQ(sorted_paths(source_indexes(*other)), sorted_paths(indexes_before));
    EXPECT_FALSE(*db::indexes_deferred(*other));
    EXPECT_TRUE(db::check_index_integrity(*other).ok());
  }
}

// The parses end in any order; the ids follow the walk, so that the files of
// one directory (of one copy of a tree) lie together in every table keyed by
// file. A later run's new file takes the next id.
TEST_F(ColdRunTest, AFirstIndexNumbersItsFilesInTheWalksOrder) {
  write_tree(root_, 40);
  write("docs/notes.txt", "notes\n");
  std::vector<std::string> walked;
  auto walk = files::ProjectWalk::over(root_);
  ASSERT_TRUE(walk.ok());
  while (auto path = walk->next()) walked.push_back(fs::relative(*path, root_).generic_string());
  run_ok();

  std::vector<std::string> stored = texts_of("SELECT path FROM files ORDER BY id");
  std::vector<std::string> walked_and_stored;
  for (const std::string& p : walked)
    if (std::find(stored.begin(), stored.end(), p) != stored.end()) walked_and_stored.push_back(p);
  ASSERT_EQ(stored.size(), kTreeFiles + 1);
  EXPECT_EQ(stored, walked_and_stored);
  EXPECT_EQ(int_of("SELECT MIN(id) FROM files"), 1);
  EXPECT_EQ(int_of("SELECT MAX(id) FROM files"), static_cast<std::int64_t>(kTreeFiles + 1));

  write("pkg3/later.py", python_module(77));
  run_ok();
  EXPECT_EQ(int_of("SELECT id FROM files WHERE path = 'pkg3/later.py'"), static_cast<std::int64_t>(kTreeFiles + 2));
}

TEST_F(ColdRunTest, OnlyARunIntoAnIndexWithoutFilesDefers) {
  ColdRunSettingsGuard guard;
  std::vector<std::string> steps;
  db::set_deferred_index_probe([&](std::string_view step) {
    if (step != "batch" && step != "created") steps.emplace_back(step);
  });
  write_tree(root_, 3);
  run_ok();
  EXPECT_EQ(steps, (std::vector<std::string>{"marked", "dropped", "deferred", "held", "resolved", "restored"}));

  steps.clear();
  write("pkg1/new.py", python_module(99));
  write("pkg0/helpers.py", "def helper_0(x):\n    return 0\n");
  IndexStats s = run_ok();
  EXPECT_EQ(s.parse_count, 2u);
  EXPECT_TRUE(steps.empty()) << "a warm run keeps every index";

  // An empty tree has nothing to write: nothing to defer either.
  auto empty = db::open_index_db(base_ / "empty" / "index.db");
  ASSERT_TRUE(empty.ok());
  fs::create_directories(base_ / "empty-tree");
  ASSERT_TRUE(index_path(*empty, base_ / "empty-tree", plugins::builtin_extractors(), nullptr, nullptr).ok());
  EXPECT_TRUE(steps.empty());
}

TEST_F(ColdRunTest, OpenCreatesTheIndexesADeadRunLeftOut) {
  write_tree(root_, 5);
  run_ok();
  const std::vector<std::string> want = source_indexes(conn());
  ASSERT_EQ(want.size(), 26u);
  const auto content = index_content(conn());

  const std::string insert_triggers =
      "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name IN ('refs_rollup_on_insert', "
      "'file_refs_rollup_on_insert', 'ref_qualifiers_rollup_on_insert', 'refs_generation_on_insert', "
      "'symbols_rollup_on_insert', 'imports_rollup_on_insert', 'import_aliases_rollup_on_insert')";
  auto deferred = db::defer_secondary_indexes(conn());
  ASSERT_TRUE(deferred.ok()) << deferred.error().display();
  EXPECT_EQ(deferred->size(), 31u) << "23 indexes, 4 insert triggers of refs, the per-file rollup's edit door and "
                                      "the census rollups' insert doors";
  EXPECT_EQ(source_indexes(conn()).size(), 3u) << "the per-file indexes stay";
  EXPECT_EQ(int_of(insert_triggers), 0);
  // Another writer already made one of them again.
  ASSERT_TRUE(conn().execute_batch("CREATE INDEX idx_refs_target ON refs(target_id)").ok());
  ASSERT_TRUE(db::check_index_integrity(conn()).ok());
  conn_.reset();

  auto reopened = db::open_index_db(root_ / ".vossik" / "index.db");
  ASSERT_TRUE(reopened.ok()) << reopened.error().display();
  conn_.emplace(std::move(reopened).value());
  EXPECT_FALSE(*db::indexes_deferred(conn()));
  EXPECT_EQ(sorted_paths(source_indexes(conn())), sorted_paths(want));
  EXPECT_EQ(int_of(insert_triggers), 7);
  expect_same_content(index_content(conn()), content);
  // Nothing left to do: a second restore runs nothing.
  EXPECT_EQ(*db::restore_deferred_indexes(conn()), 0u);
}

// The index of unresolved references (the daemon's name-fallback counts)
// is built after the first resolve pass, not before it: the pass would
// otherwise delete an entry from it for every reference it binds. Until
// then the mark names it, so that a run dying in between leaves it to the
// next open. The target index is left out likewise and built by the pass
// itself before its recount, inside its transaction.
TEST_F(ColdRunTest, TheIndexOfUnresolvedReferencesIsBuiltAfterTheFirstPass) {
  write_tree(root_, 5);
  ColdRunSettingsGuard guard;
  const std::string marked = "SELECT group_concat(name) FROM deferred_indexes";
  const std::string present = "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_refs_unresolved_name'";
  const std::string target_present = "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_refs_target'";
  std::map<std::string, std::string> seen;
  db::set_deferred_index_probe([&](std::string_view step) {
    if (step != "held" && step != "resolved") return;
    const std::string at(step);
    seen[at + " mark"] = *conn().query_text(marked);
    seen[at + " index"] = std::to_string(*conn().query_int64(present));
    seen[at + " target index"] = std::to_string(*conn().query_int64(target_present));
    seen[at + " other indexes"] = std::to_string(source_indexes(conn()).size());
    seen[at + " bound"] = std::to_string(*conn().query_int64("SELECT COUNT(*) FROM refs WHERE target_id IS NOT NULL"));
  });
  const IndexStats stats = run_ok();
  EXPECT_EQ(stats.resolve_scope, ResolveScope::Full);
  const std::vector<std::string> all = source_indexes(conn());
  EXPECT_EQ(seen["held mark"], "idx_refs_target,idx_refs_unresolved_name,file_refs_rollup_on_edit");
  EXPECT_EQ(seen["held index"], "0");
  EXPECT_EQ(seen["held target index"], "0");
  EXPECT_EQ(seen["held other indexes"], std::to_string(all.size() - 2)) << "every other index is back before the pass";
  EXPECT_EQ(seen["held bound"], "0");
  EXPECT_EQ(seen["resolved mark"], "idx_refs_unresolved_name,file_refs_rollup_on_edit")
      << "the pass built the target index and took it off the mark in its own commit";
  EXPECT_EQ(seen["resolved index"], "0");
  EXPECT_EQ(seen["resolved target index"], "1");
  EXPECT_NE(seen["resolved bound"], "0") << "the pass ran and committed before the index is built";
  EXPECT_FALSE(*db::indexes_deferred(conn()));
  EXPECT_EQ(int_of(present), 1);
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM sqlite_master WHERE name = 'file_refs_rollup_on_edit'"), 1);
  // It holds the unresolved references and nothing else.
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM refs INDEXED BY idx_refs_unresolved_name WHERE target_id IS NULL"),
            int_of("SELECT COUNT(*) FROM refs NOT INDEXED WHERE target_id IS NULL"));
  EXPECT_GT(int_of("SELECT COUNT(*) FROM refs WHERE target_id IS NULL"), 0);
  // The target index holds every bound reference, and the recount that read
  // it counted each symbol's references.
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM refs INDEXED BY idx_refs_target WHERE target_id > 0"),
            int_of("SELECT COUNT(*) FROM refs NOT INDEXED WHERE target_id IS NOT NULL"));
  EXPECT_GT(int_of("SELECT COUNT(*) FROM refs WHERE target_id IS NOT NULL"), 0);
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM symbols s WHERE s.ref_count <> (SELECT COUNT(*) FROM refs r NOT INDEXED"
                   " WHERE r.target_id = s.id)"),
            0);
  EXPECT_TRUE(db::check_index_integrity(conn()).ok());
}

// A first index queues its files for one pass over the whole index: by id,
// with the layout key of the root, and none of the names or path evidence a
// scoped pass would read. Stopped after its first batch and finished by an
// ordinary run over a tree changed meanwhile, the index still ends as a clean
// index of that tree: the later run's pass decides the first batch's
// references too.
TEST_F(ColdRunTest, AFirstIndexQueuesItsFilesForOneWholeIndexPass) {
  write_tree(root_, 40);
  {
    ColdRunSettingsGuard guard;
    cold_run_settings().limits.max_bytes = kTestBatchBytes;
    std::map<std::string, std::int64_t> held;
    db::set_deferred_index_probe([&](std::string_view step) {
      if (step != "held") return;
      held["names"] = *conn().query_int64("SELECT COUNT(*) FROM stale_outline_names");
      held["path keys"] = *conn().query_int64("SELECT COUNT(*) FROM stale_path_evidence");
      held["scope files"] = *conn().query_int64("SELECT COUNT(*) FROM resolve_scope_files");
      held["outlined"] = *conn().query_int64("SELECT COUNT(*) FROM files WHERE outline_hash IS NOT NULL");
    });
    const IndexStats s = run_ok();
    EXPECT_EQ(s.resolve_scope, ResolveScope::Full);
    EXPECT_EQ(held["names"], 0);
    EXPECT_EQ(held["path keys"], 1) << "the root's layout key alone";
    EXPECT_GT(held["outlined"], 40);
    EXPECT_EQ(held["scope files"], held["outlined"]);
    EXPECT_EQ(int_of("SELECT (SELECT COUNT(*) FROM stale_outline_names) + (SELECT COUNT(*) FROM stale_path_evidence)"
                     " + (SELECT COUNT(*) FROM resolve_scope_files)"),
              0)
        << "the pass cleared the queue";
  }

  ColdRunSettingsGuard guard;
  cold_run_settings().limits.max_bytes = kTestBatchBytes;
  const fs::path db_path = base_ / "stopped-first-batch" / "index.db";
  {
    auto opened = db::open_index_db(db_path);
    ASSERT_TRUE(opened.ok());
    db::Connection other = std::move(opened).value();
    const db::InterruptHandle interrupt = other.interrupt_handle();
    db::set_deferred_index_probe([&](std::string_view step) {
      if (step == "batch" && interrupt.request_count() == interrupt.baseline()) interrupt.interrupt();
    });
    ASSERT_FALSE(index_path(other, root_, plugins::builtin_extractors(), nullptr, nullptr).ok());
    db::set_deferred_index_probe(nullptr);
    ASSERT_GT(*other.query_int64("SELECT COUNT(*) FROM files"), 0);
    ASSERT_LT(*other.query_int64("SELECT COUNT(*) FROM files"), static_cast<std::int64_t>(kTreeFiles));
  }
  // Meanwhile a definition every module calls moves to a new file, and a
  // module goes.
  write("pkg0/helpers.py", "def helper_0(x):\n    return x\n\ndef helper_1(x):\n    return x\n");
  write("pkg3/more_helpers.py", "def helper_2(x):\n    return x\n");
  remove("pkg1/m1.py");
  const auto want = plain_batches_content();
  auto reopened = db::open_index_db(db_path);
  ASSERT_TRUE(reopened.ok());
  auto again = index_path(*reopened, root_, plugins::builtin_extractors(), nullptr, nullptr);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(again->resolve_scope, ResolveScope::Full);
  expect_same_content(index_content(*reopened), want);
}

// A run told to stop (Ctrl-C, SIGTERM, a watcher's stop) before or while
// the deferred indexes are built does not build them first: it reports the
// interrupt at once, the mark stays, and the next open builds them.
TEST_F(ColdRunTest, AStoppedRunLeavesItsIndexesToTheNextOpen) {
  write_tree(root_, 5);
  run_ok();
  const auto want = index_content(conn());
  const std::vector<std::string> indexes = source_indexes(conn());
  const std::size_t before_pass = deferred_only(indexes).size() - 1;
  // The interrupt lands between two statements (after a batch's commit,
  // where SQLite forgets it), while the first index is being built, or
  // after the first pass, before the index left for after it is built.
  const std::pair<std::string_view, std::size_t> stops[] = {{"batch", 0}, {"created", 1}, {"resolved", before_pass}};
  for (const auto& [at, most_created] : stops) {
    SCOPED_TRACE(at);
    ColdRunSettingsGuard guard;
    const fs::path db_path = base_ / ("stopped-" + std::string(at)) / "index.db";
    std::optional<db::Connection> other;
    {
      auto opened = db::open_index_db(db_path);
      ASSERT_TRUE(opened.ok());
      other.emplace(std::move(opened).value());
    }
    const db::InterruptHandle interrupt = other->interrupt_handle();
    std::size_t created = 0;
    db::set_deferred_index_probe([&](std::string_view step) {
      if (step == "created") ++created;
      if (step == at && interrupt.request_count() == interrupt.baseline()) interrupt.interrupt();
    });
    auto r = index_path(*other, root_, plugins::builtin_extractors(), nullptr, nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find("interrupted"), std::string::npos) << r.error().message();
    EXPECT_LE(created, most_created);
    EXPECT_TRUE(*db::indexes_deferred(*other));
    db::set_deferred_index_probe(nullptr);
    other.reset();

    auto reopened = db::open_index_db(db_path);
    ASSERT_TRUE(reopened.ok());
    EXPECT_FALSE(*db::indexes_deferred(*reopened));
    EXPECT_EQ(sorted_paths(source_indexes(*reopened)), sorted_paths(indexes));
    auto again = index_path(*reopened, root_, plugins::builtin_extractors(), nullptr, nullptr);
    ASSERT_TRUE(again.ok()) << again.error().message();
    expect_same_content(index_content(*reopened), want);
  }
}

// An interrupt during the write itself stops the run at the next batch: the
// rest of the files are not written first.
TEST_F(ColdRunTest, AnInterruptBetweenBatchesEndsTheWrite) {
  write_tree(root_, 40);
  ColdRunSettingsGuard guard;
  cold_run_settings().limits.max_bytes = kTestBatchBytes;
  auto opened = db::open_index_db(base_ / "stopped-write" / "index.db");
  ASSERT_TRUE(opened.ok());
  db::Connection other = std::move(opened).value();
  const db::InterruptHandle interrupt = other.interrupt_handle();
  std::size_t batches = 0;
  db::set_deferred_index_probe([&](std::string_view step) {
    if (step != "batch") return;
    if (++batches == 1) interrupt.interrupt();
  });
  auto r = index_path(other, root_, plugins::builtin_extractors(), nullptr, nullptr);
  db::set_deferred_index_probe(nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("interrupted"), std::string::npos) << r.error().message();
  EXPECT_EQ(batches, 1u) << "no batch is committed after the interrupt";
  EXPECT_TRUE(*db::indexes_deferred(other));
}

TEST(DeferredIndexText, CreateStatementsGainIfNotExists) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"CREATE INDEX idx_a ON t(a)", "CREATE INDEX IF NOT EXISTS idx_a ON t(a)"},
      {"CREATE UNIQUE INDEX idx_b ON t(b) WHERE b > 0", "CREATE UNIQUE INDEX IF NOT EXISTS idx_b ON t(b) WHERE b > 0"},
      {"CREATE INDEX IF NOT EXISTS idx_c ON t(c)", "CREATE INDEX IF NOT EXISTS idx_c ON t(c)"},
      {"CREATE TRIGGER t_on_insert AFTER INSERT ON t\nBEGIN\n    SELECT 1;\nEND",
       "CREATE TRIGGER IF NOT EXISTS t_on_insert AFTER INSERT ON t\nBEGIN\n    SELECT 1;\nEND"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(db::if_not_exists_form(in), want);
}

// A reader that opens while the first index is being written: the indexes it
// would use are gone, its answers are not.
TEST_F(ColdRunTest, ReaderDuringTheRunGetsCorrectAnswers) {
  write_tree(root_, 40);
  ColdRunSettingsGuard guard;
  cold_run_settings().limits.max_bytes = kTestBatchBytes;
  const fs::path db_path = root_ / ".vossik" / "index.db";
  const std::string by_name =
      "SELECT f.path || ':' || s.start_line FROM symbols s JOIN files f ON f.id = s.file_id WHERE s.name = "
      "'helper_0' OR s.name LIKE 'f1_%' ORDER BY 1";
  const std::string refs_by_name =  // as the daemon's name fallback reads them while the indexes are deferred
      "SELECT r.name || ':' || COUNT(*) FROM refs r JOIN files f ON r.file_id = f.id "
      "WHERE r.name IN ('helper_0', 'join') GROUP BY r.name ORDER BY 1";
  std::vector<std::string> seen_files, seen_symbols, seen_refs;
  bool checked = false;
  db::set_deferred_index_probe([&](std::string_view step) {
    if (step != "batch" || checked) return;
    checked = true;
    auto reader = db::open_index_db_read_only(db_path);
    ASSERT_TRUE(reader.ok());
    EXPECT_TRUE(*db::indexes_deferred(*reader));
    EXPECT_FALSE(*reader->exists("SELECT 1 FROM sqlite_master WHERE name = 'idx_symbols_name'"));
    EXPECT_FALSE(*reader->exists("SELECT 1 FROM sqlite_master WHERE name = 'idx_refs_name'"));
    EXPECT_TRUE(db::check_index_integrity(*reader).ok());
    ASSERT_TRUE(reader->for_each_row("SELECT path FROM files ORDER BY path", [&](const db::Statement& r) {
      seen_files.push_back(r.column_text(0));
    }).ok());
    ASSERT_TRUE(reader->for_each_row(by_name, [&](const db::Statement& r) {
      seen_symbols.push_back(r.column_text(0));
    }).ok());
    auto refs = reader->for_each_row(refs_by_name, [&](const db::Statement& r) { seen_refs.push_back(r.column_text(0)); });
    EXPECT_TRUE(refs.ok()) << refs.error().display();
    // The rollups' insert triggers are gone, their counts are not: every
    // committed batch counted its references in.
    EXPECT_FALSE(*reader->exists("SELECT 1 FROM sqlite_master WHERE name = 'refs_rollup_on_insert'"));
    EXPECT_FALSE(*reader->exists("SELECT 1 FROM sqlite_master WHERE name = 'symbols_rollup_on_insert'"));
    const std::pair<std::string, std::string> counted[] = {
        {"SELECT COALESCE(generation_id, -1), lang, kind, qualifier IS NOT NULL, reclassified, COUNT(*), "
         "SUM(target_id IS NOT NULL) FROM refs GROUP BY 1, 2, 3, 4, 5",
         "SELECT generation_id, lang, ref_kind, qualifier_captured, reclassified, refs, resolved FROM refs_rollup "
         "WHERE refs <> 0"},
        {"SELECT COALESCE(generation_id, -1), file_id, COUNT(*) FROM refs WHERE kind NOT IN ('binding', 'import') "
         "AND reclassified = 0 GROUP BY 1, 2",
         "SELECT generation_id, file_id, refs FROM file_refs_rollup WHERE refs <> 0"},
        {"SELECT COALESCE(generation_id, -1), qualifier, COUNT(*) FROM refs WHERE qualifier IS NOT NULL GROUP BY 1, 2",
         "SELECT generation_id, qualifier, refs FROM ref_qualifiers_rollup WHERE refs <> 0"},
        {"SELECT COALESCE(generation_id, -1), lang, kind, COUNT(*) FROM symbols GROUP BY 1, 2, 3",
         "SELECT generation_id, lang, kind, symbols FROM symbols_rollup WHERE symbols <> 0"},
        {"SELECT COALESCE(generation_id, -1), COUNT(*) FROM imports GROUP BY 1",
         "SELECT generation_id, imports FROM imports_rollup WHERE imports <> 0"},
        {"SELECT COALESCE(generation_id, -1), alias, COUNT(*) FROM imports WHERE alias IS NOT NULL AND alias <> '' AND "
         "module NOT LIKE '%' || alias GROUP BY 1, 2",
         "SELECT generation_id, alias, imports FROM import_aliases_rollup WHERE imports <> 0"}};
    for (const auto& [from_refs, rollup] : counted) {
      for (const auto& [a, b] : {std::pair(from_refs, rollup), std::pair(rollup, from_refs)}) {
        auto n = reader->query_int64("SELECT COUNT(*) FROM (" + a + " EXCEPT " + b + ")");
        ASSERT_TRUE(n.ok()) << n.error().display();
        EXPECT_EQ(*n, 0) << a << " EXCEPT " << b;
      }
    }
    EXPECT_GT(*reader->query_int64("SELECT SUM(refs) FROM refs_rollup"), 0);
  });
  run_ok();
  ASSERT_TRUE(checked);
  ASSERT_FALSE(seen_files.empty());
  ASSERT_LT(seen_files.size(), kTreeFiles) << "the reader came after the last batch";

  // What it saw is what the finished index holds for the files it saw.
  auto visible = [&](const std::string& line) {
    const std::string file = line.substr(0, line.rfind(':'));
    return std::binary_search(seen_files.begin(), seen_files.end(), file);
  };
  std::vector<std::string> want_symbols;
  for (const std::string& line : texts_of(by_name))
    if (visible(line)) want_symbols.push_back(line);
  EXPECT_FALSE(want_symbols.empty());
  EXPECT_EQ(seen_symbols, want_symbols);
  EXPECT_FALSE(seen_refs.empty());
}

// Runs in the child process only: a first index of the root named by the
// environment, killed by itself at the step named there ("batch:3" is the
// third committed batch).
TEST(PipelineColdKillChild, RunIndex) {
  const char* root = std::getenv(kChildRootVar);
  if (root == nullptr) GTEST_SKIP() << "only run as the child of ColdRunKillTest";
  cold_run_settings().limits.max_bytes = kTestBatchBytes;
  const std::string at = std::getenv(kChildStepVar) ? std::getenv(kChildStepVar) : "";
  const std::string step = at.substr(0, at.find(':'));
  const int nth = at.find(':') == std::string::npos ? 1 : std::atoi(at.c_str() + at.find(':') + 1);
  int seen = 0;
  db::set_deferred_index_probe([&](std::string_view s) {
    if (s == step && ++seen == nth) ::raise(SIGKILL);
  });
  auto conn = db::open_index_db(fs::path(root) / ".vossik" / "index.db");
  ASSERT_TRUE(conn.ok());
  auto r = index_path(*conn, root, plugins::builtin_extractors(), nullptr, nullptr);
  ASSERT_TRUE(r.ok());
}

class ColdRunKillTest : public ProjectTest {
 protected:
  platform::Child spawn_child(const std::string& step) {
    platform::SpawnOptions opts;
    opts.argv = {"/proc/self/exe", "--gtest_filter=PipelineColdKillChild.RunIndex"};
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back(std::string(kChildRootVar) + "=" + root_.native());
    env.push_back(std::string(kChildStepVar) + "=" + step);
    opts.env = env;
    opts.stdout_mode = platform::StdioMode::kNull;
    auto child = platform::spawn_process(opts);
    EXPECT_TRUE(child.ok()) << child.error().one_line();
    return std::move(child).value();
  }

  void remove_index() {
    conn_.reset();
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove((root_ / ".vossik" / "index.db").native() + suffix);
  }

  // After the kill: the next open repairs, the next run completes, and the
  // result is that of a clean index.
  void expect_recovers(const std::map<std::string, std::vector<std::string>>& clean,
                       const std::vector<std::string>& clean_indexes) {
    auto reopened = db::open_index_db(root_ / ".vossik" / "index.db");
    ASSERT_TRUE(reopened.ok()) << reopened.error().display();
    conn_.emplace(std::move(reopened).value());
    EXPECT_FALSE(*db::indexes_deferred(conn())) << "the open creates the indexes before anything else";
    EXPECT_EQ(source_indexes(conn()).size(), clean_indexes.size());
    IndexStats s = run_ok();
    EXPECT_EQ(s.stat_skipped + s.parse_count, kTreeFiles);
    EXPECT_TRUE(db::check_index_integrity(conn()).ok());
    EXPECT_EQ(sorted_paths(source_indexes(conn())), sorted_paths(clean_indexes));
    expect_same_content(index_content(conn()), clean);
  }
};

TEST_F(ColdRunKillTest, KilledAnywhereTheNextRunCompletesToACleanIndex) {
  write_tree(root_, 40);
  std::map<std::string, std::vector<std::string>> clean;
  std::vector<std::string> clean_indexes;
  std::chrono::milliseconds clean_run{0};
  {
    ColdRunSettingsGuard guard;
    cold_run_settings().enabled = false;
    const auto started = std::chrono::steady_clock::now();
    run_ok();
    clean_run = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    clean = index_content(conn());
    clean_indexes = source_indexes(conn());
  }

  // Before, during and after the drop; between batches; during and after the
  // rebuild, after the last index before the pass (the triggers not yet
  // back); after that rebuild's commit (the pass not begun), inside the pass
  // once it built the target index, after the pass, and while the index left
  // for after it is built (the last one created).
  const std::size_t deferred_n = deferred_only(clean_indexes).size();
  const std::string deferred = std::to_string(deferred_n);
  const std::string in_pass = std::to_string(deferred_n - 1);
  const std::string before_pass = std::to_string(deferred_n - 2);
  for (const std::string& step : {std::string("marked"), std::string("dropped"), std::string("deferred"),
                                  std::string("batch:1"), std::string("batch:3"), std::string("created:1"),
                                  std::string("created:12"), "created:" + before_pass, std::string("held"),
                                  "created:" + in_pass, std::string("resolved"), "created:" + deferred,
                                  std::string("restored")}) {
    SCOPED_TRACE(step);
    remove_index();
    platform::Child child = spawn_child(step);
    auto status = child.wait();
    ASSERT_TRUE(status.ok());
    ASSERT_TRUE(status->signal.has_value()) << "the child was not stopped at " << step;
    EXPECT_EQ(*status->signal, SIGKILL);
    expect_recovers(clean, clean_indexes);
  }

  // And at moments picked at random over about a clean run's length.
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> delay(0, static_cast<int>(std::max<std::int64_t>(clean_run.count(), 50)) * 2);
  for (int i = 0; i < 3; ++i) {
    const int ms = delay(rng);
    SCOPED_TRACE("killed after " + std::to_string(ms) + " ms");
    remove_index();
    platform::Child child = spawn_child("none");
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    (void)child.signal(SIGKILL);
    ASSERT_TRUE(child.wait().ok());
    expect_recovers(clean, clean_indexes);
  }
}

}  // namespace
}  // namespace vossik::indexer::pipeline
