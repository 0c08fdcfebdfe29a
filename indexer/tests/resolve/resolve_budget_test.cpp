// The common budget gate on synthetic estimates and the report it leaves in
// `resolver_health` after full and scoped passes.
#include <gtest/gtest.h>

#include <limits>

#include "resolve/control/budget_internal.hpp"
#include "resolve/resolve_test_support.hpp"

namespace vossik::indexer::resolve {
namespace {

using pipeline::testing::LogCapture;
using testing::MapEnv;

class BudgetGateTest : public testing::ResolveTest {
 protected:
  void SetUp() override {
    ResolveTest::SetUp();
    // Opening runs the migrations, and once a test in this process has
    // installed the real resolver behind them, those that re-resolve leave a
    // full pass's report here even on an empty index: these tests read only
    // what the gate writes.
    ASSERT_TRUE(conn().execute_batch("DELETE FROM resolver_health;").ok());
    control_ = ResolveControl::create();
    control_->begin_resolve_pass("scoped");
    log_.control = control_.get();
    log_.env = &env_;
  }
  // Runs the tier3 gate over `estimate_sql`; `ran` tells whether the work ran.
  db::IndexResult<std::optional<std::uint64_t>> gate(std::string_view estimate_sql, bool& ran) {
    ran = false;
    return check_stage_budget(log_, conn(), ResolverStage::Tier3, estimate_sql, [&]() -> db::IndexResult<std::uint64_t> {
      ran = true;
      return std::uint64_t{3};
    });
  }
  std::map<std::string, std::string> health() {
    std::map<std::string, std::string> out;
    EXPECT_TRUE(conn().for_each_row("SELECT key, value FROM resolver_health", [&](const db::Statement& row) {
      out[row.column_text(0)] = row.column_text(1);
    }).ok());
    return out;
  }

  MapEnv env_{std::map<std::string, std::string>{{"VOSSIK_TIER3_WORK_BUDGET", "10"}}};
  std::shared_ptr<ResolveControl> control_;
  StageBudgetLog log_;
};

TEST_F(BudgetGateTest, AnEstimateEqualToTheBudgetRunsAndOneMoreIsSkipped) {
  LogCapture log;
  bool ran = false;
  auto within = gate("SELECT 10", ran);
  ASSERT_TRUE(within.ok());
  EXPECT_TRUE(ran);
  EXPECT_EQ(*within, std::optional<std::uint64_t>(3));
  auto over = gate("SELECT 10.5 + 0.5", ran);
  ASSERT_TRUE(over.ok());
  EXPECT_FALSE(ran);
  EXPECT_EQ(*over, std::nullopt);
  EXPECT_EQ(log.count("resolver stage SKIPPED: projected work exceeds its budget; affected refs left unresolved "
                      "(never guessed) so reported recall is a FLOOR (resource `vossik://docs/resolver-degradation`, section *Per-stage budgets*)"),
            1u);
  EXPECT_NE(log.text().find("env=\"VOSSIK_TIER3_WORK_BUDGET\""), std::string::npos);
  const auto entries = control_->progress_snapshot().stage_budgets;
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_FALSE(entries[0].degraded);
  EXPECT_TRUE(entries[1].degraded);
  EXPECT_EQ(entries[1].estimate, 11u);
  EXPECT_EQ(entries[1].scope, "scoped");
}

TEST_F(BudgetGateTest, AFailedEstimateCountsAsTheLargest) {
  bool ran = false;
  for (std::string_view sql : {"SELECT 'text'", "SELECT NULL", "SELECT 1 WHERE 0", "SELECT ?1", "SELECT * FROM no_table",
                               "SELECT -1", "SELECT 1e400"}) {
    auto r = gate(sql, ran);
    ASSERT_TRUE(r.ok()) << sql;
    EXPECT_FALSE(ran) << sql;
    EXPECT_EQ(log_.outcomes.back().work_estimate, std::numeric_limits<std::uint64_t>::max()) << sql;
  }
  // With the largest budget the stage runs even then.
  MapEnv unlimited(std::map<std::string, std::string>{{"VOSSIK_TIER3_WORK_BUDGET", "18446744073709551615"}});
  log_.env = &unlimited;
  ASSERT_TRUE(gate("SELECT 'text'", ran).ok());
  EXPECT_TRUE(ran);
}

TEST_F(BudgetGateTest, ABudgetOfZeroRunsOnlyAnEmptyStage) {
  MapEnv zero(std::map<std::string, std::string>{{"VOSSIK_TIER3_WORK_BUDGET", "0"}});
  log_.env = &zero;
  bool ran = false;
  ASSERT_TRUE(gate("SELECT 0", ran).ok());
  EXPECT_TRUE(ran);
  ASSERT_TRUE(gate("SELECT 1", ran).ok());
  EXPECT_FALSE(ran);
}

TEST_F(BudgetGateTest, ScopedPassesReportOnlyDegradedStagesAndFullPassesEverything) {
  bool ran = false;
  ASSERT_TRUE(gate("SELECT 5", ran).ok());
  ASSERT_TRUE(record_stage_budget(log_, conn()).ok());
  EXPECT_TRUE(health().empty());
  ASSERT_TRUE(gate("SELECT 50", ran).ok());
  ASSERT_TRUE(record_stage_budget(log_, conn()).ok());
  EXPECT_EQ(health(), (std::map<std::string, std::string>{{"stage_budget.owed", "tier3"},
                                                          {"stage_budget.tier3.budget", "10"},
                                                          {"stage_budget.tier3.degraded", "1"},
                                                          {"stage_budget.tier3.estimate", "50"},
                                                          {"tier3_degraded", "1"},
                                                          {"tier3_work_budget", "10"}}));
  // A full pass in which the gate ran within budget clears the flag and
  // reports the five others with their budgets.
  StageBudgetLog full;
  full.full = true;
  full.env = &env_;
  full.outcomes.push_back(StageBudgetOutcome{4, 10, ResolverStage::Tier3, false});
  ASSERT_TRUE(record_stage_budget(full, conn()).ok());
  const auto h = health();
  EXPECT_EQ(h.at("stage_budget.tier3.degraded"), "0");
  EXPECT_EQ(h.at("tier3_degraded"), "0");
  EXPECT_EQ(h.at("stage_budget.tier3.estimate"), "50") << "kept, read only beside degraded = 1";
  EXPECT_EQ(h.at("stage_budget.bridge.budget"), "50000000");
  EXPECT_EQ(h.count("stage_budget.bridge.estimate"), 0u);
  EXPECT_EQ(h.at("stage_budget.measured"), "tier3,tier1r_origin,tier1r_ident,csharp_partial,tier1q_scands,bridge");
  EXPECT_EQ(h.count("stage_budget.owed"), 0u) << "a full pass owes nothing";
}

}  // namespace
}  // namespace vossik::indexer::resolve
