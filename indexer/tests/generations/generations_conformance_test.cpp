// The conformance run with the scripted stand-in worker: passing fixtures, a
// nondeterministic one, an unclaimed one, none at all, an expectation that is
// not UTF-8 and a staging failure, each verdict read back; and the gates'
// texts word for word.
#include <gtest/gtest.h>

#include "generations/generations_test_support.hpp"
#include "vossik/indexer/generations/conformance.hpp"
#include "vossik/package/verdict.hpp"

namespace vossik::indexer::generations {
namespace {

using namespace testing;

class Conformance : public PluginProject {
 protected:
  // The fixtures text goes into the manifest and the files it names go in extra. The two must
  // agree by hand: the default supplies fixtures/a.demo, so a test naming another input has to
  // pass its own list.
  std::string package_with(std::string script, std::string fixtures,
                           std::vector<package::PackageEntry> extra = {{"fixtures/a.demo", "alpha\n"}}) {
    std::vector<package::PackageEntry> entries = {{"plugin.toml", demo_manifest("demo.lang", "demo", fixtures)},
                                                  {"grammar.wasm", "grammar"},
                                                  {"extractor.wasm", std::move(script)}};
    for (auto& e : extra) entries.push_back(std::move(e));
    return install(package::write_container(entries).value());
  }
  package::StoreResult<package::Verdict> run(const std::string& digest, bool derived = false) {
    return run_conformance(store_, digest, kFakeWorker, derived);
  }
};

TEST_F(Conformance, FixturesWithoutExpectationsPassAndSayWhatWasNotCompared) {
  facts_for("fixtures/a.demo", abi::FactPayloadWriter().symbol(0, "alpha", {0, 5}, {0, 5}, 0));
  const std::string digest = package_with(facts_script(), "\n[[fixtures]]\ninput = \"fixtures/a.demo\"\n");
  auto verdict = run(digest);
  ASSERT_TRUE(verdict.ok()) << verdict.error().text();
  EXPECT_EQ(verdict->outcome, package::VerdictOutcome::kPassed);
  ASSERT_EQ(verdict->fixtures.size(), 1u);
  EXPECT_EQ(verdict->fixtures[0].symbols, 1u);
  EXPECT_EQ(verdict->fixtures[0].language, "demo.lang/demo");
  EXPECT_EQ(verdict->fixtures[0].facts, package::FactsOutcome::kNotGraded);
  // The engine is spelled out instead of taken from host_engine_key(), so a change to any knob
  // shows up here. Stored verdicts carry this text and stop counting when it changes.
  EXPECT_EQ(verdict->engine, "wabt 1.0.32; epoch=1;fuel=1;stack=1048576;rsimd=0;rsimd_det=1;multimem=0;backtrace=0");
  ASSERT_GE(verdict->not_graded.size(), 2u);
  EXPECT_EQ(verdict->not_graded[1],
            "fixture_expected_facts: 1 of 1 fixture(s) declare no `expected` file, so their facts were not compared: "
            "fixtures/a.demo");
  // The run stores the verdict itself; the gates below look that copy up by digest and return an
  // empty optional for a pass.
  EXPECT_EQ(package::read_verdict(store_, digest), *verdict);
  EXPECT_FALSE(require_conformance_pass(store_, digest).has_value());
  // The run used derived = false, so a grant with the authority is told the check was not run, not
  // that it failed. The same verdict still satisfies a grant without it.
  auto derived = require_conformance_for_grant(store_, digest, true);
  ASSERT_TRUE(derived.has_value());
  EXPECT_EQ(derived->text(),
            "conformance_not_run: " + digest +
                " passed C1 WITHOUT the derived-name authority, and this grant has it. A verdict is evidence about a "
                "package under a host, and `derived_names` changes what the host admits: the fixtures were graded "
                "with the authority withheld, so they are not evidence about the package that would index here. Run "
                "`vossik plugin check " + digest + " --derived-names` first");
  EXPECT_FALSE(require_conformance_for_grant(store_, digest, false).has_value());
}

TEST_F(Conformance, TwoRunsThatDifferAreNondeterministic) {
  const fs::path marker = base_ / "first-run";
  // The once line serves a single run and the marker file remembers that it was used, so the first
  // extraction answers with one and the repeat falls through to two. The package bytes are the
  // same both times, so the difference has to live outside them.
  const std::string script = "once " + marker.string() + " answer facts " + (base_ / "one").string() +
                             "\nanswer facts " + (base_ / "two").string() + "\n";
  pipeline::testing::write_file(base_ / "one", abi::FactPayloadWriter().symbol(0, "alpha", {0, 5}, {0, 5}, 0).payload());
  pipeline::testing::write_file(base_ / "two", "");
  const std::string digest = package_with(script, "\n[[fixtures]]\ninput = \"fixtures/a.demo\"\n");
  auto verdict = run(digest);
  ASSERT_TRUE(verdict.ok()) << verdict.error().text();
  EXPECT_EQ(verdict->outcome, package::VerdictOutcome::kFailed);
  EXPECT_EQ(verdict->fixtures.at(0).refusal, "conformance.nondeterministic");
  EXPECT_EQ(verdict->fixtures.at(0).symbols, 1u);
  auto gate = require_conformance_pass(store_, digest);
  ASSERT_TRUE(gate.has_value());
  EXPECT_EQ(gate->text(), "conformance_failed: " + digest + " failed C1 \xE2\x80\x94 fixtures/a.demo: conformance.nondeterministic");
}

TEST_F(Conformance, NothingToGradeIsRefusedWithoutAVerdict) {
  // The empty list overrides the default a.demo entry, so the package has neither a declaration
  // nor a fixture file.
  const std::string none = package_with(facts_script(), "", {});
  auto no_fixtures = run(none);
  ASSERT_FALSE(no_fixtures.ok());
  EXPECT_EQ(no_fixtures.error().text(), "conformance_not_gradable: " + none +
                                            " declares no `[[fixtures]]`, so a conformance run would execute nothing "
                                            "and pass");
  // The file is in the package, so the refusal is about the claim: the .txt input matches nothing
  // the manifest claims.
  const std::string unclaimed =
      package_with(facts_script(), "\n[[fixtures]]\ninput = \"fixtures/a.txt\"\n", {{"fixtures/a.txt", "x"}});
  auto refused = run(unclaimed);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "conformance_not_gradable: fixture `fixtures/a.txt` is not claimed by " + unclaimed +
                                        ", so extracting it would grade nothing this package offers to do");
  // Refusing to grade stores nothing, so the gate answers conformance_not_run and not
  // conformance_failed.
  EXPECT_FALSE(package::read_verdict(store_, unclaimed).has_value());
  auto never = require_conformance_pass(store_, unclaimed);
  ASSERT_TRUE(never.has_value());
  EXPECT_EQ(never->text(), "conformance_not_run: " + unclaimed + " has no conformance verdict. Run `vossik plugin check " +
                               unclaimed +
                               "` first: enabling a package that has never been run approves it on the strength of "
                               "its own manifest");
}

TEST_F(Conformance, AnExpectationThatIsNotUtf8FailsItsFixture) {
  // The bytes ff and fe cannot occur in UTF-8. An unreadable expectation counts against its
  // fixture, so the run itself succeeds and yields a failed verdict.
  const std::string digest =
      package_with(facts_script(), "\n[[fixtures]]\ninput = \"fixtures/a.demo\"\nexpected = \"fixtures/a.toml\"\n",
                   {{"fixtures/a.demo", "alpha\n"}, {"fixtures/a.toml", "\xff\xfe"}});
  auto verdict = run(digest);
  ASSERT_TRUE(verdict.ok()) << verdict.error().text();
  EXPECT_EQ(verdict->outcome, package::VerdictOutcome::kFailed);
  const auto& f = verdict->fixtures.at(0);
  EXPECT_EQ(f.facts, package::FactsOutcome::kFailed);
  EXPECT_EQ(f.fact_mismatches,
            std::vector<std::string>{"manifest.malformed at fixtures/a.toml: not UTF-8, and an expectation for "
                                     "`fixtures/a.demo` must be TOML"});
  // A failure by facts alone lists nothing after the dash.
  EXPECT_EQ(require_conformance_pass(store_, digest)->text(), "conformance_failed: " + digest + " failed C1 \xE2\x80\x94 ");
}

TEST_F(Conformance, AStagingFailureIsOneOutcome) {
  const std::string digest = package_with("precompile exit 23\n", "\n[[fixtures]]\ninput = \"fixtures/a.demo\"\n");
  auto verdict = run(digest);
  ASSERT_TRUE(verdict.ok()) << verdict.error().text();
  ASSERT_EQ(verdict->fixtures.size(), 1u);
  // A single entry with an empty input stands for the staging step and not for a.demo. The gate
  // prints staging where a fixture path would go.
  EXPECT_EQ(verdict->fixtures[0].input, "");
  ASSERT_EQ(verdict->not_graded.size(), 2u);
  EXPECT_EQ(verdict->not_graded[1],
            "fixture_expected_facts: staging failed, so none of the 1 declared fixture(s) was extracted and no "
            "expectation was compared");
  EXPECT_EQ(require_conformance_pass(store_, digest)->text(),
            "conformance_failed: " + digest + " failed C1 \xE2\x80\x94 staging: " + *verdict->fixtures[0].refusal);
}

TEST_F(Conformance, AVerdictOfAnotherEngineIsNotAPass) {
  facts_for("fixtures/a.demo", abi::FactPayloadWriter());
  const std::string digest = package_with(facts_script(), "\n[[fixtures]]\ninput = \"fixtures/a.demo\"\n");
  auto verdict = run(digest);
  ASSERT_TRUE(verdict.ok());
  package::Verdict old = *verdict;
  old.engine = "wabt 1.0.32";
  // write_verdict returns an error when there is one, so an empty optional means the altered copy
  // replaced the stored verdict. Its outcome is untouched, so the engine text alone causes the
  // refusal.
  ASSERT_FALSE(package::write_verdict(old, store_, digest).has_value());
  EXPECT_EQ(require_conformance_pass(store_, digest)->text(),
            "conformance_not_run: " + digest +
                " \xE2\x80\x94 recorded before this host began pinning engine knobs (same `wabt 1.0.32`), this host is `" +
                host_engine_key() + "`. Run `vossik plugin check " + digest + "` again");
  // With knobs missing but name and version equal, the gate says the verdict predates pinning; a
  // different engine gets the "passed under" wording.
  old.engine = "other 2";
  ASSERT_FALSE(package::write_verdict(old, store_, digest).has_value());
  EXPECT_EQ(require_conformance_pass(store_, digest)->text(),
            "conformance_not_run: " + digest + " \xE2\x80\x94 passed under `other 2`, this host is `" +
                host_engine_key() + "`. Run `vossik plugin check " + digest + "` again");
}

TEST(ConformanceDisclosures, InTheirOrder) {
  // Of 3 fixtures, a has no expected file, b and c are named for negative assertions, c omits a
  // fact table, and x.wasm with a count of 0 is reported while y.wasm with 2 is not. The checks go
  // by index, so the order of the lines is fixed too.
  const auto lines = conformance_disclosures(3, {"a"}, {"b", "c"}, {"c"}, false, {{"x.wasm", 0}, {"y.wasm", 2}});
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_TRUE(lines[0].starts_with("fixture_embedded_source_maps: the conformance checks list"));
  EXPECT_EQ(lines[1], "fixture_expected_facts: 1 of 3 fixture(s) declare no `expected` file, so their facts were not "
                      "compared: a");
  EXPECT_TRUE(lines[2].starts_with("fixture_negative_assertions: 2 graded fixture(s)"));
  EXPECT_TRUE(lines[2].ends_with(": b, c"));
  EXPECT_EQ(lines[3], "fixture_fact_tables: 1 graded fixture(s) omit at least one fact table, and an omitted table is "
                      "neither matched nor bounded: c");
  EXPECT_EQ(lines[5], "component_positive_controls: no fixture asserts a fact for component(s) x.wasm \xE2\x80\x94 "
                      "nothing here proves they emit useful rows");
  // The text carries the reason code; the w given in the refusal does not appear.
  EXPECT_EQ(archive_refused_from_refusal(abi::Refusal{abi::ReasonCode::kPackageMalformed, {}, {}, {}, "w"}).text(),
            "archive_refused: package.malformed");
}

}  // namespace
}  // namespace vossik::indexer::generations
