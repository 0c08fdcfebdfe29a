// The rollup doors a full pass holds: what is tallied while they are held
// reaches the rollups exactly as the doors themselves would have written it,
// and the doors come back as they were.
#include <gtest/gtest.h>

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
  void edit_references() {
    exec("UPDATE refs SET target_id = NULL WHERE target_id IS NOT NULL");
    exec("UPDATE refs SET target_id = (SELECT id FROM symbols WHERE name = 'helper') WHERE name = 'helper' AND kind = 'call'");
    exec("UPDATE refs SET target_id = (SELECT id FROM symbols WHERE name = 'other') WHERE name = 'other' AND kind = 'call'");
    exec("UPDATE refs SET kind = 'type' WHERE name = 'other' AND kind = 'call'");
    exec("UPDATE refs SET reclassified = 1, target_id = NULL"
         " WHERE id = (SELECT MIN(id) FROM refs WHERE name = 'helper' AND kind = 'call')");
    exec("UPDATE refs SET target_id = NULL WHERE name = 'other'");
    exec("UPDATE refs SET target_id = (SELECT id FROM symbols WHERE name = 'helper') WHERE name = 'helper' AND kind = 'call'");
    exec("UPDATE refs SET reclassified = 0 WHERE reclassified = 1");
    exec("UPDATE refs SET reclassified = 1 WHERE id = (SELECT MAX(id) FROM refs WHERE name = 'helper' AND kind = 'call')");
  }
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
