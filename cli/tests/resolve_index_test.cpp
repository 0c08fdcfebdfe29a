// `vossik index` with the reference resolver: what the unqualified tiers bind
// in every built-in language, the derived facts a pass leaves, which scope a
// later run chooses, the budget variables, and Ctrl-C during resolution.
#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <string>
#include <thread>

#include "cli_test_support.hpp"
#include "vossik/indexer/db/connection.hpp"
#include "vossik/platform/gcc12_string_warnings.hpp"

namespace vossik::cli {
namespace {

using testing::run_vossik;
using testing::RunResult;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

void write_language_pairs(const fs::path& root) {
  write_file(root / ".vossik.toml", "");
  write_file(root / "py/a.py", "def _helper():\n    return 1\n\ndef run():\n    return _helper() + shared()\n");
  write_file(root / "py/b.py", "def shared():\n    return 2\n");
  write_file(root / "js/a.js", "function local() { return 1; }\nfunction main() { return local() + sib(); }\n");
  write_file(root / "js/b.js", "function sib() { return 2; }\n");
  write_file(root / "ts/a.ts",
             "function local(): number { return 1; }\nexport function main(): number { return local() + util(); }\n");
  write_file(root / "ts/b.ts", "export function util(): number { return 2; }\n");
  write_file(root / "tsx/a.tsx",
             "function local() { return <div/>; }\nexport function View() { return local() || widget(); }\n");
  write_file(root / "tsx/b.tsx", "export function widget() { return <span/>; }\n");
  write_file(root / "php/a.php", "<?php\nfunction helper() { return 1; }\nfunction main() { return helper() + sib(); }\n");
  write_file(root / "php/b.php", "<?php\nfunction sib() { return 2; }\n");
  // Ruby: a call with no receiver binds within the caller's hierarchy.
  write_file(root / "rb/a.rb", "class A < B\n  def run\n    other_thing\n  end\nend\n");
  write_file(root / "rb/b.rb", "class B\n  def other_thing\n    2\n  end\nend\n");
  write_file(root / "rs/src/lib.rs",
             "mod util;\nuse crate::util::sib;\nfn helper() -> i32 { 1 }\npub fn main() -> i32 { helper() + sib() }\n");
  write_file(root / "rs/src/util.rs", "pub fn sib() -> i32 { 2 }\n");
  write_file(root / "cs/A.cs",
             "namespace App {\n  class A {\n    int Helper() { return 1; }\n"
             "    int Run() { var b = new B(); return Helper(); }\n  }\n}\n");
  write_file(root / "cs/B.cs", "namespace App {\n  class B { }\n}\n");
}

class Index {
 public:
  explicit Index(const fs::path& root) {
    auto c = indexer::db::Connection::open(root / ".vossik" / "index.db", indexer::db::OpenMode::ReadOnly);
    EXPECT_TRUE(c.ok());
    if (c.ok()) conn_.emplace(std::move(c).value());
  }
  std::int64_t num(const std::string& sql) {
    auto r = conn_->query_int64(sql);
    EXPECT_TRUE(r.ok()) << sql;
    return r.ok() ? *r : -1;
  }
  std::string text(const std::string& sql) {
    auto r = conn_->query_text(sql);
    EXPECT_TRUE(r.ok()) << sql;
    return r.ok() ? *r : "<error>";
  }
  std::map<std::string, std::string> pairs(const std::string& sql) {
    std::map<std::string, std::string> out;
    EXPECT_TRUE(conn_->for_each_row(sql, [&](const indexer::db::Statement& row) {
      out[row.column_text(0)] = row.column_text(1);
    }).ok());
    return out;
  }

