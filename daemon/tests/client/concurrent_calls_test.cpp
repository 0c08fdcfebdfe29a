/*
 * Runs small jobs through run_concurrently and checks what passes between caller and jobs. Scopes
 * opened before the run give the jobs their deadline, and the reads, restart notices and reconnect
 * failure recorded inside jobs are found in those scopes afterwards. A job's exception reaches the
 * caller only once the other jobs have ended.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "queries/pool/call_scope_internal.hpp"
#include "vossik/daemon/client.hpp"
#include "vossik/platform/gcc12_string_warnings.hpp"

namespace vossik::daemon {
namespace {

ContentRevision revision(std::int64_t n) { return ContentRevision{"i", "n" + std::to_string(n), n}; }

TEST(RunConcurrently, JobsCarryTheDeadlineAndHandBackWhatTheyRead) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(77);
  ToolCallScope call(deadline);
  ReadEvidenceScope evidence;
  RestartNoticeScope notices;
  // Sized before the jobs start, so each one writes its own slot and needs no lock.
  std::vector<std::optional<std::chrono::steady_clock::time_point>> seen(3);
  std::vector<std::function<void()>> jobs;
  for (std::size_t i = 0; i < 3; ++i) {
    jobs.emplace_back([&, i] {
      seen[i] = ToolCallScope::current() ? std::optional(ToolCallScope::current()->deadline()) : std::nullopt;
      record_read("/root/" + std::to_string(i % 2), revision(static_cast<std::int64_t>(i)));
      RestartNotice n;
      n.basis = "job" + std::to_string(i);
      RestartNoticeScope::current()->push(n);
      if (i == 2) ToolCallScope::current()->set_reconnect_failure("lost");
    });
  }
  run_concurrently(jobs);
  for (const auto& d : seen) EXPECT_EQ(d, deadline);
  // Jobs 0 and 2 share this key through i % 2; their revisions must come back in job order,
  // whichever ended first.
  EXPECT_EQ(evidence.evidence().reads.at("/root/0"), (std::vector<ContentRevision>{revision(0), revision(2)}));
  EXPECT_EQ(evidence.evidence().reads.at("/root/1"), (std::vector<ContentRevision>{revision(1)}));
  EXPECT_FALSE(evidence.evidence().unreported);
  EXPECT_EQ(notices.notices().size(), 3u);
  EXPECT_EQ(call.reconnect_failure(), "lost");
}

TEST(RunConcurrently, AFailingJobThrowsAfterAllEnded) {
  std::atomic<int> finished{0};
  // The throwing job comes first, so a run that gave up at the first failure would leave the count
  // below 2.
  std::vector<std::function<void()>> jobs{[&] { throw std::runtime_error("boom"); }, [&] { ++finished; },
                                          [&] { ++finished; }};
  EXPECT_THROW(run_concurrently(jobs), std::runtime_error);
  EXPECT_EQ(finished.load(), 2);
  ReadEvidenceScope evidence;
  run_concurrently({[] { record_read("k", std::nullopt); }, [] {}});
  EXPECT_TRUE(evidence.evidence().unreported);
}

}  // namespace
}  // namespace vossik::daemon
