#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <thread>
#include <filesystem>

#include "main/index_server_internal.hpp"
#include "server/project_routing_internal.hpp"
#include "support/tool_errors_internal.hpp"
#include "vossik/core/json_writer.hpp"
#include "vossik/daemon/index_backend.hpp"

namespace vossik::mcp_server {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<daemon::IndexBackend> handle_of(int& anchor) {
  // Routing only hands the handle on; which one it handed is what counts.
  return std::shared_ptr<daemon::IndexBackend>(std::shared_ptr<void>(), reinterpret_cast<daemon::IndexBackend*>(&anchor));
}

int primary_anchor = 0, lib_anchor = 0, docs_anchor = 0, api_anchor = 0, wt_anchor = 0;

LinkedProject link(std::string name, std::string root, LinkRelationship r = LinkRelationship::dependency) {
  LinkedProject l;
  l.name = std::move(name);
  l.root = std::move(root);
  l.relationship = r;
  return l;
}

// primary at /work, lib at /work/vendor/lib, docs and api attached; wt a
// worktree link; late attaching; broken failed; gone unavailable.
void fill(IndexServer& s) {
  s.root = "/work";
  s.db = "/work/.vossik/index.db";
  s.links = {link("lib", "/work/vendor/lib"), link("docs", "/srv/docs"), link("api", "/srv/api"),
             link("wt", "/srv/wt", LinkRelationship::worktree), link("late", "/srv/late"),
             link("broken", "/srv/broken")};
  s.unavailable = {"gone"};
  s.roots["primary"] = s.root;
  for (const auto& l : s.links) s.roots[l.name] = l.root;
  for (const auto& [name, root] : s.roots) s.projects[name] = new_attach_slot();
  set_attach_state(s.projects["primary"], Attached{handle_of(primary_anchor)});
  set_attach_state(s.projects["lib"], Attached{handle_of(lib_anchor)});
  set_attach_state(s.projects["docs"], Attached{handle_of(docs_anchor)});
  set_attach_state(s.projects["api"], Attached{handle_of(api_anchor)});
  set_attach_state(s.projects["wt"], Attached{handle_of(wt_anchor)});
  set_attach_state(s.projects["broken"], AttachFailed{"daemon refused: bad token"});
  s.attach_wait = std::chrono::milliseconds(60);
}

std::string refusal_text(const ToolError& e) { return core::to_json_text(tool_error_to_json(e).value()); }

template <class T>
std::string refusal_of(Result<T, ToolError> r) {
  EXPECT_FALSE(r.ok());
  return r.ok() ? std::string() : refusal_text(r.error());
}

TEST(ProjectRouting, NamesTrimAndDefaultToPrimary) {
  IndexServer s;
  fill(s);
  for (std::optional<std::string> given : {std::optional<std::string>(), std::optional<std::string>(""),
                                           std::optional<std::string>(" \t\u00a0")}) {
    auto routed = route_project(s, given);
    ASSERT_TRUE(routed.ok());
    EXPECT_EQ(routed->name, "primary");
    EXPECT_EQ(routed->backend.get(), handle_of(primary_anchor).get());
    EXPECT_EQ(routed->root, fs::path("/work"));
  }
  auto docs = route_project(s, std::string("  docs "));
  ASSERT_TRUE(docs.ok());
  EXPECT_EQ(docs->name, "docs");
  EXPECT_EQ(docs->root, fs::path("/srv/docs"));
}

TEST(ProjectRouting, UnknownUnavailableAndFailedNames) {
  IndexServer s;
  fill(s);
  EXPECT_EQ(refusal_of(route_project(s, std::string("prod"))),
            R"({"error":"project_not_found","query":"prod","did_you_mean":["api","broken","docs","gone","late","lib","primary","wt"],"hint":"Check [[links]] in .vossik.toml."})");
  EXPECT_EQ(refusal_of(route_project(s, std::string("gone"))),
            R"({"error":"project_not_available","query":"gone","did_you_mean":["api","docs","lib","primary","wt"],"hint":"Project is configured in [[links]] but not currently available — check startup logs for the attach failure."})");
  // Failed without a fallback: at once, with the failure message.
  EXPECT_EQ(refusal_of(route_project(s, std::string("broken"))),
            R"({"error":"project_not_available","query":"broken","did_you_mean":["api","docs","lib","primary","wt"],"hint":"daemon refused: bad token"})");
}

// A failed project whose retries go on in the background is refused at once
// with its reason, not kept waiting for a retry that may never succeed.
TEST(ProjectRouting, AFailedProjectWithRetriesStartsThemOnceAndAnswersItsReasonAtOnce) {
  IndexServer s;
  fill(s);
  s.attach_wait = std::chrono::hours(1);  // a wait would hang the test
  std::atomic<int> started{0};
  install_upgrade_callback(s.projects["broken"], "/srv/broken", "/srv/broken/.vossik/index.db", std::nullopt,
                           [&](fs::path, fs::path, std::optional<fs::path>, const ProjectSlot&) { ++started; });
  std::string first = refusal_of(route_project(s, std::string("broken")));
  EXPECT_NE(first.find(R"("error":"project_not_available","query":"broken")"), std::string::npos) << first;
  EXPECT_NE(first.find("Index for `broken` is not available: daemon refused: bad token. Retrying this call will "
                       "not change that"),
            std::string::npos)
      << first;
  EXPECT_NE(first.find("this session tries again in the background"), std::string::npos) << first;
  (void)route_project(s, std::string("broken"));
  EXPECT_EQ(started.load(), 1);
  // Attached meanwhile: routed.
  set_attach_state(s.projects["broken"], Attached{handle_of(api_anchor)});
  EXPECT_TRUE(route_project(s, std::string("broken")).ok());
}

// A call that waits for a project still attaching ends when the attach
// fails, with its reason, instead of waiting out the rest of its wait.
TEST(ProjectRouting, AnAttachThatFailsDuringTheWaitIsAnsweredAtOnce) {
  IndexServer s;
  fill(s);
  s.attach_wait = std::chrono::hours(1);
  ProjectSlot late = s.projects["late"];
  std::thread fail([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    set_attach_state(late, AttachFailed{"opening database /srv/late/.vossik/index.db: permission denied"});
  });
  std::string refused = refusal_of(route_project(s, std::string("late")));
  fail.join();
  EXPECT_NE(refused.find(R"("error":"project_not_available","query":"late")"), std::string::npos) << refused;
  EXPECT_NE(refused.find("opening database /srv/late/.vossik/index.db: permission denied"), std::string::npos)
      << refused;
}

// A one-shot server waits out its in-process open (the integrity check reads
// the whole index) before its usual wait for the reconcile begins; an open
// past its own bound, or a reconcile past the usual wait, is refused as before.
TEST(ProjectRouting, AOneShotCallWaitsOutTheOpenThenTheUsualWait) {
  using namespace std::chrono_literals;
  struct Case {
    const char* what;
    std::chrono::milliseconds open_for;     // how long the open runs after the call arrives
    std::chrono::milliseconds attach_after;  // from the open's end to Attached (none: never)
    std::optional<std::chrono::milliseconds> open_wait;
    bool routed;
  };
  const Case cases[] = {
      {"an open longer than the usual wait, then a quick reconcile", 300ms, 20ms, std::nullopt, true},
      {"an open, then a reconcile past the usual wait", 100ms, 2000ms, std::nullopt, false},
      {"an open past the one-shot's bound", 1500ms, 20ms, 200ms, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    IndexServer s;
    fill(s);
    s.one_shot = true;
    if (c.open_wait) s.one_shot_open_wait = *c.open_wait;
    ProjectSlot late = s.projects["late"];
    set_open_phase(late, true);
    std::thread attach([&] {
      std::this_thread::sleep_for(c.open_for);
      set_open_phase(late, false);
      std::this_thread::sleep_for(c.attach_after);
      set_attach_state(late, Attached{handle_of(api_anchor)});
    });
    const auto start = std::chrono::steady_clock::now();
    auto routed = route_project(s, std::string("late"));
    const auto waited = std::chrono::steady_clock::now() - start;
    attach.join();
    EXPECT_EQ(routed.ok(), c.routed);
    if (!routed.ok()) {
      EXPECT_NE(refusal_text(routed.error()).find(R"("error":"warming_up")"), std::string::npos);
    }
    if (!c.routed) {
      EXPECT_LT(waited, c.open_for + c.attach_after);
    }
  }
  // Not one-shot: the usual wait alone, whatever the open does.
  IndexServer s;
  fill(s);
  set_open_phase(s.projects["late"], true);
  EXPECT_FALSE(route_project(s, std::string("late")).ok());
}

fs::path make_index(const fs::path& root, const char* sql) {
  fs::create_directories(root / ".vossik");
  fs::path db = root / ".vossik" / "index.db";
  sqlite3* h = nullptr;
  sqlite3_open(db.c_str(), &h);
  sqlite3_exec(h, sql, nullptr, nullptr, nullptr);
  sqlite3_close(h);
  return db;
}

class RoutingFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("vossik-routing-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(RoutingFiles, ANewerSchemaIsRefusedAtOnceWithoutWaiting) {
  IndexServer s;
  fill(s);
  s.attach_wait = std::chrono::hours(1);  // a wait would hang the test
  s.roots["late"] = dir_;
  make_index(dir_, "CREATE TABLE schema_version(version INTEGER); INSERT INTO schema_version VALUES (80);");
  EXPECT_EQ(refusal_of(route_project(s, std::string("late"))),
            R"J({"error":"project_not_available","query":"late","hint":"index schema 80 is newer than this build supports (77); upgrade vossik (or delete .vossik to rebuild with this version)","schema_skew":{"index_schema":80,"supported_schema":77}})J");
}

TEST_F(RoutingFiles, TheWarmingUpHintLadder) {
  IndexServer s;
  fill(s);
  s.roots["late"] = dir_;
  // No index file: the plain still-loading text.
  EXPECT_EQ(refusal_of(route_project(s, std::string("late"))),
            R"({"error":"warming_up","query":"late","hint":"Index for `late` is still loading. Retry this exact call in 1-2 seconds; subsequent calls succeed automatically."})");
  // A loading index: its committed counts.
  make_index(dir_,
             "CREATE TABLE files(id INTEGER, kind TEXT, mtime_ns INTEGER); INSERT INTO files VALUES (1,'code',-1),(2,'code',5),(3,'text',1);"
             "CREATE TABLE symbols(id INTEGER); INSERT INTO symbols VALUES (1),(2);"
             "CREATE TABLE refs(id INTEGER, target_id INTEGER); INSERT INTO refs VALUES (1,NULL),(2,1);");
  std::string counted = refusal_of(route_project(s, std::string("late")));
  EXPECT_NE(counted.find("subsequent calls succeed automatically. Snapshot of committed counts: 3 files, 2 symbols, "
                         "1 resolved refs. "),
            std::string::npos)
      << counted;
  // One-shot without a fallback: the reconcile block with the reparse counts.
  s.one_shot = true;
  s.roots["primary"] = dir_;
  s.db = dir_ / ".vossik" / "index.db";
  set_attach_state(s.projects["primary"], Attaching{});
  std::string pending = refusal_of(route_project(s, std::nullopt));
  EXPECT_NE(pending.find(R"("hint":"Index for `primary` is still reconciling inside this one-shot process, which exits after this reply: retrying this call will NOT finish it (see `reconcile_pending`). To finish it, run `vossik index` once, or start the daemon (`vossik watch` / the MCP server).")"),
            std::string::npos)
      << pending;
  EXPECT_NE(pending.find(R"("reconcile_pending":{"converges_on_retry":false,"code_files_awaiting_reparse":1,"code_files_total":2,"remedy":)"),
            std::string::npos)
      << pending;
  // A database that cannot be opened will not come: said so.
  s.one_shot = false;
  fs::remove(s.db);
  fs::create_directories(s.db);
  std::string broken = refusal_of(route_project(s, std::nullopt));
  EXPECT_NE(broken.find("Index for `primary` is NOT loading and will not become available: the index database at "),
            std::string::npos)
      << broken;
}

TEST(ProjectRouting, AbsolutePathsRouteByTheLongestRoot) {
  IndexServer s;
  fill(s);
  struct Case {
    std::optional<std::string> project;
    std::string path;
    std::string routed_to;
    std::string routed_path;
  };
  const Case cases[] = {
      {std::nullopt, "/work/vendor/lib/src/a.rs", "lib", "src/a.rs"},
      {std::nullopt, "/work/vendor/other.rs", "primary", "vendor/other.rs"},
      {std::nullopt, "/work//vendor/./lib/x.rs", "lib", "x.rs"},
      {std::nullopt, "/work/../etc/passwd", "primary", "../etc/passwd"},  // untrusted: only safe_resolve may open it
      {std::nullopt, "src/main.rs", "primary", "src/main.rs"},
      {std::string("lib"), "/work/main.rs", "lib", "/work/main.rs"},
      {std::string(" docs "), "/srv/docs/a/b.md", "docs", "a/b.md"},
  };
  for (const auto& c : cases) {
    auto routed = route_absolute_path(s, c.project, c.path);
    ASSERT_TRUE(routed.ok()) << c.path;
    EXPECT_EQ(routed->project, c.routed_to) << c.path;
    EXPECT_EQ(routed->path, c.routed_path) << c.path;
  }
  // Components compare exactly: another letter case is another directory.
  EXPECT_EQ(refusal_of(route_absolute_path(s, std::nullopt, "/Work/a.rs")),
            R"({"error":"path_outside_known_roots","query":"/Work/a.rs","did_you_mean":["api=/srv/api","broken=/srv/broken","docs=/srv/docs","late=/srv/late","lib=/work/vendor/lib","primary=/work","wt=/srv/wt"],"hint":"Absolute path is outside every indexed root. Add a [[links]] entry in .vossik.toml or pass a path that lives under a known root."})");
  // A root is matched by whole components: /srv/api is not under /srv/ap.
  s.roots["ap"] = "/srv/ap";
  EXPECT_FALSE(route_absolute_path(s, std::nullopt, "/srv/apiary/x").ok());
}

TEST(ProjectRouting, FanOutPlans) {
  IndexServer s;
  fill(s);
  auto plan = fan_out_projects(s);
  ASSERT_TRUE(plan.ok());
  std::vector<std::string> names;
  for (const auto& t : plan->targets) names.push_back(t.name);
  // The worktree link never; the failed link in neither list.
  EXPECT_EQ(names, (std::vector<std::string>{"primary", "api", "docs", "lib"}));
  EXPECT_EQ(plan->attaching, std::vector<std::string>{"late"});
  set_attach_state(s.projects["late"], Attached{handle_of(docs_anchor)});
  EXPECT_EQ(fan_out_projects(s)->attaching, std::nullopt);
  // The primary still attaching: its refusal is the plan's.
  set_attach_state(s.projects["primary"], Attaching{});
  EXPECT_NE(refusal_of(fan_out_projects(s)).find(R"("error":"warming_up","query":"primary")"), std::string::npos);
}

}  // namespace
}  // namespace vossik::mcp_server