 private:
  std::optional<indexer::db::Connection> conn_;
};

RunResult index(const fs::path& root, const fs::path& home, const std::vector<std::string>& env = {}) {
  return run_vossik({"index", "--root", root.string(), "--log", "info"}, home, home, env);
}

TEST(ResolveIndex, EveryLanguageBindsWhatTheUnqualifiedTiersDecide) {
  TempDir tmp;
  const fs::path root = tmp.path() / "proj";
  write_language_pairs(root);
  RunResult first = index(root, tmp.path());
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_NE(first.err.find("resolve_scope=Full"), std::string::npos) << first.err;

  Index db(root);
  const auto bound = db.pairs(
      "SELECT f.path || ' ' || r.name, COALESCE(r.resolved_by, '-') || ' ' || COALESCE(tf.path, '-')"
      "  FROM refs r JOIN files f ON f.id = r.file_id LEFT JOIN symbols t ON t.id = r.target_id"
      "  LEFT JOIN files tf ON tf.id = t.file_id WHERE r.kind IN ('call', 'method_call', 'type')");
  const std::map<std::string, std::string> want = {
      {"py/a.py _helper", "10 py/a.py"},       {"py/a.py shared", "12 py/b.py"},
      {"js/a.js local", "10 js/a.js"},         {"js/a.js sib", "12 js/b.js"},
      {"ts/a.ts local", "10 ts/a.ts"},         {"ts/a.ts util", "12 ts/b.ts"},
      {"tsx/a.tsx local", "10 tsx/a.tsx"},     {"tsx/a.tsx widget", "12 tsx/b.tsx"},
      {"php/a.php helper", "10 php/a.php"},    {"php/a.php sib", "12 php/b.php"},
      {"rb/a.rb other_thing", "12 rb/b.rb"},   {"rs/src/lib.rs helper", "10 rs/src/lib.rs"},
      {"rs/src/lib.rs sib", "12 rs/src/util.rs"}, {"cs/A.cs Helper", "10 cs/A.cs"},
      {"cs/A.cs B", "12 cs/B.cs"},
  };
  for (const auto& [ref, target] : want) EXPECT_EQ(bound.count(ref) ? bound.at(ref) : "<none>", target) << ref;

  // The derived facts follow the references.
  EXPECT_EQ(db.num("SELECT COUNT(*) FROM symbols s WHERE s.ref_count !="
                   " (SELECT COUNT(*) FROM refs r WHERE r.target_id = s.id)"),
            0);
  EXPECT_EQ(db.num("SELECT COUNT(*) FROM symbol_edges WHERE from_id = to_id"), 0);
  EXPECT_EQ(db.text("SELECT group_concat(e, ',') FROM (SELECT fs.name || '>' || ts.name || ':' || weight AS e"
                    " FROM symbol_edges JOIN symbols fs ON fs.id = from_id JOIN symbols ts ON ts.id = to_id"
                    " WHERE fs.lang = 'python' ORDER BY e)"),
            "run>_helper:1,run>shared:1");
  EXPECT_EQ(db.num("SELECT COALESCE(SUM(resolved), 0) FROM refs_rollup"),
            db.num("SELECT COUNT(*) FROM refs WHERE target_id IS NOT NULL"));
  EXPECT_EQ(db.num("SELECT (SELECT COUNT(*) FROM resolve_scope_files) + (SELECT COUNT(*) FROM stale_outline_names)"
                   " + (SELECT COUNT(*) FROM stale_path_evidence)"),
            0);
  const auto health = db.pairs("SELECT key, value FROM resolver_health");
  for (std::string_view id : {"tier3", "tier1r_origin", "tier1r_ident", "csharp_partial", "tier1q_scands", "bridge"}) {
    EXPECT_EQ(health.at("stage_budget." + std::string(id) + ".degraded"), "0") << id;
    EXPECT_EQ(health.at("stage_budget." + std::string(id) + ".budget"), "50000000") << id;
  }
  EXPECT_EQ(health.at("tier3_degraded"), "0");
  EXPECT_EQ(health.at("tier3_work_budget"), "50000000");
  // Visited stages first (the qualified tier runs before tier3), then the rest in table order.
  EXPECT_EQ(health.at("stage_budget.measured"), "tier1q_scands,tier3,tier1r_origin,tier1r_ident,csharp_partial,bridge");
}

TEST(ResolveIndex, LaterRunsChooseTheirScopeFromWhatChanged) {
  TempDir tmp;
  const fs::path root = tmp.path() / "proj";
  write_language_pairs(root);
  ASSERT_EQ(index(root, tmp.path()).status, 0);
  auto snapshot = [&] {
    Index db(root);
    return db.text("SELECT revision FROM index_content_revision") + "|" +
           db.text("SELECT group_concat(id || ':' || COALESCE(target_id, '-'), ',') FROM refs");
  };
  const std::string before = snapshot();
  RunResult again = index(root, tmp.path());
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.err.find("resolve_scope=Skipped"), std::string::npos) << again.err;
  EXPECT_EQ(snapshot(), before);

