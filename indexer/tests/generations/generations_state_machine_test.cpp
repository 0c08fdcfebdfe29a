// The generation operations over a real migrated index: the schema's
// triggers decide every birth and transition; the operations add the failure
// row, the bounded detail, the next owed action and the lookups.
#include <set>

#include "db/db_test_support.hpp"
#include "vossik/indexer/generations/generations.hpp"

using namespace vossik::indexer;
using namespace vossik::indexer::db::testing;
using namespace vossik::indexer::generations;

namespace {

class GenerationStates : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::open_index_db(dir_.path() / "index.db");
    ASSERT_TRUE(opened.ok()) << opened.error().display();
    conn_.emplace(std::move(opened).value());
  }
  db::Connection& db() { return *conn_; }

  std::int64_t log_rows() { return int_of(db(), "SELECT COUNT(*) FROM generation_transitions"); }
  std::string state_of(std::int64_t id) {
    auto s = generation_state(db(), id);
    EXPECT_TRUE(s.ok());
    return s.ok() && *s ? **s : std::string("<none>");
  }
  // Forces a row into `state` for a table test, bypassing the triggers.
  void force(std::int64_t id, std::string_view state) {
    // The triggers are dropped and recreated around the forced write.
    std::vector<std::string> triggers = texts_of(
        db(), "SELECT sql FROM sqlite_master WHERE type = 'trigger' AND tbl_name = 'plugin_generations'");
    std::vector<std::string> names = texts_of(
        db(), "SELECT name FROM sqlite_master WHERE type = 'trigger' AND tbl_name = 'plugin_generations'");
    for (const auto& n : names) exec(db(), "DROP TRIGGER " + n);
    exec(db(), "UPDATE plugin_generations SET state = '" + std::string(state) + "' WHERE id = " + std::to_string(id));
    for (const auto& t : triggers) exec(db(), t);
  }

  ScratchDir dir_;
  std::optional<db::Connection> conn_;
};

TEST_F(GenerationStates, EveryPairFollowsTheLegalTransitions) {
  std::set<std::pair<std::string_view, std::string_view>> legal(LEGAL_TRANSITIONS.begin(), LEGAL_TRANSITIONS.end());
  // Generation 1 (the bootstrap) is active; a second row is moved by force to
  // each `from` state, with the active one demoted when `from` is active.
  exec(db(), "INSERT INTO plugin_generations (created_at, state) VALUES (0, 'requested')");
  const std::int64_t g = db().last_insert_rowid();
  for (std::string_view from : GENERATION_STATES) {
    for (std::string_view to : GENERATION_STATES) {
      force(g, "failed");
      force(1, (from == "active" || to == "active") ? "superseded" : "active");
      force(g, from);
      exec(db(), "DELETE FROM generation_failures");
      if (to == "failed" && from != "failed") {
        exec(db(), "INSERT INTO generation_failures (generation_id, reason, detail) VALUES (" + std::to_string(g) +
                       ", 'gate_failed', 'x')");
      }
      const std::int64_t before = log_rows();
      auto st = set_generation_state(db(), g, to);
      if (from == to) {
        EXPECT_TRUE(st.ok()) << from;
        EXPECT_EQ(log_rows(), before) << "self-move of " << from << " logged";
      } else if (legal.count({from, to})) {
        EXPECT_TRUE(st.ok()) << from << " -> " << to << ": " << (st.ok() ? "" : st.error().display());
        EXPECT_EQ(log_rows(), before + 1) << from << " -> " << to;
      } else {
        ASSERT_FALSE(st.ok()) << from << " -> " << to;
        EXPECT_EQ(st.error().detail(), "illegal plugin generation state transition") << from << " -> " << to;
        EXPECT_EQ(state_of(g), from);
      }
    }
  }
}

TEST_F(GenerationStates, BirthsAndTheBootstrapRule) {
  const std::int64_t before = log_rows();
  auto id = create_generation(db(), "sha256:x");
  ASSERT_TRUE(id.ok()) << id.error().display();
  EXPECT_GT(*id, 1);
  EXPECT_EQ(state_of(*id), "requested");
  EXPECT_EQ(int_of(db(), "SELECT created_at FROM plugin_generations WHERE id = " + std::to_string(*id)), 0);
  EXPECT_EQ(log_rows(), before + 1);
  EXPECT_EQ(int_of(db(), "SELECT COUNT(*) FROM generation_transitions WHERE from_state IS NULL AND generation_id = " +
                             std::to_string(*id)),
            1);
  // The reserved components hold every capability in the new generation.
  EXPECT_EQ(int_of(db(), "SELECT COUNT(*) FROM component_capabilities WHERE generation_id = " + std::to_string(*id)),
            int_of(db(), "SELECT COUNT(*) FROM component_capabilities WHERE generation_id = 1"));

  // A second in-flight generation is refused by the index.
  auto second = create_generation(db(), "sha256:y");
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.error().detail().find("UNIQUE"), std::string::npos) << second.error().detail();

  // Born active into a table that holds rows (none of them active): refused.
  force(1, "superseded");
  auto born_active = db().execute_batch("INSERT INTO plugin_generations (created_at, state) VALUES (0, 'active')");
  ASSERT_FALSE(born_active.ok());
  EXPECT_EQ(born_active.error().detail(),
            "a plugin generation is born requested; only the bootstrap generation of an empty table is born active");
  // A second active one is refused by the index.
  force(1, "active");
  ASSERT_TRUE(set_generation_state(db(), *id, "building").ok());
  ASSERT_TRUE(set_generation_state(db(), *id, "validating").ok());
  ASSERT_TRUE(set_generation_state(db(), *id, "ready").ok());
  auto two_active = set_generation_state(db(), *id, "active");
  ASSERT_FALSE(two_active.ok());
  EXPECT_NE(two_active.error().detail().find("UNIQUE"), std::string::npos);
}

