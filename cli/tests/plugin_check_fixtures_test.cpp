// `vossik plugin check DIGEST` grading the package's own fixtures with the
// clang-built sample: a FAILED verdict is printed and recorded, the command
// still succeeds, and mismatches beyond the listed 64 are counted.
#include <gtest/gtest.h>

#include "plugin_test_support.hpp"

namespace vossik::cli::testing {
namespace {

#ifdef VOSSIK_GUEST_SAMPLES_DIR

TEST(PluginCheckFixtures, MismatchesBeyondTheListedOnesAreCountedAndTheVerdictIsRecorded) {
  ProjectFixture f;
  const fs::path samples(VOSSIK_GUEST_SAMPLES_DIR);
  sample_tree(f.box, "snake", "demo.snake", samples / "demo.snake" / "extractor.wasm");
  const fs::path tree = f.box.work() / "snake";
  write_file(tree / "plugin.toml", read_file(tree / "plugin.toml") +
                                       "\n[[fixtures]]\ninput = \"fixtures/shapes.snk\"\n"
                                       "expected = \"fixtures/shapes.toml\"\n");
  write_file(tree / "fixtures" / "shapes.snk", read_file(samples / "demo.snake" / "fixtures" / "shapes.snk"));
  std::string expected = "expect_format = 1\n";
  for (int i = 0; i < 66; ++i)
    expected += "[[symbols]]\nkind = \"function\"\nname = \"absent_" + std::to_string(i) + "\"\nat = \"1:1\"\n";
  write_file(tree / "fixtures" / "shapes.toml", expected);
  const std::string digest = f.install_tree("snake");
  const fs::path verdict = f.box.store() / "verdicts" / (replace_all(digest, ":", "_") + ".toml");
  fs::remove(verdict);

  // 66 expected symbols never emitted, and the fixture's 5 real symbols
  // emitted but not expected: 71 mismatches.
  const RunResult r = f.run({"plugin", "check", digest});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_EQ(value_of(r.out, "verdict"), "FAILED");
  EXPECT_EQ(lines_with(r.out, "    facts             ").at(0),
            "    facts             MISMATCH (71 total) against fixtures/shapes.toml");
  EXPECT_EQ(lines_with(r.out, "      symbol ").size(), 64u) << r.out;
  EXPECT_EQ(lines_with(r.out, "      \xE2\x80\xA6 ").at(0), "      \xE2\x80\xA6 7 further mismatch(es) not listed");
  EXPECT_EQ(value_of(r.out, "verdict recorded"), verdict.string());
  EXPECT_NE(read_file(verdict).find("outcome = \"failed\""), std::string::npos) << read_file(verdict);

  // The failed verdict is what `plugin enable` then refuses on.
  const RunResult enable = f.run({"plugin", "enable", digest});
  EXPECT_EQ(enable.status, 1);
  EXPECT_EQ(enable.out, kStabilityLine);
}

#else

TEST(PluginCheckFixtures, MismatchesBeyondTheListedOnesAreCountedAndTheVerdictIsRecorded) {
  GTEST_SKIP() << "clang-14 cannot build wasm32-wasi reactors here; make setup installs it";
}

#endif

}  // namespace
}  // namespace vossik::cli::testing
