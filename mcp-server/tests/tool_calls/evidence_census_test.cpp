/*
 * Checks the evidence census: which symbol ids it takes from a call's arguments, how it sums
 * partial sources over projects, and which project it asks about symbols. The fixture attaches one
 * scripted backend to each of two projects, so a test sets the answers first and then runs the
 * census. Results are read both from the returned census and from the calls the backends recorded.
 * An unset answer counts as a failed question, which is how one project can fail while the other
 * still replies.
 */
#include <gtest/gtest.h>

#include "navigation/navigation_test_support.hpp"
#include "server/evidence_census_internal.hpp"
#include "vossik/core/json_reader.hpp"

namespace vossik::mcp_server {
namespace {

using testing::ScriptedBackend;

// The call is recorded before the outcome is chosen, so a failed question shows up in `calls` too.
class CensusBackend : public ScriptedBackend {
 public:
  std::optional<daemon::PartialSources> sources;  // none: the question fails
  Result<std::optional<daemon::PartialSources>> partial_sources() override {
    calls.push_back("partial_sources");
    if (!sources) return Error("partial sources failed");
    return std::optional<daemon::PartialSources>(*sources);
  }
};

Json parse(std::string_view text) { return core::read_json(text).value(); }

TEST(EvidenceCensus, ArgumentIdsComeFromFiveNamesSortedWithoutRepeats) {
  // In the first case the numeric string "7" counts, while "x" and the fraction 7.5 are dropped,
  // and "+3" reads as 3, giving 3, 7, 42 after sorting. `target` is not a name that is read.
  // Values one past the signed range, such as 9223372036854775808, are dropped rather than
  // wrapped, yet INT64_MIN itself is kept.
  const std::vector<std::pair<std::string, std::vector<std::int64_t>>> cases = {
      {R"({"symbol_ids":[42,"7","x",7.5],"id":"+3"})", {3, 7, 42}},
      {R"({"target":"17"})", {}},
      {R"({"from":5,"to":"-2","symbol_id":5})", {-2, 5}},
      {R"({"id":18446744073709551615,"symbol_id":"9223372036854775808","to":"","from":"+"})", {}},
      {R"({"symbol_id":-9223372036854775808})", {INT64_MIN}},
  };
  for (const auto& [arguments, ids] : cases) {
    Json parsed = parse(arguments);
    EXPECT_EQ(census_argument_ids(&parsed), ids) << arguments;
  }
  EXPECT_TRUE(census_argument_ids(nullptr).empty());
}

class Census : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.root = "/nonexistent/p";
    server_.roots["primary"] = server_.root;
    server_.roots["docs"] = "/nonexistent/docs";
    // Each project needs its slot before an attach state can be set on it below.
    for (const char* name : {"primary", "docs"}) server_.projects[name] = new_attach_slot();
    set_attach_state(server_.projects["primary"], Attached{primary_});
    set_attach_state(server_.projects["docs"], Attached{docs_});
  }
  std::shared_ptr<CensusBackend> primary_ = std::make_shared<CensusBackend>();
  std::shared_ptr<CensusBackend> docs_ = std::make_shared<CensusBackend>();
  IndexServer server_;
};

TEST_F(Census, AFailingProjectIsUnmeasuredAndTheOthersStillCount) {
  primary_->sources = daemon::PartialSources{};
  auto census = collect_partial_source_census(server_, {}, std::nullopt);
  // A measured zero, distinct from an empty optional: primary answered, so its 0 stands although
  // docs failed.
  EXPECT_EQ(census.in_index, std::optional<std::uint64_t>(0));
  EXPECT_EQ(census.unmeasured_projects, std::vector<std::string>{"docs"});
  EXPECT_TRUE(primary_->calls == std::vector<std::string>{"partial_sources"});  // no ids: no lookups

  // Five sources are reported but only one is listed, so the census must come back truncated; the
  // total is 0 + 5.
  docs_->sources = daemon::PartialSources{5, {{"d.md", {"x"}}}};
  census = collect_partial_source_census(server_, {}, std::nullopt);
  EXPECT_EQ(census.in_index, std::optional<std::uint64_t>(5));
  EXPECT_TRUE(census.truncated);
  ASSERT_EQ(census.sources.size(), 1u);
  EXPECT_EQ(census.sources[0].project, "docs");
}

TEST_F(Census, AtMostTwentyFiveSymbolsAreLookedUpInTheRoutedProject) {
  primary_->sources = docs_->sources = daemon::PartialSources{};
  std::vector<std::int64_t> asked;
  // Id 2 fails, id 3 is unknown, id 1 has a fallback count of 2 and an unmeasured reason, and id 4
  // has a count of 0. Other ids leave the count unset.
  primary_->on_get_symbol = [&](std::int64_t id) -> Result<std::optional<daemon::SymbolRow>> {
    asked.push_back(id);
    if (id == 2) return Error("lookup failed");
    if (id == 3) return std::optional<daemon::SymbolRow>();
    daemon::SymbolRow row;
    row.name = "s" + std::to_string(id);
    row.kind = "function";
    if (id == 1) row.name_fallback_unmeasured = "no_use_reference_channel";
    if (id == 1 || id == 4) row.name_fallback_count = id == 1 ? 2 : 0;
    return std::optional<daemon::SymbolRow>(row);
  };
  std::vector<std::int64_t> ids;
  for (std::int64_t i = 1; i <= 30; ++i) ids.push_back(i);
  auto census = collect_partial_source_census(server_, ids, std::nullopt);
  EXPECT_TRUE(census.probe_capped);
  // Ids 1 to 30 are offered and 1 to 25 asked, in order. The error at 2 and the missing row at 3
  // use up lookups but do not stop the rest.
  EXPECT_EQ(asked.size(), 25u);
  EXPECT_EQ(asked.back(), 25);
  ASSERT_EQ(census.unmeasured_population.size(), 1u);
  EXPECT_EQ(census.unmeasured_population[0].reason, "no_use_reference_channel");
  ASSERT_EQ(census.name_fallback.size(), 1u);  // a count of 0 is no entry
  EXPECT_EQ(census.name_fallback[0].symbol_id, 1);
  EXPECT_EQ(census.name_fallback[0].count, 2u);
}

TEST_F(Census, TheReplysResolvedSymbolAddsItsIdLastAndChoosesTheProject) {
  primary_->sources = docs_->sources = daemon::PartialSources{};
  std::vector<std::int64_t> asked_docs;
  docs_->on_get_symbol = [&](std::int64_t id) -> Result<std::optional<daemon::SymbolRow>> {
    asked_docs.push_back(id);
    return std::optional<daemon::SymbolRow>();
  };
  Json reply = parse(R"({"resolved_symbol":{"id":9,"project":"docs"}})");
  Json arguments = parse(R"({"symbol_ids":[12,10],"project":"primary"})");
  evidence_gaps_census(server_, "find_callers", reply, &arguments);
  // The argument ids 12, 10 are sorted first, then the reply's 9 is appended without sorting it
  // in. The reply's project, docs, wins over the argument's primary.
  EXPECT_EQ(asked_docs, (std::vector<std::int64_t>{10, 12, 9}));
  EXPECT_TRUE(primary_->calls == std::vector<std::string>{"partial_sources"});
}

}  // namespace
}  // namespace vossik::mcp_server
