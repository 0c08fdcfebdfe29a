// A package measured against a fixture tree with the scripted stand-in
// worker, and the probe's disclosure lines compared exactly.
#include <gtest/gtest.h>

#include "generations/generations_test_support.hpp"
#include "vossik/indexer/files/settings.hpp"
#include "vossik/indexer/generations/measurement.hpp"

namespace vossik::indexer::generations {
namespace {

using namespace testing;
using pipeline::testing::write_file;

// Two languages: `demo` takes *.demo except gen.demo, `other` takes *.dm.
std::string two_claims() {
  return demo_manifest("demo.lang", "demo",
                       "exclude = { names = [\"gen.demo\"] }\n\n[[languages]]\nid = \"other\"\n\n[[claims]]\n"
                       "language = \"other\"\ntier = \"executable\"\ncomponent = \"extractor.wasm\"\n"
                       "include = { extensions = [\"dm\"] }\n");
}

class Measure : public PluginProject {
 protected:
  void SetUp() override {
    PluginProject::SetUp();
    tree_ = base_ / "tree";
    tmp_ = base_ / "tmp";
    fs::create_directories(tmp_);
    tmpdir_.emplace("TMPDIR", tmp_.string());
  }
  void TearDown() override {
    tmpdir_.reset();
    PluginProject::TearDown();
  }
  PackageMeasurement measure(const std::string& digest) {
    auto m = measure_package_against_tree(store_, digest, kFakeWorker, tree_, false);
    EXPECT_TRUE(m.ok()) << (m.ok() ? "" : m.error().text());
    return m.ok() ? *m : PackageMeasurement{};
  }
  bool tmp_is_empty() const { return fs::is_empty(tmp_); }

