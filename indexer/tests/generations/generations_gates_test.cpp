// The validation gates of a pending generation, each failing with its exact
// detail over an index built by a real run.
#include <gtest/gtest.h>

#include "pipeline/pipeline_test_support.hpp"
#include "vossik/indexer/generations/build.hpp"
#include "vossik/indexer/generations/components.hpp"
#include "vossik/indexer/generations/state_machine.hpp"

namespace vossik::indexer::generations {
namespace {

using pipeline::testing::ProjectTest;

class Gates : public ProjectTest {
 protected:
  std::int64_t building() {
    auto g = create_generation(conn(), "sha256:" + std::string(64, '7'));
    EXPECT_TRUE(g.ok());
    EXPECT_TRUE(set_generation_state(conn(), *g, "building").ok());
    return *g;
  }
  // The failure detail, or "ready" when the gates passed.
  std::string validate(std::int64_t g, const std::optional<ActiveFingerprint>& started = std::nullopt) {
    const ActiveFingerprint fp = started ? *started : active_fingerprint(conn()).value();
    auto out = validate_pending_generation(conn(), root_, g, fp, 0, 0, BuildTally{});
    EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().display());
    if (!out.ok()) return "error";
    if (out->kind == BuildOutcome::Kind::Ready) return "ready";
    return texts_of("SELECT reason || ': ' || detail FROM generation_failures WHERE generation_id = " +
                    std::to_string(g))
        .at(0);
  }
  void queue(std::int64_t g, std::string_view path, std::string_view state, std::optional<std::int64_t> file_id) {
    ASSERT_TRUE(conn()
                    .execute("INSERT INTO generation_build_files (generation_id, path, work, file_id, size, mtime_ns, "
                             "ctime_ns, state) VALUES (?1, ?2, 'reparse', ?3, 0, 0, 0, ?4)",
                             g, path, file_id, state)
                    .ok());
  }
  std::int64_t file_id(std::string_view path) {
    return int_of("SELECT id FROM files WHERE path = '" + std::string(path) + "'");
  }
};

TEST_F(Gates, EachFailsWithItsDetail) {
  write("a.py", "def a():\n    return 1\n");
  write("b.py", "def b():\n    return 2\n");
  run_ok();

  const std::int64_t owed = building();
  queue(owed, "a.py", "owed", file_id("a.py"));
  EXPECT_EQ(validate(owed), "gate_failed: 1 file(s) still owed when the gates ran");

  // A done row whose file changed since acceptance (its recorded stat is 0s).
  const std::int64_t moved = building();
  queue(moved, "a.py", "done", file_id("a.py"));
  queue(moved, "b.py", "done", file_id("b.py"));
  EXPECT_EQ(validate(moved), "source_churn_deadline: source moved after acceptance and before the gates: a.py, b.py");

  // A file deleted after acceptance does not count as moved; its row then
  // names a file with no contribution in the generation.
  const std::int64_t silent = building();
  queue(silent, "gone.py", "done", file_id("a.py"));
  EXPECT_EQ(validate(silent), "gate_failed: 1 re-extracted file(s) produced no contribution");

  // A refusal over a file whose active rows serve symbols loses facts.
  const std::int64_t losing = building();
  auto component = ensure_extraction_component(conn(), "demo.lang", "demo", "demo.lang/demo");
  ASSERT_TRUE(component.ok());
  ASSERT_TRUE(insert_file_contribution(conn(), file_id("a.py"), *component, losing, 0, 0, std::nullopt,
                                       std::string_view("extract_failed: boom"))
                  .ok());
  EXPECT_EQ(validate(losing),
            "gate_failed: 1 of 1 refused file(s) would have LOST facts the active generation is serving: a.py");

  // The active projection moved between the build's start and its gates.
  const std::int64_t stale = building();
  ActiveFingerprint earlier = active_fingerprint(conn()).value();
  const std::string now = debug_text(earlier);
  earlier.symbols += 1;
  EXPECT_EQ(validate(stale, earlier),
            "gate_failed: the active projection moved during the build: " + debug_text(earlier) + " -> " + now);

  // Nothing wrong: ready, with the carried rows counted.
  const std::int64_t fine = building();
  EXPECT_EQ(validate(fine), "ready");
}

TEST_F(Gates, AnEmptyBuildOverAnEmptyIndex) {
  run_ok();
  const std::int64_t g = building();
  EXPECT_EQ(validate(g), "gate_failed: the build produced no contributions and carries none");
}

}  // namespace
}  // namespace vossik::indexer::generations
