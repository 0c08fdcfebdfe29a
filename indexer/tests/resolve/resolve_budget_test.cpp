// The common budget gate on synthetic estimates and the report it leaves in
// `resolver_health` after full and scoped passes.
#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <string>
#include <vector>

#include "resolve/control/budget_internal.hpp"
#include "resolve/resolve_test_support.hpp"
#include "vossik/platform/gcc12_string_warnings.hpp"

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

// The estimates count the rows each stage's statements walk, and not the
// work whose outcome is known before it runs. Each project below is one
// where the estimate counted what the stage never walks (every call of a
// member on one typed receiver, every symbol of an anchor file, the
// import-key walk of a group its own directory already leaves with two
// candidates); under a budget between the two counts the stage runs, and
// decides what it decides with no budget.
struct EstimateCase {
  const char* what;
  const char* stage;
  const char* env;
  // Below what the estimate counted before, at or above what the stage walks.
  const char* budget;
  struct File {
    std::string path;
    std::string text;
  };
  std::vector<File> files;
  // A reference the stage decides: file, name, binding.
  std::array<const char*, 3> decided;
};

std::string numbered(const std::string& line, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += line;
  return out;
}

std::vector<EstimateCase> estimate_cases() {
  std::vector<EstimateCase> out;
  {
    // Eight files calling `shared` import six files defining it by key, and
    // two files of their own directory define it too.
    EstimateCase c{"tier 3: groups its directory settles", "tier3", "VOSSIK_TIER3_WORK_BUDGET", "30", {},
                   {"app2/one.rb", "gamma", "30:lib/gamma.rb"}};
    std::string requires_;
    for (int i = 1; i <= 6; ++i) {
      c.files.push_back(EstimateCase::File{std::string("lib/m") + std::to_string(i) + ".rb", std::string("def shared\n  ") + std::to_string(i) + "\nend\n"});
      requires_ += std::string("require 'lib/m") + std::to_string(i) + "'\n";
    }
    c.files.push_back(EstimateCase::File{"app/a.rb", "def shared\n  7\nend\n"});
    c.files.push_back(EstimateCase::File{"app/b.rb", "def shared\n  8\nend\n"});
    for (int i = 1; i <= 8; ++i)
      c.files.push_back(EstimateCase::File{std::string("app/u") + std::to_string(i) + ".rb", requires_ + "\ndef run\n  shared()\nend\n"});
    c.files.push_back(EstimateCase::File{"lib/gamma.rb", "def gamma\n  0\nend\n"});
    c.files.push_back(EstimateCase::File{"other/extra.rb", "def gamma\n  1\nend\n"});
    c.files.push_back(EstimateCase::File{"app2/one.rb", "require 'lib/gamma'\n\ndef run\n  gamma()\nend\n"});
    out.push_back(std::move(c));
  }
  {
    // Twenty calls of one member on one typed receiver: one key.
    EstimateCase c{"receiver identity: one key for many calls", "tier1r_ident", "VOSSIK_TIER1R_IDENT_WORK_BUDGET", "5",
                   {}, {"app/use.py", "save", "60:app/models.py"}};
    c.files.push_back(EstimateCase::File{"app/models.py", "class Store:\n    def save(self):\n        return 1\n"});
    c.files.push_back(EstimateCase::File{"lib/other.py", "class Other:\n    def save(self):\n        return 2\n"});
    c.files.push_back(EstimateCase::File{"app/use.py", "from app.models import Store\n\ndef go():\n    s = Store()\n" +
                                           numbered("    s.save()\n", 20) + "    return s\n"});
    out.push_back(std::move(c));
  }
  {
    // A qualifier's anchor file with forty symbols, of which its groups
    // need one.
    EstimateCase c{"qualified scans: the names the groups need", "tier1q_scands", "VOSSIK_TIER1Q_SCANDS_WORK_BUDGET", "10",
                   {}, {"src/main.rs", "parse", "40:src/util.rs"}};
    c.files.push_back(EstimateCase::File{"Cargo.toml", "[package]\nname = \"demo\"\n"});
    std::string util = "pub fn parse() {}\n";
    for (int i = 0; i < 40; ++i) util += std::string("pub fn f") + std::to_string(i) + "() {}\n";
    c.files.push_back(EstimateCase::File{"src/util.rs", util});
    c.files.push_back(EstimateCase::File{"src/main.rs", "mod util;\nfn main() { crate::util::parse(); }\n"});
    out.push_back(std::move(c));
  }
  return out;
}

class StageEstimateTest : public testing::ResolveTest, public ::testing::WithParamInterface<EstimateCase> {};

TEST_P(StageEstimateTest, ABudgetBetweenTheWalkAndTheOldCountRunsTheStage) {
  const EstimateCase& c = GetParam();
  for (const auto& f : c.files) write(f.path, f.text);
  run_ok();
  const std::string unbudgeted = derived_state();
  auto health = [&](const std::string& key) {
    auto v = texts_of("SELECT value FROM resolver_health WHERE key = '" + key + "'");
    return v.empty() ? std::string("<none>") : v.at(0);
  };
  const std::string prefix = std::string("stage_budget.") + c.stage;
  const std::string estimate = health(prefix + ".cold_estimate");
  // The first of the reference's uses.
  EXPECT_EQ(binding(c.decided[0], c.decided[1]).substr(0, std::string_view(c.decided[2]).size()), c.decided[2]) << c.what;

  MapEnv env(std::map<std::string, std::string>{{c.env, c.budget}});
  ResolveOptions options;
  options.env = &env;
  ASSERT_TRUE(reset_and_resolve_all(conn(), *pipeline::default_resolve_control(), options).ok());
  EXPECT_EQ(health(prefix + ".degraded"), "0") << c.what << ": estimate " << estimate << " against " << c.budget;
  EXPECT_EQ(derived_state(), unbudgeted) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Stages, StageEstimateTest, ::testing::ValuesIn(estimate_cases()),
                         [](const ::testing::TestParamInfo<EstimateCase>& info) { return std::string(info.param.stage); });

}  // namespace
}  // namespace vossik::indexer::resolve
