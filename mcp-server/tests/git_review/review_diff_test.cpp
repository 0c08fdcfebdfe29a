/*
 * Checks review_changes and review_diff_reply without a real index. The first group builds a
 * report of changed files, gives a ReviewBackend the matching symbol rows and a scripted impact
 * answer, and reads back either a ReviewOutcome or a ToolError. The second group skips that step
 * and fills a ReviewOutcome by hand, so ranking, capping and JSON layout are tested apart from the
 * analysis. Rows and impact must be set before review_changes runs, because the backend answers
 * from them during the call.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "tools/git_review/review_diff_internal.hpp"
#include "vossik/testing/test_index_backend.hpp"
#include "vossik/platform/gcc12_string_warnings.hpp"

namespace vossik::mcp_server {
namespace {

using vossik::testing::TestBackend;

// The handle is built from the id, so id 1 gives "vsh3_1" and a test can tell which symbol a
// finding took its handle from.
ChangedSymbol changed(std::int64_t id, std::string name, std::uint32_t line) {
  ChangedSymbol row;
  row.id = id;
  row.name = std::move(name);
  row.kind = "function";
  row.start_line = line;
  row.change = "modified";
  row.stable_handle = "vsh3_" + std::to_string(id);
  return row;
}

// A deleted symbol has no id, handle or index row here. Visibility is the input that varies
// between the tests' deletions: an absent value and "unknown" lead to a high finding, "module" to
// a low one, and "file" to none.
ChangedSymbol deleted(std::string name, std::optional<std::string> visibility) {
  ChangedSymbol row;
  row.name = std::move(name);
  row.kind = "function";
  row.start_line = 9;
  row.change = "deleted";
  row.visibility = std::move(visibility);
  return row;
}

// An empty name falls back to the id, so id 7 becomes "s7". A parent id is what lets a changed
// container be recognised as enclosing other changed symbols.
daemon::SymbolRow review_symbol_row(std::int64_t id, std::string path, std::string kind = "function",
                             std::optional<std::int64_t> parent = std::nullopt, std::string name = "") {
  daemon::SymbolRow row;
  row.id = id;
  row.name = name.empty() ? "s" + std::to_string(id) : name;
  row.kind = std::move(kind);
  row.path = std::move(path);
  row.parent_id = parent;
  return row;
}

// Leaves truncated, total_files and the eligibility warning at their defaults; tests that need
// them set them on the returned report.
ChangedSymbolsReport report_with(std::vector<ChangedFile> files) {
  ChangedSymbolsReport report;
  report.project = "primary";
  report.base = "HEAD";
  report.files = std::move(files);
  report.eligibility_source = "project";
  return report;
}

// A backend whose symbols live under `paths` by id and whose impact answers
// each batch from `impact`.
struct ReviewBackend {
  TestBackend backend;
  std::map<std::int64_t, daemon::SymbolRow> rows;
  std::vector<std::vector<std::int64_t>> batches;
  // May stay empty, in which case each batch gets a default-constructed response. It runs after
  // the batch is recorded, so a script that reads batches.size() already counts the current call.
  std::function<Result<daemon::ChangeImpactResp>(const std::vector<std::int64_t>&)> impact;
  int get_symbol_calls = 0;

  // Both callbacks capture this, so the object must stay where it was constructed; copying or
  // moving it would leave them pointing at the old one.
  ReviewBackend() {
    backend.on_get_symbol = [this](std::int64_t id) -> Result<std::optional<daemon::SymbolRow>> {
      ++get_symbol_calls;
      auto it = rows.find(id);
      // An id with no row is a successful answer holding an empty optional, not an error.
      if (it == rows.end()) return std::optional<daemon::SymbolRow>();
      return std::optional<daemon::SymbolRow>(it->second);
    };
    backend.on_change_impact = [this](std::vector<std::int64_t> seeds, std::uint32_t depth, std::string role,
                                      std::uint64_t limit) -> Result<daemon::ChangeImpactResp> {
      // These run for each batch, so one differing call fails the test. They are EXPECT checks
      // because ASSERT needs a function returning void, and this lambda returns a Result.
      EXPECT_EQ(depth, 20u);
      EXPECT_EQ(role, "all");
      EXPECT_EQ(limit, 2000u);
      batches.push_back(seeds);
      if (impact) return impact(seeds);
      return daemon::ChangeImpactResp{};
    };
  }
};

// 65 members fill one batch of 64 and leave id 65 alone in the second. The class that encloses
// them is also changed, but must not become a seed.
TEST(ReviewDiff, SixtyFiveSeedsTakeTwoBatchesAndContainersCollapse) {
  ReviewBackend review;
  ChangedFile file;
  file.path = "src/app.py";
  file.change = "modified";
  for (int i = 1; i <= 65; ++i) {
    file.symbols.push_back(changed(i, "f" + std::to_string(i), i));
    // Each function names 1000 as its parent, which ties it to the class added below.
    review.rows[i] = review_symbol_row(i, "src/app.py", "function", 1000);
  }
  // A changed class around them gives way to its members.
  file.symbols.push_back(changed(1000, "Holder", 1));
  review.rows[1000] = review_symbol_row(1000, "src/app.py", "class");
  auto outcome = review_changes(report_with({file}), review.backend);
  ASSERT_TRUE(std::holds_alternative<ReviewOutcome>(outcome));
  ASSERT_EQ(review.batches.size(), 2u);
  EXPECT_EQ(review.batches[0].size(), 64u);
  // Had the class stayed a seed, id 1000 would appear in a batch too. The braces make a
  // one-element list holding 65, not 65 zeros.
  EXPECT_EQ(review.batches[1], std::vector<std::int64_t>{65});
  EXPECT_EQ(std::get<ReviewOutcome>(outcome).tally.impact_batches, 2u);
}

// One report that triggers each kind of finding asserted here, to fix the order in which
// review_changes emits them. That order is not by severity: a low deletion comes before the medium
// findings, and ranking is left to the reply.
TEST(ReviewDiff, FindingsInProductionOrder) {
  ReviewBackend review;
  ChangedFile file;
  file.path = "pkg/src/mod.py";
  file.change = "modified";
  // Four deletions yield three findings: gone_private has "file" visibility, so it counts in
  // deleted_symbols but is not reported.
  file.symbols = {deleted("gone_public", std::nullopt), deleted("gone_unknown", "unknown"),
                  deleted("gone_module", "module"), deleted("gone_private", "file"), changed(1, "alpha", 3),
                  changed(2, "beta", 9)};
  ChangedFile test_file;
  test_file.path = "tests/test_other.py";
  test_file.change = "modified";
  test_file.symbols = {changed(3, "test_x", 1)};
  review.rows[1] = review_symbol_row(1, "pkg/src/mod.py");
  review.rows[2] = review_symbol_row(2, "pkg/src/mod.py");
  review.rows[3] = review_symbol_row(3, "tests/test_other.py");
  review.impact = [](const std::vector<std::int64_t>& seeds) -> Result<daemon::ChangeImpactResp> {
    daemon::ChangeImpactResp reply;
    // Ids 100 to 150 make 51 affected symbols, one more than the 50 that ThresholdsAreStrict shows
    // to be quiet.
    for (std::int64_t id = 100; id < 151; ++id) reply.affected.push_back(daemon::ImpactSymbol{id});
    reply.affected.push_back(daemon::ImpactSymbol{1});  // a seed never counts as affected
    // Echoes the seeds, including id 3 from the test file. The untested finding still counts 2
    // symbols, so a changed symbol in a test file is not held to need a test.
    reply.no_test_role_dependents = seeds;
    reply.witness_paths = {{daemon::PathHop{100, "caller"}, daemon::PathHop{1, "alpha"}}};
    reply.resolution_rate_pct = 12.5;
    reply.unresolved_refs_in_scope = 7;
    reply.test_role_population = daemon::TestRolePopulation{{daemon::PackageTestRoleFiles{"pkg", 3}}};
    return reply;
  };
  auto report = report_with({file, test_file});
  // Truncation produces the coverage_capped finding. Its count of 3 covers ids 1, 2 and 3, leaving
  // out the deletions.
  report.truncated = true;
  auto result = review_changes(report, review.backend);
  ASSERT_TRUE(std::holds_alternative<ReviewOutcome>(result));
  const auto& outcome = std::get<ReviewOutcome>(result);
  EXPECT_EQ(outcome.deleted_symbols, 4u);
  EXPECT_EQ(outcome.changed_test_files, std::set<std::string>{"tests/test_other.py"});

  std::vector<std::string> reasons;
  for (const auto& f : outcome.findings) reasons.push_back(f.reason + "/" + f.severity + "/" + f.name);
  EXPECT_EQ(reasons, (std::vector<std::string>{
                         "api_break_deleted/high/gone_public",
                         "api_break_deleted/high/gone_unknown",
                         "internal_symbol_deleted/low/gone_module",
                         "coverage_capped/medium/3 changed symbols analyzed (diff capped)",
                         "untested_change/medium/2 production symbols",
                         "wide_blast/medium/51 transitive dependents",
                         "low_confidence_area/low/12.5% minimum batch resolution",
                     }));
  // A missing visibility and the literal string "unknown" share reason and severity, and differ
  // just in this wording.
  EXPECT_EQ(outcome.findings[0].evidence, "base-side unknown-visibility symbol removed");
  EXPECT_EQ(outcome.findings[1].evidence, "base-side unknown symbol removed");
  const ReviewFinding& untested = outcome.findings[4];
  EXPECT_EQ(untested.path, "pkg/src/mod.py");
  EXPECT_EQ(untested.line, 3u);
  EXPECT_EQ(untested.stable_handle, "vsh3_1");
  ASSERT_EQ(untested.members.size(), 2u);
  EXPECT_EQ(untested.members[1].name, "beta");
  EXPECT_EQ(untested.evidence,
            "2 changed production symbol(s) have no resolved test-role dependent (static proxy, not runtime "
            "coverage); 3 indexed test-role file(s) in `pkg`; none resolved as a dependent");
  EXPECT_EQ(outcome.findings[5].evidence, "caller -> alpha");
  EXPECT_EQ(outcome.findings[6].evidence,
            "7 unresolved refs in the consulted files \u2014 this review is partially blind here");
}

// Values exactly on the limits give no finding: ids 100 to 149 are 50 dependents, and the rate is
// 30.0 percent. The 7 unresolved references alone raise nothing either.
TEST(ReviewDiff, ThresholdsAreStrict) {
  ReviewBackend review;
  ChangedFile file;
  file.path = "a.py";
  file.symbols = {changed(1, "f", 1)};
  review.rows[1] = review_symbol_row(1, "a.py");
  review.impact = [](const std::vector<std::int64_t>&) -> Result<daemon::ChangeImpactResp> {
    daemon::ChangeImpactResp reply;
    for (std::int64_t id = 100; id < 150; ++id) reply.affected.push_back(daemon::ImpactSymbol{id});
    reply.resolution_rate_pct = 30.0;
    reply.unresolved_refs_in_scope = 7;
    return reply;
  };
  auto outcome = std::get<ReviewOutcome>(review_changes(report_with({file}), review.backend));
  EXPECT_TRUE(outcome.findings.empty());
  EXPECT_EQ(outcome.tally.affected_ids.size(), 50u);
}

// 150 seeds split into 64, 64 and 22. The third batch fails, and the caller gets an error in place
// of an outcome built from the two that succeeded.
TEST(ReviewDiff, AFailedBatchIsTheMappedRefusal) {
  ReviewBackend review;
  ChangedFile file;
  file.path = "a.py";
  for (int i = 1; i <= 150; ++i) {
    file.symbols.push_back(changed(i, "f", i));
    review.rows[i] = review_symbol_row(i, "a.py");
  }
  review.impact = [&review](const std::vector<std::int64_t>&) -> Result<daemon::ChangeImpactResp> {
    // The batch is pushed before this runs, so a size of 3 means the third call.
    if (review.batches.size() == 3) return Error("daemon went away");
    return daemon::ChangeImpactResp{};
  };
  auto result = review_changes(report_with({file}), review.backend);
  ASSERT_TRUE(std::holds_alternative<ToolError>(result));
  EXPECT_EQ(std::get<ToolError>(result).error, "internal_error");
  // Exactly three calls: the failed batch is not tried again.
  EXPECT_EQ(review.batches.size(), 3u);
}

// The number in the name records the position a finding was produced at, which makes its place
// after ranking traceable.
ReviewFinding finding(std::string severity, std::string reason, int n) {
  ReviewFinding f;
  f.severity = std::move(severity);
  f.reason = std::move(reason);
  f.name = "n" + std::to_string(n);
  f.evidence = "why";
  return f;
}

// With 51 findings and room for 50, the high one moves to the front although it was produced last.
// The low ones keep their order behind it, so n0 to n48 fill places 1 to 49 and n49 is dropped.
TEST(ReviewDiffReply, RankCapAndConcise) {
  ReviewOutcome outcome;
  for (int i = 0; i < 50; ++i) outcome.findings.push_back(finding("low", "internal_symbol_deleted", i));
  outcome.findings.push_back(finding("high", "api_break_deleted", 50));
  auto report = report_with({});
  Json reply = review_diff_reply(outcome, report, "HEAD", false, false);
  ASSERT_EQ(reply["findings"].size(), 50u);
  EXPECT_EQ(reply["findings"][0]["name"], "n50");
  EXPECT_EQ(reply["findings"][49]["name"], "n48");  // the last-produced low one is dropped
  EXPECT_EQ(reply["findings_truncated"], true);
  EXPECT_EQ(reply["findings_omitted"], 1);
  EXPECT_FALSE(reply.contains("untested_change_semantics"));

  ReviewOutcome untested;
  for (int i = 0; i < 55; ++i) untested.findings.push_back(finding("low", "internal_symbol_deleted", i));
  // These rank equal to the 55 before them and were produced later, so the cap removes all five.
  // The explanatory text depends on the findings that remain in the reply, hence its absence.
  for (int i = 0; i < 5; ++i) untested.findings.push_back(finding("low", "untested_change", 100 + i));
  EXPECT_FALSE(review_diff_reply(untested, report, "HEAD", false, false).contains("untested_change_semantics"));
  // Keeps the first ten, none of which is an untested_change, so the medium finding added next is
  // the sole reason for the semantics text. Eleven findings also stay under the cap.
  untested.findings.resize(10);
  untested.findings.push_back(finding("medium", "untested_change", 7));
  untested.findings.back().stable_handle = "vsh3_x";
  Json concise = review_diff_reply(untested, report, "HEAD", true, true);
  // Checks the text by its length in bytes, so an edit to the wording that changes its length has
  // to be matched here.
  EXPECT_EQ(concise["untested_change_semantics"].get<std::string>().size(), 496u);
  EXPECT_FALSE(concise["findings"][0].contains("evidence"));
  EXPECT_EQ(concise["findings"][0]["stable_handle"], "vsh3_x");
  EXPECT_EQ(concise["findings_truncated"], false);
  EXPECT_FALSE(concise.contains("findings_omitted"));
}

TEST(ReviewDiffReply, BlocksInTheirOrder) {
  ReviewOutcome outcome;
  auto report = report_with({});
  report.total_files = 2;
  // Comparing the dumped string rather than parsed values makes the order of the keys part of the
  // test.
  std::string reply = review_diff_reply(outcome, report, "HEAD", false, false).dump();
  // Cuts at the first "semantics" key, since that long text is checked separately below. The
  // changed_files value of 2 comes from total_files, as the report's file list is empty.
  EXPECT_EQ(reply.substr(0, reply.find("\"semantics\"")),
            R"j({"base":"HEAD","staged":false,"findings":[],"findings_truncated":false,"summary":{"changed_symbols":0,)j"
            R"j("changed_files":2,"deleted_symbols":0,"total_affected":0,"test_role_files":[],"changed_test_files":[],)j"
            R"j("diff_truncated":false},"coverage":{"index_stale_files":[],"not_indexed_files":[],)j"
            R"j("activation_claim_files":[],"eligibility_source":"project","classification_degraded":false,)j"
            R"j("untracked_files":[],"omitted_files":0,"omitted_symbols":0,"file_lists_truncated":false,)j");
  // With no batches run, the minimum rate reads 100.0. The two closing braces show that confidence
  // is the last block of the reply.
  EXPECT_NE(reply.find(R"j("confidence":{"minimum_batch_resolution_rate_pct":100.0,"unresolved_refs_in_scope_sum":0,)j"
                       R"j("consulted_files_sum":0,"stale_edges_sum":0,"graph_semantics":"","impact_truncated":false,)j"
                       R"j("impact_batches":0}})j"),
            std::string::npos)
      << reply;
  Json parsed = Json::parse(reply);
  const std::string semantics = parsed["coverage"]["semantics"];
  EXPECT_EQ(semantics.find(" file_lists_truncated is false"), 293u);

  report.truncated = true;
  report.eligibility_warning = "WARN";
  // JSON has no NaN. The check below looks at the stored value rather than at dumped text, so the
  // reply must hold a real null.
  outcome.tally.minimum_batch_resolution_rate_pct = std::nan("");
  Json truncated = review_diff_reply(outcome, report, "HEAD", false, false);
  const std::string text = truncated["coverage"]["semantics"];
  EXPECT_NE(text.find(" file_lists_truncated is TRUE"), std::string::npos);
  // The warning goes at the very end of the text, after one space; " WARN" is five characters.
  EXPECT_EQ(text.substr(text.size() - 5), " WARN");
  EXPECT_TRUE(truncated["confidence"]["minimum_batch_resolution_rate_pct"].is_null());
  EXPECT_EQ(truncated["summary"]["diff_truncated"], true);
}

}  // namespace
}  // namespace vossik::mcp_server
