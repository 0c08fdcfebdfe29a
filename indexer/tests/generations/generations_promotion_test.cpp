// Promotion, rollback and collection over an index built by a real run: the
// rows a pending generation did not rebuild are carried to it, `files` is
// restamped from its build list, a rollback swaps back (twice returns), a
// third generation retires the oldest superseded one, collection deletes it
// in batches, and a package's rows cross only into a generation that pins it.
#include <gtest/gtest.h>

#include "pipeline/pipeline_test_support.hpp"
#include "vossik/indexer/generations/components.hpp"
#include "vossik/indexer/generations/promotion.hpp"
#include "vossik/indexer/generations/state_machine.hpp"

namespace vossik::indexer::generations {
namespace {

using pipeline::testing::ProjectTest;

// Each test starts with three indexed files whose contributions belong to the active generation.
// The helpers then write the rows of a pending generation by hand, so a test decides exactly which
// files count as rebuilt.
class Promotion : public ProjectTest {
 protected:
  void SetUp() override {
    // This override replaces the base SetUp, so the base version has to be called explicitly,
    // before the project is written to.
    ProjectTest::SetUp();
    write("a.py", "def a():\n    return b()\n");
    write("b.py", "def b():\n    return 1\n");
    write("notes.txt", "notes\n");
    run_ok();
  }

  // Brings a new generation to ready without building anything. EXPECT is used because the ASSERT
  // macros can't be used in a function that returns a value.
  std::int64_t ready_generation(std::string_view digest) {
    auto g = create_generation(conn(), digest);
    EXPECT_TRUE(g.ok()) << (g.ok() ? "" : g.error().display());
    // A generation is born requested and the schema's triggers refuse illegal moves, so the states
    // are passed through one at a time and in this order.
    for (std::string_view s : {"building", "validating", "ready"}) EXPECT_TRUE(set_generation_state(conn(), *g, s).ok());
    return *g;
  }
  std::int64_t file_id(std::string_view path) {
    return int_of("SELECT id FROM files WHERE path = '" + std::string(path) + "'");
  }
  // A rebuilt file: a contribution of `g` and its build row.
  void rebuilt(std::int64_t g, std::string_view path, std::string_view new_lang, std::string_view new_kind) {
    auto component = ensure_extraction_component(conn(), "demo.lang", "demo", "demo.lang/demo");
    ASSERT_TRUE(component.ok());
    ASSERT_TRUE(insert_file_contribution(conn(), file_id(path), *component, g, 0, 0, std::nullopt, std::nullopt).ok());
    // Language and kind are fetched as one text and split at the bar below, so python|code becomes
    // python and code. They are the values `files` holds before the switch.
    auto prior = texts_of("SELECT lang || '|' || kind FROM files WHERE path = '" + std::string(path) + "'").at(0);
    auto bar = prior.find('|');
    // The build row keeps both pairs: a promotion stamps `files` with the new language and kind,
    // and a rollback restores the prior ones. Without the prior pair the earlier classification
    // could not come back.
    ASSERT_TRUE(conn()
                    .execute("INSERT INTO generation_build_files (generation_id, path, work, file_id, size, mtime_ns, "
                             "ctime_ns, state, new_lang, new_kind, prior_lang, prior_kind)\n"
                             "VALUES (?1, ?2, 'reparse', ?3, 0, 0, 0, 'done', ?4, ?5, ?6, ?7)",
                             g, path, file_id(path), new_lang, new_kind, prior.substr(0, bar), prior.substr(bar + 1))
                    .ok());
  }
  std::int64_t contributions_of(std::int64_t g) {
    return int_of("SELECT COUNT(*) FROM file_contributions WHERE generation_id = " + std::to_string(g));
  }
  std::string lang_kind(std::string_view path) {
    return texts_of("SELECT lang || '|' || kind FROM files WHERE path = '" + std::string(path) + "'").at(0);
  }
  std::string state(std::int64_t g) {
    auto s = generation_state(conn(), g);
    return s.ok() && *s ? **s : "<none>";
  }
};

TEST_F(Promotion, ForwardSwitchRollbackAndRetirement) {
  const std::int64_t first = current_generation(conn()).value();
  // Counted before the switch, because the switch moves rows away from this generation.
  const std::int64_t before_first = contributions_of(first);
  const std::string a_before = lang_kind("a.py");
  const std::int64_t g = ready_generation("sha256:" + std::string(64, '1'));
  rebuilt(g, "a.py", "demo.lang/demo", "text");

  auto switched = activate_ready_if_any(conn());
  ASSERT_TRUE(switched.ok()) << switched.error().display();
  ASSERT_TRUE(switched->has_value());
  const PromotionSummary& s = (*switched)->summary;
  EXPECT_EQ(s.superseded, first);
  EXPECT_EQ(s.build_generation, g);
  EXPECT_EQ(s.activated, g);
  // Rows are moved to the new generation, not copied. a.py's old row stays behind since g already
  // has its own.
  EXPECT_EQ(s.carried, before_first - 1);  // every contribution but a.py's
  // Only a.py is on the build list, so the other files keep their language and kind.
  EXPECT_EQ(s.restamped, 1);
  EXPECT_EQ(s.reclassified, 1);  // code -> text
  EXPECT_GT(s.path_evidence, 0);
  EXPECT_EQ(s.retired, 0);
  EXPECT_EQ(state(g), "active");
  EXPECT_EQ(state(first), "superseded");
  // The outgoing generation keeps just the row that was replaced. A rollback needs it to give a.py
  // its old contribution again.
  EXPECT_EQ(contributions_of(first), 1);
  EXPECT_EQ(texts_of("SELECT f.path FROM file_contributions fc JOIN files f ON f.id = fc.file_id WHERE "
                     "fc.generation_id = " + std::to_string(first)),
            std::vector<std::string>{"a.py"});
  EXPECT_EQ(lang_kind("a.py"), "demo.lang/demo|text");
  // The symbols of carried files moved with their contributions.
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM symbols WHERE generation_id = " + std::to_string(g) +
                   " AND name = 'b'"),
            1);

