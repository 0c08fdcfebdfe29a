/*
 * Checks the small decisions made about symbols: kind categories, seed and id lists, splitting of
 * qualified names and filtering of suggestions. All of it works on values in memory, with no index
 * behind it.
 */
#include <gtest/gtest.h>

#include "support/symbol_judgements_internal.hpp"

namespace vossik::mcp_server {
namespace {

TEST(SymbolJudgements, KindCategories) {
  EXPECT_EQ(kind_category("method"), KindCategory::callable);
  EXPECT_EQ(kind_category("type_alias"), KindCategory::type);
  EXPECT_EQ(kind_category("impl"), KindCategory::container);
  EXPECT_EQ(kind_category("property"), KindCategory::other);
  // Kinds match case-sensitively, and an unmatched word falls back to `other`.
  EXPECT_EQ(kind_category("Function"), KindCategory::other);
}

TEST(SymbolJudgements, SeedsAndIds) {
  std::vector<std::int64_t> seeds;
  SeedOrigins origins;
  add_seed(seeds, origins, 7, 4);
  add_seed(seeds, origins, 7, 0);
  // The list keeps a repeated id, while `origins` holds one entry for it, here 0.
  EXPECT_EQ(seeds, (std::vector<std::int64_t>{7, 7}));
  EXPECT_EQ(origins[7], 0);
  std::vector<std::int64_t> ids = {5, -2, 5, 3, -2};
  // Sorting first brings the equal ids side by side for the dedup step.
  sort_ids(ids);
  dedup_ids(ids);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{-2, 3, 5}));
}

TEST(SymbolJudgements, Segments) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(qualified_name_segments("app.models.User"), (V{"app", "models", "User"}));
  EXPECT_EQ(qualified_name_segments("App\\Models\\User"), (V{"App", "Models", "User"}));
  EXPECT_EQ(qualified_name_segments("Foo::bar"), (V{"Foo", "bar"}));
  EXPECT_EQ(qualified_name_segments("Foo#bar"), (V{"Foo", "bar"}));
  EXPECT_EQ(qualified_name_segments("a::b#c"), (V{"a", "b", "c"}));
  EXPECT_EQ(qualified_name_segments(""), V{});
  EXPECT_EQ(qualified_name_segments("..a"), V{"a"});
  // A `#` at either end belongs to the name, and in `a##b` the first one splits while the second
  // stays.
  EXPECT_EQ(qualified_name_segments("#a"), V{"#a"});
  EXPECT_EQ(qualified_name_segments("a#"), V{"a#"});
  EXPECT_EQ(qualified_name_segments("a##b"), (V{"a", "#b"}));
}

TEST(SymbolJudgements, SuggestionFilter) {
  EXPECT_EQ(drop_names_equal_ci({"Parse", "parse_all", "PARSE"}, " parse "), std::vector<std::string>{"parse_all"});
}

}  // namespace
}  // namespace vossik::mcp_server