  write_file(root / "py/b.py", "def shared():\n    return 3\n");
  RunResult body = index(root, tmp.path());
  EXPECT_NE(body.err.find("resolve_scope=Scoped"), std::string::npos) << body.err;

  write_file(root / "py/b.py", "def shared_renamed():\n    return 3\n");
  RunResult renamed = index(root, tmp.path());
  // A renamed function decides the references of both names again, and only those.
  EXPECT_NE(renamed.err.find("resolve_scope=Scoped"), std::string::npos) << renamed.err;
  Index db(root);
  EXPECT_EQ(db.num("SELECT COUNT(*) FROM refs WHERE name = 'shared' AND target_id IS NOT NULL"), 0);
}

TEST(ResolveIndex, ABudgetVariableShowsInTheHealthKeys) {
  TempDir tmp;
  const fs::path root = tmp.path() / "proj";
  write_language_pairs(root);
  ASSERT_EQ(index(root, tmp.path(), {"VOSSIK_TIER3_WORK_BUDGET=0"}).status, 0);
  Index db(root);
  EXPECT_EQ(db.text("SELECT value FROM resolver_health WHERE key = 'stage_budget.tier3.budget'"), "0");
  EXPECT_EQ(db.text("SELECT value FROM resolver_health WHERE key = 'tier3_work_budget'"), "0");
}

// Tier 3 skipped by a budget below its estimate is owed: an unchanged run
// with the budget restored decides every reference again and binds what
// the skip left, and the health keys stop calling the figures a floor.
TEST(ResolveIndex, AnUnchangedRunCatchesUpOnAStageABudgetSkipped) {
  TempDir tmp;
  const fs::path root = tmp.path() / "proj";
  write_file(root / ".vossik.toml", "");
  write_file(root / "a/models.py", "class User:\n    pass\n");
  write_file(root / "b/models.py", "class User:\n    pass\n");
  for (int i = 0; i < 10; ++i) write_file(root / ("a/v" + std::to_string(i) + ".py"), "def show():\n    return User()\n");
  const std::string bound =
      "SELECT COUNT(*) FROM refs r JOIN symbols t ON t.id = r.target_id WHERE r.name = 'User' AND r.kind = 'call'";
  RunResult skipped = index(root, tmp.path(), {"VOSSIK_TIER3_WORK_BUDGET=1"});
  ASSERT_EQ(skipped.status, 0) << skipped.err;
  EXPECT_NE(skipped.err.find("resolver stage SKIPPED"), std::string::npos) << skipped.err;
  {
    Index db(root);
    EXPECT_EQ(db.num(bound), 0);
    EXPECT_EQ(db.text("SELECT value FROM resolver_health WHERE key = 'tier3_degraded'"), "1");
    EXPECT_EQ(db.text("SELECT value FROM resolver_health WHERE key = 'stage_budget.owed'"), "tier3");
  }
  // Unchanged, under the same budget: nothing to do.
  RunResult again = index(root, tmp.path(), {"VOSSIK_TIER3_WORK_BUDGET=1"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.err.find("resolved=0 invalidated=0"), std::string::npos) << again.err;
  // Unchanged, with the budget restored: tier 3 runs and binds.
  RunResult restored = index(root, tmp.path());
  ASSERT_EQ(restored.status, 0) << restored.err;
  Index db(root);
  EXPECT_EQ(db.num(bound), 10);
  EXPECT_EQ(db.text("SELECT value FROM resolver_health WHERE key = 'tier3_degraded'"), "0");
  EXPECT_EQ(db.text("SELECT value FROM resolver_health WHERE key = 'stage_budget.tier3.degraded'"), "0");
  EXPECT_EQ(db.num("SELECT COUNT(*) FROM resolver_health WHERE key = 'stage_budget.owed'"), 0);
}

TEST(ResolveIndex, CtrlCDuringResolutionKeepsThePendingWorkForTheNextRun) {
  TempDir tmp;
  const fs::path root = tmp.path() / "big";
  write_file(root / ".vossik.toml", "");
  // Few, short files with many calls: a quick walk and a long resolve pass.
  std::string body = "def f(x):\n    return x\n\n";
  for (int j = 0; j < 100; ++j) body += "def g" + std::to_string(j) + "():\n    return f(1) + f(2) + h(3)\n\n";
  for (int d = 0; d < 8; ++d)
    for (int i = 0; i < 10; ++i)
      write_file(root / ("p" + std::to_string(d)) / ("m" + std::to_string(i) + ".py"), body);

  platform::SpawnOptions o;
  o.argv = {std::string(VOSSIK_BINARY_DIR) + "/bin/vossik", "index", "--root", root.string(), "--log", "info"};
  o.env = std::vector<std::string>{"HOME=" + tmp.path().string(), "NO_COLOR=1"};
  o.stdin_mode = platform::StdioMode::kNull;
  o.stdout_mode = platform::StdioMode::kPipe;
  o.stderr_mode = platform::StdioMode::kPipe;
  auto child = platform::spawn_process(o);
  ASSERT_TRUE(child.ok());
  std::thread out_reader([&] { (void)testing::drain(child->stdout_pipe()); });
  // Wait for the resolve step, then press Ctrl-C once.
  std::string err;
  char c;
  while (err.find("index stage: resolving references") == std::string::npos &&
         ::read(child->stderr_pipe().get(), &c, 1) == 1)
    err += c;
  ASSERT_NE(err.find("index stage: resolving references"), std::string::npos) << err;
  ASSERT_TRUE(child->signal(SIGINT).ok());
  err += testing::drain(child->stderr_pipe());
  out_reader.join();
  auto status = child->wait();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->code, 1) << err;
  // Said as what happened, not as the statement it stopped.
  EXPECT_NE(err.find("error: indexing was interrupted (signal 2, Ctrl-C); what it had written stays in the index, "
                     "and the next `vossik index` continues from there"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("sqlite error: interrupted"), std::string::npos) << err;
  // `doctor` files the owed work with the resolver, not with the plug-in
  // generations, whose switches it is not.
  RunResult doctor = run_vossik({"doctor", "--root", root.string()}, tmp.path(), tmp.path());
  EXPECT_NE(doctor.out.find("[ WARN ] resolver health"), std::string::npos) << doctor.out;
  EXPECT_NE(doctor.out.find(" row(s) of resolve work are still owed: a resolve pass stopped before its end"),
            std::string::npos)
      << doctor.out;
  EXPECT_NE(doctor.out.find("[  OK  ] plugin generations           no pending activation."), std::string::npos)
      << doctor.out;
  {
    Index db(root);
    EXPECT_EQ(db.text("PRAGMA quick_check"), "ok");
    // The first index's queue: its files, and the layout key that makes the
    // next pass run over the whole index.
    EXPECT_EQ(db.num("SELECT COUNT(*) FROM resolve_scope_files"), 80);
    EXPECT_EQ(db.num("SELECT COUNT(*) FROM stale_path_evidence"), 1);
    EXPECT_EQ(db.num("SELECT COUNT(*) FROM refs WHERE target_id IS NOT NULL"), 0);
  }
  RunResult next = index(root, tmp.path());
  ASSERT_EQ(next.status, 0) << next.err;
  Index db(root);
  EXPECT_EQ(db.num("SELECT COUNT(*) FROM resolve_scope_files"), 0);
  EXPECT_GT(db.num("SELECT COUNT(*) FROM refs WHERE target_id IS NOT NULL"), 0);
}

// Every reference with its rule and target, one a line, in a fixed order.
std::string reference_dump(const fs::path& root) {
  Index db(root);
  return db.text(
      "SELECT group_concat(line, char(10)) FROM (SELECT f.path || ':' || r.start_line || ':' || r.start_col || ' '"
      " || r.kind || ' ' || r.name || ' > ' || COALESCE(r.resolved_by || ' ' || tf.path || ':' || t.name, '-') AS line"
      " FROM refs r JOIN files f ON f.id = r.file_id LEFT JOIN symbols t ON t.id = r.target_id"
      " LEFT JOIN files tf ON tf.id = t.file_id ORDER BY line)");
}

// A run killed (or stopped by SIGTERM) in its resolve pass leaves the pass's
// work pending, but not the writer's notes of what its batches changed; the
// next run decides what the uninterrupted pass would have decided, which is
// what a cold index of the same tree decides. The package's new first line
// does not parse, so none of its imports counts and the alias `G` is bound
// to nothing; the deleted module takes `h` and `gone` with it.
TEST(ResolveIndex, APassKilledWhileItResolvesIsFinishedByTheNextRunAsACleanIndexWouldBe) {
  for (const int signal : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(signal == SIGKILL ? "SIGKILL" : "SIGTERM");
    TempDir tmp;
    const fs::path root = tmp.path() / "proj";
    write_file(root / ".vossik.toml", "");
    write_file(root / "pkg/__init__.py", "from .mod import F\n");
    write_file(root / "pkg/mod.py", "class F:\n    pass\n");
    write_file(root / "user.py", "from pkg import F as G\n\n\ndef use():\n    return G()\n");
    write_file(root / "gone.py", "def h():\n    return 1\n");
    write_file(root / "imp.py", "import gone\nfrom gone import h\n\n\ndef run():\n    return gone.h() + h()\n");
    ASSERT_EQ(index(root, tmp.path()).status, 0);
    ASSERT_NE(reference_dump(root).find("user.py:5:12 call G > 40 pkg/mod.py:F"), std::string::npos)
        << reference_dump(root);

    write_file(root / "pkg/__init__.py", "from x.0y import z\nfrom .mod import F\n");
    fs::remove(root / "gone.py");
    // The pass waits in a loop while the hold file exists.
    const fs::path hold = tmp.path() / "hold";
    write_file(hold, "");
    platform::SpawnOptions o;
    o.argv = {std::string(VOSSIK_BINARY_DIR) + "/bin/vossik", "index", "--root", root.string(), "--log", "info"};
    o.env = std::vector<std::string>{"HOME=" + tmp.path().string(), "NO_COLOR=1", "VOSSIK_TEST_RESOLVE_HOLD=" + hold.string()};
    o.stdin_mode = platform::StdioMode::kNull;
    o.stdout_mode = platform::StdioMode::kPipe;
    o.stderr_mode = platform::StdioMode::kPipe;
    auto child = platform::spawn_process(o);
    ASSERT_TRUE(child.ok());
    std::thread out_reader([&] { (void)testing::drain(child->stdout_pipe()); });
    std::string err;
    char c;
    while (err.find("resolve pass held in a loop") == std::string::npos &&
           ::read(child->stderr_pipe().get(), &c, 1) == 1)
      err += c;
    ASSERT_NE(err.find("resolve pass held in a loop"), std::string::npos) << err;
    ASSERT_TRUE(child->signal(signal).ok());
    err += testing::drain(child->stderr_pipe());
    out_reader.join();
    auto status = child->wait();
    ASSERT_TRUE(status.ok());
    if (signal == SIGKILL) EXPECT_EQ(status->signal, SIGKILL) << err;
    else EXPECT_EQ(status->code, 1) << err;
    {
      Index db(root);
      EXPECT_GT(db.num("SELECT (SELECT COUNT(*) FROM resolve_scope_files) + (SELECT COUNT(*) FROM stale_path_evidence)"), 0)
          << "the pass's work stays pending";
    }
    fs::remove(hold);

    RunResult resumed = index(root, tmp.path());
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    const std::string after = reference_dump(root);
    EXPECT_NE(after.find("user.py:5:12 call G > -"), std::string::npos) << after;
    fs::remove_all(root / ".vossik");
    ASSERT_EQ(index(root, tmp.path()).status, 0);
    EXPECT_EQ(after, reference_dump(root));
  }
}

}  // namespace
}  // namespace vossik::cli