  // Rollback swaps: the earlier lang and kind come back, the rows are carried back.
  auto back = rollback(conn());
  ASSERT_TRUE(back.ok()) << back.error().display();
  ASSERT_TRUE(back->has_value());
  EXPECT_EQ((*back)->summary.activated, first);
  // The build list that drives the swap is still g's, so build_generation stays g in both
  // directions while activated changes.
  EXPECT_EQ((*back)->summary.build_generation, g);
  EXPECT_EQ(state(first), "active");
  EXPECT_EQ(state(g), "superseded");
  EXPECT_EQ(lang_kind("a.py"), a_before);
  // The carried rows have returned and joined a.py's old row, before_first - 1 + 1, which restores
  // the full count.
  EXPECT_EQ(contributions_of(first), before_first);
  // g keeps only its own a.py row, the mirror image of the state after the promotion.
  EXPECT_EQ(contributions_of(g), 1);

  // A second rollback restores the promotion.
  auto again = rollback(conn());
  ASSERT_TRUE(again.ok() && again->has_value());
  EXPECT_EQ(state(g), "active");
  EXPECT_EQ(lang_kind("a.py"), "demo.lang/demo|text");

  // A third generation retires the oldest superseded one; collection deletes it.
  const std::int64_t third = ready_generation("sha256:" + std::string(64, '2'));
  auto third_switch = activate_ready_generation(conn(), third);
  ASSERT_TRUE(third_switch.ok()) << third_switch.error().display();
  // One superseded generation is kept as the rollback target. When g becomes superseded, the older
  // one moves on to deleting.
  EXPECT_EQ(third_switch->summary.retired, 1);
  EXPECT_EQ(state(first), "deleting");
  EXPECT_EQ(state(g), "superseded");
  auto next = next_action(conn());
  ASSERT_TRUE(next.ok() && next->has_value());
  // A generation in flight would be preferred, but the third is already active, so the deletion is
  // the next work owed.
  EXPECT_EQ((*next)->generation_id, first);

