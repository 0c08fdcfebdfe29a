// The resolve control, the once-per-process values and the small resolver
// services the pipeline calls.
#include <gtest/gtest.h>

#include <thread>

#include "pipeline/pipeline_test_support.hpp"
#include "vossik/core/language_naming.hpp"
#include "files/file_times_internal.hpp"
#include "generations/generation_job_internal.hpp"
#include "vossik/indexer/resolve/resolve.hpp"
#include "resolve/keys/path_evidence_internal.hpp"

namespace vossik::indexer::pipeline {
namespace {

using namespace std::chrono_literals;
using testing::ProjectTest;

// Gets a lease that must be granted. The result is a variant: index 0 holds an optional lease,
// index 1 the refusal reason. A refusal makes std::get<0> throw, so the calling test fails there
// instead of going on without a lease.
ResolveLease take(const std::shared_ptr<ResolveControl>& c) {
  auto r = lease_resolve_control(c, db::InterruptHandle());
  EXPECT_EQ(r.index(), 0u);
  auto& lease = std::get<0>(r);
  EXPECT_TRUE(lease.has_value());
  return std::move(*lease);
}

TEST(ResolveControl, OneLeaseAtATime) {
  auto c = ResolveControl::create();
  c->cancel_requested = true;
  {
    // The inner block matters: the lease is held until its destructor runs at the closing brace,
    // and only then is the control free to be leased again.
    ResolveLease first = take(c);
    EXPECT_FALSE(c->cancel_requested.load()) << "a new lease clears the cancel flag";
    auto second = lease_resolve_control(c, db::InterruptHandle());
    ASSERT_EQ(second.index(), 1u);
    EXPECT_EQ(std::get<1>(second), LeaseRefusal::AlreadyLeased);
  }
  EXPECT_FALSE(c->leased.load());
  ResolveLease again = take(c);
  c->shutdown_requested = true;
}

TEST(ResolveControl, ShutdownRefusesEvenWithoutALease) {
  auto c = ResolveControl::create();
  c->shutdown_requested = true;
  auto r = lease_resolve_control(c, db::InterruptHandle());
  ASSERT_EQ(r.index(), 1u);
  EXPECT_EQ(std::get<1>(r), LeaseRefusal::ShuttingDown);
  EXPECT_EQ(lease_refusal_text(LeaseRefusal::ShuttingDown),
            "a shutdown has been requested on this resolve control; no new watcher may start");
  EXPECT_EQ(IndexRunError::control_unavailable(LeaseRefusal::AlreadyLeased).message(),
            "resolve control refused: this resolve control is already leased to a live watcher");
}

TEST(ResolveControl, DefaultControlIsInertAndShared) {
  auto c = default_resolve_control();
  EXPECT_EQ(c, default_resolve_control());
  EXPECT_TRUE(c->inert());
  auto r = lease_resolve_control(c, db::InterruptHandle());
  // Not refused, yet no lease either: the inert control answers with index 0 and an empty
  // optional. Callers have to check both the variant and the optional before they use a lease.
  ASSERT_EQ(r.index(), 0u);
  EXPECT_FALSE(std::get<0>(r).has_value());
  // Compared with its own earlier value, not with a fixed number, because this control is shared
  // by the whole process.
  const auto seq = c->pass_seq.load();
  c->begin_resolve_pass("full");
  c->record_completed_step("setup_groups_buckets_stats");
  c->push_stage_budget({});
  c->finish_resolve_pass("committed");
  c->request_cancel();
  EXPECT_EQ(c->pass_seq.load(), seq);
  EXPECT_FALSE(c->cancel_requested.load());
  const auto p = c->progress_snapshot();
  EXPECT_FALSE(p.active);
  EXPECT_FALSE(p.last_outcome);
  EXPECT_TRUE(p.stage_budgets.empty());
}

TEST(ResolveControl, PassProgress) {
  auto c = ResolveControl::create();
  c->finish_resolve_pass("committed");
  EXPECT_FALSE(c->progress_snapshot().last_outcome) << "no pass, no change";
  c->begin_resolve_pass("scoped");
  c->push_stage_budget({"stage", "scoped", 1, 2, "VAR", false});
  // The tick's result says whether to stop: false while no cancel is requested, true once the flag
  // is set, as the end of this test shows.
  EXPECT_FALSE(c->resolve_progress_tick());
  c->begin_resolve_pass("full");  // a new pass forgets the last one's budgets and ticks
  // Two passes were begun. The finish call made before the first of them did not count as one.
  EXPECT_EQ(c->pass_seq.load(), 2u);
  auto p = c->progress_snapshot();
  EXPECT_TRUE(p.stage_budgets.empty());
  EXPECT_EQ(p.heartbeat_ticks, 0u);
  EXPECT_EQ(p.scope, "full");
  c->record_completed_step("s1");
  // sleep_for waits at least this long, so the pass must report 5 ms or more. No upper bound is
  // tested, since a busy machine may take much longer.
  std::this_thread::sleep_for(5ms);
  c->finish_resolve_pass("committed");
  p = c->progress_snapshot();
  EXPECT_FALSE(p.active);
  EXPECT_EQ(p.last_outcome, "committed");
  EXPECT_EQ(p.last_completed_step, "s1");
  ASSERT_TRUE(p.last_pass_ms);
  EXPECT_GE(*p.last_pass_ms, 5u);
  c->cancel_requested = true;
  EXPECT_TRUE(c->resolve_progress_tick());
}

TEST(ResolveControl, StoppingInterruptsTheLeasedConnection) {
  auto conn = db::Connection::open_in_memory();
  ASSERT_TRUE(conn.ok());
  auto c = ResolveControl::create();
  // The lease stays inside r until the test ends, so the connection's interrupt handle is still
  // registered when the other thread asks for the cancel.
  auto r = lease_resolve_control(c, conn->interrupt_handle());
  ASSERT_EQ(r.index(), 0u);
  std::thread stopper([c] {
    // Gives the query time to start. An SQLite interrupt acts on statements that are running and
    // does nothing to one that starts later.
    std::this_thread::sleep_for(100ms);
    c->request_cancel();
  });
  // Runs until interrupted.
  auto st = conn->execute_batch(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT COUNT(*) FROM n");
  // Join before any ASSERT: a failed ASSERT returns from the test, and destroying a thread that is
  // still joinable ends the process.
  stopper.join();
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().is_interrupted());
  EXPECT_TRUE(c->cancel_requested.load());
}

TEST(PathEvidence, NamesOfAPath) {
  using V = std::vector<std::string>;
  // The file stem comes first, then the directory. "src" adds no name and is passed over for
  // "my-core", which is given with an underscore as well as in its own spelling.
  EXPECT_EQ(resolve::path_evidence_names("libs/my-core/src/util.rs"), (V{"util", "my_core", "my-core"}));
  EXPECT_EQ(resolve::path_evidence_names("src/app.py"), (V{"app"}));
  EXPECT_EQ(resolve::path_evidence_names("web/main.ts"), (V{"main", "web"}));
  // A leading dot does not start an extension, so the whole name is kept. Below, only the last
  // extension goes: "b.tar.gz" becomes "b.tar".
  EXPECT_EQ(resolve::path_evidence_names(".eslintrc"), (V{".eslintrc"}));
  EXPECT_EQ(resolve::path_evidence_names("a/b.tar.gz"), (V{"b.tar", "a"}));
}

TEST(PathState, ReportsNewAndChangedStatesOnly) {
  const std::array<std::uint8_t, 16> one{1}, two{2};
  // The last state is remembered per path between calls, so this path must be one that nothing
  // else in the process reports. The file need not exist.
  const std::filesystem::path p = "/nonexistent/vossik-path-state-test";
  EXPECT_TRUE(resolve::note_path_state_changed(p, one));
  EXPECT_FALSE(resolve::note_path_state_changed(p, one));
  EXPECT_TRUE(resolve::note_path_state_changed(p, two));
  EXPECT_FALSE(resolve::note_path_state_changed(p, two));
}

TEST(FileTimes, ChangeTimeRules) {
  struct stat st {};
  st.st_ctim = {0, 0};
  EXPECT_EQ(files::ctime_ns_from_stat(st), 100) << "the epoch itself must not read as unknown";
  st.st_ctim = {-1, 0};
  EXPECT_EQ(files::ctime_ns_from_stat(st), 0);
  // This many seconds times 1,000,000,000 does not fit in 64 bits, so the result stops at the
  // maximum instead of wrapping.
  st.st_ctim = {std::numeric_limits<time_t>::max(), 0};
  EXPECT_EQ(files::ctime_ns_from_stat(st), std::numeric_limits<std::int64_t>::max());
  st.st_ctim = {2, 5};
  // 2 s * 1,000,000,000 + 5 ns = 2000000005.
  EXPECT_EQ(files::ctime_ns_from_stat(st), 2000000005);
  EXPECT_EQ(files::read_ctime_ns("/nonexistent/vossik"), 0);
}

TEST(LanguageNaming, Profiles) {
  EXPECT_EQ(core::language_naming("php")->qualified_name_separator, "\\");
  EXPECT_TRUE(core::language_naming("php")->same_directory_arm);
  EXPECT_EQ(core::language_naming("rust")->qualified_name_separator, "::");
  EXPECT_FALSE(core::language_naming("rust")->same_directory_arm);
  // Only the part after the slash selects the profile.
  EXPECT_EQ(core::language_naming("acme/ruby")->name, "ruby");
  EXPECT_FALSE(core::language_naming("tsx"));
  // Names are matched by exact case.
  EXPECT_FALSE(core::language_naming("Python"));
  EXPECT_FALSE(core::language_naming(""));
  EXPECT_FALSE(core::language_naming("ruby/"));
}

// --- generation build per-file job ---------------------------------------------

class GenerationJobTest : public ProjectTest {
 protected:
  // Records size and times as they are at this moment. The job later compares the file with them,
  // so when a test calls this, before or after an edit, decides the outcome it sees.
  BuildItem item(const std::string& rel) {
    auto stats = par_stat_helper(root_, {rel});
    EXPECT_EQ(stats.size(), 1u);
    BuildItem it;
    it.path = rel;
    if (!stats.empty()) {
      it.size = stats[0].size;
      it.mtime_ns = stats[0].mtime_ns;
      it.ctime_ns = stats[0].ctime_ns;
    }
    return it;
  }
  // The hook runs between extraction and the second look at the file, which lets a test change the
  // file at exactly that point.
  BuildFileOutcome process(const BuildItem& it, const AfterExtractHook& hook = {}) {
    return process_walked_file(it, root_, plugins::builtin_extractors(), nullptr, hook);
  }
};

TEST_F(GenerationJobTest, Outcomes) {
  write("a.py", "def f():\n    pass\n");
  write("n.md", "# hi\n");
  write("img.png", "x");
  // The byte 0xFF never occurs in valid UTF-8. The extension is accepted, so this ends as NoFacts,
  // unlike the image, which is turned away by its extension.
  write("bad.py", "x = '\xff'\n");
  auto up = process(item("a.py"));
  ASSERT_EQ(up.kind, BuildFileOutcome::Kind::Upsert);
  EXPECT_EQ(up.facts->output()->symbols.at(0).name, "f");
  EXPECT_EQ(process(item("n.md")).kind, BuildFileOutcome::Kind::Upsert);
  auto skipped = process(item("img.png"));
  EXPECT_EQ(skipped.kind, BuildFileOutcome::Kind::NotIndexed);
  EXPECT_EQ(skipped.text, "ineligible extension");
  EXPECT_EQ(process(item("bad.py")).kind, BuildFileOutcome::Kind::NoFacts);

  BuildItem gone = item("a.py");
  remove("a.py");
  auto vanished = process(gone);
  EXPECT_EQ(vanished.kind, BuildFileOutcome::Kind::Vanished);
  // The text tells on which side of extraction the file was found missing.
  EXPECT_EQ(vanished.text, "before");
}

TEST_F(GenerationJobTest, EditsBeforeOrDuringExtractionAreNoticed) {
  write("a.py", "def f():\n    pass\n");
  BuildItem planned = item("a.py");
  // Grows the file from 18 to 27 bytes, so the size differs from the plan as well as the time.
  write("a.py", "def g():\n    pass\n    pass\n");
  testing::set_mtime(path("a.py"), 1700000000);
  auto before = process(planned);
  ASSERT_EQ(before.kind, BuildFileOutcome::Kind::Changed);
  EXPECT_EQ(before.mtime_ns, 1700000000LL * 1000000000LL);
  EXPECT_FALSE(before.facts);

  // Planned anew from the edited file; with the old item the job would stop at the first check and
  // never reach the hook.
  BuildItem fresh = item("a.py");
  auto during = process(fresh, [](const std::filesystem::path& p) {
    testing::write_file(p, "def h():\n    return 1\n");
    testing::set_mtime(p, 1700000500);
  });
  EXPECT_EQ(during.kind, BuildFileOutcome::Kind::Changed);
  EXPECT_FALSE(during.facts) << "facts of a file edited meanwhile are dropped";
  auto after = process(item("a.py"), [](const std::filesystem::path& p) { std::filesystem::remove(p); });
  EXPECT_EQ(after.kind, BuildFileOutcome::Kind::Vanished);
  EXPECT_EQ(after.text, "after");
}

TEST_F(GenerationJobTest, StatHelperKeepsOrderAndDropsMissingPaths) {
  write("a.py", "1");
  write("b.py", "22");
  // Results follow the order of the request, but a missing path leaves no gap: "a.py" is third in
  // the request and second in the result. Match entries by path, not by index.
  auto stats = par_stat_helper(root_, {"b.py", "gone.py", "a.py"});
  ASSERT_EQ(stats.size(), 2u);
  EXPECT_EQ(stats[0].path, "b.py");
  EXPECT_EQ(stats[0].size, 2u);
  EXPECT_EQ(stats[1].path, "a.py");
}

}  // namespace
}  // namespace vossik::indexer::pipeline
