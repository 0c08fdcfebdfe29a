// The import-name target table's rule list and innermost enclosing ranges.
#include <gtest/gtest.h>

#include <string>

#include "resolve/imports/import_targets_internal.hpp"

namespace vossik::indexer::resolve {
namespace {

TEST(ImportTargets, RuleListAndInnermostRanges) {
  EXPECT_EQ(import_target_rule_list()[0], "40");
  EXPECT_EQ(import_target_rule_list()[1], "41");
  const std::vector<EnclosingRange> ranges = {
      {0, 100, {1, 10}}, {10, 50, {2, 20}}, {10, 50, {3, 30}}, {10, 40, {4, 40}}};
  const std::vector<PositionedItem<std::string>> items = {{10, "at outer only"}, {45, "equal bounds"},
                                                          {40, "at inner end"},  {0, "outside"}};
  const auto found = innermost_enclosing_ranges(items, ranges);
  ASSERT_EQ(found.size(), 4u);
  EXPECT_EQ(found[0].range->scope.id, 10);  // a start is not inside its range
  EXPECT_EQ(found[1].range->scope.id, 30);  // equal bounds: the later one
  EXPECT_EQ(found[2].range->scope.id, 40);  // an end is inside, smallest end wins
  EXPECT_EQ(found[3].kind(), 255);
  EXPECT_FALSE(found[3].range.has_value());
}

}  // namespace
}  // namespace vossik::indexer::resolve