  // Read before collection, since afterwards neither the rows nor the generation exist to be
  // counted.
  const std::int64_t owed = contributions_of(first);
  ASSERT_GT(owed, 0);
  // A batch size of 1 makes the number of batches predictable from the number of rows.
  auto collected = collect_owed_generation(conn(), 1);
  ASSERT_TRUE(collected.ok()) << collected.error().display();
  ASSERT_TRUE(collected->has_value());
  EXPECT_EQ((*collected)->generation, first);
  EXPECT_EQ((*collected)->contributions, owed);
  // Each contribution takes a batch of its own and one more batch ends the collection, so 1 owed
  // row gives 2 batches and 3 would give 4.
  EXPECT_EQ((*collected)->batches, static_cast<std::uint32_t>(owed + 1));
  EXPECT_EQ(state(first), "<none>");
  auto nothing = collect_owed_generation(conn());
  ASSERT_TRUE(nothing.ok());
  // Having nothing to collect is a success with an empty result, not an error.
  EXPECT_FALSE(nothing->has_value());
}

// A package's rows that no build list names (an index run wrote them after
// the build: a file the build deferred, or one created since) cross a switch
// only into a generation that pins the package at the identity the outgoing
// one ran; the built-ins' rows always cross.
struct CarryCase {
  // kNone means that no pin row is written at all, which differs from pinning the package at
  // another identity.
  enum class Pin { kNone, kSameIdentity, kOtherIdentity };
  const char* name;
  Pin incoming;  // what the incoming generation pins of the package
  bool carried;
  // gtest finds this function by argument lookup and prints the case name in failure messages
  // instead of the raw bytes.
  friend void PrintTo(const CarryCase& c, std::ostream* os) { *os << c.name; }
};

class PackageRowsCarry : public Promotion, public ::testing::WithParamInterface<CarryCase> {
 protected:
  // The package digest is the same for each pin, so the cases differ in the extraction identity
  // alone and the digest can't decide the outcome.
  void pin(std::int64_t g, std::string_view identity) {
    auto package = ensure_plugin_package(conn(), "demo.lang");
    ASSERT_TRUE(package.ok());
    ASSERT_TRUE(conn()
                    .execute("INSERT INTO generation_packages (generation_id, package_id, package_digest, "
                             "extraction_identity, capability_grants) VALUES (?1, ?2, ?3, ?4, '')",
                             g, *package, "sha256:" + std::string(64, 'd'), identity)
                    .ok());
  }
  // Follows a contribution through its component to the owning package, so rows of the built-ins
  // are not counted.
  std::int64_t package_contributions_of(std::int64_t g) {
    return int_of("SELECT COUNT(*) FROM file_contributions fc JOIN extraction_components ec ON ec.id = "
                  "fc.component_id JOIN plugin_packages p ON p.id = ec.package_id WHERE p.package_key = 'demo.lang' "
                  "AND fc.generation_id = " + std::to_string(g));
  }
};

