// Index freshness: the bounded comparison of the index with the disk, and
// the short-lived cache of its answer.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "analyses/freshness/index_freshness_internal.hpp"
#include "vossik/indexer/generations/packages.hpp"
#include "query_test_support.hpp"

namespace vossik::daemon::testing {
namespace {

// The fixture gives each test its own project on disk and an index over it. project_ is declared
// before index_, so it is built first and outlives the fixture's hold on the index.
class FreshnessTest : public ::testing::Test {
 protected:
  FreshnessTest() {
    index_ = local_index_of(project_, 2);
    auto set = std::make_shared<ExtractorSet>();
    set->extractors = plugins::builtin_extractors();
    index_->plugin_state()->attach_project_extractors(std::move(set), false);
  }
  // Runs the comparison itself on a leased connection, past the cache that index_freshness()
  // keeps, so each call measures the disk again. A failed comparison is reported here and gives
  // back a default Freshness, so the test goes on to its own checks.
  Freshness compare(FreshnessBudgets budgets = {}) {
    auto r = on_lease(*index_, [&](Connection& c) {
      return compare_index_with_disk(c, *index_->plugin_state(), budgets);
    });
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().one_line());
    return r.ok() ? std::move(r).value() : Freshness{};
  }
  // An absent list reads as an empty one. Sorting frees the tests from the order in which the walk
  // met the files.
  static std::vector<std::string> lagging(const Freshness& f) {
    std::vector<std::string> out;
    for (const auto& p : f.lagging_paths.value_or(std::vector<LaggingPath>{})) out.push_back(p.change + " " + p.path);
    std::sort(out.begin(), out.end());
    return out;
  }
  // Changes the time and leaves the content alone. The step is added to the file's own time, not
  // to the clock, so it differs even when the file was written a moment ago. A failed ASSERT
  // leaves only this helper, not the calling test.
  void touch(const std::string& rel) {
    // A modification time the index cannot hold: one second later.
    struct stat st {};
    ASSERT_EQ(::stat((project_.root() / rel).c_str(), &st), 0);
    std::filesystem::last_write_time(project_.root() / rel,
                                     std::filesystem::last_write_time(project_.root() / rel) + std::chrono::seconds(1));
  }
  IndexedProject project_;
  std::shared_ptr<LocalIndex> index_;
};

// A plug-in set whose one package claims `.snk` files.
class SnakeHost final : public indexer::generations::PluginHost, public indexer::generations::PluginRouting {
 public:
  const indexer::generations::PluginRouting& routing() const override { return *this; }
  // Refuses every extraction: what these tests look at rests on the claim for a path, not on
  // extracted content.
  std::variant<indexer::generations::PackageExtraction, indexer::generations::PackageRefusal> extract(
      const indexer::generations::PackageHandle&, std::string_view, std::string_view) const override {
    return indexer::generations::PackageRefusal{"host.worker_unavailable", std::nullopt};
  }
  const std::vector<indexer::generations::PackageHandle>& active_packages() const override { return active_; }
  const std::vector<std::string>& held_digests() const override { return held_; }
  std::optional<indexer::generations::PluginClaim> displacing_claim_for_path(std::string_view) const override {
    return std::nullopt;
  }
  std::optional<indexer::generations::PluginClaim> claim_for_path(std::string_view path) const override {
    if (!path.ends_with(".snk")) return std::nullopt;
    // front() needs a non-empty list, which the initializer of active_ provides with its one
    // package.
    return indexer::generations::PluginClaim{"demo.snake/snake", active_.front()};
  }

