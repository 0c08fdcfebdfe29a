// A pending generation built end to end with the scripted stand-in worker:
// approving a package that claims the project's .txt files is measured,
// queued, extracted through the lane, validated, promoted and rolled back;
// the driver's refusals and the churn deadline; the row-ceiling parser.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "generations/generations_test_support.hpp"
#include "vossik/indexer/generations/build.hpp"
#include "vossik/indexer/generations/lane.hpp"
#include "vossik/indexer/generations/promotion.hpp"

namespace vossik::indexer::generations {
namespace {

using namespace testing;

// Sets up a project that was indexed without any package and then gains one that claims .txt,
// which leaves a real change for a build to carry out. Tests take a context(), adjust single
// fields and hand it to the build functions.
class Build : public PluginProject {
 protected:
  void SetUp() override {
    PluginProject::SetUp();
    write("a.txt", "alpha\n");
    write("docs/b.txt", "beta\n");
    write("c.py", "def c():\n    return 1\n");
    // Indexes the project before the approval, so an active generation without the package exists.
    // Its rows are what a build carries over and what a rollback returns to.
    run_ok();
    // Facts the scripted worker returns for each file. The span {0, 5} covers "alpha" without its
    // newline, and {0, 4} covers "beta" in the same way.
    facts_for("a.txt", abi::FactPayloadWriter().symbol(0, "alpha", {0, 5}, {0, 5}, 0));
    facts_for("docs/b.txt", abi::FactPayloadWriter().symbol(0, "beta", {0, 4}, {0, 4}, 0));
    approve(install(demo_package(facts_script(), demo_manifest("demo.lang", "txt"))), 1);
    lane_ = start_plugin_lane(root_, kFakeWorker, paired_probe);
    ASSERT_NE(lane_, nullptr);
    // Stops here if the package did not become active, since every count in the build cases
    // depends on its claim.
    ASSERT_EQ(lane_->activation().active.size(), 1u);
  }
  void TearDown() override {
    // Drops the fixture's hold on the lane while the project it serves is still in place; the base
    // fixture is torn down after that.
    lane_.reset();
    PluginProject::TearDown();
  }

  // Describes the change to build: `before` has no packages, `after` has those the lane activated.
  // Each call walks the tree and computes the inputs afresh, so a context taken after an edit sees
  // the new files, and changes made to one context do not leak into the next.
  BuildContext context() {
    BuildContext c;
    c.root = root_;
    const auto knobs = index_knobs_text(root_);
    c.before = planning_activation({}, knobs, host_identity(ENGINE_IDENTITY_TEXT));
    std::vector<package::PlannedPackage> after;
    for (const auto& p : lane_->active_packages()) after.push_back(planned_from_active(*p));
    c.after = planning_activation(after, knobs, host_identity("vossik-plugin-host test line"));
    auto walked = walk_with_active_claims(conn(), root_);
    EXPECT_TRUE(walked.ok());
    c.walked = std::move(walked).value();
    c.extractors = plugins::builtin_extractors();
    // The context shares ownership of the lane, so the lane lives as long as any context that
    // refers to it.
    c.host = lane_;
    c.pinned = activation_inputs(root_, lane_->active_packages(), std::nullopt);
    return c;
  }
  std::string lang_kind(std::string_view path) {
    return texts_of("SELECT lang || '|' || kind FROM files WHERE path = '" + std::string(path) + "'").at(0);
  }
  // Expects at least one failure row, because at(0) throws on an empty result. It suits
  // generations that are known to have failed, or the message of an assertion, which is evaluated
  // only when that assertion fails.
  std::string failure_of(std::int64_t g) {
    return texts_of("SELECT reason || ': ' || detail FROM generation_failures WHERE generation_id = " +
                    std::to_string(g))
        .at(0);
  }

  // Puts a generation back to `validating`, bypassing the state triggers.
  void exec_validating(std::int64_t g) {
    // The trigger definitions have to be read before the drop, because dropping a trigger also
    // removes its row from sqlite_master. The saved text then recreates them, so later state
    // changes are checked again.
    std::vector<std::string> sql = texts_of(
        "SELECT sql FROM sqlite_master WHERE type = 'trigger' AND tbl_name = 'plugin_generations'");
    std::vector<std::string> names = texts_of(
        "SELECT name FROM sqlite_master WHERE type = 'trigger' AND tbl_name = 'plugin_generations'");
    for (const auto& n : names) ASSERT_TRUE(conn().execute_batch("DROP TRIGGER " + n).ok());
    ASSERT_TRUE(conn().execute("UPDATE plugin_generations SET state = 'validating' WHERE id = ?1", g).ok());
    for (const auto& t : sql) ASSERT_TRUE(conn().execute_batch(t).ok());
  }