TEST_P(PackageRowsCarry, OnlyIntoAGenerationThatPinsThePackage) {
  using Pin = CarryCase::Pin;
  const std::string ran = "sha256:" + std::string(64, 'e');
  const std::int64_t first = current_generation(conn()).value();
  // Counted before the package row is added, so this is the number of built-in rows alone.
  const std::int64_t builtin_rows = contributions_of(first);
  auto component = ensure_extraction_component(conn(), "demo.lang", "demo", "demo.lang/demo");
  ASSERT_TRUE(component.ok());
  // The row goes straight into the active generation and gets no build row, just as if a later
  // index run had written it.
  ASSERT_TRUE(
      insert_file_contribution(conn(), file_id("notes.txt"), *component, first, 0, 0, std::nullopt, std::nullopt).ok());
  // The outgoing generation needs its own pin, because the incoming identity is compared with the
  // one recorded here.
  pin(first, ran);
  const std::int64_t g = ready_generation("sha256:" + std::string(64, '3'));
  if (GetParam().incoming != Pin::kNone)
    pin(g, GetParam().incoming == Pin::kSameIdentity ? ran : "sha256:" + std::string(64, 'f'));

  auto switched = activate_ready_generation(conn(), g);
  ASSERT_TRUE(switched.ok()) << switched.error().display();
  EXPECT_EQ(package_contributions_of(g), GetParam().carried ? 1 : 0);
  // The package row is found in exactly one of the two generations: it either moves or stays where
  // it was.
  EXPECT_EQ(package_contributions_of(first), GetParam().carried ? 0 : 1);
  EXPECT_EQ(contributions_of(g) - package_contributions_of(g), builtin_rows);
  // With 3 built-in rows, for example, the summary would report 4 when the package row crosses and
  // 3 when it doesn't.
  EXPECT_EQ(switched->summary.carried, builtin_rows + (GetParam().carried ? 1 : 0));
}

INSTANTIATE_TEST_SUITE_P(Pins, PackageRowsCarry,
                         ::testing::Values(CarryCase{"SameIdentity", CarryCase::Pin::kSameIdentity, true},
                                           CarryCase{"NoPackage", CarryCase::Pin::kNone, false},
                                           CarryCase{"AnotherIdentity", CarryCase::Pin::kOtherIdentity, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Promotion, RefusalsWriteNothing) {
  const std::int64_t active = current_generation(conn()).value();
  auto same = promote_in_transaction(conn(), active);
  ASSERT_FALSE(same.ok());
  EXPECT_EQ(same.error().detail(), "generation " + std::to_string(active) +
                                       " is already active, so there is nothing to switch to");
  auto missing = promote_in_transaction(conn(), 999);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().detail(), "generation 999 does not exist, so it cannot move to active");
  // Both refused promotions must leave the active generation as it was.
  EXPECT_EQ(state(active), "active");

  // No generation has been superseded yet, so there is no target to return to. That is reported as
  // an empty result, unlike the refusals above.
  auto none = rollback(conn());
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  auto nothing_ready = activate_ready_if_any(conn());
  ASSERT_TRUE(nothing_ready.ok());
  EXPECT_FALSE(nothing_ready->has_value());

  // Collection deletes rows, so it accepts a generation only in the deleting state; an active one
  // is refused with its state in the message.
  auto active_collect = collect_batch(conn(), active);
  ASSERT_FALSE(active_collect.ok());
  EXPECT_EQ(active_collect.error().detail(),
            "generation " + std::to_string(active) + " is active, not deleting, so it must not be collected");
  auto gone = collect_batch(conn(), 999);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().detail(), "generation 999 does not exist, so there is nothing to collect");
}

TEST_F(Promotion, CensusSplitsActiveFromOtherRows) {
  const std::int64_t total = generation_row_counts(conn()).value();
  auto census = generation_row_census(conn());
  ASSERT_TRUE(census.ok());
  // With a single generation, all the counted rows belong to the active one.
  EXPECT_EQ(census->active_rows, total);
  EXPECT_EQ(census->other_rows, 0);
  EXPECT_GT(census->database_bytes, 0u);
  const std::int64_t g = ready_generation("sha256:" + std::string(64, '3'));
  // g is ready but not active, so what is written for it must be counted on the other side.
  rebuilt(g, "b.py", "python", "code");
  census = generation_row_census(conn());
  // The helper writes a contribution and a build row, yet the count grows by 1, so build rows are
  // not part of the census.
  EXPECT_EQ(census->other_rows, 1);
  EXPECT_EQ(generation_row_counts(conn()).value(), total + 1);
}

}  // namespace
}  // namespace vossik::indexer::generations