TEST_F(GenerationStates, TheFirstRowOfAnEmptyTableMayBeBornActive) {
  exec(db(), "DELETE FROM plugin_generations");
  exec(db(), "INSERT INTO plugin_generations (created_at, state) VALUES (0, 'active')");
  auto current = current_generation(db());
  ASSERT_TRUE(current.ok());
  exec(db(), "UPDATE plugin_generations SET state = 'superseded'");
  auto none = current_generation(db());
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().is_no_rows());
}

TEST_F(GenerationStates, FailureNeedsAKnownReasonAndKeepsTheDetailBounded) {
  auto id = create_generation(db(), "sha256:x");
  ASSERT_TRUE(id.ok());
  // Without a failure row the trigger refuses.
  auto bare = set_generation_state(db(), *id, "failed");
  ASSERT_FALSE(bare.ok());
  EXPECT_EQ(bare.error().detail(), "a failed generation must carry a stable reason");
  // An unknown reason changes nothing.
  auto unknown = fail_generation(db(), *id, "bad_luck", "x");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().detail(), "unknown generation failure reason");
  EXPECT_EQ(state_of(*id), "requested");
  EXPECT_EQ(int_of(db(), "SELECT COUNT(*) FROM generation_failures"), 0);
  EXPECT_TRUE(db().is_autocommit());

  // 4,095 ASCII bytes and a 3-byte character straddling the limit, then more.
  std::string detail(4095, 'a');
  detail += "\xE2\x82\xAC";
  detail += std::string(902, 'b');
  ASSERT_EQ(detail.size(), 5000u);
  ASSERT_TRUE(fail_generation(db(), *id, "worker_crash", detail).ok());
  EXPECT_EQ(state_of(*id), "failed");
  EXPECT_EQ(text_of(db(), "SELECT detail FROM generation_failures"), std::string(4095, 'a'));
  // Failing again replaces the reason and stays failed.
  ASSERT_TRUE(fail_generation(db(), *id, "gate_failed", "second").ok());
  EXPECT_EQ(text_of(db(), "SELECT reason || ':' || detail FROM generation_failures"), "gate_failed:second");

  // Inside a caller's transaction the caller keeps control.
  exec(db(), "BEGIN IMMEDIATE");
  ASSERT_TRUE(fail_generation(db(), *id, "unclassified", "in tx").ok());
  EXPECT_FALSE(db().is_autocommit());
  exec(db(), "ROLLBACK");
  EXPECT_EQ(text_of(db(), "SELECT reason FROM generation_failures"), "gate_failed");
}

TEST_F(GenerationStates, BoundFailureDetailCutsAtACharacterBoundary) {
  EXPECT_EQ(bound_failure_detail("short"), "short");
  std::string exact(4096, 'x');
  EXPECT_EQ(bound_failure_detail(exact), exact);
  std::string two_byte = std::string(4095, 'x') + "\xC3\xA9";
  EXPECT_EQ(bound_failure_detail(two_byte), std::string(4095, 'x'));
  std::string fits = std::string(4094, 'x') + "\xC3\xA9" + "z";
  EXPECT_EQ(bound_failure_detail(fits), std::string(4094, 'x') + "\xC3\xA9");
}

TEST_F(GenerationStates, UnknownIdsAndLookups) {
  auto st = set_generation_state(db(), 99, "building");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().detail(), "generation 99 does not exist, so it cannot move to building");
  EXPECT_FALSE(fail_generation(db(), 99, "gate_failed", "x").ok());
  EXPECT_EQ(int_of(db(), "SELECT COUNT(*) FROM generation_failures"), 0);
  auto missing = generation_state(db(), 99);
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
  EXPECT_EQ(*current_generation(db()), 1);
}

TEST_F(GenerationStates, NextActionPrefersTheInFlightGeneration) {
  auto none = next_action(db());
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  // Two retired generations (3 and 2 born, failed, retired), then one in flight.
  std::vector<std::int64_t> retired;
  for (int i = 0; i < 2; ++i) {
    auto id = create_generation(db(), "sha256:x");
    ASSERT_TRUE(id.ok());
    ASSERT_TRUE(fail_generation(db(), *id, "gate_failed", "x").ok());
    ASSERT_TRUE(set_generation_state(db(), *id, "deleting").ok());
    retired.push_back(*id);
  }
  auto del = next_action(db());
  ASSERT_TRUE(del.ok() && del->has_value());
  EXPECT_EQ(**del, (NextAction{retired[0], GenerationState::Deleting}));
  EXPECT_EQ(*generation_ids_in_state(db()), retired);

  auto flying = create_generation(db(), "sha256:y");
  ASSERT_TRUE(flying.ok());
  ASSERT_TRUE(set_generation_state(db(), *flying, "building").ok());
  auto act = next_action(db());
  ASSERT_TRUE(act.ok() && act->has_value());
  EXPECT_EQ(**act, (NextAction{*flying, GenerationState::Building}));
}

}  // namespace
