/*
 * Exercises the attach slots of an IndexServer filled by hand, with no daemon or index behind it.
 * A slot starts out attaching and set_attach_state moves it to attached or failed; the fan-out,
 * lookup and warming queries combine that state with the links. The upgrade test uses a lone slot
 * to show how the started flag, the installed callback and the attach state act on each other. The
 * schema probe stands apart and reads small SQLite files made in a temporary directory.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "main/index_server_internal.hpp"
#include "support/project_slots_internal.hpp"
#include "support/tool_errors_internal.hpp"
#include "vossik/core/json_writer.hpp"

namespace vossik::mcp_server {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<daemon::IndexBackend> fake_backend() {
  // The slots only hand the handle on; a dangling-free non-null pointer will do.
  static int anchor = 0;
  // The aliasing constructor pairs an empty owner with the address, so nothing is deleted through
  // this handle. It passes a null check but must not be dereferenced: an int lies behind it.
  return std::shared_ptr<daemon::IndexBackend>(std::shared_ptr<void>(), reinterpret_cast<daemon::IndexBackend*>(&anchor));
}

LinkedProject slot_link(std::string name, LinkRelationship r) {
  LinkedProject l;
  l.name = name;
  // The paths expected below rely on each link's root being `/w/` plus its name.
  l.root = "/w/" + name;
  l.relationship = r;
  return l;
}

// primary, zeta and alpha attached; wt (a worktree) attached; late attaching;
// broken failed; gone skipped.
void fill_slot_server(IndexServer& s) {
  s.root = "/w/app";
  s.db = "/w/app/.vossik/index.db";
  s.links = {slot_link("zeta", LinkRelationship::dependency), slot_link("alpha", LinkRelationship::base),
             slot_link("wt", LinkRelationship::worktree), slot_link("late", LinkRelationship::sibling),
             slot_link("broken", LinkRelationship::base)};
  // `gone` is a name only: it has no link, root or slot, so it must not turn up in the lists built
  // from those.
  s.unavailable = {"gone"};
  s.roots["primary"] = s.root;
  for (const auto& l : s.links) s.roots[l.name] = l.root;
  // `late` gets no state after this, so it stays as a new slot begins.
  for (const char* name : {"primary", "zeta", "alpha", "wt", "late", "broken"}) s.projects[name] = new_attach_slot();
  for (const char* name : {"primary", "zeta", "alpha", "wt"}) set_attach_state(s.projects[name], Attached{fake_backend()});
  // This text comes back as the hint when the project is looked up.
  set_attach_state(s.projects["broken"], AttachFailed{"daemon refused"});
}

TEST(ProjectSlots, FanOutWarmingAndWorktrees) {
  IndexServer s;
  fill_slot_server(s);
  std::vector<std::string> order;
  for (const auto& t : collect_fan_out_targets(s)) order.push_back(t.name);
  // Primary leads and the other attached projects follow by name. `wt` is attached but left out as
  // a worktree; `late` and `broken` are not attached.
  EXPECT_EQ(order, (std::vector<std::string>{"primary", "alpha", "zeta"}));
  EXPECT_EQ(collect_fan_out_targets(s)[1].root, fs::path("/w/alpha"));
  // Unlike the fan-out, this list includes the worktree and sorts primary in with the rest.
  EXPECT_EQ(attached_project_names(s), (std::vector<std::string>{"alpha", "primary", "wt", "zeta"}));
  EXPECT_EQ(worktree_link_names(s), std::vector<std::string>{"wt"});
  // A failed project is no longer warming, so `broken` is not listed.
  EXPECT_EQ(warming_projects(s, {"wt"}), std::vector<std::string>{"late"});
  IndexServer plain;
  // A server without links answers with no list at all, not an empty one.
  EXPECT_EQ(worktree_link_names(plain), std::nullopt);
}

TEST(ProjectSlots, LookupOfAFailedProject) {
  IndexServer s;
  fill_slot_server(s);
  auto found = lookup_attached_project(s, "broken", read_attach_state(s.projects["broken"]));
  ASSERT_TRUE(std::holds_alternative<ToolError>(found));
  EXPECT_EQ(core::to_json_text(tool_error_to_json(std::get<ToolError>(found)).value()),
            R"({"error":"project_not_available","query":"broken","did_you_mean":["alpha","primary","wt","zeta"],"hint":"daemon refused"})");
  // A worktree is left out of the fan-out but can still be looked up by name.
  auto ok = lookup_attached_project(s, "wt", read_attach_state(s.projects["wt"]));
  EXPECT_EQ(std::get<FanOutTarget>(ok).root, fs::path("/w/wt"));
}

TEST(ProjectSlots, IndexPathsAndNotes) {
  IndexServer s;
  fill_slot_server(s);
  // Moving the database out of the root separates the sources of a path: primary uses `db` as
  // given, a link derives it from its own root, and an unknown name gets the default path under
  // the server's root.
  s.db = "/elsewhere/custom.sqlite";
  EXPECT_EQ(project_index_path(s, "primary"), fs::path("/elsewhere/custom.sqlite"));
  EXPECT_EQ(project_index_path(s, "alpha"), fs::path("/w/alpha/.vossik/index.db"));
  EXPECT_EQ(project_index_path(s, "nobody"), fs::path("/w/app/.vossik/index.db"));

  IndexServer alone;
  alone.root = "/w/app";
  alone.roots["primary"] = alone.root;
  EXPECT_EQ(path_resolution_note(alone, "primary", "src/a.py"),
            std::vector<std::string>{"primary=/w/app \u2014 where `src/a.py` was resolved"});
  auto note = path_resolution_note(s, "zeta", "x.rs");
  // Five links and primary make six entries. The project that resolved the path comes first and
  // the others follow by name: alpha, broken, late, primary, wt. That puts primary at index 4.
  ASSERT_EQ(note.size(), 6u);
  EXPECT_EQ(note[0], "zeta=/w/zeta \u2014 where `x.rs` was resolved");
  EXPECT_EQ(note[1], "alpha=/w/alpha");
  EXPECT_EQ(note[4], "primary=/w/app");
  EXPECT_EQ(project_root_entries(alone), std::vector<std::string>{"primary=/w/app"});
}

TEST(ProjectSlots, StartUpgradeOnceUnderARace) {
  ProjectSlot slot = new_attach_slot();
  EXPECT_FALSE(start_upgrade_once(slot));  // no starter (--no-daemon)
  set_attach_state(slot, AttachFailed{"x"});
  std::atomic<int> starts{0};
  // The callback writes this without a lock, which is sound only while a single racer runs it; the
  // main thread reads it after the joins.
  fs::path seen;
  install_upgrade_callback(slot, "/r", "/r/.vossik/index.db", std::nullopt,
                           [&](auto root, auto, auto bin, const ProjectSlot&) {
                             ++starts;
                             seen = root;
                             EXPECT_FALSE(bin.has_value());
                           });
  // The racers spin on this gate so that their calls overlap instead of following thread creation.
  std::atomic<bool> go{false};
  std::vector<std::thread> racers;
  std::atomic<int> answered_true{0};
  for (int i = 0; i < 8; ++i)
    racers.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      if (start_upgrade_once(slot)) ++answered_true;
    });
  go = true;
  for (auto& t : racers) t.join();
  EXPECT_EQ(starts.load(), 1);
  // True means that an upgrade has been started, by this call or by another, so the seven losers
  // get it too.
  EXPECT_EQ(answered_true.load(), 8);
  EXPECT_EQ(seen, fs::path("/r"));
  set_attach_state(slot, Attached{fake_backend()});  // attached clears the flag
  EXPECT_FALSE(slot.upgrade_started->load());
  // The callback stays installed after its first run, so with the flag cleared it runs a second
  // time.
  EXPECT_TRUE(start_upgrade_once(slot));
  EXPECT_EQ(starts.load(), 2);

  // A new starter replaces the old one.
  int replaced = 0;
  install_upgrade_callback(slot, "/r", "/r/db", std::nullopt, [&](auto, auto, auto, const ProjectSlot&) { ++replaced; });
  // Clears the flag set by the second start, so that the next call runs a callback and does not
  // just report the earlier start.
  set_attach_state(slot, Attached{fake_backend()});
  EXPECT_TRUE(start_upgrade_once(slot));
  EXPECT_EQ(starts.load(), 2);
  EXPECT_EQ(replaced, 1);
}

TEST(ProjectSlots, SchemaProbe) {
  // The process id keeps concurrent runs out of each other's directory.
  fs::path dir = fs::temp_directory_path() / ("vossik-probe-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto make_db = [&](const std::string& name, const char* sql) {
    fs::path p = dir / name;
    sqlite3* db = nullptr;
    sqlite3_open(p.c_str(), &db);
    if (sql) sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    // Closed before the path is returned, so the probe meets a finished file with no other
    // connection on it.
    sqlite3_close(db);
    return p;
  };
  EXPECT_EQ(probe_schema_version(make_db("v77.db", "CREATE TABLE schema_version(version INTEGER); INSERT INTO schema_version VALUES (76),(77);")),
            std::nullopt);
  // The version found comes first, then 77, which the case above lets through without a report.
  EXPECT_EQ(probe_schema_version(make_db("v78.db", "CREATE TABLE schema_version(version INTEGER); INSERT INTO schema_version VALUES (78);")),
            std::make_pair(78u, 77u));
  EXPECT_EQ(probe_schema_version(make_db("none.db", "CREATE TABLE other(x);")), std::nullopt);
  EXPECT_EQ(probe_schema_version(dir / "missing.db"), std::nullopt);
  // A plain sqlite3_open would create the missing file, so this holds the probe to leaving the
  // disk as it was.
  EXPECT_FALSE(fs::exists(dir / "missing.db"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vossik::mcp_server
