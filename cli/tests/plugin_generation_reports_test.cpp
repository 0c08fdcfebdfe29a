// `plugin status` and `plugin doctor` over an index whose generations are in
// the states a build leaves behind: an active one beside a failed one, one
// still in flight, and retired ones awaiting collection.
#include <gtest/gtest.h>

#include <algorithm>

#include "plugin_test_support.hpp"

namespace vossik::cli::testing {
namespace {

namespace g = indexer::generations;

const std::string kReportDash = "\xE2\x80\x94";

// A third generation of the fixture's project, moved through `states`.
std::int64_t third_generation(const GenerationsFixture& f, const std::vector<std::string>& states) {
  auto conn = indexer::db::open_index_db(f.index());
  EXPECT_TRUE(conn.ok());
  auto created = g::create_generation(*conn, g::builtin_activation_identity());
  EXPECT_TRUE(created.ok());
  for (const auto& s : states) EXPECT_TRUE(g::set_generation_state(*conn, *created, s).ok()) << s;
  return *created;
}

TEST(PluginStatus, AnActiveAndAFailedGeneration) {
  GenerationsFixture f;
  const std::int64_t third = third_generation(f, {"building"});
  {
    auto conn = indexer::db::open_index_db(f.index());
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(g::fail_generation(*conn, third, "worker_crash", "the worker ended mid-file").ok());
  }
  const RunResult r = f.run({"plugin", "status"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string digest = g::builtin_activation_identity();
  const std::vector<std::string> expected = {
      "activation          generation " + std::to_string(f.first) + " superseded  " + digest,
      "activation          generation " + std::to_string(f.second) + " active  " + digest,
      "activation          generation " + std::to_string(third) + " failed (worker_crash)  " + digest,
      "activation          owed: nothing",
      "activation          rollback: available " + kReportDash + " 1 superseded generation(s) retained (`vossik plugin "
      "rollback`); it SWAPS rather than pops, so running it twice returns you here"};
  EXPECT_EQ(lines_with(r.out, "activation          "), expected) << r.out;
}

// A generation in flight is a warning, not a failure; retired generations
// awaiting collection are named right after the generation state, and again
// by the reclaimable-space census.
TEST(PluginDoctor, GenerationsInFlightOrAwaitingCollection) {
  {
    GenerationsFixture f;
    const std::int64_t third = third_generation(f, {"building"});
    const RunResult r = f.run({"plugin", "doctor"});
    EXPECT_EQ(r.status, 0) << r.err << r.out;
    const std::string active = std::to_string(f.second);
    EXPECT_EQ(lines_with(r.out, "[ WARN ] generation state         ").at(0),
              "[ WARN ] generation state         generation " + active + " is active and generation " +
                  std::to_string(third) + " is IN FLIGHT (building). Queries are answered from " + active +
                  " the whole time " + kReportDash + " that is what the atomic switch between generations buys " + kReportDash +
                  " but the build an operator asked for is not finished")
        << r.out;
  }
  {
    GenerationsFixture f;
    third_generation(f, {"deleting"});
    {
      auto conn = indexer::db::open_index_db(f.index());
      ASSERT_TRUE(conn.ok());
      ASSERT_TRUE(g::set_generation_state(*conn, f.first, "deleting").ok());
    }
    const RunResult r = f.run({"plugin", "doctor"});
    EXPECT_EQ(r.status, 0) << r.err << r.out;
    const auto findings = lines_with(r.out, "[");
    const auto state_at = std::find_if(findings.begin(), findings.end(), [](const std::string& line) {
      return line.find("] generation state ") != std::string::npos;
    });
    ASSERT_NE(state_at, findings.end()) << r.out;
    ASSERT_NE(state_at + 1, findings.end());
    EXPECT_EQ(state_at[1].rfind("[ WARN ] reclaimable space        2 generation(s) are in `deleting`", 0), 0u)
        << r.out;
    const auto census = lines_with(r.out, "[ WARN ] reclaimable space        ");
    ASSERT_EQ(census.size(), 2u) << r.out;
    EXPECT_NE(census[1].find("and 2 generation(s) awaiting collection"), std::string::npos) << census[1];
  }
}

}  // namespace
}  // namespace vossik::cli::testing