  // Started in SetUp and shared with every context; it also supplies the list of active packages.
  std::shared_ptr<PluginLane> lane_;
};

TEST_F(Build, FirstApprovalIsMeasuredBuiltPromotedAndRolledBack) {
  // The domain the operator is shown.
  std::vector<package::PlannedPackage> after;
  for (const auto& p : lane_->active_packages()) after.push_back(planned_from_active(*p));
  const DomainPlan domain = plan_domain(root_, root_ / ".vossik" / "index.db", {}, after);
  // The three files are a.txt, docs/b.txt and c.py. The package claims only .txt, so two of them
  // are in the domain and both need a new parse.
  EXPECT_EQ(domain.walked, 3u);
  EXPECT_EQ(domain.files, 2u);
  EXPECT_EQ(domain.reparse, 2u);
  EXPECT_EQ(domain.causes, (std::vector<ReindexCause>{ReindexCause::NewClaim, ReindexCause::ExtractionIdentity}));

  // Kept to compare with the state after the rollback.
  const std::string a_before = lang_kind("a.txt");
  auto built = build_pending_generation(conn(), context());
  ASSERT_TRUE(built.ok()) << built.error().display();
  ASSERT_EQ(built->kind, BuildOutcome::Kind::Ready) << built->reason << " " << failure_of(built->generation);
  const ValidationReport& r = *built->report;
  EXPECT_EQ(r.reparse, static_cast<std::int64_t>(domain.reparse));  // the same count as the domain
  EXPECT_EQ(r.reresolve, 0);
  EXPECT_EQ(r.contributions, 2);
  EXPECT_EQ(r.symbols, 2);
  EXPECT_EQ(r.deferred, 0);
  // The previous generation is still the active one at this point, so its contributions can be
  // counted here. The 2 taken off are the .txt files, which were extracted anew instead of
  // carried.
  EXPECT_EQ(r.carried, int_of("SELECT COUNT(*) FROM file_contributions fc JOIN plugin_generations g ON g.id = "
                              "fc.generation_id AND g.state = 'active'") - 2);
  // The carried built-in rows are admitted through their capabilities.
  EXPECT_GT(r.admitted, 0);
  EXPECT_FALSE(r.inert_note.has_value());
  EXPECT_EQ(texts_of("SELECT state FROM plugin_generations WHERE id = " + std::to_string(r.generation)),
            std::vector<std::string>{"ready"});

  // A second build while one is ready writes nothing.
  const std::int64_t generations_before = int_of("SELECT COUNT(*) FROM plugin_generations");
  // Comes back as an error, not as a Refused outcome, and the generation count shows that no row
  // was added.
  auto second = build_pending_generation(conn(), context());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().detail(), "generation " + std::to_string(r.generation) +
                                         " is ready; `vossik plugin retry` finishes it before another build can start");
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM plugin_generations"), generations_before);

  // Building only leaves the generation ready; this separate step makes it the active one and
  // restamps the two .txt rows in `files` with the package's language.
  auto switched = activate_ready_if_any(conn());
  ASSERT_TRUE(switched.ok()) << switched.error().display();
  ASSERT_TRUE(switched->has_value());
  EXPECT_EQ((*switched)->summary.restamped, 2);
  EXPECT_EQ((*switched)->summary.reclassified, 2);  // text -> code
  EXPECT_EQ((*switched)->summary.carried, r.carried);
  EXPECT_EQ(lang_kind("a.txt"), "demo.lang/demo|code");
  EXPECT_EQ(texts_of("SELECT s.name FROM symbols s JOIN plugin_generations g ON g.id = s.generation_id AND g.state = "
                     "'active' JOIN files f ON f.id = s.file_id WHERE f.path = 'a.txt'"),
            std::vector<std::string>{"alpha"});

