/*
 * Checks how rows of plugin_generations are turned into status lines and into pairs of id and
 * state. The fixture opens an in-memory database with a bare table and no triggers, so each test
 * can insert rows in the state it wants. The readers are then run on filled, empty and mistyped
 * rows.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vossik/indexer/generations/generations.hpp"

namespace vossik::indexer::generations {
namespace {

class GenerationRows : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = db::Connection::open_in_memory();
    ASSERT_TRUE(c.ok());
    conn_.emplace(std::move(c).value());
    // reason is declared without a type, so SQLite stores the number 42 as an integer. A TEXT
    // column would turn it into text and the mistyped case would vanish.
    ASSERT_TRUE(conn_->execute_batch("CREATE TABLE plugin_generations (id INTEGER, state TEXT, "
                                     "digest TEXT, reason)")
                    .ok());
  }
  std::optional<db::Connection> conn_;
};

TEST_F(GenerationRows, StatusLinesAndPairs) {
  ASSERT_TRUE(conn_->execute_batch("INSERT INTO plugin_generations VALUES "
                                   "(7, 'active', 'sha256:ab', NULL), "
                                   "(8, 'failed', '(none)', 'gate refused')")
                  .ok());
  auto lines = generation_status_lines(*conn_);
  ASSERT_TRUE(lines.ok()) << lines.error().one_line();
  // The reason appears in parentheses only when it isn't NULL.
  EXPECT_EQ(*lines, (std::vector<std::string>{"generation 7 active  sha256:ab",
                                              "generation 8 failed (gate refused)  (none)"}));
  auto pairs = generation_id_state_rows(*conn_);
  ASSERT_TRUE(pairs.ok());
  EXPECT_EQ(*pairs, (std::vector<std::pair<std::int64_t, std::string>>{{7, "active"},
                                                                       {8, "failed"}}));
}

TEST_F(GenerationRows, EmptyAndMistypedRows) {
  auto none = generation_status_lines(*conn_);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(generation_id_state_rows(*conn_)->empty());

  ASSERT_TRUE(conn_->execute_batch("INSERT INTO plugin_generations VALUES (1, 'active', 'd', NULL),"
                                   " (2, 'failed', 'd', 42)")
                  .ok());
  // One mistyped reason fails the whole call, although the first row is valid.
  EXPECT_FALSE(generation_status_lines(*conn_).ok());
}

}  // namespace
}  // namespace vossik::indexer::generations
