// The rollup doors a full pass holds: what is tallied while they are held
// reaches the rollups exactly as the doors themselves would have written it,
// and the doors come back as they were.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>

#include "resolve/resolve_test_support.hpp"
#include "resolve/counts/held_doors_internal.hpp"

namespace vossik::indexer::resolve {
namespace {

using testing::ResolveTest;

class HeldDoorsTest : public ResolveTest {
 protected:
  void SetUp() override {
    ResolveTest::SetUp();
    write("pkg/lib.py", "def helper():\n    return 1\n\ndef other():\n    return helper()\n");
    write("pkg/app.py", "def run():\n    return helper() + other() + helper()\n");
    run_ok();
    ASSERT_EQ(held_count(), 4);
  }
  void exec(const std::string& sql) { ASSERT_TRUE(conn().execute_batch(sql).ok()) << sql; }
  std::int64_t held_count() {
    return int_of("SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger'"
                  " AND name IN ('file_refs_rollup_on_edit', 'refs_rollup_on_bind', 'refs_rollup_on_move',"
                  " 'file_refs_rollup_on_move')");
  }
  std::int64_t stand_ins() { return int_of("SELECT COUNT(*) FROM sqlite_temp_master WHERE type = 'trigger'"); }
  std::string rollups() {
    return texts_of("SELECT COALESCE(group_concat(generation_id || ':' || lang || ':' || ref_kind || ':' ||"
                    " qualifier_captured || ':' || reclassified || '=' || refs || '/' || resolved, ','), '')"
                    " FROM (SELECT * FROM refs_rollup ORDER BY 1, 2, 3, 4, 5)")
               .at(0) +
           "\n" +
           texts_of("SELECT COALESCE(group_concat(generation_id || ':' || file_id || '=' || refs || '/' || changes, ','), '')"
                    " FROM (SELECT * FROM file_refs_rollup ORDER BY 1, 2)")
               .at(0);
  }
  std::string doors() {
    return texts_of("SELECT group_concat(name || ' ' || sql, '\n') FROM"
                    " (SELECT * FROM sqlite_master WHERE type = 'trigger' ORDER BY name)")
        .at(0);
  }
  // What a pass does to references: forgets every target, binds, re-kinds a
  // bound one (into a bucket no reference was in before, which a later
  // forget then counts in), takes one out of the edges (reclassified) and
  // puts another back, unbinds again.
  static constexpr std::array<std::string_view, 9> kEdits = {
      "UPDATE refs SET target_id = NULL WHERE target_id IS NOT NULL",
      "UPDATE refs SET target_id = (SELECT id FROM symbols WHERE name = 'helper') WHERE name = 'helper' AND kind = 'call'",
      "UPDATE refs SET target_id = (SELECT id FROM symbols WHERE name = 'other') WHERE name = 'other' AND kind = 'call'",
      "UPDATE refs SET kind = 'type' WHERE name = 'other' AND kind = 'call'",
      "UPDATE refs SET reclassified = 1, target_id = NULL"
      " WHERE id = (SELECT MIN(id) FROM refs WHERE name = 'helper' AND kind = 'call')",
      "UPDATE refs SET target_id = NULL WHERE name = 'other'",
      "UPDATE refs SET target_id = (SELECT id FROM symbols WHERE name = 'helper') WHERE name = 'helper' AND kind = 'call'",
      "UPDATE refs SET reclassified = 0 WHERE reclassified = 1",
      "UPDATE refs SET reclassified = 1 WHERE id = (SELECT MAX(id) FROM refs WHERE name = 'helper' AND kind = 'call')"};
  void edit_references() {
    for (std::string_view edit : kEdits) exec(std::string(edit));
  }
  // What the doors read beyond a bind: a name, a qualifier and the
  // qualified flag, a kind out of the edges and back, a reference moved to
  // another file (and its target with the same statement), a symbol
  // deleted (its references unbound by the foreign key's action).
  static constexpr std::array<std::string_view, 7> kMoreEdits = {
      "UPDATE refs SET name = name || '_x' WHERE name = 'helper'",
      "UPDATE refs SET qualifier = 'pkg', qualified = 1 WHERE id = (SELECT MIN(id) FROM refs WHERE kind = 'call')",
      "UPDATE refs SET kind = 'import' WHERE id = (SELECT MAX(id) FROM refs WHERE kind = 'call')",
      "UPDATE refs SET kind = 'call' WHERE kind = 'import'",
      "UPDATE refs SET qualifier = NULL WHERE qualifier = 'pkg'",
      "UPDATE refs SET file_id = (SELECT MIN(file_id) FROM refs), target_id = NULL"
      " WHERE file_id = (SELECT MAX(file_id) FROM refs)",
      "UPDATE refs SET target_id = (SELECT id FROM symbols WHERE name = 'other') WHERE target_id IS NULL"};
};

// Held or not, the same edits leave the same rollups; a door whose text is
// not the known one is left in place and fires as ever.
TEST_F(HeldDoorsTest, TalliesReachTheRollupsAsTheDoorsWouldHave) {
  struct Case {
    std::string_view name;
    std::string_view setup;
    std::int64_t held;
  };
  for (const Case& c :
       {Case{"every door known", "", 4},
        Case{"an edit door of another text",
             "DROP TRIGGER file_refs_rollup_on_edit;\n"
             "CREATE TRIGGER file_refs_rollup_on_edit AFTER UPDATE OF target_id, kind ON refs\n"
             "WHEN (NEW.target_id IS NULL) <> (OLD.target_id IS NULL) OR NEW.kind IS NOT OLD.kind\nBEGIN\n"
             "    UPDATE file_refs_rollup SET changes = changes + 7 WHERE file_id = OLD.file_id;\nEND",
             3},
        Case{"a move door of another text",
             "DROP TRIGGER refs_rollup_on_move;\n"
             "CREATE TRIGGER refs_rollup_on_move AFTER UPDATE OF kind ON refs\nWHEN NEW.kind IS NOT OLD.kind\nBEGIN\n"
             "    UPDATE refs_rollup SET refs = refs + 3 WHERE lang = OLD.lang AND ref_kind = OLD.kind;\nEND",
             3}}) {
    SCOPED_TRACE(c.name);
    exec("BEGIN");
    exec(std::string(c.setup));
    const std::string before = rollups();
    const std::string doors_before = doors();

    exec("SAVEPOINT plain");
    edit_references();
    const std::string plain = rollups();
    exec("ROLLBACK TO plain; RELEASE plain");
    ASSERT_EQ(rollups(), before);
    EXPECT_NE(plain, before);

    auto held = HeldRollupDoors::hold(conn());
    ASSERT_TRUE(held.ok()) << held.error().display();
    EXPECT_EQ(held_count(), 4 - c.held);
    EXPECT_EQ(stand_ins(), c.held);
    // The move door's stand-in is not run for an update of the target alone.
    if (c.held == 4) {
      EXPECT_EQ(int_of("SELECT COUNT(*) FROM sqlite_temp_master WHERE name = 'held_refs_rollup_on_move'"
                       " AND sql LIKE '%AFTER UPDATE OF kind, qualifier, reclassified, lang, generation_id ON main.refs%'"),
                1);
    }
    edit_references();
    ASSERT_TRUE((*held)->release().ok());
    EXPECT_EQ(rollups(), plain);
    EXPECT_EQ(doors(), doors_before);
    EXPECT_EQ(stand_ins(), 0);
    held->reset();
    exec("ROLLBACK");
  }
}

// A statement counted by the pre-update hook leaves the rollups as the
// doors would have, whether every statement goes that way or only some,
// and the stand-ins count the statements after it.
TEST_F(HeldDoorsTest, TheHookCountsAStatementAsTheDoorsWould) {
  std::vector<std::string_view> edits(kEdits.begin(), kEdits.end());
  edits.insert(edits.end(), kMoreEdits.begin(), kMoreEdits.end());
  edits.push_back("DELETE FROM symbols WHERE name = 'other'");
  const std::string doors_before = doors();
  exec("BEGIN");
  exec("SAVEPOINT plain");
  for (std::string_view edit : edits) exec(std::string(edit));
  const std::string plain = rollups();
  exec("ROLLBACK TO plain; RELEASE plain");
  ASSERT_NE(rollups(), plain);
  for (const int every : {1, 2, 3}) {
    SCOPED_TRACE("every " + std::to_string(every) + " statement by the hook");
    exec("SAVEPOINT held");
    {
      auto held = HeldRollupDoors::hold(conn());
      ASSERT_TRUE(held.ok()) << held.error().display();
      ASSERT_TRUE((*held)->counted_by_hook());
      for (std::size_t i = 0; i < edits.size(); ++i) {
        const std::string edit(edits[i]);
        if (i % static_cast<std::size_t>(every) != 0 || edit.starts_with("DELETE")) {
          exec(edit);
          continue;
        }
        auto changed = update_counted_by_hook(conn(), edit);
        ASSERT_TRUE(changed.ok()) << edit << ": " << changed.error().display();
        EXPECT_EQ(stand_ins(), 4) << edit;
      }
      ASSERT_TRUE((*held)->release().ok());
    }
    EXPECT_EQ(rollups(), plain);
    EXPECT_EQ(doors(), doors_before);
    EXPECT_EQ(stand_ins(), 0);
    exec("ROLLBACK TO held; RELEASE held");
  }
  exec("ROLLBACK");
}

// A door whose text is not the one the hook evaluates is counted by its
// stand-in, and the statement by the stand-ins of all of them.
TEST_F(HeldDoorsTest, ADoorOfAnotherConditionIsNotCountedByTheHook) {
  exec("BEGIN");
  exec("DROP TRIGGER refs_rollup_on_bind;\n"
       "CREATE TRIGGER refs_rollup_on_bind AFTER UPDATE OF target_id ON refs\n"
       "WHEN NEW.target_id IS NOT NULL AND OLD.target_id IS NULL AND NEW.kind = 'call'\nBEGIN\n"
       "    UPDATE refs_rollup SET resolved = resolved + (NEW.target_id IS NOT NULL) - (OLD.target_id IS NOT NULL)\n"
       "     WHERE generation_id = COALESCE(OLD.generation_id, -1) AND lang = OLD.lang AND ref_kind = OLD.kind AND "
       "qualifier_captured = (OLD.qualifier IS NOT NULL) AND reclassified = OLD.reclassified;\nEND");
  exec("SAVEPOINT plain");
  edit_references();
  const std::string plain = rollups();
  exec("ROLLBACK TO plain; RELEASE plain");
  {
    auto held = HeldRollupDoors::hold(conn());
    ASSERT_TRUE(held.ok()) << held.error().display();
    EXPECT_EQ(stand_ins(), 4);
    EXPECT_FALSE((*held)->counted_by_hook());
    for (std::string_view edit : kEdits) ASSERT_TRUE(update_counted_by_hook(conn(), edit).ok()) << edit;
    ASSERT_TRUE((*held)->release().ok());
  }
  EXPECT_EQ(rollups(), plain);
  exec("ROLLBACK");
}

// Rolled back while held, the doors are back (the rollback undid the drop),
// nothing was added, and the next edit fires them again.
TEST_F(HeldDoorsTest, ARollbackWhileHeldLeavesTheDoorsFiring) {
  const std::string before = rollups();
  const std::string doors_before = doors();
  exec("BEGIN");
  {
    auto held = HeldRollupDoors::hold(conn());
    ASSERT_TRUE(held.ok()) << held.error().display();
    ASSERT_EQ(stand_ins(), 4);
    edit_references();
    exec("ROLLBACK");
  }
  EXPECT_EQ(rollups(), before);
  EXPECT_EQ(doors(), doors_before);
  EXPECT_EQ(stand_ins(), 0);
  exec("UPDATE refs SET target_id = NULL WHERE target_id IS NOT NULL");
  EXPECT_NE(rollups(), before);
}

}  // namespace
}  // namespace vossik::indexer::resolve