  auto back = rollback(conn());
  ASSERT_TRUE(back.ok() && back->has_value());
  EXPECT_EQ(lang_kind("a.txt"), a_before);
  // A second rollback returns to the generation the first one left, so the pair works as a switch
  // between the two.
  auto again = rollback(conn());
  ASSERT_TRUE(again.ok() && again->has_value());
  EXPECT_EQ(lang_kind("a.txt"), "demo.lang/demo|code");
}

TEST_F(Build, AFileThatKeepsChangingMeetsTheChurnDeadline) {
  BuildContext c = context();
  int edits = 0;
  // Runs after each extraction and appends a new line to a.txt, so the file on disk never matches
  // what was just extracted. docs/b.txt is left alone and is missing from the failure text.
  c.after_extract = [&](const fs::path& p) {
    if (p.filename() == "a.txt") std::ofstream(p, std::ios::app) << "x" << ++edits << "\n";
  };
  auto built = build_pending_generation(conn(), c);
  ASSERT_TRUE(built.ok()) << built.error().display();
  ASSERT_EQ(built->kind, BuildOutcome::Kind::Failed);
  EXPECT_EQ(built->reason, "source_churn_deadline");
  // One first dispatch plus the 4 redispatches named in the failure text make 5 edits.
  EXPECT_EQ(edits, 5);  // dispatched five times
  EXPECT_EQ(failure_of(built->generation), "source_churn_deadline: 1 file(s) still changing after 4 redispatches: a.txt");

  // The next build retires the failed generation first; collection takes it.
  write("a.txt", "alpha\n");
  // Uses a fresh context, which has no editing hook and has walked the restored file.
  auto next = build_pending_generation(conn(), context());
  ASSERT_TRUE(next.ok()) << next.error().display();
  EXPECT_EQ(texts_of("SELECT state FROM plugin_generations WHERE id = " + std::to_string(built->generation)),
            std::vector<std::string>{"deleting"});
}

TEST_F(Build, RefusedBeforeAnythingIsWritten) {
  const std::int64_t generations_before = int_of("SELECT COUNT(*) FROM plugin_generations");
  BuildContext big = context();
  big.walked.clear();
  // The `<=` is deliberate in effect: it makes one entry more than the budget. The entries exist
  // only in this list, with no files behind them, so the refusal has to come from the count.
  for (int i = 0; i <= REEXTRACTION_FILE_BUDGET; ++i) {
    WalkedFile f;
    f.path = "many/" + std::to_string(i) + ".txt";
    big.walked.push_back(std::move(f));
  }
  auto refused = build_pending_generation(conn(), big);
  // A refusal is an ordinary outcome with a reason, so the call itself is ok; compare the error
  // returned while another generation is ready.
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused->kind, BuildOutcome::Kind::Refused);
  EXPECT_EQ(refused->reason, "budget_exceeded");

  // A failed generation holding a row counts against a ceiling of 0.
  BuildContext tight = context();
  // No row count can be as low as -1, so admission is refused whatever the database holds.
  tight.row_ceiling = -1;
  auto over = build_pending_generation(conn(), tight);
  ASSERT_TRUE(over.ok());
  EXPECT_EQ(over->reason, "disk_admission_refused");
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM plugin_generations"), generations_before);
}

TEST_F(Build, ResumeOfAValidatingGenerationRunsOnlyTheGates) {
  auto built = build_pending_generation(conn(), context());
  ASSERT_TRUE(built.ok() && built->kind == BuildOutcome::Kind::Ready);
  // Back to validating by force, as an interrupted build leaves it.
  exec_validating(built->generation);
  // All extracted rows are already stored, so the resumed run has only validation left. Zero
  // batches in the report shows that nothing was sent to the worker again.
  auto resumed = resume_pending_generation(conn(), context());
  ASSERT_TRUE(resumed.ok()) << resumed.error().display();
  EXPECT_EQ(resumed->kind, BuildOutcome::Kind::Ready);
  EXPECT_EQ(resumed->report->batches, 0);
}

TEST(RowCeiling, ParsesASignedDecimal) {
  struct Case {
    std::optional<std::string_view> text;
    std::int64_t value;
  };
  // Anything but a complete signed decimal falls back to 20000000: unset, a sign alone, trailing
  // letters. One past the 64-bit maximum also falls back and is not clamped, while both exact
  // limits are accepted. The minimum has no positive counterpart in 64 bits, so parsing the digits
  // as a signed value and then negating would miss it.
  for (const Case& c : std::vector<Case>{{std::nullopt, 20000000},
                                         {"", 20000000},
                                         {"+", 20000000},
                                         {"-", 20000000},
                                         {"12a", 20000000},
                                         {"9223372036854775808", 20000000},
                                         {"9223372036854775807", 9223372036854775807LL},
                                         {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
                                         {"+5", 5},
                                         {"-5", -5},
                                         {"0", 0}}) {
    EXPECT_EQ(parse_generation_row_ceiling(c.text), c.value) << (c.text ? *c.text : "(unset)");
  }
}

// The kind of error decides, not its text: plugin_contract and integrity both carry "x" and get
// different classes. Among SQLite errors the result code decides, with a full disk and a busy
// database sharing one class and a constraint failure left unclassified.
TEST(BuildErrors, Classified) {
  EXPECT_EQ(classify_build_error(db::IndexError::plugin_contract("x")), "invalid_fact");
  EXPECT_EQ(classify_build_error(db::IndexError::sqlite(SQLITE_FULL, "full")), "storage_exhausted");
  EXPECT_EQ(classify_build_error(db::IndexError::sqlite(SQLITE_BUSY, "busy")), "storage_exhausted");
  EXPECT_EQ(classify_build_error(db::IndexError::sqlite(SQLITE_CONSTRAINT, "c")), "unclassified");
  EXPECT_EQ(classify_build_error(db::IndexError::integrity("x")), "unclassified");
}

}  // namespace
}  // namespace vossik::indexer::generations