  fs::path tree_;
  fs::path tmp_;
  std::optional<ScopedVar> tmpdir_;
};

TEST_F(Measure, NothingClaimedIsNeverStaged) {
  write_file(tree_ / "a.py", "x = 1\n");
  write_file(tree_ / "b.txt", "y\n");
  const std::string digest = install(demo_package(facts_script()));
  const PackageMeasurement m = measure(digest);
  EXPECT_EQ(m.walked, 2u);
  EXPECT_EQ(m.claimed, 0u);
  EXPECT_EQ(m.outcome.kind, MeasurementOutcome::Kind::ClaimedNothing);
  EXPECT_TRUE(tmp_is_empty());
  EXPECT_EQ(m.disclosures,
            (std::vector<std::string>{
                "repo_expected_facts: a repository declares no `expected` facts, so NOTHING here was compared against "
                "anything. `plugin check " + digest +
                    "` without `--repo` is the leg that grades correctness, against the package's own fixtures",
                "repo_claimed_nothing: this package's claim table routed 0 of the 2 walked file(s) in " + tree_.string() +
                    ", so the extractor was executed ZERO times. THIS IS NOT A PASS \xE2\x80\x94 it is the package and "
                    "the tree having nothing to say to each other",
                "repo_repeated_run: each claimed file was extracted ONCE, as an index pass does. The repeated-run "
                "determinism comparison belongs to C1 and runs in `plugin check` without `--repo`",
                "repo_nothing_recorded: this probe wrote NOTHING. No conformance verdict was read or written, no "
                "database was opened, no generation moved and no capability was granted \xE2\x80\x94 the package was "
                "staged alone, under no grant, exactly as C1 stages it"}));
}

TEST_F(Measure, CountsByComponentReasonAndDiagnostic) {
  files::set_effective_file_size_limit(std::optional<std::uint64_t>(1));  // 1 MiB
  const std::uint64_t limit = files::effective_file_size_limit();
  write_file(tree_ / "a.demo", "alpha\n");
  write_file(tree_ / "gen.demo", "gen\n");  // excluded: nobody claims it
  write_file(tree_ / "b.dm", "b\n");
  write_file(tree_ / "at_limit.demo", std::string(limit, 'x'));
  write_file(tree_ / "over.demo", std::string(limit + 1, 'x'));
  write_file(tree_ / "r1.demo", "r1\n");
  write_file(tree_ / "r2.demo", "r2\n");
  write_file(tree_ / "skip.py", "x = 1\n");
  // a.demo: one symbol and the same diagnostic twice; r1/r2: a span past the text.
  facts_for("a.demo", abi::FactPayloadWriter().symbol(0, "alpha", {0, 5}, {0, 5}, 0).diagnostic(0).diagnostic(0));
  facts_for("r1.demo", abi::FactPayloadWriter().symbol(0, "bad", {0, 500}, {0, 3}, 0));
  facts_for("r2.demo", abi::FactPayloadWriter().symbol(0, "bad", {0, 500}, {0, 3}, 0));
  const std::string digest = install(demo_package(facts_script(), two_claims()));
  const PackageMeasurement m = measure(digest);
  files::set_effective_file_size_limit(std::optional<std::uint64_t>());
  EXPECT_EQ(m.walked, 8u);
  EXPECT_EQ(m.claimed, 6u);
  EXPECT_EQ(m.over_limit, 1u);
  EXPECT_EQ(m.extracted, 3u);  // a, b.dm, at_limit
  EXPECT_EQ(m.symbols, 1u);
  EXPECT_EQ(m.components.at("demo.lang/other").claimed, 1u);
  EXPECT_EQ(m.components.at("demo.lang/demo").claimed, 5u);
  ASSERT_EQ(m.refusals.size(), 1u);
  EXPECT_EQ(m.refusals[0].reason, "fact.span_out_of_range");
  EXPECT_EQ(m.refusals[0].files, 2u);
  ASSERT_EQ(m.diagnostics.size(), 1u);
  EXPECT_EQ(m.diagnostics[0].files, 1u);
  EXPECT_EQ(m.diagnostics[0].first_path, "a.demo");
  EXPECT_EQ(m.files_with_diagnostics, 1u);
  EXPECT_EQ(m.outcome.kind, MeasurementOutcome::Kind::RefusedSome);
  EXPECT_TRUE(tmp_is_empty());
  ASSERT_EQ(m.disclosures.size(), 5u);
  EXPECT_EQ(m.disclosures[2],
            "repo_files_not_read: 1 claimed file(s) exceeded the effective file size limit of " + std::to_string(limit) +
                " byte(s), 0 could not be read, and 0 walked path(s) could not be expressed relative to the repository "
                "root. None of them reached the extractor");
  EXPECT_EQ(m.disclosures[3],
            "repo_diagnostics_unread: the diagnostic census was measured over the 3 extracted file(s) and not over the "
            "6 claimed. A refused file's frame never validated, so any diagnostic in it was discarded with the frame "
            "\xE2\x80\x94 the census is short by an unknown amount over the remaining 3 file(s)");
}

TEST_F(Measure, AStagingRefusalStopsTheWalk) {
  write_file(tree_ / "a.demo", "a\n");
  write_file(tree_ / "b.demo", "b\n");
  const std::string digest = install(demo_package("precompile exit 23\n"));
  const PackageMeasurement m = measure(digest);
  EXPECT_EQ(m.outcome.kind, MeasurementOutcome::Kind::NotStaged);
  EXPECT_EQ(m.claimed, 1u);
  EXPECT_EQ(m.extracted, 0u);
  EXPECT_TRUE(tmp_is_empty());
  ASSERT_GE(m.disclosures.size(), 2u);
  EXPECT_EQ(m.disclosures[1],
            "repo_not_staged: this package routed 1 of the 1 walked file(s) so far, and then could not be STAGED (" +
                m.outcome.not_staged +
                ") \xE2\x80\x94 the grammar or the extractor is not something this host can map. The extractor never "
                "ran over any of them, and the walk stopped there because every remaining file would carry the same "
                "reply");
}

}  // namespace
}  // namespace vossik::indexer::generations
