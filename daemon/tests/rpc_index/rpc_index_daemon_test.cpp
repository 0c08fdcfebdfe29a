// Every query operation of `RpcIndex` against the real `vossik-daemon` on
// a small project answers what the daemon's own in-process query answers
// for the same arguments. Both results are compared in the daemon's wire
// form, so every member of every record counts.
#include <gtest/gtest.h>
#include <signal.h>

#include "daemon_process_test_support.hpp"
#include "query_test_support.hpp"
#include "analyses/resolution/index_health_internal.hpp"
#include "queries/snapshot/content_revision_internal.hpp"
#include "queries/pool/read_pool_internal.hpp"
#include "server/wire/records_wire_internal.hpp"
#include "vossik/daemon/index_backend.hpp"
#include "vossik/daemon/rpc_index.hpp"

namespace vossik::daemon::testing {
namespace {

using wire::to_wire;

// Waits until the daemon holds `files` files, no pass is running and its
// content revision holds still between two looks, then makes the caller's
// reads of that revision: `read` is given it and answers true when all it
// read was of that revision. A pass can still commit after the two looks (on
// a loaded machine its start comes later than 200 ms after the batch): then
// `read` answers false and the looks start again. A failed read ends the wait
// with its error.
template <class Read>
Status settle_then(IndexBackend& rpc, std::uint64_t files, Read read) {
  std::optional<ContentRevision> last;
  std::optional<Error> failure;
  const bool settled = eventually(
      [&] {
        auto stats = rpc.stats();
        auto progress = rpc.resolve_progress();
        auto revision = rpc.read_content_revision();
        if (!stats.ok() || stats->files != files || !progress.ok() || !revision.ok() || !*revision) return false;
        if (*progress && (*progress)->active) return false;
        const bool same = last && **revision == *last;
        last = *revision;
        if (!same) {
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          return false;
        }
        Result<bool> held = read(*last);
        if (!held.ok()) {
          failure = held.error();
          return true;
        }
        if (!*held) last.reset();
        return *held;
      },
      std::chrono::seconds(120));
  if (failure) return *failure;
  if (!settled) return Error("the daemon's index did not settle within 120 s");
  return {};
}

// The backend of a spawned daemon once it serves `root`; a daemon that never
// gets ready or refuses the connection fails the test that asked.
std::shared_ptr<IndexBackend> serving_backend(DaemonProcess& process, const fs::path& root) {
  if (process.wait_ready().empty()) throw std::runtime_error("the daemon did not start");
  auto backend = connect_daemon_backend(root, root / ".vossik" / "index.db", VOSSIK_DAEMON_PROGRAM);
  if (!backend.ok()) throw std::runtime_error(backend.error().one_line());
  return std::move(backend).value();
}

// Whether the daemon still answers `revision` (a read made in this process
// belongs to the revision the daemon's answers were made at).
bool still_at(IndexBackend& rpc, const ContentRevision& revision) {
  auto now = rpc.read_content_revision();
  return now.ok() && *now && **now == revision;
}

class RpcIndexAgainstDaemon : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { shared_ = new Shared(); }
  static void TearDownTestSuite() {
    delete shared_;
    shared_ = nullptr;
  }

  // One daemon for the suite: it indexes the fixture project itself, and
  // the in-process index reads the same database once it has settled.
  struct Shared {
    Shared() : base(make_scratch_dir("rpcq")), root(base / "proj") {
      write_file(root / "src/app/models.py", kModelsPy);
      write_file(root / "src/app/main.py", kMainPy);
      write_file(root / "tests/test_models.py", kTestPy);
      write_file(root / "NOTES.md", "notes about helper\nsecond line\n");
      process.emplace(std::vector<std::string>{"--root", root.string()});
      rpc = serving_backend(*process, root);
      settle();
      auto pool = ReadPool::open(root / ".vossik" / "index.db", 2);
      if (!pool.ok()) throw std::runtime_error(pool.error().one_line());
      local = std::make_shared<LocalIndex>(std::move(pool).value(), std::make_shared<ServingStatus>());
      local->attach_plugin_state(std::make_shared<ProjectPluginState>(root.native()));
    }
    ~Shared() {
      process.reset();
      std::error_code ec;
      fs::remove_all(base, ec);
    }
    // Until the daemon has indexed and resolved the four files.
    void settle() {
      Status settled = settle_then(*rpc, 4, [](const ContentRevision&) -> Result<bool> { return true; });
      if (!settled.ok()) throw std::runtime_error(settled.error().one_line());
    }

