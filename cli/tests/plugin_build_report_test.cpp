// The build report an approval command prints when it builds and promotes a
// generation itself (no daemon serves the project), with the clang-built
// sample package: the `built`, `unclaimed_by`, `rows` and `pools` lines.
#include <gtest/gtest.h>

#include "plugin_test_support.hpp"

namespace vossik::cli::testing {
namespace {

#ifdef VOSSIK_GUEST_SAMPLES_DIR

// A package granted no capability over files the index has no row for yet:
// the generation is promoted, its claimed paths deferred to the next walk,
// and its pools admit nothing by construction, which the `pools` line says.
TEST(PluginBuildReport, AnUngrantedPackagesGenerationIsSearchableButInert) {
  ProjectFixture f;
  const fs::path samples(VOSSIK_GUEST_SAMPLES_DIR);
  fs::remove(f.project() / "src" / "a.demo");
  write_file(f.project() / "src" / "shapes.snk", read_file(samples / "demo.snake" / "fixtures" / "shapes.snk"));
  write_file(f.project() / "src" / "more.snk", "def more():\n    return 1\n");
  const RunResult indexed = f.run({"index"});
  ASSERT_EQ(indexed.status, 0) << indexed.err;
  sample_tree(f.box, "snake", "demo.snake", samples / "demo.snake" / "extractor.wasm");
  const std::string digest = f.install_tree("snake");

  const RunResult r = f.run({"plugin", "enable", digest, "--grant", "none"});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  const auto at = r.out.find("\ngeneration          ");
  ASSERT_NE(at, std::string::npos) << r.out;
  const std::string report = r.out.substr(at + 1, r.out.find("\nswitch              ") - at);
  EXPECT_EQ(report,
            "generation          2 ACTIVE (superseded 1)\n"
            "built               reparsed=2 carried=0 unclaimed=0 deferred=2 redispatched=0\n"
            "unclaimed_by        routing=0 accidents=0 cause_unobserved=0\n"
            "deferred_note       2 claimed path(s) had no `files` row and this build produced NO contributions at "
            "all, so the deferral IS this activation: nothing is indexed for them yet. The walker owns discovery and "
            "this build deliberately does not walk: a claimed path with no `files` row is extracted, validated and "
            "then carries nothing. It is SELF-HEALING - the next ordinary pass (`vossik index`, or the daemon's next "
            "walk) indexes them - but it has not happened yet.\n"
            "rows                contributions=0 carried_contributions=0 symbols=0 refs=0 imports=0 refusals=0\n"
            "pools               searchable but inert (the default of a package granted no capability): nothing this generation projects belongs to a producer "
            "holding a capability, so its pools admit nothing BY CONSTRUCTION rather than by a grant that failed - 0 "
            "pending contribution(s), 0 carried, 2 deferred path(s). The rows are indexed and searchable; no "
            "reference resolves through them until a capability is granted\n");
}

#else

TEST(PluginBuildReport, AnUngrantedPackagesGenerationIsSearchableButInert) {
  GTEST_SKIP() << "clang-14 cannot build wasm32-wasi reactors here; make setup installs it";
}

#endif

}  // namespace
}  // namespace vossik::cli::testing