 private:
  std::vector<indexer::generations::PackageHandle> active_{std::make_shared<indexer::generations::ActivePackage>()};
  std::vector<std::string> held_;
};

TEST_F(FreshnessTest, AFileTheRunningPluginSetClaimsIsAddedAndClaimedByThePackage) {
  project_.write("src/app/shapes.snk", "def shape():\n    pass\n");
  project_.write("src/app/other.zzz", "unclaimed\n");
  EXPECT_EQ(compare().added, 0u);
  // compare() hands over the plug-in state at each call, so the new set counts at once, with no
  // commit or reindex in between. Before it, the same .snk file on disk was not an addition.
  index_->plugin_state()->replace_project_extractors(
      extractor_set_of(plugins::builtin_extractors(), std::make_shared<SnakeHost>()), false);
  const Freshness f = compare();
  EXPECT_EQ(f.added, 1u);
  EXPECT_EQ(lagging(f), std::vector<std::string>{"added src/app/shapes.snk"});
  auto claims = index_->path_claims({"src/app/shapes.snk", "src/app/other.zzz"});
  ASSERT_TRUE(claims.ok() && *claims);
  EXPECT_EQ((*claims)->claims[0].claimed_by, std::optional<std::string>("package"));
  EXPECT_EQ((*claims)->claims[1].kind, "ineligible");
  EXPECT_EQ((*claims)->packages_consulted, 1u);
  // The list is present but empty, which is a different answer from no list at all.
  EXPECT_EQ((*claims)->package_refusals, std::optional<std::vector<std::string>>(std::vector<std::string>{}));
}

TEST_F(FreshnessTest, AnUnchangedProjectAgrees) {
  auto f = compare();
  EXPECT_EQ(f.state, "metadata_agrees");
  EXPECT_EQ(f.compared, 4u);
  EXPECT_EQ(f.changed + f.added + f.deleted, 0u);
  EXPECT_FALSE(f.incomplete);
  EXPECT_TRUE(f.content.has_value());
}

TEST_F(FreshnessTest, EditsAdditionsAndDeletionsLag) {
  touch("src/app/main.py");
  project_.write("src/app/new_module.py", "def fresh():\n    return 1\n");
  // The length is passed because the text starts with a NUL byte; without it the string would be
  // empty. The file has an indexed extension, but its binary content keeps it out of the
  // additions.
  project_.write("src/app/blob.py", std::string("\0\x01\x02binary", 9));
  project_.write("image.png", "not indexed");
  std::filesystem::remove(project_.root() / "NOTES.md");
  // Opening a pipe for reading blocks until a writer comes, so a comparison that tried to read
  // this one would hang the test.
  ASSERT_EQ(::mkfifo((project_.root() / "src/app/pipe.py").c_str(), 0600), 0);  // never opened
  auto f = compare();
  EXPECT_EQ(f.state, "lagging");
  EXPECT_EQ(lagging(f), (std::vector<std::string>{"added src/app/new_module.py", "changed src/app/main.py",
                                                   "deleted NOTES.md"}));
  EXPECT_EQ(f.changed, 1u);
  EXPECT_EQ(f.added, 1u);
  EXPECT_EQ(f.deleted, 1u);
  EXPECT_FALSE(f.incomplete);
}

TEST_F(FreshnessTest, BudgetsSetIncompleteAndNeverMiscount) {
  project_.write("src/app/new_module.py", "def fresh():\n    return 1\n");
  FreshnessBudgets no_reads;
  // The new file is found but may not be read, so it cannot be counted as added. The answer then
  // has to be "unmeasured": "metadata_agrees" would hide a file that was never looked at.
  no_reads.new_file_reads = 0;
  auto unread = compare(no_reads);
  EXPECT_TRUE(unread.incomplete);
  EXPECT_EQ(unread.added, 0u);
  EXPECT_EQ(unread.state, "unmeasured");

  FreshnessBudgets one_file;
  one_file.walked_files = 1;
  auto short_walk = compare(one_file);
  EXPECT_TRUE(short_walk.incomplete);
  // Indexed files the short walk did not meet still exist: not counted as changed.
  EXPECT_EQ(short_walk.changed, 0u);

  FreshnessBudgets no_time;
  // With no time at all nothing is compared, although NOTES.md really is gone.
  no_time.time = std::chrono::milliseconds(0);
  std::filesystem::remove(project_.root() / "NOTES.md");
  auto out_of_time = compare(no_time);
  EXPECT_TRUE(out_of_time.incomplete);
  EXPECT_EQ(out_of_time.compared, 0u);
}

TEST_F(FreshnessTest, RowsBeyondTheStoredRowBudgetAreNotTakenForNewFiles) {
  FreshnessBudgets one_row;
  // One stored row fits the budget, yet all four files are compared and none is called new. The
  // budget still leaves the answer incomplete, so a count of zero differences gives "unmeasured".
  one_row.stored_rows = 1;
  auto agrees = compare(one_row);
  EXPECT_TRUE(agrees.incomplete);
  EXPECT_EQ(agrees.added + agrees.changed + agrees.deleted, 0u);
  EXPECT_EQ(agrees.compared, 4u);
  EXPECT_EQ(agrees.state, "unmeasured");

  touch("src/app/main.py");
  project_.write("src/app/new_module.py", "def fresh():\n    return 1\n");
  auto lags = compare(one_row);
  // A difference that was found stands even under a budget that was too small, so "lagging" wins
  // over "unmeasured".
  EXPECT_EQ(lags.state, "lagging");
  EXPECT_EQ(lagging(lags), (std::vector<std::string>{"added src/app/new_module.py", "changed src/app/main.py"}));
}

TEST_F(FreshnessTest, AnIndexWithoutARevisionIsUnmeasured) {
  // The files still match the disk; only the revision row is gone, and that alone withholds the
  // verdict.
  project_.sql("DELETE FROM index_content_revision");
  auto f = compare();
  EXPECT_EQ(f.state, "unmeasured");
  EXPECT_FALSE(f.content.has_value());
}

TEST_F(FreshnessTest, TheAnswerIsReusedUntilACommit) {
  // An hour is far longer than the test runs, so here only a commit can end the kept answer.
  index_->set_freshness_cache_age(std::chrono::hours(1));
  auto first = index_->index_freshness();
  ASSERT_TRUE(first.ok() && first->has_value());
  EXPECT_EQ((*first)->state, "metadata_agrees");
  touch("src/app/main.py");
  auto cached = index_->index_freshness();
  EXPECT_EQ((*cached)->state, "metadata_agrees");
  // The same observation time shows that the answer was kept, not computed again with the same
  // result.
  EXPECT_EQ((*cached)->observed_at_ms, (*first)->observed_at_ms);
  // This commit does not index the touched file again; it only ends the kept answer, so the next
  // call sees the change.
  project_.commit();
  auto fresh = index_->index_freshness();
  EXPECT_EQ((*fresh)->state, "lagging");
  EXPECT_EQ(lagging(**fresh), std::vector<std::string>{"changed src/app/main.py"});
  // The index catches up (its commit is a new revision): the disk agrees again.
  project_.reindex();
  auto caught_up = index_->index_freshness();
  EXPECT_EQ((*caught_up)->state, "metadata_agrees");

  // Past its age the answer is computed again without a commit.
  touch("src/app/models.py");
  index_->set_freshness_cache_age(std::chrono::seconds(0));
  EXPECT_EQ((*index_->index_freshness())->changed, 1u);

  // An index built from the pool alone has no project to compare with. That is a success without a
  // value, not an error.
  auto detached = std::make_shared<LocalIndex>(index_->pool());
  auto none = detached->index_freshness();
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

TEST_F(FreshnessTest, AnAnswerPastItsRefreshAgeIsComparedAgainBehindTheCalls) {
  // The first age is how long an answer may be served, the second how old it may be before a new
  // comparison starts. With zero for the second, the next call already starts one.
  index_->set_freshness_cache_age(std::chrono::hours(1), std::chrono::seconds(0));
  auto first = index_->index_freshness();
  ASSERT_TRUE(first.ok() && first->has_value());
  EXPECT_EQ((*first)->state, "metadata_agrees");
  touch("src/app/main.py");
  // Still the kept answer; the next comparison runs behind this call.
  auto kept = index_->index_freshness();
  ASSERT_TRUE(kept.ok() && kept->has_value());
  EXPECT_EQ((*kept)->state, "metadata_agrees");
  EXPECT_EQ((*kept)->observed_at_ms, (*first)->observed_at_ms);
  // Without a commit, later calls take up what that comparison found.
  std::optional<Freshness> seen;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The comparison behind the calls gives no signal when it ends, so the test polls. The deadline
  // only bounds a failing run.
  while (std::chrono::steady_clock::now() < deadline) {
    auto f = index_->index_freshness();
    ASSERT_TRUE(f.ok() && f->has_value());
    seen = **f;
    // Any other state ends the loop, so a wrong one such as "unmeasured" fails below at once
    // instead of after a minute.
    if (seen->state != "metadata_agrees") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->state, "lagging");
  EXPECT_EQ(lagging(*seen), std::vector<std::string>{"changed src/app/main.py"});
}

}  // namespace
}  // namespace vossik::daemon::testing