    fs::path base;
    fs::path root;
    std::optional<DaemonProcess> process;
    std::shared_ptr<IndexBackend> rpc;
    std::shared_ptr<LocalIndex> local;
  };

  IndexBackend& rpc() { return *shared_->rpc; }
  LocalIndex& local() { return *shared_->local; }
  const fs::path& root() { return shared_->root; }
  std::int64_t id_of(const std::string& name, const std::string& kind) {
    auto page = local().search_symbols(name, kind, std::nullopt, std::nullopt, 10, 0);
    if (!page.ok()) throw std::runtime_error(page.error().one_line());
    for (const SymbolRow& row : page->rows)
      if (row.name == name && row.id) return *row.id;
    throw std::runtime_error("no symbol " + name);
  }

  static Shared* shared_;
};

RpcIndexAgainstDaemon::Shared* RpcIndexAgainstDaemon::shared_ = nullptr;

// Both answers, in the wire form, or the failure text of either.
template <class T>
std::string shown_result(const Result<T>& r) {
  if (!r.ok()) return "error: " + r.error().one_line();
  return to_wire(*r).dump();
}
template <class T>
std::string shown_result(const Result<std::vector<T>>& r) {
  if (!r.ok()) return "error: " + r.error().one_line();
  return wire::to_wire(*r).dump();
}
std::string shown_result(const Result<std::optional<std::string>>& r) {
  if (!r.ok()) return "error: " + r.error().one_line();
  return *r ? "text: " + **r : "none";
}
std::string shown_result(const Result<std::vector<std::string>>& r) {
  if (!r.ok()) return "error: " + r.error().one_line();
  return nlohmann::ordered_json(*r).dump();
}

#define EXPECT_SAME(call)                                          \
  do {                                                             \
    auto remote = rpc().call;                                      \
    auto in_process = local().call;                                \
    ASSERT_TRUE(remote.ok()) << remote.error().one_line();         \
    EXPECT_EQ(shown_result(remote), shown_result(in_process)) << #call;          \
  } while (0)

TEST_F(RpcIndexAgainstDaemon, SymbolLookups) {
  const std::int64_t widget = id_of("Widget", "class");
  EXPECT_SAME(get_symbol(widget));
  EXPECT_SAME(get_symbol(-1));
  EXPECT_SAME(symbol_at("src/app/models.py", 9));
  EXPECT_SAME(search_symbols("help", std::nullopt, std::nullopt, std::nullopt, 10, 0));
  EXPECT_SAME(search_symbols("", std::string("function"), std::string("python"), std::string("src/*"), 2, 1));
  EXPECT_SAME(search_symbols_ex("render", std::nullopt, std::nullopt, std::nullopt, 10, 0));
  EXPECT_SAME(search_symbols_ex("zzz_nothing", std::nullopt, std::nullopt, std::nullopt, 10, 0));
  EXPECT_SAME(similar_symbol_names("helpr", 5));
  EXPECT_SAME(symbol_names("src/app/models.py"));
  EXPECT_SAME(symbol_names("no/such.py"));
  EXPECT_SAME(resolve_symbol_identity("src/app/models.py", "helper", "function", "abc.def"));
  EXPECT_SAME(symbols_overlapping("src/app/models.py", {{8, 9}, {15, 16}}));
  EXPECT_SAME(symbols_overlapping("src/app/models.py", {}));
  EXPECT_EQ(rpc().symbols_overlapping("src/app/models.py", {{8, 9}})->symbols.size(), 2u);
  EXPECT_EQ(rpc().symbol_names("src/app/models.py")->names.size(), 5u);
}

TEST_F(RpcIndexAgainstDaemon, RankingAndRepositoryMap) {
  EXPECT_SAME(repo_map({}, 10));
  EXPECT_SAME(repo_map({id_of("helper", "function")}, 3));
  EXPECT_SAME(top_referenced_symbols(5));
  EXPECT_SAME(entry_points());
}

TEST_F(RpcIndexAgainstDaemon, ReferencesAndCallGraph) {
  const std::int64_t helper = id_of("helper", "function");
  EXPECT_SAME(find_references(helper, true, false, std::nullopt, 50, 0));
  EXPECT_SAME(find_references(helper, false, true, ResolutionFilter::Resolved, 1, 1));
  EXPECT_SAME(find_references(helper, true, false, ResolutionFilter::NameFallback, 50, 0));
  EXPECT_SAME(find_callers(helper, false, std::nullopt, 50, 0));
  EXPECT_SAME(find_callers(helper, true, ResolutionFilter::Resolved, 50, 0));
  EXPECT_SAME(find_callees(id_of("handler", "function"), true, 50, 0));
  EXPECT_SAME(find_callees(id_of("main", "function"), false, 1, 0));
  // A page read from the daemon carries the symbol's row, the one
  // `get_symbol` answers.
  const std::string row = shown_result(rpc().get_symbol(helper));
  auto refs = rpc().find_references(helper, false, false, std::nullopt, 50, 0);
  ASSERT_TRUE(refs.ok() && refs->symbol);
  EXPECT_EQ(to_wire(*refs->symbol).dump(), row);
  auto callers = rpc().find_callers(helper, false, std::nullopt, 50, 0);
  ASSERT_TRUE(callers.ok() && callers->symbol);
  EXPECT_EQ(to_wire(*callers->symbol).dump(), row);
  auto callees = rpc().find_callees(helper, true, 50, 0);
  ASSERT_TRUE(callees.ok() && callees->symbol);
  EXPECT_EQ(to_wire(*callees->symbol).dump(), row);
  // The fixture gives each of these something to compare.
  EXPECT_GE(rpc().find_references(helper, true, false, std::nullopt, 50, 0)->rows.size(), 3u);
  EXPECT_FALSE(rpc().find_callees(id_of("handler", "function"), true, 50, 0)->rows.empty());
}

TEST_F(RpcIndexAgainstDaemon, Imports) {
  EXPECT_SAME(imports_of("src/app/models.py", 10, 0));
  EXPECT_SAME(importers_of("app.models", 10, 0));
  EXPECT_SAME(importers_of_file("src/app/models.py", 10, 0));
}

TEST_F(RpcIndexAgainstDaemon, FilesAndText) {
  EXPECT_SAME(search_text("helper", std::nullopt, std::nullopt, std::nullopt, 8, 10, 0));
  EXPECT_SAME(search_text("helper", std::string("python"), std::string("src/*"), std::string("code"), 4, 1, 1));
  EXPECT_SAME(search_text("x OR help*", std::nullopt, std::nullopt, std::nullopt, 8, 10, 0));
  EXPECT_SAME(list_files("*", 10, 0));
  EXPECT_SAME(list_files("src/*", 1, 1));
  EXPECT_SAME(file_outline("src/app/models.py", false, 50, 0));
  EXPECT_SAME(file_outline("src/app/models.py", true, 50, 0));
  const std::string models = (root() / "src/app/models.py").string();
  EXPECT_SAME(read_span(models, 5, 8, 1));
}

TEST_F(RpcIndexAgainstDaemon, RefactoringEvidence) {
  const std::int64_t helper = id_of("helper", "function");
  const std::int64_t widget = id_of("Widget", "class");
  EXPECT_SAME(safe_delete(helper));
  EXPECT_SAME(safe_delete(-5));
  EXPECT_SAME(check_rename(helper, "assist"));
  EXPECT_SAME(check_rename(-5, "x"));
  EXPECT_SAME(change_impact({helper, helper}, 3, "all", 50));
  EXPECT_SAME(change_impact({widget}, 2, "tests", 10));
  EXPECT_SAME(explain_dependency(id_of("main", "function"), helper, false));
  EXPECT_SAME(explain_dependency(helper, id_of("main", "function"), true));
}

TEST_F(RpcIndexAgainstDaemon, ResolutionGapsAndPartialSources) {
  EXPECT_SAME(resolution_gaps(std::nullopt, std::nullopt, false, 20));
  EXPECT_SAME(resolution_gaps(std::string("python"), std::string("src/*"), true, 5));
  EXPECT_SAME(partial_sources());
  EXPECT_SAME(index_health(10));
}

// The index health a spawned daemon answers after each edit, delete and
// move its watcher indexed (from the reads it kept of the files whose
// references did not change) is the statement's over every reference of
// the same snapshot, read in this process.
TEST(RpcIndexDaemonHealth, TheAnswerAfterEditsDeletesAndMovesIsTheRecomputedOne) {
  const fs::path base = make_scratch_dir("rpch");
  const fs::path root = base / "proj";
  const std::string busy = "from lib import helper\n\ndef busy():\n    helper()\n    nowhere()\n    thing.meth()\n"
                           "    undefined_call()\n    return helper() + missing_name\n";
  write_file(root / "src/busy.py", busy);
  write_file(root / "src/lib.py", "def helper():\n    return nowhere()\n");
  write_file(root / "src/calm.py", "from lib import helper\n\ndef calm():\n    return helper() + also_missing()\n");
  DaemonProcess process(std::vector<std::string>{"--root", root.string()});
  std::shared_ptr<IndexBackend> rpc = serving_backend(process, root);
  auto pool = ReadPool::open(root / ".vossik" / "index.db", 1);
  ASSERT_TRUE(pool.ok());
  // Both answers of one settled revision.
  auto compare = [&](const std::string& what, std::uint64_t files) {
    SCOPED_TRACE(what);
    std::optional<std::vector<FileResolution>> remote;
    std::optional<std::vector<FileResolution>> recomputed;
    Status settled = settle_then(*rpc, files, [&](const ContentRevision& revision) -> Result<bool> {
      auto answer = rpc->index_health(kOverviewHealthAsked);
      if (!answer.ok()) return answer.error();
      auto lease = (*pool)->checkout();
      if (!lease.ok()) return lease.error();
      const std::optional<ContentRevision> read = load_content_revision(lease->connection());
      if (!read || !(*read == revision) || !still_at(*rpc, revision)) return false;
      auto statement = compute_index_health(lease->connection(), kOverviewHealthAsked);
      if (!statement.ok()) return statement.error();
      remote = std::move(answer).value();
      recomputed = std::move(statement).value();
      return true;
    });
    ASSERT_TRUE(settled.ok()) << settled.error().one_line();
    ASSERT_TRUE(remote && recomputed);
    EXPECT_FALSE(remote->empty());
    EXPECT_EQ(wire::to_wire(*remote).dump(), wire::to_wire(*recomputed).dump());
  };
  compare("the first index", 3);
  write_file(root / "src/lib.py", "def helper():\n    return nowhere()\n\ndef nowhere():\n    return 1\n");
  compare("a name of the busy file gains a candidate", 3);
  write_file(root / "src/busy.py", busy + "\ndef more():\n    nowhere()\n    helper()\n");
  compare("an edit of the busy file", 3);
  fs::remove(root / "src/calm.py");
  compare("a delete", 2);
  fs::rename(root / "src/lib.py", root / "src/moved_lib.py");
  compare("a move", 2);
  std::error_code ec;
  fs::remove_all(base, ec);
}

// What `stats` reads from the index, without what the running process adds
// (its live state, its plug-in set).
std::string index_part_of(Stats s) {
  s.resolve_progress.reset();
  s.writer_blocked.reset();
  s.state.reset();
  s.state_detail.reset();
  s.root.reset();
  s.packages_requested_not_installed.reset();
  s.package_signature_refusals.reset();
  s.package_refusals.reset();
  s.package_set_consulted.reset();
  s.package_duplicate_ids.reset();
  s.activation_available.reset();
  s.activation_auto_enabled.reset();
  s.activation_auto_enable_state.reset();
  if (s.plugin_activation) {
    s.plugin_activation->runtime_quarantined_packages.reset();
    s.plugin_activation->worker_containment.reset();
  }
  return wire::to_wire(s).dump();
}

// The census a spawned daemon answers after each edit, delete and move its
// watcher indexed (from the rollups its writer kept) is the census the
// statements read over every row of the same snapshot, read in this process
// from a copy of the index without the rollups.
TEST(RpcIndexDaemonCensus, TheStatsAfterEditsDeletesAndMovesAreTheStatementsOnes) {
  const fs::path base = make_scratch_dir("rpcc");
  const fs::path root = base / "proj";
  const std::string models = "import os\nfrom lib import helper as h\n\nclass Model:\n    def save(self):\n"
                             "        return h()\n\ndef build():\n    return Model().save()\n";
  write_file(root / "src/models.py", models);
  write_file(root / "src/lib.py", "def helper():\n    return 1\n");
  write_file(root / "web/app.ts", "import { x } from './x';\nexport class App { run(): number { return x; } }\n");
  DaemonProcess process(std::vector<std::string>{"--root", root.string()});
  std::shared_ptr<IndexBackend> rpc = serving_backend(process, root);
  int copies = 0;
  auto compare = [&](const std::string& what, std::uint64_t files) {
    SCOPED_TRACE(what);
    Result<Stats> remote = Error("not asked");
    fs::path copy;
    Status settled = settle_then(*rpc, files, [&](const ContentRevision& revision) -> Result<bool> {
      remote = rpc->stats();
      if (!remote.ok()) return remote.error();
      copy = base / ("statements-" + std::to_string(++copies) + ".db");
      auto conn = indexer::db::Connection::open(root / ".vossik" / "index.db", indexer::db::OpenMode::ReadOnly);
      if (!conn.ok()) return Error(conn.error().one_line());
      if (auto vacuum = conn->execute_batch("VACUUM INTO '" + copy.string() + "'"); !vacuum.ok())
        return Error(vacuum.error().one_line());
      auto copied = indexer::db::Connection::open(copy, indexer::db::OpenMode::ReadOnly);
      if (!copied.ok()) return Error(copied.error().one_line());
      const std::optional<ContentRevision> read = load_content_revision(*copied);
      return read && *read == revision && still_at(*rpc, revision);
    });
    ASSERT_TRUE(settled.ok()) << settled.error().one_line();
    {
      auto conn = indexer::db::Connection::open(copy, indexer::db::OpenMode::ReadWriteCreate);
      ASSERT_TRUE(conn.ok());
      ASSERT_TRUE(conn->execute_batch("DROP TABLE symbols_rollup; DROP TABLE imports_rollup; DROP TABLE import_aliases_rollup;").ok());
    }
    auto pool = ReadPool::open(copy, 1);
    ASSERT_TRUE(pool.ok());
    LocalIndex statements(std::move(pool).value(), std::make_shared<ServingStatus>());
    auto counted = statements.stats();
    ASSERT_TRUE(counted.ok()) << counted.error().one_line();
    EXPECT_GT(remote->symbols, 0u);
    EXPECT_EQ(index_part_of(*remote), index_part_of(*counted));
  };
  compare("the first index", 3);
  write_file(root / "src/lib.py", "def helper():\n    return 1\n\nclass Extra:\n    def more(self):\n        pass\n");
  compare("an edit that adds symbols", 3);
  write_file(root / "src/models.py", "import json\n\ndef build():\n    return json.dumps(1)\n");
  compare("an edit that removes symbols and imports", 3);
  fs::remove(root / "web/app.ts");
  compare("a delete", 2);
  fs::rename(root / "src/lib.py", root / "src/moved_lib.py");
  compare("a move", 2);
  std::error_code ec;
  fs::remove_all(base, ec);
}

}  // namespace
}  // namespace vossik::daemon::testing
