/*
 * Checks the line index and the lookup that turns a byte offset into a line and column, both
 * counted from one. Columns count characters, not bytes. Small texts fix the edges, and a long
 * mixed text compares the block table with a plain count.
 */
#include <gtest/gtest.h>

#include <string>

#include "vossik/abi/pos.hpp"

namespace vossik::abi {
namespace {

TEST(LineIndex, LineStartsEndWithTheLengthTwiceAfterAFinalNewline) {
  EXPECT_EQ(build_abi_line_index("a\nb").line_starts, (std::vector<std::uint64_t>{0, 2, 3}));
  EXPECT_EQ(build_abi_line_index("a\n").line_starts, (std::vector<std::uint64_t>{0, 2, 2}));
  EXPECT_EQ(build_abi_line_index("").line_starts, (std::vector<std::uint64_t>{0, 0}));
  EXPECT_TRUE(build_abi_line_index("plain ascii\n").block_counts.empty());
}

TEST(LineIndex, PositionsCountCharactersFromOne) {
  struct Case {
    std::string text;
    std::uint64_t offset;
    LineCol expected;
  };
  const Case cases[] = {
      {"abc", 0, {1, 1}},
      {"a\nb", 2, {2, 1}},
      {"a\n", 2, {2, 1}},
      {"a\nbc", 99, {2, 3}},            // past the end: the end
      {"\xC3\xA9x", 2, {1, 2}},         // one two-byte character, then a letter
      {"\xC3\xA9x", 3, {1, 3}},
      {"x\n\xE2\x82\xAC\xE2\x82\xAC!", 8, {2, 3}},
      {"", 0, {1, 1}},
  };
  for (const auto& c : cases) {
    const AbiLineIndex index = build_abi_line_index(c.text);
    EXPECT_EQ(offset_to_line_col(index, c.offset), c.expected) << c.text << " @" << c.offset;
  }
}

// Long non-ASCII text: the block table must give what counting from the line
// start gives, at block boundaries and inside blocks.
TEST(LineIndex, BlockCountsAgreeWithCountingCharacters) {
  std::string text;
  // Seven rounds add 5 + 6 * 2 = 17 bytes, which does not divide 512, so block boundaries drift
  // through the pattern: offset 1024 = 60 * 17 + 4 is the last byte of a three-byte character.
  for (int i = 0; i < 700; ++i) text += (i % 7 == 0) ? "\xC3\xA9\xE2\x82\xAC" : "ab";
  text += "\nsecond \xF0\x9F\x98\x80 line";
  const AbiLineIndex index = build_abi_line_index(text);
  ASSERT_FALSE(index.block_counts.empty());
  // The 1717 bytes round up to 4 blocks, and the table has one entry more: 5.
  EXPECT_EQ(index.block_counts.size(), (text.size() + 511) / 512 + 1);
  for (std::uint64_t offset = 0; offset <= text.size(); ++offset) {
    std::uint32_t line = 1, column = 1;
    for (std::uint64_t i = 0; i < offset; ++i) {
      const auto b = static_cast<unsigned char>(text[i]);
      if (b == '\n') {
        ++line;
        column = 1;
      } else if (b < 0x80 || b > 0xBF) {
        // Continuation bytes, 0x80 to 0xBF, add nothing, so an offset inside a character gets the
        // column after it.
        ++column;
      }
    }
    ASSERT_EQ(offset_to_line_col(index, offset), (LineCol{line, column})) << offset;
  }
}

}  // namespace
}  // namespace vossik::abi
