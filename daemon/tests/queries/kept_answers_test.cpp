// The answers kept per state of the index: a call still on the state before
// a commit, finishing after the first calls on the new one, neither keeps
// its answer nor drops theirs; the first call on a later state drops all.
#include <gtest/gtest.h>

#include <string>

#include "queries/backend/kept_answers_internal.hpp"
#include "vossik/platform/gcc12_string_warnings.hpp"

namespace vossik::daemon::testing {
namespace {

SnapshotTicket state(std::int64_t revision, std::uint64_t epoch, std::string incarnation = "i") {
  return SnapshotTicket{"index.db", ContentRevision{std::move(incarnation), "n" + std::to_string(revision), revision},
                        std::nullopt, false, epoch};
}

TEST(KeptAnswers, AnAnswerReadOnAnEarlierStateLeavesThoseOfTheLaterOne) {
  KeptAnswers<std::string> kept(100);
  const auto keep = [&](const SnapshotTicket& t, const std::string& value) { return *kept.keep(t, "k", value, 1); };
  const auto found = [&](const SnapshotTicket& t) {
    auto answer = kept.find(t, "k");
    return answer ? *answer : std::string("-");
  };
  EXPECT_EQ(keep(state(2, 1), "two"), "two");
  struct Case {
    const char* what;
    SnapshotTicket ticket;
    std::string kept_for_two;  // what the state of revision 2 finds after
  };
  const Case earlier[] = {
      {"a lower revision", state(1, 1), "two"},
      {"a lower revision seen in a later epoch", state(1, 3), "two"},
      {"the same revision before a commit that left it alone", state(2, 0), "two"},
  };
  for (const Case& c : earlier) {
    EXPECT_EQ(keep(c.ticket, "early"), "early") << c.what;
    EXPECT_EQ(found(c.ticket), "-") << c.what;
    EXPECT_EQ(found(state(2, 1)), c.kept_for_two) << c.what;
  }
  // Another index of the same file is not earlier: it replaces the answers.
  keep(state(1, 1, "other"), "other");
  EXPECT_EQ(found(state(2, 1)), "-");
  EXPECT_EQ(found(state(1, 1, "other")), "other");
  keep(state(3, 1), "three");
  EXPECT_EQ(found(state(1, 1, "other")), "-");
  EXPECT_EQ(found(state(3, 1)), "three");
}

}  // namespace
}  // namespace vossik::daemon::testing
